/*
 * Checks name_temporary for exact names of both kinds, with numbers from 0x1f up to sixteen f
 * digits, and then on either side of the buffer's limit.
 */
#include "platform/temporary_name.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct name_case {
  const char* what;
  const char* kind;
  unsigned long long number;
  const char* expected;
};

const name_case name_cases[] = {
    {"a new list, its number with the leading zeros", new_list_kind, 0x1f,
     "clients.txt.tmp000000000000001f"},
    {"an old list kept, from the same number", old_list_kind, 0x1f,
     "clients.txt.old000000000000001f"},
    {"the largest number", new_list_kind, 0xffffffffffffffffull, "clients.txt.tmpffffffffffffffff"},
    {"every digit", new_list_kind, 0x0123456789abcdefull, "clients.txt.tmp0123456789abcdef"},
};

TEST(TemporaryName, NamesEachKindAndNumber) {
  for (const name_case& row : name_cases) {
    SCOPED_TRACE(row.what);
    temporary_name temporary;
    // Ends the test on a refusal, since temporary would then not hold a whole name to compare.
    ASSERT_TRUE(name_temporary("clients.txt", row.kind, row.number, temporary));
    EXPECT_STREQ(row.expected, temporary);
  }
}

TEST(TemporaryName, NameTooLongForItsBufferIsRefused) {
  // ".tmp" and 16 digits after it: a name of this length fills the buffer,
  // terminator included, and one byte more does not fit.
  const std::string suffix = ".tmp00000000000000ab";
  // 256 bytes less the terminator and the suffix's 20 leave 235 letters.
  const std::string fits(sizeof(temporary_name) - 1 - suffix.size(), 'a');
  temporary_name temporary;
  ASSERT_TRUE(name_temporary(fits.c_str(), new_list_kind, 0xab, temporary));
  EXPECT_EQ(fits + suffix, temporary);

  // 236 letters and the suffix make 256 characters, which leaves no byte for the terminator.
  const std::string too_long = fits + "a";
  EXPECT_FALSE(name_temporary(too_long.c_str(), new_list_kind, 0xab, temporary));
}

}  // namespace
