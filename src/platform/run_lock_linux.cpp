// Relies on Linux: getdents64 and flock on a folder's descriptor.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/leftovers.h"
#include "platform/run_lock.h"

namespace {

// The current folder, open from the lock to the end of the replace, and
// the folder of a followed link's target, where that is another.
int folder = -1;
int target_folder = -1;
// Whether the files beside the target were told.
bool target_told = false;
// What the listing of the current folder saw at the name it was listed for.
const char* listed_name = nullptr;
listed_as listed = listed_as::unknown;

constexpr long pause_ns = 50'000'000;
constexpr int pauses = lock_wait_seconds * 20;

bool other_run(failure_reason& why, const char* name) {
  std::snprintf(why, sizeof why,
                "cannot replace %s: another run of this program is replacing it, and after %d "
                "seconds still was; it was left to that run",
                name, lock_wait_seconds);
  return false;
}

// Takes flock's lock on fd, waiting a bounded time for another holder. A
// file system without such locks is not locked: false only for a holder.
bool lock_waiting(int fd, const char* name, failure_reason& why, bool& waited) {
  waited = false;
  for (int pause = 0;; ++pause) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return true;
    waited = true;
    if (pause == pauses) return other_run(why, name);
    const timespec wait = {0, pause_ns};
    nanosleep(&wait, nullptr);
  }
}

// Outside the stack, which may be small: room for a few hundred names per
// call.
alignas(dirent64) char listing[1 << 15];

// Where the lines go, from the first tell_leftovers on.
void (*teller)(const char* line, void* context) = nullptr;
void* teller_context = nullptr;

// Reads what is needed of the left file called name in the folder in and
// tells of it. Only a regular file is opened: opening a device may act on it.
void tell_one(int in, const char* name) {
  found_leftover found = {};
  found.name = name;
  struct stat facts;
  if (fstatat(in, name, &facts, AT_SYMLINK_NOFOLLOW) == 0) {
    found.unix_time = facts.st_mtim.tv_sec;
    found.regular = S_ISREG(facts.st_mode);
  }
  const int fd = found.regular
                     ? openat(in, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)
                     : -1;
  if (fd >= 0 && fstat(fd, &facts) == 0 && S_ISREG(facts.st_mode)) {
    found.unix_time = facts.st_mtim.tv_sec;
    const ssize_t start = pread(fd, found.start, sizeof found.start, 0);
    found.start_size = start > 0 ? static_cast<std::size_t>(start) : 0;
    const off_t end_at = facts.st_size - static_cast<off_t>(sizeof found.end);
    const ssize_t end = end_at >= 0 ? pread(fd, found.end, sizeof found.end, end_at) : 0;
    found.end_size = end > 0 ? static_cast<std::size_t>(end) : 0;
    found.read = start >= 0 && end >= 0;
  }
  if (fd >= 0) close(fd);
  char line[512];
  describe_leftover(found, line, sizeof line);
  teller(line, teller_context);
}

// The kind of entry a listing gives.
listed_as kind_of(unsigned char type) {
  if (type == DT_REG || type == DT_LNK) return listed_as::file_or_link;
  return type == DT_UNKNOWN ? listed_as::unknown : listed_as::other;
}

// Tells of each left file beside name in folder, open to be read; gives what
// the listing saw at name itself.
listed_as tell_each(int in, const char* name) {
  listed_as seen = listed_as::nothing;
  for (;;) {
    const ssize_t size = getdents64(in, listing, sizeof listing);
    if (size < 0) return listed_as::unknown;
    if (size == 0) return seen;
    for (ssize_t at = 0; at < size;) {
      const auto* entry = reinterpret_cast<const dirent64*>(listing + at);
      at += entry->d_reclen;
      if (std::strcmp(entry->d_name, name) == 0) {
        seen = kind_of(entry->d_type);
      } else if (is_leftover_name(entry->d_name, name)) {
        tell_one(in, entry->d_name);
      }
    }
  }
}

}  // namespace

bool lock_run(const char* name, failure_reason& why) {
  // Every file a replace makes or changes in this folder has its name here,
  // and the folder stays the same one when it is moved or renamed.
  folder = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return true;
  bool waited = false;
  if (lock_waiting(folder, name, why, waited)) return true;
  unlock_run();
  return false;
}

void unlock_run() {
  if (target_folder >= 0) close(target_folder);
  if (folder >= 0) close(folder);
  target_folder = -1;
  folder = -1;
  target_told = false;
  listed_name = nullptr;
  listed = listed_as::unknown;
}

system_file locked_folder() { return folder; }

bool lock_old_file(const char* name, system_file file, failure_reason& why, bool& waited) {
  return lock_waiting(static_cast<int>(file), name, why, waited);
}

void tell_leftovers(const char* name, void (*tell)(const char* line, void* context),
                    void* context) {
  teller = tell;
  teller_context = context;
  if (folder < 0) return;
  listed_name = name;
  listed = tell_each(folder, name);
}

listed_as listed_kind(const char* name) {
  return listed_name != nullptr && std::strcmp(listed_name, name) == 0 ? listed
                                                                       : listed_as::unknown;
}

bool lock_target_folder(system_file where, const char* base, const char* name, failure_reason& why,
                        bool& waited) {
  waited = false;
  const int opened = openat(static_cast<int>(where), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (opened < 0) return true;
  // Locked already, as the current folder or on an earlier look: a second
  // lock of this process's own would wait for the first.
  struct stat facts;
  struct stat held;
  for (const int locked : {folder, target_folder}) {
    if (locked >= 0 && fstat(opened, &facts) == 0 && fstat(locked, &held) == 0 &&
        facts.st_dev == held.st_dev && facts.st_ino == held.st_ino) {
      close(opened);
      // Listed already, but for the files beside another name.
      if (!target_told && teller != nullptr && lseek(locked, 0, SEEK_SET) == 0) {
        tell_each(locked, base);
      }
      target_told = true;
      return true;
    }
  }
  if (!lock_waiting(opened, name, why, waited)) {
    close(opened);
    return false;
  }
  if (target_folder >= 0) close(target_folder);
  target_folder = opened;
  if (teller != nullptr) tell_each(target_folder, base);
  target_told = true;
  return true;
}
