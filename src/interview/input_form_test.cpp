/*
 * Checks how the encoding of the input is told from its first bytes, with two tables of byte
 * strings and a loop over each. One table asks whether a prefix is long enough to decide, the
 * other what is decided and how long the mark is. Both pass a length apart from the string, so
 * that a prefix can end inside a longer buffer. The rows are independent and no state passes
 * between them.
 */
#include "interview/input_form.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct enough_case {
  const char* what;
  // The first n bytes are the input read so far; a byte after them is what
  // the buffer holds beyond, which must not count.
  std::string bytes;
  // At most bytes.size(), since the function reads b[0..n) without knowing where the string ends.
  std::size_t n;
  // When false, fill_input reads more before it settles the form, unless the input has ended.
  bool enough;
};

// Strings with a NUL inside give their length, as the constructor would otherwise stop at the NUL.
// Literals are split where a digit follows an escape, which would take it in: "\0" and "1" joined
// would be the single byte 01.
const enough_case enough_cases[] = {
    {"nothing read", std::string("12", 2), 0, false},
    {"the first byte of a UTF-8 mark", "\xef\xbb", 1, false},
    {"two bytes of it", "\xef\xbb\xbf", 2, false},
    {"the whole mark", "\xef\xbb\xbf", 3, true},
    {"the mark and more",
     "\xef\xbb\xbf"
     "1",
     4, true},
    {"EF then a byte no mark has",
     "\xef"
     "1",
     2, true},
    {"the first byte of a UTF-16 LE mark", std::string("\xff\xfe", 2), 1, false},
    {"the first byte of a UTF-16 BE mark", std::string("\xfe\x00", 2), 1, false},
    {"the UTF-16 LE mark", "\xff\xfe", 2, true},
    {"the UTF-16 BE mark", "\xfe\xff", 2, true},
    {"an ASCII byte, which may start UTF-16 LE", "12", 1, false},
    {"a NUL, which may start UTF-16 BE", std::string("\0\0", 2), 1, false},
    {"a byte that starts neither", std::string("\xc3\x00", 2), 1, true},
    {"two ASCII bytes", "12", 2, true},
    {"two NULs", std::string("\0\0", 2), 2, true},
    {"one character of UTF-16 LE",
     std::string("1\0"
                 "2",
                 3),
     2, false},
    {"and the next byte",
     std::string("1\0"
                 "2",
                 3),
     3, false},
    {"two characters of UTF-16 LE",
     std::string("1\0"
                 "2\0",
                 4),
     4, true},
    {"one character of UTF-16 BE",
     std::string("\0"
                 "1\0",
                 3),
     2, false},
    {"and the next byte",
     std::string("\0"
                 "1\0",
                 3),
     3, false},
    {"two characters of UTF-16 BE",
     std::string("\0"
                 "1\0"
                 "2",
                 4),
     4, true},
    {"ASCII then a byte that is no NUL", "1x", 2, true},
};

// However the input begins, the form is told as soon as its first bytes can
// tell it, and no sooner.
TEST(InputForm, EnoughToTellTheForm) {
  for (const enough_case& test : enough_cases) {
    SCOPED_TRACE(test.what);
    // The function compares with values such as 0xEF, which a plain char cannot equal where it is
    // signed, so the bytes are viewed as unsigned.
    const auto* b = reinterpret_cast<const unsigned char*>(test.bytes.data());
    EXPECT_EQ(test.enough, enough_to_tell_form(b, test.n));
  }
}

struct start_case {
  const char* what;
  // As above: a byte after the first n is the buffer's, beyond the input.
  std::string bytes;
  std::size_t n;
  input_form form;
  // 0 also for UTF-16 told by its NULs alone, where there is nothing to skip.
  std::size_t mark_length;
};

// Rows whose n is too short for enough_to_tell_form stand for input that ended there. The last one
// holds "1\0" and "2\0" with n = 3: the third byte is no NUL and the fourth must not count, so the
// form is bytes, while the same four bytes with n = 4 are UTF-16 LE.
const start_case start_cases[] = {
    {"the UTF-8 mark",
     "\xef\xbb\xbf"
     "1",
     4, input_form::bytes, 3},
    {"the UTF-8 mark alone", "\xef\xbb\xbf", 3, input_form::bytes, 3},
    {"two bytes of it, where the input ended", "\xef\xbb\xbf", 2, input_form::bytes, 0},
    {"one byte", std::string("1\0", 2), 1, input_form::bytes, 0},
    {"the UTF-16 LE mark",
     "\xff\xfe"
     "1",
     3, input_form::utf16le, 2},
    {"the UTF-16 BE mark", "\xfe\xff", 2, input_form::utf16be, 2},
    {"text", "12", 2, input_form::bytes, 0},
    {"UTF-16 LE of one character",
     std::string("1\0"
                 "2\0",
                 4),
     2, input_form::utf16le, 0},
    {"UTF-16 LE of two",
     std::string("1\0"
                 "2\0",
                 4),
     4, input_form::utf16le, 0},
    {"UTF-16 BE of two",
     std::string("\0"
                 "1\0"
                 "2",
                 4),
     4, input_form::utf16be, 0},
    {"UTF-16 LE of more",
     std::string("1\0"
                 "2\0"
                 "3\0",
                 6),
     6, input_form::utf16le, 0},
    {"a NUL after the first byte, then text",
     std::string("1\0"
                 "2x",
                 4),
     4, input_form::bytes, 0},
    {"a NUL after the first, then one out of step",
     std::string("1\0\0"
                 "2",
                 4),
     4, input_form::refused, 0},
    {"a NUL after the first, then a byte that is no ASCII and its NUL", std::string("1\0\xc3\0", 4),
     4, input_form::refused, 0},
    {"a NUL before the first, then one out of step",
     std::string("\0"
                 "1"
                 "2\0",
                 4),
     4, input_form::refused, 0},
    {"a NUL after the first, then a NUL third, and the end",
     std::string("1\0\0"
                 "2",
                 4),
     3, input_form::refused, 0},
    {"a NUL after the first and the end after the third",
     std::string("1\0"
                 "2\0",
                 4),
     3, input_form::bytes, 0},
};

// The form and the mark that the first bytes tell.
TEST(InputForm, FormOfTheStart) {
  for (const start_case& test : start_cases) {
    // Names the row in a failure message, since every row fails at the same lines.
    SCOPED_TRACE(test.what);
    const auto* b = reinterpret_cast<const unsigned char*>(test.bytes.data());
    const input_start start = form_of_start(b, test.n);
    EXPECT_EQ(test.form, start.form);
    // fill_input moves past this many bytes, so a wrong length would leave part of the mark in the
    // first answer or eat into it.
    EXPECT_EQ(test.mark_length, start.mark_length);
  }
}

}  // namespace
