// What a replace leaves beside the list: files earlier runs left, and the
// files this run made and could not remove. Shared by both platforms.
#pragma once

#include <cstddef>

// Whether entry, a name in the list's folder, is one that a replace of name
// makes: name.tmp or name.old and 16 hexadecimal digits.
bool is_leftover_name(const char* entry, const char* name);

// What a platform found of one left file.
struct found_leftover {
  const char* name;
  bool regular;         // a regular file
  bool read;            // whose start and end were read
  long long unix_time;  // its last change, seconds since 1970 in UTC
  char start[13];       // its first bytes
  std::size_t start_size;
  char end[2];  // its last bytes
  std::size_t end_size;
};

// The line that tells of a left file: its name, its time in UTC, and whether
// it holds a whole list, as one that begins as the list's root key does and
// ends with the list's last line.
void describe_leftover(const found_leftover& found, char* line, std::size_t size);

// Notes that this run made the file name and could not remove it, for the
// reason error (the platform's code), so that the run's line names it.
void note_unremoved(const char* name, unsigned long error);

// Whether the run left files it could not remove.
bool left_unremoved();

// Appends to line (size bytes, a terminated text) the files this run could
// not remove and why, as "; name could not be removed: reason" for each,
// and forgets them, so that a later run in the same process starts anew.
void append_unremoved(char* line, std::size_t size);
