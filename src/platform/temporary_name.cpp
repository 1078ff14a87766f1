#include "platform/temporary_name.h"

#include <cstdio>

bool name_temporary(const char* name, unsigned long process, int attempt,
                    temporary_name& temporary) {
  const int length =
      attempt == 0
          ? std::snprintf(temporary, sizeof temporary, "%s.tmp%lu", name, process)
          : std::snprintf(temporary, sizeof temporary, "%s.tmp%lu-%d", name, process, attempt);
  return length >= 0 && static_cast<unsigned>(length) < sizeof temporary;
}
