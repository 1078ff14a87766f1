// Relies on Linux: O_PATH descriptors, renameat2, getrandom and extended
// attributes.
#include <fcntl.h>
#include <linux/limits.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/file_replace.h"
#include "platform/leftovers.h"
#include "platform/run_lock.h"
#include "platform/temporary_name.h"
#include "platform/write_in_place.h"

namespace {

bool fail(failure_reason& why, const char* what, const char* name, int error) {
  std::snprintf(why, sizeof why, "%s%s: %s", what, name, std::strerror(error));
  return false;
}

// Said when the file at name is no longer the one looked at: another
// program put it there, and the run leaves it as it is.
bool changed(failure_reason& why, const char* name) { return say_changed(why, name); }

// Removes a file this run made; one that stays is named in the run's line.
void remove_made(const char* temporary) {
  if (unlink(temporary) != 0 && errno != ENOENT) note_unremoved(temporary, errno);
}

// Removes the temporary file of a replace that failed.
bool discard(const char* temporary, failure_reason& why, const char* what, const char* name,
             int error) {
  remove_made(temporary);
  return fail(why, what, name, error);
}

// Closes fd and gives false, keeping errno of the step that failed.
bool close_failed(int fd) {
  const int error = errno;
  close(fd);
  errno = error;
  return false;
}

// Opens a new file beside name with flags, never an existing file or a
// link, at a name from the system's random source.
int create_temporary(const char* name, int flags, mode_t mode, temporary_name& temporary,
                     unsigned long long& number) {
  for (int attempt = 0; attempt < max_temporary_names; ++attempt) {
    if (getrandom(&number, sizeof number, 0) != static_cast<ssize_t>(sizeof number)) return -1;
    if (!name_temporary(name, new_list_kind, number, temporary)) {
      errno = ENAMETOOLONG;
      return -1;
    }
    const int fd = open(temporary, flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

constexpr const char* access_acl = "system.posix_acl_access";

// Outside the stack, which may be small: an ACL, or the list of a file's
// attribute names, can take the largest value an attribute can have.
char attribute_buffer[XATTR_SIZE_MAX];

// The old file may carry extended attributes that the new one cannot be
// given in a rename: anything but its ACL, which is copied, and its security
// label, which the system gives every new file by its own rules.
bool has_other_attributes(int fd) {
  const ssize_t size = flistxattr(fd, attribute_buffer, sizeof attribute_buffer);
  // Attributes that cannot be listed are none that can be copied either.
  if (size < 0) return errno == ERANGE;
  for (const char* at = attribute_buffer; at < attribute_buffer + size; at += std::strlen(at) + 1) {
    if (std::strcmp(at, access_acl) != 0 && std::strcmp(at, "security.selinux") != 0) {
      return true;
    }
  }
  return false;
}

// Gives the new file fd the old file's access ACL, or none when it had none.
// False when the new file could not be given what the old one had.
bool keep_acl(int old_fd, int fd) {
  const ssize_t size = fgetxattr(old_fd, access_acl, attribute_buffer, sizeof attribute_buffer);
  if (size >= 0) {
    return fsetxattr(fd, access_acl, attribute_buffer, static_cast<std::size_t>(size), 0) == 0;
  }
  // The folder's default ACL, given to the new file, was not on the old one.
  if (errno == ENODATA) return fremovexattr(fd, access_acl) == 0 || errno == ENODATA;
  // A file system without ACLs gives none to either file.
  return errno == ENOTSUP;
}

// Truncating the old file would have kept its owner, group, permission bits
// and ACL, and the program that reads it may depend on them: the new file
// takes them over. False when this user may not give one of them, and then
// only writing the old file in place keeps them.
bool keep_access(int old_fd, const struct stat& old, int fd) {
  if (fchown(fd, old.st_uid, old.st_gid) != 0 || !keep_acl(old_fd, fd)) return false;
  // Never the set-user-ID, set-group-ID or sticky bits: on a new file they
  // would be set by whoever ran this, not by the old file's owner.
  return fchmod(fd, old.st_mode & 0777) == 0;
}

// Writes at offset, or where the file is at when offset is -1 (a new file).
bool write_all_at(int fd, off_t offset, const char* bytes, std::size_t size,
                  std::uint64_t* written = nullptr) {
  while (size > 0) {
    const ssize_t done = offset < 0 ? write(fd, bytes, size) : pwrite(fd, bytes, size, offset);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) {
      if (done == 0) errno = EIO;
      return false;
    }
    bytes += done;
    size -= static_cast<std::size_t>(done);
    if (offset >= 0) offset += done;
    if (written != nullptr) *written += static_cast<std::uint64_t>(done);
  }
  return true;
}

// Puts the rename itself on disk. The file is in the current folder, and a
// folder that cannot be synced still holds a complete file: not a failure.
void sync_folder() {
  // Open already where the run holds its lock on it.
  const int locked = static_cast<int>(locked_folder());
  if (locked >= 0) {
    fsync(locked);
    return;
  }
  const int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The file as it was when it was looked up: its facts, and a descriptor for
// writing it (and reading it, where this user may), or -1 when there is no
// file to keep (none, or not a regular file, or a link that is not followed).
struct old_file {
  struct stat facts;
  int fd;
  bool found;     // something has the name (facts are then its)
  bool followed;  // the name is a link, and facts and fd are its target's
  bool readable;
};

// A link is followed only when whoever could have aimed it is this user or
// root: a link of anyone else's on the way must not aim a run at a file that
// its owner may not write but the one who runs this may.
bool trusted(const struct stat& link) { return link.st_uid == 0 || link.st_uid == geteuid(); }

// What following a link found.
enum class way {
  to_file,       // a regular file, reached through trusted links only
  replace_link,  // nowhere, or not a regular file, or through an untrusted link
  refused,       // a step that truncating through the link could not take either (errno)
};

// The system's own limit on the links followed in one look-up.
constexpr int max_links = 40;

// The part of the way still to go, and room to put a link's target in
// front of it; outside the stack like the other buffers.
char way_left[PATH_MAX];
char way_next[PATH_MAX];

// Follows the link looked_up, in the current folder, one name at a time, as
// the system would, but only through links that are trusted. With to_file,
// folder (a descriptor, or AT_FDCWD) and base name the file, and facts are
// its own.
way follow(int looked_up, int& folder, const char*& base, struct stat& facts) {
  folder = AT_FDCWD;
  ssize_t length = readlinkat(looked_up, "", way_left, sizeof way_left);
  if (length < 0) return way::refused;
  if (static_cast<std::size_t>(length) >= sizeof way_left) {
    errno = ENAMETOOLONG;
    return way::refused;
  }
  way_left[length] = '\0';
  int links = 1;
  const char* at = way_left;
  for (;;) {
    if (*at == '/') {
      const int root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (root < 0) return way::refused;
      if (folder != AT_FDCWD) close(folder);
      folder = root;
      while (*at == '/') ++at;
    }
    // "link/": what it names must be a folder, never the regular file.
    if (*at == '\0') return way::replace_link;
    const char* end = std::strchr(at, '/');
    const std::size_t size = end != nullptr ? static_cast<std::size_t>(end - at) : std::strlen(at);
    char step[NAME_MAX + 1];
    if (size >= sizeof step) {
      errno = ENAMETOOLONG;
      return way::refused;
    }
    std::memcpy(step, at, size);
    step[size] = '\0';
    const int next = openat(folder, step, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return errno == ENOENT ? way::replace_link : way::refused;
    if (fstat(next, &facts) != 0) {
      close_failed(next);
      return way::refused;
    }
    if (S_ISLNK(facts.st_mode)) {
      if (!trusted(facts)) {
        close(next);
        return way::replace_link;
      }
      if (++links > max_links) {
        close(next);
        errno = ELOOP;
        return way::refused;
      }
      length = readlinkat(next, "", way_next, sizeof way_next);
      close_failed(next);
      if (length < 0) return way::refused;
      // The link's target, then the rest of the way after it.
      const char* rest = end != nullptr ? end : "";
      const std::size_t rest_size = std::strlen(rest);
      if (static_cast<std::size_t>(length) + rest_size >= sizeof way_next) {
        errno = ENAMETOOLONG;
        return way::refused;
      }
      std::memcpy(way_next + length, rest, rest_size + 1);
      std::memcpy(way_left, way_next, static_cast<std::size_t>(length) + rest_size + 1);
      at = way_left;
      continue;
    }
    if (end == nullptr) {
      close(next);
      if (!S_ISREG(facts.st_mode)) return way::replace_link;
      // The name stays in way_left, where nothing changes it any more.
      base = at;
      return way::to_file;
    }
    if (!S_ISDIR(facts.st_mode)) {
      close(next);
      return way::replace_link;
    }
    if (folder != AT_FDCWD) close(folder);
    folder = next;
    at = end + 1;
  }
}

// Opens base in folder for writing, and reading where this user may, as
// truncating it would open it; it must still be the file facts describes.
int open_old(int folder, const char* base, const struct stat& facts, bool& readable) {
  constexpr int how = O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
  // Held over the opening: opened for writing, a file of an overlay's lower
  // layer is copied up into another, and what was looked up then shows the
  // copy, where a file another program put at the name would not.
  const int looked_up = openat(folder, base, O_PATH | how);
  struct stat seen;
  if (looked_up < 0 || fstat(looked_up, &seen) != 0 || !same_file(seen, facts)) {
    if (looked_up >= 0) close(looked_up);
    errno = ESTALE;
    return -1;
  }
  int fd = openat(folder, base, O_RDWR | how);
  readable = fd >= 0;
  // A file this user may write but not read: a rename can replace it all
  // the same, and only a write in place would need its content.
  if (fd < 0 && errno == EACCES) fd = openat(folder, base, O_WRONLY | how);
  struct stat now;
  const bool same =
      fd >= 0 && fstat(fd, &now) == 0 && fstat(looked_up, &seen) == 0 && same_file(now, seen);
  close_failed(looked_up);
  if (same || fd < 0) return fd;
  close(fd);
  errno = ESTALE;
  return -1;
}

// Looks name up once. False, with errno, when it cannot be looked up or the
// regular file it names may not be written by this user.
bool look_up(const char* name, old_file& old) {
  old.fd = -1;
  old.found = false;
  old.followed = false;
  old.readable = false;
  const int looked_up = open(name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (looked_up < 0) return errno == ENOENT;
  old.found = fstat(looked_up, &old.facts) == 0;
  if (!old.found) return close_failed(looked_up);
  int folder = AT_FDCWD;
  const char* base = name;
  struct stat facts = old.facts;
  if (S_ISLNK(old.facts.st_mode) && trusted(old.facts)) {
    const way found = follow(looked_up, folder, base, facts);
    if (found == way::refused) {
      if (folder != AT_FDCWD) close_failed(folder);
      return close_failed(looked_up);
    }
    old.followed = found == way::to_file;
  }
  close(looked_up);
  if (S_ISREG(facts.st_mode) && (old.followed || !S_ISLNK(old.facts.st_mode))) {
    // Truncating refuses a file this user may not write; so does this.
    old.fd = open_old(folder, base, facts, old.readable);
    if (old.fd < 0 || fstat(old.fd, &old.facts) != 0) {
      if (old.fd >= 0) close_failed(old.fd);
      if (folder != AT_FDCWD) close_failed(folder);
      return false;
    }
  }
  if (folder != AT_FDCWD) close(folder);
  return true;
}

// The steps of a rename, and what was learned: whether the new file could
// not be made or could not take the old one's place keeping all it had, so
// that the old file must be written in place instead.
enum class renamed { done, failed, keeps_less };

// Whether name is still the file that was looked up: the rename must not put
// the new list over a file that someone else has put there since.
bool unchanged(const char* name, const old_file& old) {
  struct stat now;
  return fstatat(AT_FDCWD, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && same_file(now, old.facts);
}

// Failures of the rename that a write in place does not meet: the folder
// is sticky and the file another user's, or the name is a mount point (a
// file bound over clients.txt, as containers are given one), or another
// file system's.
bool write_in_place_cures(int error) {
  return error == EPERM || error == EACCES || error == EBUSY || error == EXDEV;
}

renamed rename_over(const char* name, const old_file& old, std::string_view text,
                    failure_reason& why) {
  const bool keeping = old.fd >= 0;
  // Until it has the old file's access, the new file is for this user alone:
  // whoever opened it meanwhile could read the list through it later, though
  // the old file's mode or ACL shut them out.
  temporary_name temporary;
  unsigned long long number = 0;
  const int fd = create_temporary(name, O_WRONLY, keeping ? 0600 : 0666, temporary, number);
  if (fd < 0) {
    // The folder takes no new file, but the old one may still be written.
    if (keeping) return renamed::keeps_less;
    fail(why, "cannot create a temporary file for ", name, errno);
    return renamed::failed;
  }
  if (keeping && !keep_access(old.fd, old.facts, fd)) {
    close(fd);
    remove_made(temporary);
    return renamed::keeps_less;
  }
  // Past the file-size limit a write raises SIGXFSZ, which the replace holds
  // (hold_interrupts): the write fails with EFBIG instead.
  if (!write_all_at(fd, -1, text.data(), text.size()) || fsync(fd) != 0) {
    const int error = errno;
    close(fd);
    discard(temporary, why, "cannot write ", name, error);
    return renamed::failed;
  }
  if (close(fd) != 0) {
    discard(temporary, why, "cannot write ", name, errno);
    return renamed::failed;
  }
  // Linux has no rename that checks its target, so a change in the short
  // time between this check and the rename goes unseen; where there was no
  // file, the rename itself refuses one that has appeared.
  if (old.found && !unchanged(name, old)) {
    remove_made(temporary);
    changed(why, name);
    return renamed::failed;
  }
  const int moved = old.found ? std::rename(temporary, name)
                              : renameat2(AT_FDCWD, temporary, AT_FDCWD, name, RENAME_NOREPLACE);
  if (moved != 0 && !old.found && errno == EINVAL) {
    // A file system without that kind of rename: only a check can see a
    // file that has appeared.
    struct stat now;
    if (fstatat(AT_FDCWD, name, &now, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
      discard(temporary, why, "cannot replace ", name, EEXIST);
      return renamed::failed;
    }
    if (std::rename(temporary, name) != 0) {
      discard(temporary, why, "cannot replace ", name, errno);
      return renamed::failed;
    }
  } else if (moved != 0) {
    if (keeping && write_in_place_cures(errno)) {
      remove_made(temporary);
      return renamed::keeps_less;
    }
    discard(temporary, why, "cannot replace ", name, errno);
    return renamed::failed;
  }
  sync_folder();
  return renamed::done;
}

}  // namespace

// The calls of a write in place, for Linux.
namespace in_place_system {

unsigned long last_error() { return static_cast<unsigned long>(errno); }

void describe(unsigned long error, char* reason, std::size_t size) {
  std::snprintf(reason, size, "%s", std::strerror(static_cast<int>(error)));
}

bool read_at(system_file file, std::uint64_t offset, char* into, std::size_t size,
             std::size_t& got) {
  for (;;) {
    const ssize_t done = pread(static_cast<int>(file), into, size, static_cast<off_t>(offset));
    if (done < 0 && errno == EINTR) continue;
    got = done > 0 ? static_cast<std::size_t>(done) : 0;
    return done >= 0;
  }
}

bool write_at(system_file file, std::uint64_t offset, const char* bytes, std::size_t size) {
  return write_all_at(static_cast<int>(file), static_cast<off_t>(offset), bytes, size);
}

bool write_text(system_file file, std::string_view text, std::uint64_t& written) {
  written = 0;
  return write_all_at(static_cast<int>(file), 0, text.data(), text.size(), &written);
}

bool cut(system_file file, std::uint64_t size) {
  return ftruncate(static_cast<int>(file), static_cast<off_t>(size)) == 0;
}

bool sync(system_file file) { return fsync(static_cast<int>(file)) == 0; }

system_file create_beside(const char* name, temporary_name& temporary, unsigned long long& number) {
  return create_temporary(name, O_RDWR, 0600, temporary, number);
}

bool rename_beside(const char* temporary, const char* kept) {
  int moved = renameat2(AT_FDCWD, temporary, AT_FDCWD, kept, RENAME_NOREPLACE);
  // A file system without that kind of rename: a link fails where the name
  // is taken.
  if (moved != 0 && errno == EINVAL) {
    moved = link(temporary, kept);
    // The copy is at kept all the same.
    if (moved == 0) remove_made(temporary);
  }
  if (moved != 0) return false;
  sync_folder();
  return true;
}

bool remove(system_file file, const char* name) {
  const bool removed = unlink(name) == 0 || errno == ENOENT;
  const int error = errno;
  close(static_cast<int>(file));
  errno = error;
  return removed;
}

bool still_named(const char* name, system_file file) {
  // The system's own walk, through every link, as the server's open takes.
  struct stat named;
  struct stat opened;
  return stat(name, &named) == 0 && fstat(static_cast<int>(file), &opened) == 0 &&
         same_file(named, opened);
}

void close(system_file file) { ::close(static_cast<int>(file)); }

}  // namespace in_place_system

bool replace_file(const char* name, std::string_view text, failure_reason& why) {
  old_file old;
  if (!look_up(name, old)) {
    if (errno == ESTALE) return changed(why, name);
    return fail(why, "cannot replace ", name, errno);
  }
  // A run that reached the same file through a link from another folder
  // holds no lock of this folder's.
  if (old.fd >= 0 && !lock_old_file(name, old.fd, why)) {
    close(old.fd);
    return false;
  }
  // A followed link, or a file that has other names, is one file that all
  // its names must go on giving.
  bool in_place =
      old.fd >= 0 && (old.followed || old.facts.st_nlink > 1 || has_other_attributes(old.fd));
  bool replaced = false;
  if (!in_place) {
    const renamed result = rename_over(name, old, text, why);
    replaced = result == renamed::done;
    in_place = result == renamed::keeps_less;
  }
  if (in_place && !old.readable) {
    // Without its old content, a write in place that fails part-way could
    // not be undone.
    std::snprintf(why, sizeof why,
                  "cannot replace %s: it can only be written in place, which keeps a copy of it "
                  "first, and this user may not read it",
                  name);
  } else if (in_place) {
    replaced = write_in_place(name, old.fd, text, why);
  }
  if (old.fd >= 0) close(old.fd);
  return replaced;
}
