// Names of the temporary file that a replace writes beside its target.
#pragma once

// Tried in turn, so that a temporary file left by an interrupted run neither
// stops this one nor gets opened by it.
inline constexpr int max_temporary_names = 100;

// The name of a temporary file beside name.
using temporary_name = char[256];

// Sets temporary to the name that process tries at attempt (0 to
// max_temporary_names - 1): name.tmp<process>, then name.tmp<process>-1,
// name.tmp<process>-2 and on. False when it would not fit.
bool name_temporary(const char* name, unsigned long process, int attempt,
                    temporary_name& temporary);
