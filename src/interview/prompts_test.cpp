/*
 * Checks the wording that choose_prompts returns for pairs of position and count. The set for a
 * lone admin is compared whole; for several admins, the texts that vary are checked through tables
 * of cases and the fixed ones from one pair per set. A last sweep over all 55 valid pairs looks
 * only for empty texts. The tests share constants but no state, so they can run in any order.
 * Expected texts are spelled out here, so a change of wording in prompts.cpp needs the same change
 * here.
 */
#include "interview/prompts.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "interview/roster.h"

namespace {

// Four tabs and a space; then_small differs only in the case of one letter. The lines for a lone
// admin and for the tenth have three tabs and no space, so they are spelled out where they are
// tested.
constexpr const char* then_capital = "\t\t\t\t Then you enter: STEAM_0:1:1234567\n";
constexpr const char* then_small = "\t\t\t\t then you enter: STEAM_0:1:1234567\n";
constexpr const char* group_with_colon = "\nEnter the Group type this admin will be in:";
constexpr const char* group_without_colon = "\nEnter the Group type this admin will be in";

TEST(Prompts, SingleSet) {
  const prompt_set prompts = choose_prompts(1, 1);
  EXPECT_EQ("\n\nEnter your name: ", prompts.name_prompt);
  EXPECT_EQ("\n\nAdd admin by STEAMID or IP address?", prompts.identifier_question);
  EXPECT_EQ("\n\nEnter your STEAMID:\t", prompts.steam_id_prompt);
  EXPECT_EQ("Example: if your STEAMID is STEAM_0:1:234567\n", prompts.example_line);
  EXPECT_EQ("\t\t\tThen you enter: STEAM_0:1:1234567\n", prompts.example_answer_line);
  EXPECT_EQ("\n\nEnter your IP address: ", prompts.ip_address_prompt);
  EXPECT_EQ("\nEnter the Group type this admin will be in: ", prompts.group_prompt);
}

// EXPECT_EQ compares expected with a string_view, so the characters are compared and not the
// addresses.
struct wording_case {
  int position;
  int count;
  const char* expected;
};

// Counts 2 and 3 stand on either side of the change in first_group_prompts, and 10 is the end of
// its last range.
TEST(Prompts, FirstAdminsGroupPromptByCount) {
  const wording_case cases[] = {
      {1, 2, group_with_colon},
      {1, 3, group_without_colon},
      {1, 10, group_without_colon},
      // Later admins never have the colon, even of two.
      {2, 2, group_without_colon},
      {3, 3, group_without_colon},
  };
  for (const wording_case& test : cases) {
    // Names the pair in a failure message, since every case fails on the same source line.
    SCOPED_TRACE("position " + std::to_string(test.position) + " of " + std::to_string(test.count));
    EXPECT_EQ(test.expected, choose_prompts(test.position, test.count).group_prompt);
  }
}

// 6 of 8 falls just short of the row for counts 9 to 10 and gets the fallback, while 6 of 9
// matches it. 7 of 10 shows that the row holds for position 6 alone.
TEST(Prompts, ExampleAnswerLineByPositionAndCount) {
  const wording_case cases[] = {
      {1, 2, then_capital},  {1, 10, then_capital},
      {2, 10, then_capital}, {5, 5, then_capital},
      {6, 6, then_capital},  {6, 8, then_capital},
      {6, 9, then_small},    {6, 10, then_small},
      {7, 10, then_capital}, {9, 9, then_capital},
      {9, 10, then_capital}, {10, 10, "\t\t\tthen you enter: STEAM_0:1:1234567\n"},
  };
  for (const wording_case& test : cases) {
    SCOPED_TRACE("position " + std::to_string(test.position) + " of " + std::to_string(test.count));
    EXPECT_EQ(test.expected, choose_prompts(test.position, test.count).example_answer_line);
  }
}

TEST(Prompts, NamePromptByPosition) {
  const wording_case cases[] = {
      {1, 2, "\n\nEnter the name of the first admin: "},
      {2, 2, "\n\nEnter the name of the second admin: "},
      {3, 10, "\n\nEnter the name of the third admin: "},
      {4, 10, "\n\nEnter the name of the fourth admin: "},
      {5, 10, "\n\nEnter the name of the fifth admin: "},
      {6, 10, "\n\nEnter the name of the sixth admin: "},
      {7, 10, "\n\nEnter the name of the seventh admin: "},
      {8, 10, "\n\nEnter the name of the eighth admin: "},
      {9, 10, "\n\nEnter the name of the ninth admin: "},
      {10, 10, "\n\nEnter the name of the tenth admin: "},
  };
  for (const wording_case& test : cases) {
    SCOPED_TRACE("position " + std::to_string(test.position) + " of " + std::to_string(test.count));
    EXPECT_EQ(test.expected, choose_prompts(test.position, test.count).name_prompt);
  }
}

// None of these texts depends on the count once it is above 1, so one count serves for both sets.
TEST(Prompts, FirstOfSeveralAndLaterSets) {
  const prompt_set first = choose_prompts(1, 4);
  EXPECT_EQ("\n\nAdd admin by STEAMID or IP address?", first.identifier_question);
  EXPECT_EQ("\n\nEnter the first admin's STEAMID: ", first.steam_id_prompt);
  EXPECT_EQ("Example: if the STEAMID is STEAM_0:1:234567\n", first.example_line);
  EXPECT_EQ("\n\nEnter the first admin's IP address: ", first.ip_address_prompt);

  const prompt_set later = choose_prompts(3, 4);
  EXPECT_EQ("\n\nAdd this admin by STEAMID or IP address?", later.identifier_question);
  EXPECT_EQ("\n\nEnter the this admin's STEAMID: ", later.steam_id_prompt);
  EXPECT_EQ("Example: if the STEAMID is STEAM_0:1:234567\n", later.example_line);
  EXPECT_EQ("\n\nEnter this admin's IP address: ", later.ip_address_prompt);
}

// Every admin the run can ask about has a text for every role.
TEST(Prompts, EveryPositionOfEveryCountIsWorded) {
  // A count that no row of first_group_prompts covers would leave the first admin's group prompt
  // empty, which this sweep catches if max_admins grows beyond the table.
  for (int count = 1; count <= max_admins; ++count) {
    for (int position = 1; position <= count; ++position) {
      SCOPED_TRACE("position " + std::to_string(position) + " of " + std::to_string(count));
      const prompt_set prompts = choose_prompts(position, count);
      for (const std::string_view text :
           {prompts.name_prompt, prompts.identifier_question, prompts.steam_id_prompt,
            prompts.example_line, prompts.example_answer_line, prompts.ip_address_prompt,
            prompts.group_prompt}) {
        EXPECT_FALSE(text.empty());
      }
    }
  }
}

}  // namespace
