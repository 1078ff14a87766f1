#include "platform/temporary_name.h"

#include <cstdio>

bool name_temporary(const char* name, int attempt, temporary_name& temporary) {
  const int length = std::snprintf(temporary, sizeof temporary,
                                   attempt == 0 ? "%s.tmp" : "%s.tmp%d", name, attempt);
  return length >= 0 && static_cast<unsigned>(length) < sizeof temporary;
}
