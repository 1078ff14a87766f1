#include "interview/dialogue.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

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

// text as UTF-16 units, each as two bytes in the order given; the units are
// given whole, so that a test can give unpaired surrogates and marks.
std::string utf16(std::u16string_view units, bool little_endian) {
  std::string bytes;
  for (char16_t unit : units) {
    const char low = static_cast<char>(unit & 0xFF);
    const char high = static_cast<char>(unit >> 8);
    bytes += little_endian ? std::string{low, high} : std::string{high, low};
  }
  return bytes;
}
std::string le(std::u16string_view units) { return utf16(units, true); }
std::string be(std::u16string_view units) { return utf16(units, false); }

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
    // A NUL is dropped as if it had not been typed, alone or in a word.
    {std::string("Bo\0b 5", 6), {"W:Bob", "N:5"}, false},
    {std::string("\0Al Bob", 7), {"W:Al", "W:Bob"}, false},
    {std::string("1 \0 Bob 2", 10), {"N:1", "W:Bob", "N:2"}, false},
    {std::string("12\0\0 3", 6), {"N:12", "N:3"}, false},
    // A NUL beside the first byte and then one out of step fits neither
    // UTF-16 nor typed text: nothing is read.
    {std::string("1\0\0 2", 5), {"N:0", "N:0"}, true},
    {std::string(" \0 ", 3), {"W:"}, true},
    {std::string(10, '\0') + std::string(31, 'n') + std::string("\0x y", 4),
     {"W:" + std::string(31, 'n'), "W:y"},
     false},
    // A UTF-8 byte-order mark at the very start is skipped, and nowhere else.
    {"\xef\xbb\xbf"
     "1 J\xc3\xb6rg\n",
     {"N:1", "W:J\xc3\xb6rg"},
     false},
    {"\xef\xbb\xbf"
     "1\r\nBob\r\n",
     {"N:1", "W:Bob"},
     false},
    {"\xef\xbb\xbf", {"N:0"}, true},
    {"\xef\xbb\xbf\xef\xbb\xbf"
     "1",
     {"N:0", "N:0"},
     true},
    {"1 \xef\xbb\xbf"
     "Bob",
     {"N:1",
      "W:\xef\xbb\xbf"
      "Bob"},
     false},
    {" \xef\xbb\xbf"
     "1",
     {"N:0"},
     false},
    // Bytes that only begin a mark are bytes of the answer.
    {"\xef\xbb"
     "x \xef",
     {"W:\xef\xbbx", "W:\xef"},
     false},
    {"\xef", {"W:\xef"}, false},
    {"\xff\xff \xfe"
     "A \xfe",
     {"W:\xff\xff",
      "W:\xfe"
      "A",
      "W:\xfe"},
     false},
    {"\xff", {"W:\xff"}, false},
    // UTF-16 after its mark is read as the same text in UTF-8.
    {le(u"\xfeff"
        "1 J\xf6rg\x20ac\r\n2"),
     {"N:1", "W:J\xc3\xb6rg\xe2\x82\xac", "N:2"},
     false},
    {be(u"\xfeff"
        "1 J\xf6rg\x20ac\r\n2"),
     {"N:1", "W:J\xc3\xb6rg\xe2\x82\xac", "N:2"},
     false},
    {le(u"\xfeff"
        "Zo\xd83d\xde00 x"),
     {"W:Zo\xf0\x9f\x98\x80", "W:x"},
     false},
    {be(u"\xfeff"
        "Zo\xd83d\xde00 x"),
     {"W:Zo\xf0\x9f\x98\x80", "W:x"},
     false},
    // A character beyond 16 bits first after the mark, and one split between
    // two reads of a file: the first read takes 4096 bytes, which end with its
    // high surrogate.
    {le(u"\xfeff\xd83d\xde00 x"), {"W:\xf0\x9f\x98\x80", "W:x"}, false},
    {le(u"\xfeff" + std::u16string(2045, u'a') + u" \xd83d\xde00" + std::u16string(2100, u'b') +
        u" c"),
     {"W:" + std::string(31, 'a'), "W:\xf0\x9f\x98\x80" + std::string(27, 'b'), "W:c"},
     false},
    // A whole read of characters of three bytes each.
    {le(u"\xfeff" + std::u16string(2100, u'\x20ac') + u" b"),
     {"W:" +
          [] {
            std::string s;
            for (int i = 0; i < 10; ++i) s += "\xe2\x82\xac";
            return s;
          }(),
      "W:b"},
     false},
    {le(u"\xfeff"), {"W:"}, true},
    {be(u"\xfeff"), {"N:0"}, true},
    // A later mark is a character of the answer.
    {le(u"\xfeff\xfeff"
        "A"),
     {"W:\xef\xbb\xbf"
      "A"},
     false},
    // Unpaired surrogates are each U+FFFD; the unit after one is its own.
    {le(u"\xfeff"
        "A\xd83d"
        "B \xde00"
        "C"),
     {"W:A\xef\xbf\xbd"
      "B",
      "W:\xef\xbf\xbd"
      "C"},
     false},
    {le(u"\xfeff"
        "A\xd83d\xd83d\xde00"),
     {"W:A\xef\xbf\xbd\xf0\x9f\x98\x80"},
     false},
    {be(u"\xfeff"
        "A\xd83d"),
     {"W:A\xef\xbf\xbd"},
     false},
    {le(u"\xfeff"
        "A\xd83d "),
     {"W:A\xef\xbf\xbd", "W:"},
     true},
    // An odd last byte ends the input; the answer before it is whole.
    {le(u"\xfeff"
        "1 Bob") +
         "\x20",
     {"N:1", "W:Bob", "W:"},
     true},
    {le(u"\xfeff"
        "1 ") +
         "B",
     {"N:1", "W:"},
     true},
    {"\xff\xfe"
     "1",
     {"N:0"},
     true},
    // A NUL of UTF-16 is dropped as any NUL is.
    {le(std::u16string(u"\xfeff"
                       "B\0ob 3",
                       7)),
     {"W:Bob", "N:3"},
     false},
    {be(std::u16string(u"\xfeff"
                       "1 \0 Al",
                       7)),
     {"N:1", "W:Al"},
     false},
    // The field's 31 bytes count the UTF-8, and the cut keeps whole characters.
    {le(u"\xfeff" + std::u16string(30, u'a') + u"\xe9 b"),
     {"W:" + std::string(30, 'a'), "W:b"},
     false},
    {be(u"\xfeff" + std::u16string(29, u'a') + u"\xe9 b"),
     {"W:" + std::string(29, 'a') + "\xc3\xa9", "W:b"},
     false},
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

// A word with no digit at its start is kept for the caller to name; a number,
// even one followed by letters, and the end of input keep nothing.
TEST(Read, WordThatIsNoNumberIsKept) {
  const std::pair<std::string, std::string> cases[] = {
      {"abc 5", "abc"},
      {" -x\n", "-x"},
      {"+", "+"},
      {std::string("a\0b", 3), "ab"},
      {std::string(40, 'q'), std::string(31, 'q')},
      {"\xef\xbb\xbf"
       "abc",
       "abc"},
      {"12abc", ""},
      {"-7", ""},
      {"", ""},
  };
  for (const auto& [input, kept] : cases) {
    SCOPED_TRACE("input: \"" + input + "\"");
    scripted_console console_of(input);
    text_field word;
    std::fill(std::begin(word), std::end(word), '#');
    read_number(console_of.con, &word);
    EXPECT_EQ(kept, std::string(word));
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
      {"", EIO, "W", "", true},
      {"", EIO, "N", "0", true},
      {"Bo", EIO, "W", "Bo", false},
      {"12", EIO, "N", "12", false},
      {"abc", EIO, "N", "0", false},
      {" \n", EISDIR, "N", "0", true},
      // One byte before the failure is an answer like any other.
      {"7", EIO, "N", "7", false},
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

// What was printed goes out just before a read that has to ask the system
// for more input, so each prompt is on screen before the program waits; a
// read whose answer the input holds already writes nothing.
TEST(Read, WritesThePromptsBeforeItWaits) {
  scripted_console console_of("Bob 4 x");
  char buffer[256];
  std::setvbuf(console_of.con.out, buffer, _IOFBF, sizeof buffer);
  text_field field;

  print(console_of.con, "name? ");
  EXPECT_EQ(0, written_size(console_of.con.out));
  read_word(console_of.con, field);
  EXPECT_EQ(6, written_size(console_of.con.out));

  // "4 " is read already: no wait, no write.
  print(console_of.con, "group? ");
  EXPECT_EQ(4, read_number(console_of.con));
  EXPECT_EQ(6, written_size(console_of.con.out));

  // "x" ends with the input, which the program must ask for to know.
  print(console_of.con, "more? ");
  read_word(console_of.con, field);
  EXPECT_EQ(19, written_size(console_of.con.out));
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

// A stream with no file, such as one in memory, gets the dialogue as it is,
// and has it as soon as it is written out, as a file does.
TEST(Print, AStreamInMemoryHasTheDialogueOnceItIsWrittenOut) {
  char* bytes = nullptr;
  std::size_t size = 0;
  console con = {std::tmpfile(), open_memstream(&bytes, &size), nullptr, false, 0};
  ASSERT_NE(nullptr, con.out);
  const auto shown = [&] { return bytes == nullptr ? std::string() : std::string(bytes, size); };
  print(con, "name? ");
  flush_dialogue(con);
  EXPECT_EQ("name? ", shown());
  // Longer than the dialogue's buffer: it goes out as it is given.
  const std::string longer(dialogue_buffer_size + 1, 'b');
  print(con, longer);
  EXPECT_EQ("name? " + longer, shown());
  std::fclose(con.in);
  std::fclose(con.out);
  std::free(bytes);
}

}  // namespace
