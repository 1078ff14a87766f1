#include <windows.h>

#include <cstdio>

#include "platform/leftovers.h"
#include "platform/run_lock.h"
#include "platform/windows_calls.h"

namespace {

// name.lock, open without sharing from the lock to the end of the replace;
// it goes when its handle closes, as it does when the process is killed.
HANDLE lock = INVALID_HANDLE_VALUE;

constexpr DWORD pause_ms = 50;
constexpr int pauses = lock_wait_seconds * 20;

// Seconds from 1601, the start of a file time, to 1970.
constexpr long long file_time_to_unix = 11644473600LL;

void tell_one(const char* name, const WIN32_FIND_DATAA& entry,
              void (*tell)(const char* line, void* context), void* context) {
  found_leftover found = {};
  found.name = name;
  const unsigned long long ticks =
      static_cast<unsigned long long>(entry.ftLastWriteTime.dwHighDateTime) << 32 |
      entry.ftLastWriteTime.dwLowDateTime;
  found.unix_time = static_cast<long long>(ticks / 10000000) - file_time_to_unix;
  found.regular =
      (entry.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
  if (found.regular) {
    const HANDLE file = windows_calls.create_file(
        name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      DWORD got = 0;
      LARGE_INTEGER size;
      found.read =
          windows_calls.read_file(file, found.start, sizeof found.start, &got, nullptr) != 0 &&
          GetFileSizeEx(file, &size) != 0;
      found.start_size = got;
      if (found.read && size.QuadPart >= static_cast<LONGLONG>(sizeof found.end)) {
        LARGE_INTEGER at;
        at.QuadPart = size.QuadPart - static_cast<LONGLONG>(sizeof found.end);
        got = 0;
        found.read = windows_calls.set_file_pointer(file, at, nullptr, FILE_BEGIN) != 0 &&
                     windows_calls.read_file(file, found.end, sizeof found.end, &got, nullptr) != 0;
        found.end_size = got;
      }
      windows_calls.close_handle(file);
    }
  }
  char line[512];
  describe_leftover(found, line, sizeof line);
  tell(line, context);
}

}  // namespace

bool lock_run(const char* name, failure_reason& why) {
  char lock_name[MAX_PATH];
  const int length = std::snprintf(lock_name, sizeof lock_name, "%s.lock", name);
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof lock_name) return true;
  for (int pause = 0;; ++pause) {
    // Never through a link planted at the name.
    lock = windows_calls.create_file(lock_name, GENERIC_WRITE | DELETE, 0, nullptr, OPEN_ALWAYS,
                                     FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY |
                                         FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT,
                                     nullptr);
    if (lock != INVALID_HANDLE_VALUE) return true;
    const DWORD error = GetLastError();
    // Held by another run, or going as it ends; any other refusal is the
    // folder's, which takes no new file and is replaced unlocked.
    const bool held = error == ERROR_SHARING_VIOLATION ||
                      (error == ERROR_ACCESS_DENIED &&
                       windows_calls.get_file_attributes(lock_name) != INVALID_FILE_ATTRIBUTES);
    if (!held) return true;
    if (pause == pauses) {
      std::snprintf(why, sizeof why,
                    "cannot replace %s: another run of this program is replacing it, and after "
                    "%d seconds still was; it was left to that run",
                    name, lock_wait_seconds);
      return false;
    }
    windows_calls.sleep(pause_ms);
  }
}

void unlock_run() {
  if (lock != INVALID_HANDLE_VALUE) windows_calls.close_handle(lock);
  lock = INVALID_HANDLE_VALUE;
}

system_file locked_folder() { return no_file; }

// The old file is written in place only through a handle that shares
// nothing: another run cannot open it meanwhile.
bool lock_old_file(const char*, system_file, failure_reason&, bool& waited) {
  waited = false;
  return true;
}

void tell_leftovers(const char* name, void (*tell)(const char* line, void* context),
                    void* context) {
  char pattern[MAX_PATH];
  const int length = std::snprintf(pattern, sizeof pattern, "%s.*", name);
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof pattern) return;
  WIN32_FIND_DATAA entry;
  const HANDLE search = windows_calls.find_first_file(pattern, &entry);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    if (is_leftover_name(entry.cFileName, name)) tell_one(entry.cFileName, entry, tell, context);
  } while (FindNextFileA(search, &entry));
  FindClose(search);
}

listed_as listed_kind(const char*) { return listed_as::unknown; }

// A followed link's target is written where the system opens it, in place
// through a handle that shares nothing.
bool lock_target_folder(system_file, const char*, const char*, failure_reason&, bool& waited) {
  waited = false;
  return true;
}
