#include "output/client_list.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace {

constexpr const char* file_name = client_list_file;

constexpr std::string_view header_rows[] = {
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

// One piece of a player block. A piece with a field holds the text of that
// field between text and after_field.
struct block_piece {
  when written;
  std::string_view text;
  const text_field admin_entry::*field = nullptr;
  std::string_view after_field = {};
};

// The piece with "%s" standing for the text of field, cut where the field
// goes when the program is compiled.
constexpr block_piece with_field(when written, std::string_view piece,
                                 const text_field admin_entry::*field) {
  const std::size_t at = piece.find("%s");
  if (at == std::string_view::npos) throw "a piece with a field has a %s for it";
  return {written, piece.substr(0, at), field, piece.substr(at + 2)};
}

constexpr block_piece player_block[] = {
    {when::first_block, "\n\t\t// This must be a unique client name"},
    {when::later_block, "\n\n\t\t// This must be a unique client name"},
    with_field(when::always, "\n\t\t\"%s\"", &admin_entry::name),
    {when::always, "\n\t\t{"},
    {when::always, "\n\t\t\t// Client real name"},
    with_field(when::always, "\n\t\t\t\"name\"\t\"%s\"", &admin_entry::name),
    {when::by_steam_id, "\n\t\t\t// Steam ID for client"},
    with_field(when::by_steam_id, "\n\t\t\t\"steam\"\t\"%s\"", &admin_entry::steam_id),
    {when::by_ip_address, "\n\t\t\t// IP address for client"},
    with_field(when::by_ip_address, "\n\t\t\t\"ip\"\t\"%s\"", &admin_entry::ip_address),
    {when::always, "\n\t\t\t// These are personal access flags for a player"},
    {when::always, "\n\t\t\t\"groups\""},
    {when::always, "\n\t\t\t{"},
    {when::admin_group_line, {}},
    {when::immunity_line, {}},
    {when::always, "\n\t\t\t}"},
    {when::always, "\n\t\t}"},
};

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

// The piece that row stands for in entry's block at position, or an empty
// one when the block has none.
std::string_view piece_for(const block_piece& row, const admin_entry& entry, int position) {
  switch (row.written) {
    case when::always: return row.text;
    case when::first_block: return position == 1 ? row.text : std::string_view();
    case when::later_block: return position != 1 ? row.text : std::string_view();
    case when::by_steam_id:
      return is_choice(entry.id_kind, id_kind::by_steam_id) ? row.text : std::string_view();
    case when::by_ip_address:
      return is_choice(entry.id_kind, id_kind::by_ip_address) ? row.text : std::string_view();
    case when::admin_group_line: return line_for(admin_group_lines, entry.group);
    case when::immunity_line:
      return is_choice(entry.has_immunity, yes_no::yes) ? line_for(immunity_lines, entry.immunity)
                                                        : std::string_view();
  }
  return {};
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
  for (const block_piece& row : player_block) {
    total += row.text.size() + row.after_field.size();
    if (row.field != nullptr) total += text_field_size - 1;
  }
  return total;
}

constexpr std::size_t file_bound() {
  return max_admins * block_bound() + header.size() + trailer.size();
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
  std::size_t size = text.size;
  for (const char* c = answer; *c != '\0'; ++c) text.bytes[size++] = mended(*c);
  text.size = size;
}

}  // namespace

void write_player_block(client_list_text& text, const admin_entry& entry, int position) {
  for (const block_piece& row : player_block) {
    const std::string_view piece = piece_for(row, entry, position);
    if (piece.empty()) continue;
    append(text, piece);
    if (row.field != nullptr) {
      append_answer(text, entry.*row.field);
      append(text, row.after_field);
    }
  }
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
