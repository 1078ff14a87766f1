/*
 * Checks one_line_utf8 against a table of messages, then separately on a view cut inside a
 * surrogate pair and on a size of zero. Each row is converted into a buffer filled with a marker
 * and judged by its text, its returned length and the byte just past its size. Expected text
 * outside ASCII is spelled as byte escapes, so it does not depend on the compiler's narrow
 * encoding.
 */
#include "platform/system_message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// text repeated times over, as a longer message of the same words.
template <typename Text>
Text repeated(const Text& text, int times) {
  Text all;
  for (int i = 0; i < times; ++i) all += text;
  return all;
}

// The expected text serves twice, as the bytes and as the returned count, neither of which
// includes the terminator.
struct message_case {
  const char* what;
  std::u16string text;
  std::size_t size;  // of the line, terminator included
  std::string expected;
};

// Each size must stay below 1000, the length of the test's buffer, because the test also reads
// line[size].
const message_case message_cases[] = {
    {"a Japanese message of 140 characters, 420 bytes of UTF-8, comes whole",
     repeated<std::u16string>(u"ファイル名は解決できません。", 10), 900,
     repeated<std::string>("\xe3\x83\x95\xe3\x82\xa1\xe3\x82\xa4\xe3\x83\xab\xe5\x90\x8d"
                           "\xe3\x81\xaf\xe8\xa7\xa3\xe6\xb1\xba\xe3\x81\xa7\xe3\x81\x8d"
                           "\xe3\x81\xbe\xe3\x81\x9b\xe3\x82\x93\xe3\x80\x82",
                           10)},
    {"a Russian message of 241 characters, 439 bytes of UTF-8, comes whole",
     repeated<std::u16string>(u"Доступ запрещён. ", 14) + u"Да.", 900,
     repeated<std::string>("\xd0\x94\xd0\xbe\xd1\x81\xd1\x82\xd1\x83\xd0\xbf \xd0\xb7\xd0\xb0"
                           "\xd0\xbf\xd1\x80\xd0\xb5\xd1\x89\xd1\x91\xd0\xbd. ",
                           14) +
         "\xd0\x94\xd0\xb0."},
    {"the line breaks inside are blanks, the one at the end goes",
     u"The first line.\r\nThe second line.\r\n", 100, "The first line. The second line."},
    {"a line break after a blank, before the text or after another adds nothing",
     u"\r\nOne. \r\nTwo.\n\nThree. \r\n", 100, "One. Two. Three."},
    {"a surrogate pair is one character of four bytes", u"x\U0001F600y", 100, "x\xf0\x9f\x98\x80y"},
    {"a surrogate pair first in the text", u"\U0001F600x", 100, "\xf0\x9f\x98\x80x"},
    {"the first and last characters of each length of UTF-8",
     u"\x7f\x80\u07FF\u0800\uFFFF\U00010000\U0010FFFF", 100,
     "\x7f"
     "\xc2\x80\xdf\xbf"
     "\xe0\xa0\x80\xef\xbf\xbf"
     "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"},
    {"an unpaired surrogate of either half is U+FFFD",
     u"a\xd800"
     u"b\xdc00",
     100,
     "a\xef\xbf\xbd"
     "b\xef\xbf\xbd"},
    {"a high surrogate at the very end is U+FFFD", u"a\xd83d", 100, "a\xef\xbf\xbd"},
    {"a text too long ends after the last character that fits", u"日本語", 8,
     "\xe6\x97\xa5\xe6\x9c\xac"},
    {"nor is a surrogate pair cut", u"ab\U0001F600", 6, "ab"},
    {"a pair that just fits is kept", u"ab\U0001F600", 7, "ab\xf0\x9f\x98\x80"},
    {"a cut that ends on a blank drops it", u"ab cd", 4, "ab"},
    {"nothing", u"\r\n", 100, ""},
    {"blanks alone are nothing", u" \r\n", 100, ""},
};

TEST(SystemMessage, IsOneLineOfUtf8) {
  for (const message_case& row : message_cases) {
    SCOPED_TRACE(row.what);
    char line[1000];
    // What lies beyond size is never written.
    std::memset(line, 'z', sizeof line);
    const std::size_t used = one_line_utf8(row.text, line, row.size);
    EXPECT_EQ(row.expected, std::string(line));
    EXPECT_EQ(row.expected.size(), used);
    // The first byte outside the line: with size 4, indexes 0 to 3 may change and line[4] must
    // not.
    EXPECT_EQ('z', line[row.size]);
  }
}

TEST(SystemMessage, AHighSurrogateThatEndsTheTextIsUnpairedWhateverFollowsIt) {
  const std::u16string units = u"a\U0001F600";
  char line[100];
  // The view holds the a and the high half, while the low half still lies in memory right after
  // it. Joining them would give 1 + 4 = 5 bytes; the replacement character gives 1 + 3 = 4.
  EXPECT_EQ(4u, one_line_utf8(std::u16string_view(units).substr(0, 2), line, sizeof line));
  EXPECT_EQ(std::string("a\xef\xbf\xbd"), std::string(line));
}

TEST(SystemMessage, NoRoomAtAllWritesNothing) {
  // One marked char is the whole buffer, so even a lone terminator would show.
  char line = 'z';
  EXPECT_EQ(0u, one_line_utf8(u"text", &line, 0));
  EXPECT_EQ('z', line);
}

}  // namespace
