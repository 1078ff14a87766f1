#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "interview/interview.h"

namespace {

// A console whose input is text and whose output is thrown away.
struct scripted_console {
  explicit scripted_console(const std::string& text) {
    con.in = std::tmpfile();
    con.out = std::tmpfile();
    con.err = con.out;
    con.input_ended = false;
    con.read_error = 0;
    std::fwrite(text.data(), 1, text.size(), con.in);
    std::rewind(con.in);
  }
  ~scripted_console() {
    std::fclose(con.in);
    std::fclose(con.out);
  }
  console con;
};

struct read_case {
  std::string input;
  // Each read in turn: "W:" reads a word and "N:" a number, then the answer.
  std::vector<std::string> reads;
  bool input_ended;
};

const read_case read_cases[] = {
    {"Bob", {"W:Bob"}, false},
    {" \t\r\n Bob\r\n", {"W:Bob"}, false},
    // Several answers on one line, and CR LF line breaks between others.
    {"Bob 2\t10.0.0.5\r\n3\r\n2\r\n", {"W:Bob", "N:2", "W:10.0.0.5", "N:3", "N:2"}, false},
    {"1 2 3", {"N:1", "N:2", "N:3"}, false},
    // Bytes other than whitespace belong to the word, as typed.
    {"Zo\xc3\xab\"x\" \xff", {"W:Zo\xc3\xab\"x\"", "W:\xff"}, false},
    // A NUL byte belongs to the word, and the text ends there.
    {std::string("Bo\0b 5", 6), {"W:Bo", "N:5"}, false},
    {std::string("\0Al Bob", 7), {"W:", "W:Bob"}, false},
    // A word as long as the field allows, and ones beyond it.
    {std::string(31, 'a') + " b", {"W:" + std::string(31, 'a'), "W:b"}, false},
    {std::string(32, 'a') + " b", {"W:" + std::string(31, 'a'), "W:b"}, false},
    {std::string(5000, 'x') + "\n7", {"W:" + std::string(31, 'x'), "N:7"}, false},
    // A cut inside a UTF-8 character drops the part of it that was kept.
    {std::string(30, 'a') + "\xc3\xa9 b", {"W:" + std::string(30, 'a'), "W:b"}, false},
    {std::string(29, 'a') + "\xe2\x82\xac b", {"W:" + std::string(29, 'a'), "W:b"}, false},
    {std::string(30, 'a') + "\xe2\x82\xac b", {"W:" + std::string(30, 'a'), "W:b"}, false},
    {std::string(28, 'a') + "\xf0\x9f\x98\x80 b", {"W:" + std::string(28, 'a'), "W:b"}, false},
    {std::string(29, 'a') + "\xf0\x9f\x98\x80 b", {"W:" + std::string(29, 'a'), "W:b"}, false},
    {std::string(30, 'a') + "\xf0\x9f\x98\x80 b", {"W:" + std::string(30, 'a'), "W:b"}, false},
    // Characters that fit whole stay, at the end of a word of 31 bytes or before the cut.
    {std::string(29, 'a') + "\xc3\xa9", {"W:" + std::string(29, 'a') + "\xc3\xa9"}, false},
    {std::string(28, 'a') + "\xe2\x82\xac", {"W:" + std::string(28, 'a') + "\xe2\x82\xac"}, false},
    {std::string(27, 'a') + "\xf0\x9f\x98\x80x",
     {"W:" + std::string(27, 'a') + "\xf0\x9f\x98\x80"},
     false},
    {std::string(29, 'a') + "\xc3\xa9\xc3\xa9", {"W:" + std::string(29, 'a') + "\xc3\xa9"}, false},
    {std::string(10, '\xe2') + std::string(5, 'x'),
     {"W:" + std::string(10, '\xe2') + "xxxxx"},
     false},
    // Bytes that are not UTF-8 are cut as they come.
    {std::string(30, 'a') + "\xff\x80", {"W:" + std::string(30, 'a') + "\xff"}, false},
    {std::string(30, 'a') + "\xc0\x80", {"W:" + std::string(30, 'a') + "\xc0"}, false},
    {std::string(30, 'a') + "\x80\x80", {"W:" + std::string(30, 'a') + "\x80"}, false},
    {std::string(27, 'a') + "\x80\x80\x80\x80\x80",
     {"W:" + std::string(27, 'a') + "\x80\x80\x80\x80"},
     false},
    {std::string(31, '\x80') + "\x80", {"W:" + std::string(31, '\x80')}, false},
    {std::string(30, 'a') + "\xc3" + "b", {"W:" + std::string(30, 'a') + "\xc3"}, false},
    // A number stops at the first character that cannot continue it.
    {"12abc", {"N:12", "W:abc"}, false},
    {"12abc 5", {"N:12", "N:0", "N:5"}, false},
    {"12-5", {"N:12", "N:-5"}, false},
    {"+7 -7 -0 007", {"N:7", "N:-7", "N:0", "N:7"}, false},
    // No digit where the number starts: the word goes whole and gives 0.
    {"abc 5", {"N:0", "N:5"}, false},
    {"- 5", {"N:0", "N:5"}, false},
    {"--5 6", {"N:0", "N:6"}, false},
    {"+abc Bob", {"N:0", "W:Bob"}, false},
    // Beyond 32 bits: every digit is consumed, the value clamped.
    {"2147483647 2147483648", {"N:2147483647", "N:2147483647"}, false},
    {"-2147483648 -2147483649", {"N:-2147483648", "N:-2147483648"}, false},
    {"99999999999999999999999999 4", {"N:2147483647", "N:4"}, false},
    {"-99999999999999999999999999x", {"N:-2147483648", "W:x"}, false},
    // The end of input gives an empty word or 0, however often it is read.
    {"", {"W:"}, true},
    {"", {"N:0"}, true},
    {" \r\n\t ", {"N:0", "W:", "N:0"}, true},
    {"3", {"N:3", "W:"}, true},
    {"Bob", {"W:Bob", "N:0"}, true},
    // Answers that end with the input are whole answers.
    {"-", {"N:0"}, false},
    {"15", {"N:15"}, false},
};

TEST(Read, WordsAndNumbers) {
  for (const read_case& test : read_cases) {
    SCOPED_TRACE("input: \"" + test.input.substr(0, 60) + "\"");
    scripted_console console_of(test.input);
    for (const std::string& read : test.reads) {
      const std::string expected = read.substr(2);
      if (read[0] == 'W') {
        text_field field;
        read_word(console_of.con, field);
        EXPECT_EQ(expected, std::string(field));
      } else {
        EXPECT_EQ(expected, std::to_string(read_number(console_of.con)));
      }
    }
    EXPECT_EQ(test.input_ended, console_of.con.input_ended);
  }
}

// A stream that gives its text in one read, then fails with error.
struct failing_stream {
  const char* text;
  int error;
  bool given;
};

ssize_t read_then_fail(void* cookie, char* buffer, std::size_t size) {
  failing_stream& stream = *static_cast<failing_stream*>(cookie);
  if (stream.given || stream.text[0] == '\0') {
    errno = stream.error;
    return -1;
  }
  stream.given = true;
  const std::size_t length = std::min(size, std::strlen(stream.text));
  std::memcpy(buffer, stream.text, length);
  return static_cast<ssize_t>(length);
}

// Input that cannot be read ends the answers and keeps the system's reason,
// whichever read meets the failure.
TEST(Read, InputThatCannotBeReadKeepsTheReason) {
  struct failure_case {
    const char* text;
    int error;
    const char* read;  // "W" reads a word, "N" a number
    const char* answer;
    bool input_ended;
  };
  const failure_case cases[] = {
      {"", EIO, "W", "", true},      {"", EIO, "N", "0", true},     {"Bo", EIO, "W", "Bo", false},
      {"12", EIO, "N", "12", false}, {"abc", EIO, "N", "0", false}, {" \n", EISDIR, "N", "0", true},
  };
  for (const failure_case& test : cases) {
    SCOPED_TRACE(std::string(test.read) + " of \"" + test.text + "\"");
    failing_stream stream = {test.text, test.error, false};
    console con = {fopencookie(&stream, "r", {read_then_fail, nullptr, nullptr, nullptr}),
                   std::tmpfile(), nullptr, false, 0};
    ASSERT_NE(nullptr, con.in);
    if (test.read[0] == 'W') {
      text_field field;
      read_word(con, field);
      EXPECT_EQ(test.answer, std::string(field));
    } else {
      EXPECT_EQ(test.answer, std::to_string(read_number(con)));
    }
    EXPECT_EQ(test.error, con.read_error);
    EXPECT_EQ(test.input_ended, con.input_ended);
    // The next read finds the end, and the first reason stays.
    EXPECT_EQ(0, read_number(con));
    EXPECT_TRUE(con.input_ended);
    EXPECT_EQ(test.error, con.read_error);
    std::fclose(con.in);
    std::fclose(con.out);
  }
}

// A folder given as the answers cannot be read; the reason is the system's.
TEST(Read, FolderAsInput) {
  console con = {std::fopen(".", "r"), std::tmpfile(), nullptr, false, 0};
  ASSERT_NE(nullptr, con.in);
  text_field field;
  read_word(con, field);
  EXPECT_EQ("", std::string(field));
  EXPECT_EQ(EISDIR, con.read_error);
  EXPECT_TRUE(con.input_ended);
  std::fclose(con.in);
  std::fclose(con.out);
}

// The end of input is not a failure.
TEST(Read, EndOfInputIsNoReadError) {
  scripted_console console_of("Bob");
  text_field field;
  read_word(console_of.con, field);
  read_number(console_of.con);
  EXPECT_TRUE(console_of.con.input_ended);
  EXPECT_EQ(0, console_of.con.read_error);
}

// Whatever precedes the read, the field is never written past its end.
TEST(Read, LongWordNeverOverrunsItsField) {
  struct guarded {
    text_field field;
    char guard[8];
  } slot;
  std::fill(std::begin(slot.guard), std::end(slot.guard), '#');
  scripted_console console_of(std::string(100, 'z'));
  read_word(console_of.con, slot.field);
  EXPECT_EQ(std::string(31, 'z'), std::string(slot.field));
  EXPECT_EQ(std::string(8, '#'), std::string(slot.guard, 8));
}

// Bytes of f that have reached the file itself, past its stdio buffer.
long long written_size(std::FILE* f) {
  struct stat status;
  return fstat(fileno(f), &status) == 0 ? status.st_size : -1;
}

// Each read flushes what was printed before it, so the prompt is on screen.
TEST(Read, FlushesThePromptFirst) {
  scripted_console console_of("Bob 4");
  char buffer[256];
  std::setvbuf(console_of.con.out, buffer, _IOFBF, sizeof buffer);

  print(console_of.con, "name? ");
  EXPECT_EQ(0, written_size(console_of.con.out));
  text_field field;
  read_word(console_of.con, field);
  EXPECT_EQ(6, written_size(console_of.con.out));

  print(console_of.con, "group? ");
  EXPECT_EQ(6, written_size(console_of.con.out));
  read_number(console_of.con);
  EXPECT_EQ(13, written_size(console_of.con.out));
}

// Everything that reached the file of f, from its start.
std::string written_text(std::FILE* f) {
  std::string text(static_cast<std::size_t>(std::max(0LL, written_size(f))), '\0');
  const ssize_t got = pread(fileno(f), text.data(), text.size(), 0);
  text.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
  return text;
}

// However the pieces fall against the end of the buffer, all of them reach
// the console by the next read, whole and in order.
TEST(Print, PiecesReachTheConsoleWholeAndInOrder) {
  const std::string fill(dialogue_buffer_size - 3, 'f');
  const std::vector<std::vector<std::string>> cases = {
      {"name? "},
      {fill, "abc"},
      {fill, "abcd", "e"},
      {"a", std::string(dialogue_buffer_size, 'b'), "c"},
      {"a", std::string(3 * dialogue_buffer_size + 5, 'b'), "c"},
  };
  for (const std::vector<std::string>& pieces : cases) {
    SCOPED_TRACE(std::to_string(pieces.size()) + " pieces, " + pieces[0].substr(0, 8));
    scripted_console console_of("Bob");
    std::string expected;
    for (const std::string& piece : pieces) {
      print(console_of.con, piece);
      expected += piece;
    }
    text_field field;
    read_word(console_of.con, field);
    EXPECT_EQ(expected, written_text(console_of.con.out));
  }
}

// Text that could not be written is gone, as a stream's would be: it does
// not come out ahead of the next prompt.
TEST(Print, FailedWriteDropsItsText) {
  scripted_console console_of("Bob");
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(nullptr, full);
  std::FILE* console_out = console_of.con.out;
  console_of.con.out = full;
  print(console_of.con, "lost ");
  flush_dialogue(console_of.con);
  console_of.con.out = console_out;
  print(console_of.con, "name? ");
  text_field field;
  read_word(console_of.con, field);
  EXPECT_EQ("name? ", written_text(console_of.con.out));
  std::fclose(full);
}

}  // namespace
