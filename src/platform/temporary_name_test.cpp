#include "platform/temporary_name.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

namespace {

struct name_case {
  const char* what;
  unsigned long process;
  int attempt;
  const char* expected;
};

const name_case name_cases[] = {
    {"the first name tried carries the process id", 4321, 0, "clients.txt.tmp4321"},
    {"the next, when that one is taken, adds its number", 4321, 1, "clients.txt.tmp4321-1"},
    {"the last one tried", 4321, max_temporary_names - 1, "clients.txt.tmp4321-999"},
    {"a process id of 32 bits, at its largest", 4294967295ul, 0, "clients.txt.tmp4294967295"},
};

TEST(TemporaryName, NamesEachAttempt) {
  for (const name_case& row : name_cases) {
    SCOPED_TRACE(row.what);
    temporary_name temporary;
    ASSERT_TRUE(name_temporary("clients.txt", row.process, row.attempt, temporary));
    EXPECT_STREQ(row.expected, temporary);
  }
}

// Every attempt of one run has a name of its own, so that each leftover
// stepped over brings a new name to try.
TEST(TemporaryName, EveryAttemptHasItsOwnName) {
  std::set<std::string> names;
  for (int attempt = 0; attempt < max_temporary_names; ++attempt) {
    temporary_name temporary;
    ASSERT_TRUE(name_temporary("clients.txt", 77, attempt, temporary));
    names.insert(temporary);
  }
  EXPECT_EQ(static_cast<std::size_t>(max_temporary_names), names.size());
}

TEST(TemporaryName, NameTooLongForItsBufferIsRefused) {
  // ".tmp12" after it: a name of this length fills the buffer, terminator
  // included, and one byte more does not fit.
  const std::string fits(sizeof(temporary_name) - 1 - std::strlen(".tmp12"), 'a');
  temporary_name temporary;
  ASSERT_TRUE(name_temporary(fits.c_str(), 12, 0, temporary));
  EXPECT_EQ(fits + ".tmp12", temporary);

  const std::string too_long = fits + "a";
  EXPECT_FALSE(name_temporary(too_long.c_str(), 12, 0, temporary));
  // With its attempt number, the name that fitted no longer does.
  EXPECT_FALSE(name_temporary(fits.c_str(), 12, 1, temporary));
}

}  // namespace
