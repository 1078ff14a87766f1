#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/console_io.h"

namespace {

// Streams with no file, as the fuzzer and the benchmark give the program:
// read and written through the stream itself.

TEST(ConsoleIoTest, AStreamInMemoryIsReadToItsEnd) {
  char answers[] = "1 Bob 2";
  std::FILE* in = fmemopen(answers, sizeof answers - 1, "r");
  ASSERT_NE(nullptr, in);
  unsigned char buffer[4] = {};
  EXPECT_EQ(4, read_input(in, buffer, sizeof buffer));
  EXPECT_EQ("1 Bo", std::string(reinterpret_cast<char*>(buffer), 4));
  EXPECT_EQ(3, read_input(in, buffer, sizeof buffer));
  EXPECT_EQ("b 2", std::string(reinterpret_cast<char*>(buffer), 3));
  EXPECT_EQ(0, read_input(in, buffer, sizeof buffer));
  EXPECT_EQ(0, read_input(in, buffer, sizeof buffer));
  std::fclose(in);
}

TEST(ConsoleIoTest, AStreamInMemoryThatCannotBeReadFails) {
  char bytes[8] = {};
  std::FILE* in = fmemopen(bytes, sizeof bytes, "w");
  ASSERT_NE(nullptr, in);
  unsigned char buffer[4] = {};
  EXPECT_EQ(-1, read_input(in, buffer, sizeof buffer));
  std::fclose(in);
}

TEST(ConsoleIoTest, TheDialogueReachesAStreamInMemoryAtOnce) {
  char* bytes = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&bytes, &size);
  ASSERT_NE(nullptr, out);
  write_dialogue(out, "Enter your name: \nrest", 17);
  // Out without a flush of the caller's.
  EXPECT_EQ("Enter your name: ", std::string(bytes, size));
  std::fclose(out);
  std::free(bytes);
}

}  // namespace
