// Replacing a file whole, so that a failure at any step leaves the old one.
#pragma once

#include <string_view>

#include "platform/failure_reason.h"

// Writes text, a text stream with "\n" line breaks, to a new temporary file
// beside name and moves it over name once it is complete and on disk, or,
// where a new file could not keep all that the old one had, writes the old
// file in place. The platform's line break stands for each "\n". On failure
// no temporary file is left but one whose removal the system refused, which
// is noted for the run's line (leftovers.h), name holds what it held, and why
// says which step failed and why.
bool replace_file(const char* name, std::string_view text, failure_reason& why);
