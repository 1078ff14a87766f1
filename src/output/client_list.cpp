#include "output/client_list.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

#include "platform/file_replace.h"

namespace {

constexpr const char* file_name = client_list_file;

constexpr std::string_view header_rows[] = {
    "\"clients.txt\"",        "\n{",
    "\n\t\"version\"\t\"1\"", "\n\n\t// This key group lists all your client players",
    "\n\t\"players\"",        "\n\t{",
};

// Which blocks a piece of a player block is written in.
enum class written_in {
  every_block,
  first_block,
  later_blocks,
  steam_id_blocks,    // of an admin added by Steam ID
  ip_address_blocks,  // of an admin added by IP address
};

// One piece of a player block. In a piece with a field, "%s" stands for the
// text of that field.
struct block_piece {
  written_in blocks;
  std::string_view text;
  const text_field admin_entry::*field = nullptr;
};

// A player block up to its personal groups; the admin group line and the
// immunity line follow, then block_end.
constexpr block_piece block_start[] = {
    {written_in::first_block, "\n\t\t// This must be a unique client name"},
    {written_in::later_blocks, "\n\n\t\t// This must be a unique client name"},
    {written_in::every_block, "\n\t\t\"%s\"", &admin_entry::name},
    {written_in::every_block, "\n\t\t{"},
    {written_in::every_block, "\n\t\t\t// Client real name"},
    {written_in::every_block, "\n\t\t\t\"name\"\t\"%s\"", &admin_entry::name},
    {written_in::steam_id_blocks, "\n\t\t\t// Steam ID for client"},
    {written_in::steam_id_blocks, "\n\t\t\t\"steam\"\t\"%s\"", &admin_entry::steam_id},
    {written_in::ip_address_blocks, "\n\t\t\t// IP address for client"},
    {written_in::ip_address_blocks, "\n\t\t\t\"ip\"\t\"%s\"", &admin_entry::ip_address},
    {written_in::every_block, "\n\t\t\t// These are personal access flags for a player"},
    {written_in::every_block, "\n\t\t\t\"groups\""},
    {written_in::every_block, "\n\t\t\t{"},
};

constexpr std::string_view block_end[] = {"\n\t\t\t}", "\n\t\t}"};

// Every piece with a field has one place for it, and no other has one.
constexpr bool fields_have_one_place() {
  for (const block_piece& piece : block_start) {
    const std::size_t at = piece.text.find("%s");
    const bool one =
        at != std::string_view::npos && piece.text.find("%s", at + 1) == std::string_view::npos;
    if (one != (piece.field != nullptr)) return false;
  }
  return true;
}

static_assert(fields_have_one_place());

template <typename group_type>
struct group_line {
  group_type group;
  std::string_view line;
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
constexpr std::string_view trailer_rows[] = {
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

template <std::size_t count>
constexpr std::size_t total_length(const std::string_view (&rows)[count]) {
  std::size_t total = 0;
  for (const std::string_view row : rows) total += row.size();
  return total;
}

// The rows one after another, so that the header and the trailer are each
// copied in one piece while their rows stay as they are listed.
template <std::size_t length, std::size_t count>
constexpr std::array<char, length> joined(const std::string_view (&rows)[count]) {
  std::array<char, length> bytes = {};
  std::size_t at = 0;
  for (const std::string_view row : rows) {
    for (const char c : row) bytes[at++] = c;
  }
  return bytes;
}

constexpr auto header = joined<total_length(header_rows)>(header_rows);
constexpr auto trailer = joined<total_length(trailer_rows)>(trailer_rows);

template <typename group_type, std::size_t n>
std::string_view line_for(const group_line<group_type> (&table)[n], std::int32_t number) {
  for (const group_line<group_type>& row : table) {
    if (is_choice(number, row.group)) return row.line;
  }
  return {};
}

// Whether piece is written in entry's block at position.
bool is_written(const block_piece& piece, const admin_entry& entry, int position) {
  switch (piece.blocks) {
    case written_in::every_block: return true;
    case written_in::first_block: return position == 1;
    case written_in::later_blocks: return position != 1;
    case written_in::steam_id_blocks: return is_choice(entry.id_kind, id_kind::by_steam_id);
    case written_in::ip_address_blocks: return is_choice(entry.id_kind, id_kind::by_ip_address);
  }
  return false;
}

template <typename table_type>
constexpr std::size_t total_line_length(const table_type& table) {
  std::size_t total = 0;
  for (const auto& row : table) total += row.line.size();
  return total;
}

// Every piece of a block at once, each field at its longest: more than any
// one block can hold.
constexpr std::size_t block_bound() {
  std::size_t total = total_line_length(admin_group_lines) + total_line_length(immunity_lines);
  for (const block_piece& piece : block_start) total += piece.text.size() + text_field_size;
  for (const std::string_view piece : block_end) total += piece.size();
  return total;
}

constexpr std::size_t file_bound() {
  return max_admins * block_bound() + header.size() + trailer.size();
}

static_assert(file_bound() <= client_list_capacity);

// bytes may be an empty piece with no text at all, as a missing group line is.
void append(client_list_text& text, std::string_view bytes) {
  std::copy(bytes.begin(), bytes.end(), text.bytes + text.size);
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
  std::size_t size = text.size;
  for (const char* c = answer; *c != '\0'; ++c) text.bytes[size++] = mended(*c);
  text.size = size;
}

}  // namespace

void write_player_block(client_list_text& text, const admin_entry& entry, int position) {
  for (const block_piece& piece : block_start) {
    if (!is_written(piece, entry, position)) continue;
    if (piece.field == nullptr) {
      append(text, piece.text);
      continue;
    }
    const std::size_t at = piece.text.find("%s");
    append(text, {piece.text.data(), at});
    append_answer(text, entry.*piece.field);
    append(text, {piece.text.data() + at + 2, piece.text.size() - at - 2});
  }
  append(text, line_for(admin_group_lines, entry.group));
  if (is_choice(entry.has_immunity, yes_no::yes)) {
    append(text, line_for(immunity_lines, entry.immunity));
  }
  for (const std::string_view piece : block_end) append(text, piece);
}

void format_client_list(const roster& admins, client_list_text& text) {
  text.size = 0;
  append(text, std::string_view(header.data(), header.size()));
  for (int position = 1; position <= admins.count; ++position) {
    write_player_block(text, admins.slots[position - 1], position);
  }
  append(text, std::string_view(trailer.data(), trailer.size()));
}

bool write_client_list(const roster& admins, failure_reason& why) {
  // Off the stack, which may be small: the file can take 16 KiB.
  static client_list_text text;
  format_client_list(admins, text);
  return replace_file(file_name, std::string_view(text.bytes, text.size), why);
}
