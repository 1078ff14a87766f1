/*
 * Prints one admin's questions in a fixed order and stores each answer in the entry as it is read.
 * Menu numbers are kept as read_number returns them, with no range check here. Nor is the end of
 * input tested: the remaining questions still print, and run_program decides afterwards whether to
 * write the list.
 */
#include "interview/interview.h"

#include <string_view>

#include "interview/dialogue.h"
#include "interview/prompts.h"
#include "interview/roster.h"

namespace {

// Menu lines that every admin's questions share.
constexpr std::string_view id_kind_menu = "\n1=by STEAMID, 2=by IP address\n";
constexpr std::string_view group_menu[] = {
    "\n1=Serveradmin, 2=Clanmember, 3=Teamadmin\n",
    "4=Level 2 Access, 5=No Rcon Or Sound\n",
};
constexpr std::string_view immunity_question = "\nWould you like to give this admin Immunity?";
constexpr std::string_view yes_no_menu = "\n1=Yes, 2=No\n";
constexpr std::string_view immunity_prompt = "\nEnter the Immunity type this admin will have: ";
constexpr std::string_view immunity_menu[] = {
    "\n1=Serveradmin, 2=Clanmember, 3=Teamadmin\n",
    "4=No Kick Ban, 5=NoFun\n",
};

}  // namespace

void interview_admin(console& con, admin_entry& entry, int position, int count) {
  const prompt_set prompts = choose_prompts(position, count);

  print(con, prompts.name_prompt);
  read_word(con, entry.name);

  print(con, prompts.identifier_question);
  print(con, id_kind_menu);
  entry.id_kind = read_number(con);
  // kept_answers makes the same two tests to pick the texts to settle, so they must agree. A
  // number matching neither leaves both fields untouched.
  if (is_choice(entry.id_kind, id_kind::by_steam_id)) {
    print(con, prompts.steam_id_prompt);
    print(con, prompts.example_line);
    print(con, prompts.example_answer_line);
    read_word(con, entry.steam_id);
  }
  if (is_choice(entry.id_kind, id_kind::by_ip_address)) {
    print(con, prompts.ip_address_prompt);
    read_word(con, entry.ip_address);
  }

  print(con, prompts.group_prompt);
  for (const std::string_view line : group_menu) print(con, line);
  entry.group = read_number(con);

  print(con, immunity_question);
  print(con, yes_no_menu);
  entry.has_immunity = read_number(con);
  // Any other answer reads nothing more, so the next word of input becomes the next admin's name.
  if (is_choice(entry.has_immunity, yes_no::yes)) {
    print(con, immunity_prompt);
    for (const std::string_view line : immunity_menu) print(con, line);
    entry.immunity = read_number(con);
  }
}
