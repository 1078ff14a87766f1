#include "interview/program_run.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "interview/code_page_choice.h"

namespace {

// Stand-ins for a Western Windows' two code pages: 1252 reads the bytes from
// 0xA0 as Latin-1, 850 every byte from 0x80 as a box-drawing line, which no
// name has.
bool no_lead_byte(unsigned, unsigned char) { return false; }
long western(unsigned number, const unsigned char* bytes, int) {
  if (bytes[0] < 0x80) return bytes[0];
  if (number == 850) return 0x2500 + bytes[0];
  return bytes[0] >= 0xA0 ? bytes[0] : -1;
}
const legacy_code_pages western_pages = {
    {1252, no_lead_byte, western}, {850, no_lead_byte, western}, nullptr};

// The current folder, for as long as it lives, a scratch folder of its own.
struct scratch_folder {
  std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::path path = [] {
    char name[] = "/tmp/dornavel_program_run_XXXXXX";
    return std::filesystem::path(mkdtemp(name) != nullptr ? name : "");
  }();
  scratch_folder() { std::filesystem::current_path(path); }
  ~scratch_folder() {
    std::filesystem::current_path(before);
    std::filesystem::remove_all(path);
  }
};

struct run_case {
  const char* what;
  std::string input;
  // Each admin's name and identifier, as UTF-8.
  std::string names[2];
  std::string ids[2];
};

// Answers in a code page, from a platform that has code pages: every text
// answer of every admin is read in the page once all are read, however the
// two are identified.
const run_case run_cases[] = {
    {"the first by IP address, the second by SteamID",
     "2\nJ\xf6rg\n2\n10.0.0.1\n1\n2\nZo\xeb\n1\nSTEAM_0:1:23\n3\n1\n4\n",
     {"J\xc3\xb6rg", "Zo\xc3\xab"},
     {"10.0.0.1", "STEAM_0:1:23"}},
    {"the first by SteamID, the second by IP address",
     "2\nZo\xeb\n1\nSTEAM_0:1:23\n3\n2\nJ\xf6rg\n2\n10.0.0.1\n1\n1\n5\n",
     {"Zo\xc3\xab", "J\xc3\xb6rg"},
     {"STEAM_0:1:23", "10.0.0.1"}},
};

TEST(ProgramRun, EveryAnswerIsReadInTheCodePage) {
  for (const run_case& test : run_cases) {
    SCOPED_TRACE(test.what);
    const scratch_folder folder;
    ASSERT_FALSE(folder.path.empty());
    console con = {std::tmpfile(), std::tmpfile(), std::tmpfile(), false, 0};
    ASSERT_NE(nullptr, con.in);
    std::fwrite(test.input.data(), 1, test.input.size(), con.in);
    std::rewind(con.in);
    con.text.legacy = &western_pages;
    roster admins;
    EXPECT_EQ(0, run_program(con, admins));
    ASSERT_EQ(2, admins.count);
    for (int i = 0; i < 2; ++i) {
      const admin_entry& entry = admins.slots[i];
      EXPECT_EQ(test.names[i], std::string(entry.name));
      const bool by_steam_id = is_choice(entry.id_kind, id_kind::by_steam_id);
      EXPECT_EQ(test.ids[i], std::string(by_steam_id ? entry.steam_id : entry.ip_address));
    }
    EXPECT_TRUE(std::filesystem::exists("clients.txt"));
    std::fclose(con.in);
    std::fclose(con.out);
    std::fclose(con.err);
  }
}

}  // namespace
