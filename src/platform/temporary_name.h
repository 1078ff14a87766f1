// Names of the temporary file that a replace writes beside its target.
#pragma once

// The first name carries the process id, which no other running replace has,
// so the later ones are only for leftovers of an earlier run that had the
// same id and was cut off (a power cut, a kill that cannot be caught). Such
// leftovers are never opened or removed, only stepped over.
inline constexpr int max_temporary_names = 1000;

// The name of a temporary file beside name.
using temporary_name = char[256];

// Sets temporary to the name that process tries at attempt (0 to
// max_temporary_names - 1): name.tmp<process>, then name.tmp<process>-1,
// name.tmp<process>-2 and on. False when it would not fit.
bool name_temporary(const char* name, unsigned long process, int attempt,
                    temporary_name& temporary);
