#include "interview/prompts.h"

#include "interview/roster.h"

namespace {

// Used when the run sets up one admin.
constexpr prompt_set single_set = {
    "\n\nEnter your name: ",
    "\n\nAdd admin by STEAMID or IP address?",
    "\n\nEnter your STEAMID:\t",
    "Example: if your STEAMID is STEAM_0:1:234567\n",
    "\t\t\tThen you enter: STEAM_0:1:1234567\n",
    "\n\nEnter your IP address: ",
    "\nEnter the Group type this admin will be in: ",
};

// Used for the first of two to ten admins; its group prompt depends on the
// count (first_group_prompts).
constexpr prompt_set first_of_several_set = {
    "\n\nEnter the name of the first admin: ",
    "\n\nAdd admin by STEAMID or IP address?",
    "\n\nEnter the first admin's STEAMID: ",
    "Example: if the STEAMID is STEAM_0:1:234567\n",
    "\t\t\t\t Then you enter: STEAM_0:1:1234567\n",
    "\n\nEnter the first admin's IP address: ",
    {},
};

// Used for admins 2 to 10; its name prompt depends on the position
// (later_name_prompts), and some example answer lines on the count too
// (later_example_answer_lines).
constexpr prompt_set later_set = {
    {},
    "\n\nAdd this admin by STEAMID or IP address?",
    "\n\nEnter the this admin's STEAMID: ",
    "Example: if the STEAMID is STEAM_0:1:234567\n",
    "\t\t\t\t Then you enter: STEAM_0:1:1234567\n",
    "\n\nEnter this admin's IP address: ",
    "\nEnter the Group type this admin will be in",
};

// A text chosen by a range of counts, and for later admins by position.
struct worded_by_count {
  int position;  // 0 for any position
  int first_count;
  int last_count;
  std::string_view text;
};

constexpr worded_by_count first_group_prompts[] = {
    {0, 2, 2, "\nEnter the Group type this admin will be in:"},
    {0, 3, 10, "\nEnter the Group type this admin will be in"},
};

// The later admins' example answer lines that differ from later_set's.
constexpr worded_by_count later_example_answer_lines[] = {
    {6, 9, 10, "\t\t\t\t then you enter: STEAM_0:1:1234567\n"},
    {10, 10, 10, "\t\t\tthen you enter: STEAM_0:1:1234567\n"},
};

// Indexed by position; admin 1 never uses this table.
constexpr std::string_view later_name_prompts[max_admins + 1] = {
    {},
    {},
    "\n\nEnter the name of the second admin: ",
    "\n\nEnter the name of the third admin: ",
    "\n\nEnter the name of the fourth admin: ",
    "\n\nEnter the name of the fifth admin: ",
    "\n\nEnter the name of the sixth admin: ",
    "\n\nEnter the name of the seventh admin: ",
    "\n\nEnter the name of the eighth admin: ",
    "\n\nEnter the name of the ninth admin: ",
    "\n\nEnter the name of the tenth admin: ",
};

// The row of table that covers (position, count), or fallback if none does.
template <int n>
std::string_view worded_for(const worded_by_count (&table)[n], int position, int count,
                            std::string_view fallback) {
  for (const worded_by_count& row : table) {
    if ((row.position == 0 || row.position == position) && count >= row.first_count &&
        count <= row.last_count) {
      return row.text;
    }
  }
  return fallback;
}

}  // namespace

prompt_set choose_prompts(int position, int count) {
  if (count == 1) return single_set;
  if (position == 1) {
    prompt_set prompts = first_of_several_set;
    prompts.group_prompt = worded_for(first_group_prompts, position, count, {});
    return prompts;
  }
  prompt_set prompts = later_set;
  prompts.name_prompt = later_name_prompts[position];
  prompts.example_answer_line =
      worded_for(later_example_answer_lines, position, count, later_set.example_answer_line);
  return prompts;
}
