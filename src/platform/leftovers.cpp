/*
 * Recognises the files a replace may leave beside the list, words the line that tells of each, and
 * remembers the ones this run could not remove. A folder listing passes names through
 * is_leftover_name, and a match is read into a found_leftover for describe_leftover; neither
 * touches the table of unremoved files. Failed removals collect in that fixed table through
 * note_unremoved until append_unremoved writes them onto the run's line and empties it.
 */
#include "platform/leftovers.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/temporary_name.h"
#include "platform/write_in_place.h"

namespace {

// How the list's file begins and ends, whatever the platform's line break.
constexpr char list_start[] = "\"clients.txt\"";
constexpr char list_end[] = "\n}";
static_assert(sizeof list_start - 1 == sizeof found_leftover::start);
static_assert(sizeof list_end - 1 == sizeof found_leftover::end);

constexpr const char* kinds[] = {new_list_kind, old_list_kind};
constexpr std::size_t digits = 16;

// A replace makes at most the new list and one copy of the old one, and each
// may be left: room for a few more all the same.
constexpr int max_unremoved = 4;
struct unremoved_file {
  temporary_name name;
  char reason[256];
};
unremoved_file unremoved[max_unremoved];
int unremoved_count = 0;

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

bool is_leftover_name(const char* entry, const char* name) {
  // Every run lists the folder: most of its names differ at once.
  if (entry[0] != name[0]) return false;
  const std::size_t length = std::strlen(name);
  // A match means entry has at least length characters, so entry[length] is at worst its
  // terminator.
  if (std::strncmp(entry, name, length) != 0 || entry[length] != '.') return false;
  const char* kind_at = entry + length + 1;
  for (const char* kind : kinds) {
    const std::size_t kind_length = std::strlen(kind);
    if (std::strncmp(kind_at, kind, kind_length) != 0) continue;
    const char* number = kind_at + kind_length;
    std::size_t count = 0;
    while (count < digits && is_hex_digit(number[count])) ++count;
    // The count stops at a terminator, so number[16] is read only after 16 digits; a seventeenth
    // character rules the name out.
    return count == digits && number[digits] == '\0';
  }
  return false;
}

void describe_leftover(const found_leftover& found, char* line, std::size_t size) {
  // Sizes are compared before bytes: a file of 8 bytes gives start_size 8, not 13, and is not
  // whole.
  const bool whole = found.read && found.start_size == sizeof found.start &&
                     std::memcmp(found.start, list_start, sizeof found.start) == 0 &&
                     found.end_size == sizeof found.end &&
                     std::memcmp(found.end, list_end, sizeof found.end) == 0;
  char when[64] = "at an unknown time";
  const std::time_t time = static_cast<std::time_t>(found.unix_time);
  // gmtime gives null for a time it cannot convert, and when then keeps its first text.
  if (const std::tm* utc = std::gmtime(&time)) {
    std::strftime(when, sizeof when, "on %Y-%m-%d at %H:%M:%S UTC", utc);
  }
  const char* holds = !found.regular ? "is not a file"
                      : !found.read  ? "could not be read"
                      : whole        ? "holds a whole list"
                                     : "holds no whole list";
  if (std::snprintf(line, size,
                    "found %s, left by an earlier run that was cut short or could not remove it "
                    "(last written %s): it %s, and it was left as it is",
                    found.name, when, holds) < 0) {
    line[0] = '\0';
  }
}

void note_unremoved(const char* name, unsigned long error) {
  // A fifth file is not noted; the four before it keep their places.
  if (unremoved_count == max_unremoved) return;
  unremoved_file& file = unremoved[unremoved_count++];
  std::snprintf(file.name, sizeof file.name, "%s", name);
  in_place_system::describe(error, file.reason, sizeof file.reason);
}

bool left_unremoved() { return unremoved_count > 0; }

void append_unremoved(char* line, std::size_t size) {
  for (int i = 0; i < unremoved_count; ++i) {
    // Measured anew for each file: once the line is full, used is size - 1 and snprintf has room
    // for the terminator alone.
    const std::size_t used = std::strlen(line);
    if (used >= size) return;
    // Cut to fit, like every failure line.
    std::snprintf(line + used, size - used, "; %s could not be removed: %s", unremoved[i].name,
                  unremoved[i].reason);
  }
  unremoved_count = 0;
}
