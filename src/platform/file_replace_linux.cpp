// Relies on Linux: O_PATH descriptors, renameat2, getrandom and extended
// attributes.
#include <fcntl.h>
#include <linux/limits.h>
#include <linux/magic.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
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

// Removes name, a file this run made, from folder, a descriptor or
// AT_FDCWD; one that stays is named in the run's line.
void remove_at(int folder, const char* name) {
  const int removed = folder == AT_FDCWD ? unlink(name) : unlinkat(folder, name, 0);
  if (removed != 0 && errno != ENOENT) note_unremoved(name, errno);
}

// Removes the temporary file of a replace that failed, in folder.
bool discard(const char* temporary, failure_reason& why, const char* what, const char* name,
             int error, int folder = AT_FDCWD) {
  remove_at(folder, temporary);
  return fail(why, what, name, error);
}

// Renames from over to, both in folder, a descriptor or AT_FDCWD.
int rename_at(int folder, const char* from, const char* to) {
  return folder == AT_FDCWD ? std::rename(from, to) : renameat(folder, from, folder, to);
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
                     unsigned long long& number, int folder = AT_FDCWD) {
  for (int attempt = 0; attempt < max_temporary_names; ++attempt) {
    if (getrandom(&number, sizeof number, 0) != static_cast<ssize_t>(sizeof number)) return -1;
    if (!name_temporary(name, new_list_kind, number, temporary)) {
      errno = ENAMETOOLONG;
      return -1;
    }
    const int fd =
        openat(folder, temporary, flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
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
// label, which the system gives every new file by its own rules. has_acl
// tells whether its access ACL is listed, or the names could not be listed.
bool has_other_attributes(int fd, bool& has_acl) {
  has_acl = true;
  const ssize_t size = flistxattr(fd, attribute_buffer, sizeof attribute_buffer);
  // Attributes that cannot be listed are none that can be copied either.
  if (size < 0) return errno == ERANGE;
  has_acl = false;
  bool others = false;
  for (const char* at = attribute_buffer; at < attribute_buffer + size; at += std::strlen(at) + 1) {
    if (std::strcmp(at, access_acl) == 0) {
      has_acl = true;
    } else if (std::strcmp(at, "security.selinux") != 0) {
      others = true;
    }
  }
  return others;
}

// Gives the new file fd the old file's access ACL, or none when it had none
// (!has_acl: none was listed). False when the new file could not be given
// what the old one had.
bool keep_acl(int old_fd, bool has_acl, int fd) {
  const ssize_t size =
      has_acl ? fgetxattr(old_fd, access_acl, attribute_buffer, sizeof attribute_buffer) : -1;
  if (size >= 0) {
    return fsetxattr(fd, access_acl, attribute_buffer, static_cast<std::size_t>(size), 0) == 0;
  }
  // The folder's default ACL, given to the new file, was not on the old one;
  // a file system without ACLs gives none to either file.
  if (!has_acl || errno == ENODATA) {
    return fremovexattr(fd, access_acl) == 0 || errno == ENODATA || errno == ENOTSUP;
  }
  return errno == ENOTSUP;
}

// Truncating the old file would have kept its owner, group, permission bits
// and ACL, and the program that reads it may depend on them: the new file
// takes them over. False when this user may not give one of them, and then
// only writing the old file in place keeps them.
bool keep_access(int old_fd, const struct stat& old, bool has_acl, int fd) {
  if (fchown(fd, old.st_uid, old.st_gid) != 0 || !keep_acl(old_fd, has_acl, fd)) return false;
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

// Puts the rename itself on disk. The file is in folder (the current one
// by default), and a folder that cannot be synced still holds a complete
// file: not a failure.
void sync_folder(int folder = AT_FDCWD) {
  // The current folder is open already where the run holds its lock on it.
  const int locked = static_cast<int>(locked_folder());
  if (folder == AT_FDCWD && locked >= 0) {
    fsync(locked);
    return;
  }
  const int fd = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The file as it was when it was looked up: its facts, and a descriptor for
// writing it (and reading it, where this user may), or -1 when there is no
// file to keep (none, or not a regular file). Where the name is a link that
// is followed, the file is its target, base in folder; otherwise name itself,
// in the current folder.
struct old_file {
  struct stat facts;
  int fd;
  bool found;     // something is at base (facts are then its)
  bool followed;  // the name is a link, and facts and fd are its target's
  bool readable;
  bool has_acl;      // it may have an access ACL: one was listed, or none could be
  int folder;        // a descriptor of the file's folder, or AT_FDCWD
  const char* base;  // its name there
  // Why the name is a link that is not followed, or nullptr.
  const char* not_followed;
};

// What is at a name, found by opening it.
enum class at_name {
  file,     // a regular file, now open
  nothing,  // no name there
  link,
  other,    // something that is not a regular file (facts are its)
  refused,  // an open or a look that failed (errno)
};

// Opens base in folder, never through a link, to write, and to read where
// this user may, as truncating it would open it: a regular file, which fd
// and facts then give. Only where the open fails is base looked at, to tell
// what is there.
at_name open_at_name(int folder, const char* base, int& fd, struct stat& facts, bool& readable) {
  constexpr int how = O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
  fd = openat(folder, base, O_RDWR | how);
  readable = fd >= 0;
  // A file this user may write but not read: a rename can replace it all
  // the same, and only a write in place would need its content.
  if (fd < 0 && errno == EACCES) fd = openat(folder, base, O_WRONLY | how);
  if (fd >= 0) {
    if (fstat(fd, &facts) != 0) {
      close_failed(fd);
      fd = -1;
      return at_name::refused;
    }
    if (S_ISREG(facts.st_mode)) return at_name::file;
    close(fd);
    fd = -1;
    return at_name::other;
  }
  if (errno == ENOENT) return at_name::nothing;
  if (errno == ELOOP) return at_name::link;
  // A folder, or something this user may not open: a regular file is
  // refused, as truncating refuses it; anything else is no file to keep.
  const int error = errno;
  if (fstatat(folder, base, &facts, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? at_name::nothing : at_name::refused;
  }
  if (S_ISLNK(facts.st_mode)) return at_name::link;
  if (!S_ISREG(facts.st_mode)) return at_name::other;
  errno = error;
  return at_name::refused;
}

// A link is followed only when whoever could have aimed it is this user or
// root: a link of anyone else's on the way must not aim a run at a file that
// its owner may not write but the one who runs this may.
bool trusted(const struct stat& link) { return link.st_uid == 0 || link.st_uid == geteuid(); }

// What following a link found.
enum class way {
  to_file,       // a regular file, reached through trusted links only
  to_nothing,    // no file at the last name, in a folder that is there
  not_followed,  // a link of another user, or the way ends at no regular file
  refused,       // a step that opening through the link could not take either (errno)
};

// Why a link is not followed.
constexpr const char* of_another_user = "it is a link of another user, which is not followed";
constexpr const char* to_a_folder = "it is a link to a folder";
constexpr const char* to_no_regular_file = "it is a link to something that is not a regular file";
constexpr const char* into_a_missing_folder = "it is a link into a folder that does not exist";
constexpr const char* through_proc =
    "it leads through a link in /proc, whose target depends on the process that opens it";

// A link of /proc (a process's root, current folder, open files, "self")
// is not its text: the system goes straight to the object, which is the
// one of whichever process opens it, and what its text names may be
// another file altogether, or none.
bool in_proc(int link) {
  struct statfs system;
  return fstatfs(link, &system) == 0 && system.f_type == PROC_SUPER_MAGIC;
}

// The system's own limit on the links followed in one look-up.
constexpr int max_links = 40;

// The part of the way still to go, and room to put a link's target in
// front of it; outside the stack like the other buffers.
char way_left[PATH_MAX];
char way_next[PATH_MAX];

// Puts the target of the link looked_up in front of rest in way_left.
bool read_link(int looked_up, const char* rest) {
  const ssize_t length = readlinkat(looked_up, "", way_next, sizeof way_next);
  if (length < 0) return false;
  // A link to nothing at all names no file.
  if (length == 0) {
    errno = ENOENT;
    return false;
  }
  const std::size_t rest_size = std::strlen(rest);
  if (static_cast<std::size_t>(length) + rest_size >= sizeof way_next) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memmove(way_next + length, rest, rest_size + 1);
  std::memcpy(way_left, way_next, static_cast<std::size_t>(length) + rest_size + 1);
  return true;
}

// Follows the link looked_up, in the current folder, one name at a time, as
// the system does: a "/" first starts from the root folder, empty names
// between slashes are none, "." and ".." are taken in the folder reached, a
// link's target goes in front of the rest of the way, and a name that
// slashes end must be a folder. On top of that, only links that are trusted
// are followed. With to_file or to_nothing, folder (a descriptor, or
// AT_FDCWD) and base name the file; with to_file, it is open in fd as
// open_at_name opens it, and facts are its own; with not_followed, why says
// why.
way follow(int looked_up, int& folder, const char*& base, struct stat& facts, int& fd,
           bool& readable, const char*& why) {
  folder = AT_FDCWD;
  if (in_proc(looked_up)) {
    why = through_proc;
    return way::not_followed;
  }
  if (!read_link(looked_up, "")) return way::refused;
  int links = 1;
  const char* at = way_left;
  const auto go_to = [&folder](int next) {
    if (folder != AT_FDCWD) close(folder);
    folder = next;
  };
  for (;;) {
    if (at == way_left && *at == '/') {
      const int root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (root < 0) return way::refused;
      go_to(root);
    }
    while (*at == '/') ++at;
    // The way ends at the folder reached: "/", or a folder's name and a
    // slash.
    if (*at == '\0') {
      why = to_a_folder;
      return way::not_followed;
    }
    const char* end = std::strchr(at, '/');
    const std::size_t size = end != nullptr ? static_cast<std::size_t>(end - at) : std::strlen(at);
    const char* rest = end != nullptr ? end : "";
    // The name is the way's last: nothing but slashes after it.
    const bool last = rest[std::strspn(rest, "/")] == '\0';
    char step[NAME_MAX + 1];
    if (size >= sizeof step) {
      errno = ENAMETOOLONG;
      return way::refused;
    }
    std::memcpy(step, at, size);
    step[size] = '\0';
    const int next = openat(folder, step, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT) {
      if (!last || *rest != '\0') {
        why = into_a_missing_folder;
        return way::not_followed;
      }
      // A missing name of /proc's is one that the process that opens
      // it may have.
      if (folder != AT_FDCWD && in_proc(folder)) {
        why = through_proc;
        return way::not_followed;
      }
      // The name stays in way_left, where nothing changes it any more.
      base = at;
      return way::to_nothing;
    }
    if (next < 0) return way::refused;
    if (fstat(next, &facts) != 0) {
      close_failed(next);
      return way::refused;
    }
    if (S_ISLNK(facts.st_mode) && in_proc(next)) {
      close(next);
      why = through_proc;
      return way::not_followed;
    }
    if (S_ISLNK(facts.st_mode)) {
      const bool trust = trusted(facts);
      const bool too_many = ++links > max_links;
      const bool read = trust && !too_many && read_link(next, rest);
      close_failed(next);
      if (!trust) {
        why = of_another_user;
        return way::not_followed;
      }
      if (too_many) {
        errno = ELOOP;
        return way::refused;
      }
      if (!read) return way::refused;
      at = way_left;
      continue;
    }
    if (S_ISDIR(facts.st_mode)) {
      go_to(next);
      if (last) {
        why = to_a_folder;
        return way::not_followed;
      }
      at = rest;
      continue;
    }
    // Only a folder has names in it, or may be named with a slash after it.
    if (*rest != '\0') {
      close(next);
      errno = ENOTDIR;
      return way::refused;
    }
    // Only a regular file is opened: opening a device may act on it.
    if (!S_ISREG(facts.st_mode)) {
      close(next);
      why = to_no_regular_file;
      return way::not_followed;
    }
    // Held over the opening: opened for writing, a file of an overlay's
    // lower layer is copied up into another, and what was looked up then
    // shows the copy, where a file another program put at the name would
    // not.
    const at_name opened = open_at_name(folder, step, fd, facts, readable);
    struct stat seen;
    const bool same = opened == at_name::file && fstat(next, &seen) == 0 && same_file(seen, facts);
    close_failed(next);
    if (same) {
      base = at;
      return way::to_file;
    }
    if (fd >= 0) close(fd);
    fd = -1;
    if (opened != at_name::refused) errno = ESTALE;
    return way::refused;
  }
}

// The last name of a followed link's way, kept from one walk to the next.
char followed_base[NAME_MAX + 1];

// Whether the link name still leads, through trusted links, to what old
// was found to be: the same folder, the same name in it, and the same file
// there or none. Another program may have aimed a link on the way elsewhere
// or moved a folder on it while the run wrote the new list.
bool same_way(const char* name, const old_file& old) {
  const int looked_up = open(name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (looked_up < 0) return false;
  struct stat link;
  int folder = AT_FDCWD;
  const char* base = nullptr;
  struct stat facts;
  int fd = -1;
  bool readable = false;
  const char* why = nullptr;
  way found = way::refused;
  if (fstat(looked_up, &link) == 0 && S_ISLNK(link.st_mode) && trusted(link)) {
    found = follow(looked_up, folder, base, facts, fd, readable, why);
  }
  close(looked_up);
  if (fd >= 0) close(fd);
  struct stat now;
  struct stat was;
  const bool same = (old.found ? found == way::to_file && same_file(facts, old.facts)
                               : found == way::to_nothing) &&
                    std::strcmp(base, old.base) == 0 &&
                    fstatat(folder, "", &now, AT_EMPTY_PATH) == 0 &&
                    fstatat(old.folder, "", &was, AT_EMPTY_PATH) == 0 && same_file(now, was);
  if (folder != AT_FDCWD) close(folder);
  return same;
}

// Looks name up once. False, with errno, when it cannot be looked up or the
// regular file it names may not be written by this user. The folder of a
// followed link's target stays open in old.folder.
bool look_up(const char* name, old_file& old) {
  old.fd = -1;
  old.found = false;
  old.followed = false;
  old.readable = false;
  old.has_acl = true;
  old.folder = AT_FDCWD;
  old.base = name;
  old.not_followed = nullptr;
  // The folder was listed for leftovers, the name with it.
  const listed_as listed = listed_kind(name);
  if (listed == listed_as::nothing) return true;
  // Only a regular file is opened: opening a device may act on it.
  if (listed == listed_as::other) {
    if (fstatat(AT_FDCWD, name, &old.facts, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    old.found = true;
    if (!S_ISREG(old.facts.st_mode) && !S_ISLNK(old.facts.st_mode)) return true;
    // Put in its place since it was listed.
    errno = ESTALE;
    return false;
  }
  switch (open_at_name(AT_FDCWD, name, old.fd, old.facts, old.readable)) {
    case at_name::file:
    case at_name::other: old.found = true; return true;
    case at_name::nothing: return true;
    case at_name::refused: return false;
    case at_name::link: break;
  }
  const int looked_up = open(name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (looked_up < 0) return errno == ENOENT;
  if (fstat(looked_up, &old.facts) != 0) return close_failed(looked_up);
  // What was a link when it was opened has been put in another's place since.
  if (!S_ISLNK(old.facts.st_mode)) {
    close(looked_up);
    errno = ESTALE;
    return false;
  }
  old.found = true;
  way found = way::not_followed;
  old.not_followed = of_another_user;
  if (trusted(old.facts)) {
    found =
        follow(looked_up, old.folder, old.base, old.facts, old.fd, old.readable, old.not_followed);
  }
  close_failed(looked_up);
  if (found == way::refused || found == way::not_followed) {
    if (old.folder != AT_FDCWD) close_failed(old.folder);
    old.folder = AT_FDCWD;
    old.base = name;
    return found == way::not_followed;
  }
  old.not_followed = nullptr;
  old.followed = true;
  old.found = found == way::to_file;
  // A second walk, just before the rename, reuses the way's buffers.
  std::snprintf(followed_base, sizeof followed_base, "%s", old.base);
  old.base = followed_base;
  return true;
}

// How a replace by a rename ended.
enum class renamed {
  replaced,
  failed,  // why says why
  // No new file could be made, or given all that the old one had, or put in
  // its place: the old file is to be written in place instead.
  in_place_instead,
};

// Whether the file that was looked up is still there: the rename must not
// put the new list over a file that someone else has put there since.
bool unchanged(const old_file& old) {
  struct stat now;
  return fstatat(old.folder, old.base, &now, AT_SYMLINK_NOFOLLOW) == 0 && same_file(now, old.facts);
}

// Whether the rename failed for a reason that writing the old file in place
// does not meet: the folder is sticky and the file another user's, or the
// name is a mount point (a file bound over clients.txt, as containers are
// given one), or another file system's.
bool only_a_rename_is_refused(int error) {
  return error == EPERM || error == EACCES || error == EBUSY || error == EXDEV;
}

// Renames a new file over old.base in old.folder: the file name itself, or
// the target of a followed link, beside which the new file is made.
renamed rename_over(const char* name, const old_file& old, std::string_view text,
                    failure_reason& why) {
  const bool keeping = old.fd >= 0;
  const int folder = old.folder;
  const char* base = old.base;
  // Until it has the old file's access, the new file is for this user alone:
  // whoever opened it meanwhile could read the list through it later, though
  // the old file's mode or ACL shut them out.
  temporary_name temporary;
  unsigned long long number = 0;
  const int fd = create_temporary(base, O_WRONLY, keeping ? 0600 : 0666, temporary, number, folder);
  if (fd < 0) {
    // The folder takes no new file, but the old one may still be written.
    if (keeping) return renamed::in_place_instead;
    fail(why, "cannot create a temporary file for ", name, errno);
    return renamed::failed;
  }
  if (keeping && !keep_access(old.fd, old.facts, old.has_acl, fd)) {
    close(fd);
    remove_at(folder, temporary);
    return renamed::in_place_instead;
  }
  // Past the file-size limit a write raises SIGXFSZ, which the replace holds
  // (hold_interrupts): the write fails with EFBIG instead.
  if (!write_all_at(fd, -1, text.data(), text.size()) || fsync(fd) != 0) {
    const int error = errno;
    close(fd);
    discard(temporary, why, "cannot write ", name, error, folder);
    return renamed::failed;
  }
  if (close(fd) != 0) {
    discard(temporary, why, "cannot write ", name, errno, folder);
    return renamed::failed;
  }
  // Linux has no rename that checks its target, so a change in the short
  // time between this check and the rename goes unseen; where there was no
  // file, the rename itself refuses one that has appeared.
  if ((old.found && !unchanged(old)) || (old.followed && !same_way(name, old))) {
    remove_at(folder, temporary);
    changed(why, name);
    return renamed::failed;
  }
  const int moved = old.found ? rename_at(folder, temporary, base)
                              : renameat2(folder, temporary, folder, base, RENAME_NOREPLACE);
  if (moved != 0 && !old.found && errno == EINVAL) {
    // A file system without that kind of rename: only a check can see a
    // file that has appeared.
    struct stat now;
    if (fstatat(folder, base, &now, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
      discard(temporary, why, "cannot replace ", name, EEXIST, folder);
      return renamed::failed;
    }
    if (rename_at(folder, temporary, base) != 0) {
      discard(temporary, why, "cannot replace ", name, errno, folder);
      return renamed::failed;
    }
  } else if (moved != 0) {
    if (keeping && only_a_rename_is_refused(errno)) {
      remove_at(folder, temporary);
      return renamed::in_place_instead;
    }
    discard(temporary, why, "cannot replace ", name, errno, folder);
    return renamed::failed;
  }
  sync_folder(folder);
  return renamed::replaced;
}

// What is read back: room for a whole list and the byte after it, in one
// read.
char read_back[1 << 15];

// Whether name, opened as the game server opens it (through every link, as
// the system follows them), gives exactly text: the promise of a run that
// succeeds. Where this user may not read it, the name must lead to the file
// written, old.base in old.folder, and that file have the new list's size.
bool gives_new_list(const char* name, std::string_view text, const old_file& old,
                    failure_reason& why) {
  // The list is in place by now: a read that fails does not undo that.
  const auto unread = [&why, name](int error) {
    std::snprintf(why, sizeof why,
                  "cannot read back %s: the new list was written, but reading it as the server "
                  "would failed: %s",
                  name, std::strerror(error));
    return false;
  };
  int fd = -1;
  do {
    fd = open(name, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  struct stat opened;
  struct stat written;
  bool same = false;
  if (fd < 0 && errno == EACCES) {
    same = stat(name, &opened) == 0 &&
           fstatat(old.folder, old.base, &written, AT_SYMLINK_NOFOLLOW) == 0 &&
           same_file(opened, written) && static_cast<std::size_t>(written.st_size) == text.size();
  } else if (fd < 0) {
    return unread(errno);
  } else {
    // Each read asks for one byte more than the rest of the text: a read
    // that gives less has met the file's end.
    std::size_t matched = 0;
    same = true;
    for (;;) {
      const std::size_t left = text.size() - matched;
      const std::size_t want = left < sizeof read_back ? left + 1 : sizeof read_back;
      const ssize_t got = read(fd, read_back, want);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        const int error = errno;
        close(fd);
        return unread(error);
      }
      const auto size = static_cast<std::size_t>(got);
      if (size > left || std::memcmp(read_back, text.data() + matched, size) != 0) {
        same = false;
        break;
      }
      matched += size;
      if (size == 0 || (matched == text.size() && size < want)) break;
    }
    close(fd);
    same = same && matched == text.size();
  }
  if (same) return true;
  std::snprintf(why, sizeof why,
                "cannot replace %s: the new list was written, but %s does not give it when it is "
                "opened",
                name, name);
  return false;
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
    if (moved == 0) remove_at(AT_FDCWD, temporary);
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

// Looks name up and takes the locks of a followed link's target's folder and
// of the old file itself: a run that reached the same file through a link
// from another folder holds no lock of this folder's. One that waited for
// either looks again, for the other run may have put a new file at the name
// meanwhile. False, with why, when the run fails.
bool look_up_locked(const char* name, old_file& old, failure_reason& why) {
  for (int look = 1;; ++look) {
    if (!look_up(name, old)) {
      if (errno == ESTALE) return changed(why, name);
      return fail(why, "cannot replace ", name, errno);
    }
    if (old.not_followed != nullptr) {
      std::snprintf(why, sizeof why, "cannot replace %s: %s", name, old.not_followed);
      return false;
    }
    // The folder of a followed link's target, then the file itself. A
    // target reached by names alone is in the current folder (AT_FDCWD),
    // locked already, but its leftovers are beside another name there.
    bool waited_for_folder = false;
    bool waited_for_file = false;
    const bool locked = ((old.folder == AT_FDCWD && !old.followed) ||
                         lock_target_folder(old.folder, old.base, name, why, waited_for_folder)) &&
                        (old.fd < 0 || lock_old_file(name, old.fd, why, waited_for_file));
    if (locked && (!(waited_for_folder || waited_for_file) || look == 2)) return true;
    if (old.fd >= 0) close(old.fd);
    if (old.folder != AT_FDCWD) close(old.folder);
    if (!locked) return false;
  }
}

bool replace_file(const char* name, std::string_view text, failure_reason& why) {
  old_file old;
  if (!look_up_locked(name, old, why)) return false;
  // A file that has other names is one file that all its names must go on
  // giving.
  bool in_place =
      old.fd >= 0 && (old.facts.st_nlink > 1 || has_other_attributes(old.fd, old.has_acl));
  bool replaced = false;
  if (!in_place) {
    const renamed result = rename_over(name, old, text, why);
    replaced = result == renamed::replaced;
    in_place = result == renamed::in_place_instead;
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
  const bool promised = replaced && gives_new_list(name, text, old, why);
  if (old.fd >= 0) close(old.fd);
  if (old.folder != AT_FDCWD) close(old.folder);
  return promised;
}
