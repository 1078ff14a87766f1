// The roster: everything one run learns from the operator, and the numbering
// of every menu choice that the interview offers and the client list names.
#pragma once

#include <cstdint>

// Size of every text field, terminator included: a word keeps at most 31 bytes.
inline constexpr int text_field_size = 32;

// The most admins one run sets up.
inline constexpr int max_admins = 10;

// One word of answer, always terminated.
using text_field = char[text_field_size];

// Answers to the identifier question.
enum class id_kind : std::int32_t {
  by_steam_id = 1,
  by_ip_address = 2,
};

// Answers to the immunity question; any other number counts as no.
enum class yes_no : std::int32_t {
  yes = 1,
  no = 2,
};

// Admin group menu numbers; the client list writes each one's name.
enum class admin_group : std::int32_t {
  serveradmin = 1,       // "Serveradmin"
  clanmember = 2,        // "Clanmember"
  teamadmin = 3,         // "Teamadmin"
  level_2_access = 4,    // "Level 2 Access"
  no_rcon_or_sound = 5,  // "No Rcon Or Sound"
};

// Immunity group menu numbers; the first three names are the admin groups'.
enum class immunity_group : std::int32_t {
  serveradmin = 1,  // "Serveradmin"
  clanmember = 2,   // "Clanmember"
  teamadmin = 3,    // "Teamadmin"
  no_kick_ban = 4,  // "No Kick Ban"
  nofun = 5,        // "NoFun"
};

// Whether number, an answer stored as typed, is the menu's choice.
template <typename choice_type>
constexpr bool is_choice(std::int32_t number, choice_type choice) {
  return number == static_cast<std::int32_t>(choice);
}

// The answers about one admin. Numbers are stored as typed: one outside its
// menu matches no choice. A field the interview did not ask for means nothing.
struct admin_entry {
  text_field name;            // Block key and "name" value in the file.
  std::int32_t id_kind;       // An id_kind number, or anything else.
  text_field steam_id;        // Only when id_kind is id_kind::by_steam_id.
  text_field ip_address;      // Only when id_kind is id_kind::by_ip_address.
  std::int32_t group;         // An admin_group number.
  std::int32_t has_immunity;  // yes_no::yes, or anything else for no.
  std::int32_t immunity;      // An immunity_group number; only when has_immunity is yes_no::yes.
};

// The admins of one run, in the order they were asked. Only slots 1 to count
// (indexes 0 to count - 1) are filled, and only when count is 1 to max_admins.
struct roster {
  admin_entry slots[max_admins];
  std::int32_t count;
};

// True when count is one the interview and the file can serve.
inline bool is_admin_count(std::int32_t count) { return count >= 1 && count <= max_admins; }
