#include "platform/write_in_place.h"

#include <cstdio>

#include "platform/leftovers.h"

namespace sys = in_place_system;

namespace {

// Outside the stack, which may be small.
char chunk[1 << 16];
char in_memory[max_in_memory];

// Where the old content is kept while the file is written: in a copy on
// disk, or in memory.
struct kept_content {
  system_file copy = no_file;
  temporary_name name = {};
  std::uint64_t size = 0;
};

bool report(failure_reason& why, const char* format, const char* name, unsigned long error) {
  failure_reason reason;
  sys::describe(error, reason, sizeof reason);
  // Cut to fit, like every failure line.
  if (std::snprintf(why, sizeof why, format, name, reason) < 0) why[0] = '\0';
  return false;
}

// Copies from from to to, from their start, until limit bytes or the end of
// from; size is how much was copied. On failure, read_failed tells which
// side failed.
bool copy_start(system_file from, system_file to, std::uint64_t limit, std::uint64_t& size,
                bool& read_failed) {
  size = 0;
  while (size < limit) {
    std::size_t got = 0;
    const std::uint64_t left = limit - size;
    const std::size_t want = left < sizeof chunk ? static_cast<std::size_t>(left) : sizeof chunk;
    read_failed = true;
    if (!sys::read_at(from, size, chunk, want, got)) return false;
    read_failed = false;
    if (got == 0) return true;
    if (!sys::write_at(to, size, chunk, got)) return false;
    size += got;
  }
  return true;
}

// Reads the whole of file into memory; false when it cannot be read, or
// with too_large when it does not fit.
bool read_into_memory(system_file file, std::uint64_t& size, bool& too_large) {
  size = 0;
  too_large = false;
  for (;;) {
    std::size_t got = 0;
    // One byte more than fits tells a file too large from one that fits.
    char beyond;
    const bool full = size == sizeof in_memory;
    if (!sys::read_at(file, size, full ? &beyond : in_memory + size,
                      full ? 1 : sizeof in_memory - size, got)) {
      return false;
    }
    if (got == 0) return true;
    if (full) {
      too_large = true;
      return false;
    }
    size += got;
  }
}

// Removes the copy; one that stays is named in the run's line.
void remove_copy(kept_content& old, const char* copy_name) {
  if (!sys::remove(old.copy, copy_name)) note_unremoved(copy_name, sys::last_error());
  old.copy = no_file;
}

// Keeps the old content of file: on disk beside it where the folder takes a
// new file and lets it be named as a finished copy, else in memory. False,
// with why set, when it cannot be kept.
bool keep(const char* name, system_file file, kept_content& old, failure_reason& why) {
  temporary_name temporary;
  unsigned long long number = 0;
  old.copy = sys::create_beside(name, temporary, number);
  if (old.copy != no_file) {
    bool read_failed = false;
    // Named as a finished copy only once it is whole and on disk.
    const bool copied = copy_start(file, old.copy, UINT64_MAX, old.size, read_failed) &&
                        sys::sync(old.copy) &&
                        name_temporary(name, old_list_kind, number, old.name);
    if (copied && sys::rename_beside(temporary, old.name)) return true;
    const unsigned long error = sys::last_error();
    remove_copy(old, temporary);
    // A folder that takes new files but lets none be renamed (an
    // append-only one) keeps the old content in memory, as one that takes
    // no new file does.
    if (!copied) {
      return report(why, read_failed ? "cannot read %s: %s" : "cannot keep a copy of %s: %s", name,
                    error);
    }
  }
  bool too_large = false;
  if (read_into_memory(file, old.size, too_large)) return true;
  if (!too_large) return report(why, "cannot read %s: %s", name, sys::last_error());
  std::snprintf(why, sizeof why,
                "cannot replace %s: its folder takes no new file for a copy of it, and it is "
                "over %lu KiB, too large to keep in memory while it is written in place",
                name, static_cast<unsigned long>(max_in_memory >> 10));
  return false;
}

// Puts the first size bytes of the old content back into file, from the
// copy or from memory.
bool put_back(system_file file, const kept_content& old, std::uint64_t size) {
  if (old.copy == no_file) return sys::write_at(file, 0, in_memory, static_cast<std::size_t>(size));
  std::uint64_t copied = 0;
  bool read_failed = false;
  return copy_start(old.copy, file, size, copied, read_failed) && copied == size;
}

// Undoes a write of the new text that failed or went to a file no longer at
// its name: whole_text tells whether all of the text was written, written
// how many of its bytes were. Only what the write reached is put back: what
// lies beyond it is still the old content, even where the file-size limit
// stopped the write.
bool undo_write(system_file file, const kept_content& old, bool whole_text, std::uint64_t written) {
  // Nothing was written: the file is as it was.
  if (!whole_text && written == 0) return true;
  // A write that stopped within the old content's size changed only the
  // bytes it reached, and not the file's size.
  if (!whole_text && written <= old.size) return put_back(file, old, written) && sys::sync(file);
  // The whole text was written, and maybe cut to its size, or the write went
  // past the old end: all of the old content goes back, at its old size.
  return put_back(file, old, old.size) && sys::cut(file, old.size) && sys::sync(file);
}

// Removes the copy of the old content, where there is one, once it is not
// needed.
void drop_copy(kept_content& old) {
  if (old.copy != no_file) remove_copy(old, old.name);
}

}  // namespace

bool write_in_place(const char* name, system_file file, std::string_view text,
                    failure_reason& why) {
  kept_content old;
  if (!keep(name, file, old, why)) return false;
  // A file put at the name since it was looked up is another program's.
  if (!sys::still_named(name, file)) {
    drop_copy(old);
    return say_changed(why, name);
  }
  std::uint64_t written = 0;
  const bool whole_text = sys::write_text(file, text, written);
  const bool on_disk = whole_text && sys::cut(file, written) && sys::sync(file);
  // One put there during the write: the new list reached only the old
  // file's other names, which get their old content back.
  const bool swapped = on_disk && !sys::still_named(name, file);
  if (on_disk && !swapped) {
    drop_copy(old);
    return true;
  }
  const unsigned long error = sys::last_error();
  if (undo_write(file, old, whole_text, written)) {
    drop_copy(old);
    if (swapped) return say_changed(why, name);
    return report(why, "cannot write %s: %s", name, error);
  }
  const unsigned long restoring = sys::last_error();
  failure_reason first;
  failure_reason second;
  if (swapped) {
    std::snprintf(first, sizeof first, "another program changed it during the run");
  } else {
    sys::describe(error, first, sizeof first);
  }
  sys::describe(restoring, second, sizeof second);
  // Cut to fit, like every failure line; the reasons are short.
  int length = 0;
  if (old.copy != no_file) {
    sys::close(old.copy);
    length = std::snprintf(why, sizeof why,
                           "cannot write %s: %s; its old content could not be put back: %s; it "
                           "is kept in %s",
                           name, first, second, old.name);
  } else {
    length = std::snprintf(why, sizeof why,
                           "cannot write %s: %s; its old content could not be put back: %s", name,
                           first, second);
  }
  if (length < 0) why[0] = '\0';
  return false;
}

bool say_changed(failure_reason& why, const char* name) {
  std::snprintf(why, sizeof why,
                "cannot replace %s: another program changed it during the run, and it was left "
                "as that program made it",
                name);
  return false;
}
