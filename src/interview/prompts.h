// The wording of one admin's questions, chosen by the admin's position and
// the count of admins.
#pragma once

#include <string_view>

// The wording of one admin's questions, one text per role.
struct prompt_set {
  std::string_view name_prompt;
  std::string_view identifier_question;
  std::string_view steam_id_prompt;
  std::string_view example_line;
  std::string_view example_answer_line;
  std::string_view ip_address_prompt;
  std::string_view group_prompt;
};

// The wording for the admin at position (1 to count) of count admins (1 to 10).
prompt_set choose_prompts(int position, int count);
