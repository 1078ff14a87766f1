// The system's words for a failure, as one line of UTF-8.
#pragma once

#include <cstddef>
#include <string_view>

// Puts text, a message in UTF-16 as Windows gives it, into line (size bytes,
// the terminator included) as UTF-8 on one line: a line break is a blank,
// unless it follows another, and blanks at the end go. An unpaired surrogate
// is U+FFFD. A text longer than fits ends after its last character that does,
// never inside one. Gives the bytes put before the terminator.
std::size_t one_line_utf8(std::u16string_view text, char* line, std::size_t size);
