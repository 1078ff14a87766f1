/*
 * Formats a temporary file's name into a fixed buffer and reports whether it fit.
 */
#include "platform/temporary_name.h"

#include <cstdio>

bool name_temporary(const char* name, const char* kind, unsigned long long number,
                    temporary_name& temporary) {
  const int length = std::snprintf(temporary, sizeof temporary, "%s.%s%016llx", name, kind, number);
  // snprintf returns the length the whole name needs, so 256 or more means it was cut.
  return length > 0 && static_cast<unsigned>(length) < sizeof temporary;
}
