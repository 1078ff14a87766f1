// Names of the files that a replace writes beside its target.
#pragma once

// Each name carries a number: on Linux from the system's random source, which
// no one can guess and plant beforehand, the later attempts only for the
// unlikely name that is taken all the same; on Windows the process id and the
// attempt, which no other running replace has (file_replace_win32.cpp).
// Files at such names are never written or removed, only stepped over; a
// run reads the start and end of each one it finds, to tell of it.
inline constexpr int max_temporary_names = 100;

// The name of a file beside name.
using temporary_name = char[256];

// What a name beside the list is for: the new list until it is complete, or
// the old list kept whole while the file itself is written in place.
inline constexpr const char* new_list_kind = "tmp";
inline constexpr const char* old_list_kind = "old";

// Sets temporary to name.<kind><number as 16 hexadecimal digits>, as in
// clients.txt.tmp0123456789abcdef. False when it would not fit.
bool name_temporary(const char* name, const char* kind, unsigned long long number,
                    temporary_name& temporary);
