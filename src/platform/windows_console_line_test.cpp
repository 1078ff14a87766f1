#include "platform/windows_console_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

// A console as a typed line reaches a program: each read gives at most the
// size asked for and never goes past the end of the line it is in. A read
// with nothing typed would wait for the operator; here it is noted and fails.
struct stand_in_console {
  std::wstring typed;
  bool waited = false;
  bool fails = false;

  int read(wchar_t* piece, int size) {
    if (fails) return 0;
    if (typed.empty()) {
      waited = true;
      return 0;
    }
    const std::size_t line_end = typed.find(L'\n');
    const std::size_t line_length = line_end == std::wstring::npos ? typed.size() : line_end + 1;
    const std::size_t got = std::min(line_length, static_cast<std::size_t>(size));
    std::copy_n(typed.begin(), got, piece);
    typed.erase(0, got);
    return static_cast<int>(got);
  }
};

struct drain_case {
  const char* what;
  std::wstring typed;
  // The pieces the answers' reader took before it stopped, whatever stopped
  // it: the last answer, a Ctrl-Z or a failure.
  int pieces_read;
  std::wstring left;
};

const std::wstring long_tail = std::wstring(280, L'x') + L" & echo LEAKED\r\n";

const drain_case drain_cases[] = {
    {"a Ctrl-Z in the first piece of a long line", L"1 Bob\x1a " + long_tail + L"ver\r\n", 1,
     L"ver\r\n"},
    {"a Ctrl-Z in the last piece, which ends the line", L"1 Bob\x1a\r\nver\r\n", 1, L"ver\r\n"},
    {"the reader stopped in the second of three pieces",
     L"1 Bob " + std::wstring(500, L'y') + L"\x1a" + long_tail + L"ver\r\n", 2, L"ver\r\n"},
    {"a line of one whole piece, whose line break comes in the next",
     std::wstring(256, L'z') + L"\r\nver\r\n", 1, L"ver\r\n"},
    {"the last answer at the end of its line", L"1 Bob 2 10.0.0.5 3 2\r\nver\r\n", 1, L"ver\r\n"},
    {"words after the last answer", L"1 Bob 2 10.0.0.5 3 2 " + long_tail + L"\r\n", 1, L"\r\n"},
    {"nothing typed after the long line", L"1 Bob\x1a " + long_tail, 1, L""},
};

TEST(ConsoleLine, TheRestOfTheLineIsDrainedAndNothingAfterIt) {
  for (const drain_case& row : drain_cases) {
    SCOPED_TRACE(row.what);
    stand_in_console console{row.typed};
    wchar_t piece[256];
    int got = 0;
    for (int read = 0; read < row.pieces_read; ++read) got = console.read(piece, 256);
    drain_line(line_goes_on(piece, got),
               [&](wchar_t* buffer, int size) { return console.read(buffer, size); });
    EXPECT_EQ(row.left, console.typed);
    EXPECT_FALSE(console.waited) << "a read waited for a key";
  }
}

TEST(ConsoleLine, AFailingReadEndsTheDrain) {
  stand_in_console console{L"1 Bob\x1a " + long_tail};
  wchar_t piece[256];
  const int got = console.read(piece, 256);
  console.fails = true;
  int reads = 0;
  drain_line(line_goes_on(piece, got), [&](wchar_t* buffer, int size) {
    ++reads;
    return console.read(buffer, size);
  });
  EXPECT_EQ(1, reads);
}

}  // namespace
