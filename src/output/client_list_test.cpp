/*
 * Checks the client list text in memory, with no file written. The table tests build one
 * admin_entry per case with make_entry, render it alone through block_of, and compare the result
 * with text spelled out in full, so a changed tab, space or comment line fails a test. The last
 * test fills a whole roster and passes it to format_client_list, then looks at the start, the end
 * and the number of blocks in the result. A wording change in the writer has to be repeated in the
 * expected strings here.
 */
#include "output/client_list.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// Takes the field by reference so that sizeof gives the size of the array, not of a pointer. Text
// too long for the field is cut, and the field still ends in a null.
void set_text(text_field& field, const char* text) {
  std::snprintf(field, sizeof field, "%s", text);
}

// The entry starts zeroed, and the numbers go in unchecked, so a case can hold choices outside the
// valid ones, such as group 7 or identifier 3.
admin_entry make_entry(const char* name, std::int32_t id_kind, const char* id, std::int32_t group,
                       std::int32_t has_immunity, std::int32_t immunity) {
  admin_entry entry = {};
  set_text(entry.name, name);
  entry.id_kind = id_kind;
  // Both identifier fields hold text, so that writing the wrong one shows.
  set_text(entry.steam_id, is_choice(id_kind, id_kind::by_steam_id) ? id : "STEAM_NOT_ASKED");
  // The parameter id_kind hides the type of the same name, but a name before :: is looked up
  // without regard to variables, so id_kind::by_ip_address still compiles.
  set_text(entry.ip_address, is_choice(id_kind, id_kind::by_ip_address) ? id : "IP.NOT.ASKED");
  entry.group = group;
  entry.has_immunity = has_immunity;
  entry.immunity = immunity;
  return entry;
}

// Renders one block alone. The size must be zeroed first because write_player_block appends at the
// end of the text, and a local client_list_text starts with an indeterminate size. The string is
// built from bytes and size, so no closing null is needed.
std::string block_of(const admin_entry& entry, int position) {
  client_list_text text;
  text.size = 0;
  write_player_block(text, entry, position);
  return std::string(text.bytes, text.size);
}

// Each search resumes one character after the last match, so overlapping matches count too: "aa"
// is found twice in "aaa".
int occurrences(const std::string& text, const std::string& part) {
  int found = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++found;
  }
  return found;
}

struct block_case {
  const char* what;
  admin_entry entry;
  int position;
  const char* expected;
};

// Expected text covers the block from its leading line break on: one at position 1, two at later
// positions, which leaves a blank line between players. A number with no matching line leaves its
// line out, as with group 7 and immunity 9, where the groups braces stay but hold nothing.
const block_case block_cases[] = {
    {"Bob by IP address, group 3, no immunity", make_entry("Bob", 2, "10.0.0.5", 3, 2, 0), 1,
     "\n\t\t// This must be a unique client name"
     "\n\t\t\"Bob\""
     "\n\t\t{"
     "\n\t\t\t// Client real name"
     "\n\t\t\t\"name\"\t\"Bob\""
     "\n\t\t\t// IP address for client"
     "\n\t\t\t\"ip\"\t\"10.0.0.5\""
     "\n\t\t\t// These are personal access flags for a player"
     "\n\t\t\t\"groups\""
     "\n\t\t\t{"
     "\n\t\t\t\t\"Admin\"\t\"Teamadmin\""
     "\n\t\t\t}"
     "\n\t\t}"},
    {"the same admin with immunity group 5", make_entry("Bob", 2, "10.0.0.5", 3, 1, 5), 1,
     "\n\t\t// This must be a unique client name"
     "\n\t\t\"Bob\""
     "\n\t\t{"
     "\n\t\t\t// Client real name"
     "\n\t\t\t\"name\"\t\"Bob\""
     "\n\t\t\t// IP address for client"
     "\n\t\t\t\"ip\"\t\"10.0.0.5\""
     "\n\t\t\t// These are personal access flags for a player"
     "\n\t\t\t\"groups\""
     "\n\t\t\t{"
     "\n\t\t\t\t\"Admin\"\t\"Teamadmin\""
     "\n\t\t\t\t\"Immunity\"  \"NoFun\""
     "\n\t\t\t}"
     "\n\t\t}"},
    {"a later admin by Steam ID, group 4, immunity 4",
     make_entry("Ann", 1, "STEAM_0:1:42", 4, 1, 4), 2,
     "\n\n\t\t// This must be a unique client name"
     "\n\t\t\"Ann\""
     "\n\t\t{"
     "\n\t\t\t// Client real name"
     "\n\t\t\t\"name\"\t\"Ann\""
     "\n\t\t\t// Steam ID for client"
     "\n\t\t\t\"steam\"\t\"STEAM_0:1:42\""
     "\n\t\t\t// These are personal access flags for a player"
     "\n\t\t\t\"groups\""
     "\n\t\t\t{"
     "\n\t\t\t\t\"Admin\"  \"Level 2 Access\""
     "\n\t\t\t\t\"Immunity\"  \"No Kick Ban\""
     "\n\t\t\t}"
     "\n\t\t}"},
    {"identifier 3, group 7, immunity 1 in group 9", make_entry("Cy", 3, "", 7, 1, 9), 10,
     "\n\n\t\t// This must be a unique client name"
     "\n\t\t\"Cy\""
     "\n\t\t{"
     "\n\t\t\t// Client real name"
     "\n\t\t\t\"name\"\t\"Cy\""
     "\n\t\t\t// These are personal access flags for a player"
     "\n\t\t\t\"groups\""
     "\n\t\t\t{"
     "\n\t\t\t}"
     "\n\t\t}"},
    {"immunity answer other than yes writes no immunity line", make_entry("Di", 0, "", 5, 3, 1), 3,
     "\n\n\t\t// This must be a unique client name"
     "\n\t\t\"Di\""
     "\n\t\t{"
     "\n\t\t\t// Client real name"
     "\n\t\t\t\"name\"\t\"Di\""
     "\n\t\t\t// These are personal access flags for a player"
     "\n\t\t\t\"groups\""
     "\n\t\t\t{"
     "\n\t\t\t\t\"Admin\"  \"No Rcon Or Sound\""
     "\n\t\t\t}"
     "\n\t\t}"},
    // A quote in an answer must not end the token: the reader has no escapes.
    {"double quotes in answers", make_entry("\"}{\"x", 2, "1\"2", 1, 2, 0), 1,
     "\n\t\t// This must be a unique client name"
     "\n\t\t\"'}{'x\""
     "\n\t\t{"
     "\n\t\t\t// Client real name"
     "\n\t\t\t\"name\"\t\"'}{'x\""
     "\n\t\t\t// IP address for client"
     "\n\t\t\t\"ip\"\t\"1'2\""
     "\n\t\t\t// These are personal access flags for a player"
     "\n\t\t\t\"groups\""
     "\n\t\t\t{"
     "\n\t\t\t\t\"Admin\"\t\"Serveradmin\""
     "\n\t\t\t}"
     "\n\t\t}"},
    // A backslash would start an escape sequence for readers that have them.
    {"backslashes in answers", make_entry("Bob\\", 1, "\\STEAM\\0\\\\", 2, 2, 0), 2,
     "\n\n\t\t// This must be a unique client name"
     "\n\t\t\"Bob/\""
     "\n\t\t{"
     "\n\t\t\t// Client real name"
     "\n\t\t\t\"name\"\t\"Bob/\""
     "\n\t\t\t// Steam ID for client"
     "\n\t\t\t\"steam\"\t\"/STEAM/0//\""
     "\n\t\t\t// These are personal access flags for a player"
     "\n\t\t\t\"groups\""
     "\n\t\t\t{"
     "\n\t\t\t\t\"Admin\"\t\"Clanmember\""
     "\n\t\t\t}"
     "\n\t\t}"},
    {"a backslash before a quote", make_entry("a\\\"b", 2, "1.2.3.4\\", 3, 2, 0), 1,
     "\n\t\t// This must be a unique client name"
     "\n\t\t\"a/'b\""
     "\n\t\t{"
     "\n\t\t\t// Client real name"
     "\n\t\t\t\"name\"\t\"a/'b\""
     "\n\t\t\t// IP address for client"
     "\n\t\t\t\"ip\"\t\"1.2.3.4/\""
     "\n\t\t\t// These are personal access flags for a player"
     "\n\t\t\t\"groups\""
     "\n\t\t\t{"
     "\n\t\t\t\t\"Admin\"\t\"Teamadmin\""
     "\n\t\t\t}"
     "\n\t\t}"},
};

TEST(ClientList, PlayerBlocks) {
  for (const block_case& test : block_cases) {
    SCOPED_TRACE(test.what);
    // One side is a std::string, so the characters are compared, not the pointers. A mismatch
    // doesn't stop the loop, and the trace above names the case that failed.
    EXPECT_EQ(test.expected, block_of(test.entry, test.position));
  }
}

struct line_case {
  std::int32_t number;
  const char* admin_line;
  const char* immunity_line;
};

// Each number serves as both the group and the immunity group, with the immunity answer set to
// yes, so one block shows both lines. The two name tables part at 4: "Level 2 Access" against "No
// Kick Ban".
TEST(ClientList, GroupLinesByNumber) {
  const line_case cases[] = {
      {1, "\n\t\t\t\t\"Admin\"\t\"Serveradmin\"", "\n\t\t\t\t\"Immunity\"  \"Serveradmin\""},
      {2, "\n\t\t\t\t\"Admin\"\t\"Clanmember\"", "\n\t\t\t\t\"Immunity\"  \"Clanmember\""},
      {3, "\n\t\t\t\t\"Admin\"\t\"Teamadmin\"", "\n\t\t\t\t\"Immunity\"  \"Teamadmin\""},
      {4, "\n\t\t\t\t\"Admin\"  \"Level 2 Access\"", "\n\t\t\t\t\"Immunity\"  \"No Kick Ban\""},
      {5, "\n\t\t\t\t\"Admin\"  \"No Rcon Or Sound\"", "\n\t\t\t\t\"Immunity\"  \"NoFun\""},
      {0, "", ""},
      {6, "", ""},
      {-1, "", ""},
  };
  // Three tabs single out the groups braces, since the player's own braces have two. Searching
  // forward for the opening one and backward for the closing one leaves just the lines between
  // them.
  const std::string open = "\n\t\t\t{";
  const std::string close = "\n\t\t\t}";
  for (const line_case& test : cases) {
    SCOPED_TRACE("group " + std::to_string(test.number));
    const std::string block = block_of(make_entry("A", 0, "", test.number, 1, test.number), 1);
    const std::size_t inside = block.find(open) + open.size();
    EXPECT_EQ(std::string(test.admin_line) + test.immunity_line,
              block.substr(inside, block.rfind(close) - inside));
  }
}

TEST(ClientList, LongestRosterFits) {
  roster admins = {};
  admins.count = max_admins;
  for (admin_entry& entry : admins.slots) {
    // Group 5 has the longest admin line and immunity 4 ties for the longest immunity line. The
    // Steam ID form is one character longer than the IP form: its comment is two shorter, its key
    // three longer.
    entry = make_entry(std::string(31, 'n').c_str(), 1, std::string(31, 's').c_str(), 5, 1, 4);
  }
  client_list_text text;
  // No size is set beforehand, unlike in block_of, because this call sets the whole text.
  format_client_list(admins, text);
  const std::string file(text.bytes, text.size);
  EXPECT_EQ(0u, file.find("\"clients.txt\"\n{"));
  // The closing braces of the last player, the player list and the file come last, so a text cut
  // short fails here.
  EXPECT_TRUE(file.ends_with("\n\t\t}\n\t}\n}"));
  // Every block is there whole: ten of them, each name twice, each Steam ID once.
  EXPECT_EQ(10, occurrences(file, "// This must be a unique client name"));
  // A name is both the block's key and its "name" value, so ten blocks give 20. The quotes on both
  // sides keep a shortened name from counting.
  EXPECT_EQ(20, occurrences(file, "\"" + std::string(31, 'n') + "\""));
  EXPECT_EQ(10, occurrences(file, "\"steam\"\t\"" + std::string(31, 's') + "\""));
}

}  // namespace
