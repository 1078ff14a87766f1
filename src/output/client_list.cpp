#include "output/client_list.h"

#include <cstdint>
#include <cstring>
#include <string_view>

namespace {

constexpr const char* file_name = "clients.txt";

constexpr const char* header[] = {
    "\"clients.txt\"",        "\n{",
    "\n\t\"version\"\t\"1\"", "\n\n\t// This key group lists all your client players",
    "\n\t\"players\"",        "\n\t{",
};

// When a piece of a player block is written.
enum class when {
  always,
  first_block,
  later_block,
  by_steam_id,
  by_ip_address,
  admin_group_line,  // the piece is the group's line, from admin_group_lines
  immunity_line,     // the piece is the immunity's line, from immunity_lines
};

// One piece of a player block; "%s" in it stands for the text of field.
struct block_piece {
  when written;
  const char* text;
  const text_field admin_entry::*field;
};

constexpr block_piece player_block[] = {
    {when::first_block, "\n\t\t// This must be a unique client name", nullptr},
    {when::later_block, "\n\n\t\t// This must be a unique client name", nullptr},
    {when::always, "\n\t\t\"%s\"", &admin_entry::name},
    {when::always, "\n\t\t{", nullptr},
    {when::always, "\n\t\t\t// Client real name", nullptr},
    {when::always, "\n\t\t\t\"name\"\t\"%s\"", &admin_entry::name},
    {when::by_steam_id, "\n\t\t\t// Steam ID for client", nullptr},
    {when::by_steam_id, "\n\t\t\t\"steam\"\t\"%s\"", &admin_entry::steam_id},
    {when::by_ip_address, "\n\t\t\t// IP address for client", nullptr},
    {when::by_ip_address, "\n\t\t\t\"ip\"\t\"%s\"", &admin_entry::ip_address},
    {when::always, "\n\t\t\t// These are personal access flags for a player", nullptr},
    {when::always, "\n\t\t\t\"groups\"", nullptr},
    {when::always, "\n\t\t\t{", nullptr},
    {when::admin_group_line, nullptr, nullptr},
    {when::immunity_line, nullptr, nullptr},
    {when::always, "\n\t\t\t}", nullptr},
    {when::always, "\n\t\t}", nullptr},
};

template <typename group_type>
struct group_line {
  group_type group;
  const char* line;
};

constexpr group_line<admin_group> admin_group_lines[] = {
    {admin_group::serveradmin, "\n\t\t\t\t\"Admin\"\t\"Serveradmin\""},
    {admin_group::clanmember, "\n\t\t\t\t\"Admin\"\t\"Clanmember\""},
    {admin_group::teamadmin, "\n\t\t\t\t\"Admin\"\t\"Teamadmin\""},
    {admin_group::level_2_access, "\n\t\t\t\t\"Admin\"  \"Level 2 Access\""},
    {admin_group::no_rcon_or_sound, "\n\t\t\t\t\"Admin\"  \"No Rcon Or Sound\""},
};

constexpr group_line<immunity_group> immunity_lines[] = {
    {immunity_group::serveradmin, "\n\t\t\t\t\"Immunity\"  \"Serveradmin\""},
    {immunity_group::clanmember, "\n\t\t\t\t\"Immunity\"  \"Clanmember\""},
    {immunity_group::teamadmin, "\n\t\t\t\t\"Immunity\"  \"Teamadmin\""},
    {immunity_group::no_kick_ban, "\n\t\t\t\t\"Immunity\"  \"No Kick Ban\""},
    {immunity_group::nofun, "\n\t\t\t\t\"Immunity\"  \"NoFun\""},
};

// The group definitions, written once after the last player block.
constexpr const char* trailer[] = {
    "\n\t}",
    "\n\n\t// These are global groups of flags that can be assigned to clients",
    "\n\t\"groups\"",
    "\n\t{",
    "\n\t\t\"Immunity\"",
    "\n\t\t{",
    "\n\t\t\t\"Serveradmin\"\t\"a b c d e f g h i j k l m n o p q r s t u v x y afk ping autojoin grav Immunity\"",
    "\n\t\t\t\"Clanmember\"    \"a b c k n p ping grav autojoin Immunity\"",
    "\n\t\t\t\"Teamadmin\"     \"b k n ping Immunity\"",
    "\n\t\t\t\"No Kick Ban\"   \"b k Immunity\"",
    "\n\t\t\t\"NoFun\"\t        \"d f g i j l t Immunity\"",
    "\n\t\t}",
    "\n\t\t\"Admin\"",
    "\n\t\t{",
    "\n\t\t\t\"Serveradmin\"  \"A B C D E F G H I J K L M N O P Q R S T U V W X Y Z a b c d e\"",
    "\n\t\t\t\"Serveradmin\"  \"f g i k l m o p q q2 q3 r s t v w x y z admin client grav pban spray\"",
    "\n\t\t\t\"Clanmember\"   \"B D F H I K M N O Q R S T U V W X Y Z a b c d f g i j k l m o p s t v w y admin pban\"",
    "\n\t\t\t\"Teamadmin\"    \"I O V a b k l o p v w admin\"",
    "\n\t\t\t\"Level 2 Access\"\t\"A B C D E F G H I J K L M N O P Q R S T U V W X Y Z a c d e\"",
    "\n\t\t\t\"Level 2 Access\"\t\"f g i j k l m o p q r s t v w z admin spray grav pban client\"",
    "\n\t\t\t\"No Rcon Or Sound\"\t\"A B C D E F G H I J K L M N O P Q R S T U V W X Y Z a b c d\"",
    "\n\t\t\t\"No Rcon Or Sound\"\t\"e f g i j k l m o q s t v w x y z admin spray grav pban\"",
    "\n\t\t\t\"No Rcon Or Sound\"\t\"client\"",
    "\n\t\t}",
    "\n\t}",
    "\n}",
};

template <typename group_type, std::size_t n>
const char* line_for(const group_line<group_type> (&table)[n], std::int32_t number) {
  for (const group_line<group_type>& row : table) {
    if (static_cast<std::int32_t>(row.group) == number) return row.line;
  }
  return nullptr;
}

// The piece that row stands for in entry's block at position, or nullptr
// when the block has none.
const char* piece_for(const block_piece& row, const admin_entry& entry, int position) {
  switch (row.written) {
    case when::always: return row.text;
    case when::first_block: return position == 1 ? row.text : nullptr;
    case when::later_block: return position != 1 ? row.text : nullptr;
    case when::by_steam_id: return entry.id_kind == by_steam_id ? row.text : nullptr;
    case when::by_ip_address: return entry.id_kind == by_ip_address ? row.text : nullptr;
    case when::admin_group_line: return line_for(admin_group_lines, entry.group);
    case when::immunity_line:
      return entry.has_immunity == yes ? line_for(immunity_lines, entry.immunity) : nullptr;
  }
  return nullptr;
}

constexpr std::size_t length_of(const char* piece) { return std::string_view(piece).size(); }

template <typename table_type>
constexpr std::size_t total_length(const table_type& table) {
  std::size_t total = 0;
  for (const auto& row : table) total += length_of(row.line);
  return total;
}

// Every piece of a block at once, each field at its longest: more than any
// one block can hold.
constexpr std::size_t block_bound() {
  std::size_t total = total_length(admin_group_lines) + total_length(immunity_lines);
  for (const block_piece& row : player_block) {
    if (row.text != nullptr) total += length_of(row.text);
    if (row.field != nullptr) total += text_field_size - 1;
  }
  return total;
}

constexpr std::size_t file_bound() {
  std::size_t total = max_admins * block_bound();
  for (const char* piece : header) total += length_of(piece);
  for (const char* piece : trailer) total += length_of(piece);
  return total;
}

static_assert(file_bound() <= client_list_capacity);

void append(client_list_text& text, std::string_view bytes) {
  std::memcpy(text.bytes + text.size, bytes.data(), bytes.size());
  text.size += bytes.size();
}

// The byte written for c of an answer. The file's reader has no escape
// sequences, so a double quote would end its token and let the answer rewrite
// the file's structure: it becomes a single quote. Readers that do have escape
// sequences take a backslash as one and run the token on past its closing
// quote: it becomes a slash, so that every reader sees the same text.
char mended(char c) {
  if (c == '"') return '\'';
  if (c == '\\') return '/';
  return c;
}

// Every byte but those two goes in as typed.
void append_answer(client_list_text& text, const char* answer) {
  for (const char* c = answer; *c != '\0'; ++c) text.bytes[text.size++] = mended(*c);
}

// Appends piece with its "%s" replaced by answer.
void append_with(client_list_text& text, std::string_view piece, const char* answer) {
  const std::size_t at = piece.find("%s");
  append(text, std::string_view(piece.data(), at));
  append_answer(text, answer);
  append(text, std::string_view(piece.data() + at + 2, piece.size() - at - 2));
}

}  // namespace

void write_player_block(client_list_text& text, const admin_entry& entry, int position) {
  for (const block_piece& row : player_block) {
    const char* piece = piece_for(row, entry, position);
    if (piece == nullptr) continue;
    if (row.field != nullptr) {
      append_with(text, piece, entry.*row.field);
    } else {
      append(text, piece);
    }
  }
}

void format_client_list(const roster& admins, client_list_text& text) {
  text.size = 0;
  for (const char* piece : header) append(text, piece);
  for (int position = 1; position <= admins.count; ++position) {
    write_player_block(text, admins.slots[position - 1], position);
  }
  for (const char* piece : trailer) append(text, piece);
}

bool write_client_list(const roster& admins, failure_reason& why) {
  client_list_text text;
  format_client_list(admins, text);
  return replace_file(file_name, std::string_view(text.bytes, text.size), why);
}
