#include "platform/leftovers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

struct name_case {
  const char* entry;
  bool left;
};

const name_case name_cases[] = {
    {"clients.txt.tmp0123456789abcdef", true},
    {"clients.txt.old0123456789abcdef", true},
    // Not the digits a replace writes: too few, too many, upper case.
    {"clients.txt.tmp0123456789abcde", false},
    {"clients.txt.tmp0123456789abcdef0", false},
    {"clients.txt.tmp0123456789ABCDEF", false},
    {"clients.txt.tmpg123456789abcdef", false},
    // Another kind, another list, the list itself, a lock.
    {"clients.txt.bak0123456789abcdef", false},
    {"admins.txt.tmp0123456789abcdef", false},
    // The list's name with another letter in it, or no dot after it.
    {"clients.txT.tmp0123456789abcdef", false},
    {"clients.txt_tmp0123456789abcdef", false},
    {"clients.txt", false},
    {"clients.txt.lock", false},
    {"clients.txt.tmp", false},
};

TEST(Leftovers, OnlyTheNamesAReplaceMakesAreLeftovers) {
  for (const name_case& row : name_cases) {
    SCOPED_TRACE(row.entry);
    EXPECT_EQ(row.left, is_leftover_name(row.entry, "clients.txt"));
  }
}

struct line_case {
  const char* what;
  bool regular;
  bool read;
  const char* start;
  const char* end;
  const char* holds;
};

// 2026-12-31 18:40:12 UTC.
constexpr long long a_time = 1798742412;

// A list with CR LF line breaks ends as one with LF alone does.
const line_case line_cases[] = {
    {"a whole list", true, true, "\"clients.txt\"", "\n}", "it holds a whole list"},
    {"a list cut short", true, true, "\"clients.txt\"", "\t\"", "it holds no whole list"},
    {"another file", true, true, "// another li", "\n}", "it holds no whole list"},
    {"a file shorter than the list's first line", true, true, "\"clients", "",
     "it holds no whole list"},
    {"a file this user may not read", true, false, "", "", "it could not be read"},
    {"a link or a folder", false, false, "", "", "it is not a file"},
};

TEST(Leftovers, EachLineNamesTheFileItsTimeAndWhatItHolds) {
  for (const line_case& row : line_cases) {
    SCOPED_TRACE(row.what);
    found_leftover found = {};
    found.name = "clients.txt.old0123456789abcdef";
    found.regular = row.regular;
    found.read = row.read;
    found.unix_time = a_time;
    found.start_size = std::strlen(row.start);
    std::memcpy(found.start, row.start, found.start_size);
    found.end_size = std::strlen(row.end);
    std::memcpy(found.end, row.end, found.end_size);
    char line[512];
    describe_leftover(found, line, sizeof line);
    EXPECT_EQ(std::string("found clients.txt.old0123456789abcdef, left by an earlier run that was "
                          "cut short or could not remove it (last written on 2026-12-31 at "
                          "18:40:12 UTC): ") +
                  row.holds + ", and it was left as it is",
              line);
  }
}

TEST(Leftovers, FilesNotRemovedAreNamedOnceWithTheirReasons) {
  note_unremoved("clients.txt.tmp0123456789abcdef", 5);
  note_unremoved("clients.txt.old0123456789abcdef", 1);
  ASSERT_TRUE(left_unremoved());
  char line[512] = "clients.txt was replaced";
  append_unremoved(line, sizeof line);
  EXPECT_EQ(std::string("clients.txt was replaced; clients.txt.tmp0123456789abcdef could not be "
                        "removed: ") +
                std::strerror(5) +
                "; clients.txt.old0123456789abcdef could not be removed: " + std::strerror(1),
            line);
  // Told once: a later run in the same process starts with none.
  EXPECT_FALSE(left_unremoved());
}

// Where the names do not all fit, the line is cut at its end, and not a byte
// is written past it: four names as long as a file's, into lines that end in
// the first of them, in a later one, or just after the last.
TEST(Leftovers, FilesNotRemovedAreCutToTheLine) {
  const std::string names[] = {std::string(255, 'a'), std::string(255, 'b'), std::string(255, 'c'),
                               std::string(255, 'd')};
  const std::string start = "cannot replace clients.txt: No space left on device";
  std::string whole = start;
  for (const std::string& name : names) {
    whole += "; " + name + " could not be removed: " + std::strerror(13);
  }
  for (const std::size_t size :
       {start.size() + 1, start.size() + 2, std::size_t{100}, std::size_t{512}, std::size_t{700},
        whole.size(), whole.size() + 1}) {
    SCOPED_TRACE(size);
    for (const std::string& name : names) note_unremoved(name.c_str(), 13);
    // The line, then bytes that are not its own.
    std::string room(size + 2048, '#');
    std::memcpy(room.data(), start.c_str(), start.size() + 1);
    append_unremoved(room.data(), size);
    EXPECT_EQ(whole.substr(0, size - 1), std::string(room.c_str()));
    EXPECT_EQ(std::string(2048, '#'), room.substr(size));
    EXPECT_FALSE(left_unremoved());
  }
}

}  // namespace
