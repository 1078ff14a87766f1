#include "platform/temporary_name.h"

#include <cstring>

namespace {

// Appends the decimal digits of number at end, as long as they fit before
// limit; gives where the text now ends, or nullptr when it would not fit.
char* append_number(char* end, const char* limit, unsigned long number) {
  char digits[24];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + number % 10);
    number /= 10;
  } while (number != 0);
  if (limit - end < count) return nullptr;
  while (count > 0) *end++ = digits[--count];
  return end;
}

}  // namespace

// Put together by hand: a formatted print costs more than the rest of the
// name search, and every run makes one name at least.
bool name_temporary(const char* name, unsigned long process, int attempt,
                    temporary_name& temporary) {
  constexpr char suffix[] = ".tmp";
  // Room for the terminator at the end.
  const char* const limit = temporary + sizeof temporary - 1;
  const std::size_t length = std::strlen(name);
  if (length + sizeof suffix - 1 > static_cast<std::size_t>(limit - temporary)) return false;
  std::memcpy(temporary, name, length);
  char* end = temporary + length;
  std::memcpy(end, suffix, sizeof suffix - 1);
  end += sizeof suffix - 1;
  end = append_number(end, limit, process);
  if (end != nullptr && attempt != 0) {
    if (end == limit) return false;
    *end++ = '-';
    end = append_number(end, limit, static_cast<unsigned long>(attempt));
  }
  if (end == nullptr) return false;
  *end = '\0';
  return true;
}
