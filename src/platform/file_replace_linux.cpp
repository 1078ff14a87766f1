// Relies on Linux: O_PATH descriptors, /proc/self/fd, renameat2 and
// extended attributes.
#include <fcntl.h>
#include <linux/limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/file_replace.h"
#include "platform/temporary_name.h"

namespace {

bool fail(failure_reason& why, const char* what, const char* name, int error) {
  std::snprintf(why, sizeof why, "%s%s: %s", what, name, std::strerror(error));
  return false;
}

// Removes the temporary file of a replace that failed.
bool discard(const char* temporary, failure_reason& why, const char* what, const char* name,
             int error) {
  unlink(temporary);
  return fail(why, what, name, error);
}

// Closes fd and gives false, keeping errno of the step that failed.
bool close_failed(int fd) {
  const int error = errno;
  close(fd);
  errno = error;
  return false;
}

// Opens a new temporary file beside name, never an existing file or a link.
int create_temporary(const char* name, mode_t mode, temporary_name& temporary) {
  const unsigned long process = static_cast<unsigned long>(getpid());
  for (int attempt = 0; attempt < max_temporary_names; ++attempt) {
    if (!name_temporary(name, process, attempt, temporary)) {
      errno = ENAMETOOLONG;
      return -1;
    }
    const int fd = open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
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

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      if (written == 0) errno = EIO;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Writes text as the whole content of fd, from its start, and puts it on
// disk. Past the file-size limit a write raises SIGXFSZ, whose default ends
// the program part-way through the replace. Ignored, the write fails with
// EFBIG and the replace is undone like any other failure.
bool write_whole(int fd, std::string_view text) {
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction before;
  sigaction(SIGXFSZ, &ignore, &before);
  const bool written = lseek(fd, 0, SEEK_SET) == 0 && write_all(fd, text) &&
                       ftruncate(fd, static_cast<off_t>(text.size())) == 0 && fsync(fd) == 0;
  const int error = errno;
  sigaction(SIGXFSZ, &before, nullptr);
  errno = error;
  return written;
}

// Puts the rename itself on disk. The file is in the current folder, and a
// folder that cannot be synced still holds a complete file: not a failure.
void sync_folder() {
  const int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The file as it was when it was looked up: its facts, and a descriptor for
// reading and writing it, or -1 when there is no file to keep (none, or not
// a regular file, or a link that is not followed).
struct old_file {
  struct stat facts;
  int fd;
  bool found;     // something has the name (facts are then its)
  bool followed;  // the name is a link, and facts and fd are its target's
};

// Opens for reading and writing the very file that looked_up refers to,
// without looking its name up again, with the effective ids' write access.
int reopen(int looked_up) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", looked_up);
  return open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

// Opens name for reading and writing as reopen does, for a system without
// /proc: -1 with ESTALE when name is no longer the file looked_up was.
int reopen_by_name(const char* name, const struct stat& looked_up) {
  const int fd = open(name, O_RDWR | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat facts;
  if (fstat(fd, &facts) == 0 && same_file(facts, looked_up)) return fd;
  close(fd);
  errno = ESTALE;
  return -1;
}

// A link is followed only when whoever could have aimed it is this user or
// root: a link of anyone else's in the folder must not aim a run at a file
// that its owner may not write but the one who runs this may.
bool trusted(const struct stat& link) { return link.st_uid == 0 || link.st_uid == geteuid(); }

// A link's target, outside the stack like the other buffers.
char link_target[PATH_MAX];

// The file that the link looked_up ends at, looked up through links that
// are trusted. -1 with errno 0 when the link is to be replaced: it leads
// nowhere, or to something other than a regular file, or through a link that
// is not trusted; -1 with errno when the way to the file cannot be taken, as
// truncating through the link could not take it.
int follow(int looked_up) {
  constexpr int max_links = 8;
  int at = looked_up;
  int in = AT_FDCWD;
  int result = -1;
  int error = ELOOP;
  for (int link = 0; link < max_links; ++link) {
    const ssize_t length = readlinkat(at, "", link_target, sizeof link_target);
    if (at != looked_up) close(at);
    at = -1;
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof link_target) {
      error = length < 0 ? errno : ENAMETOOLONG;
      break;
    }
    link_target[length] = '\0';
    // The target is named from the link's own folder.
    char* base = std::strrchr(link_target, '/');
    if (base != nullptr) {
      *base++ = '\0';
      const int next =
          openat(in, link_target[0] == '\0' ? "/" : link_target, O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (next < 0) {
        error = errno;
        break;
      }
      if (in != AT_FDCWD) close(in);
      in = next;
    } else {
      base = link_target;
    }
    struct stat facts;
    at = *base == '\0' ? -1 : openat(in, base, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (at < 0 || fstat(at, &facts) != 0) {
      error = *base == '\0' ? 0 : errno;
      break;
    }
    if (S_ISREG(facts.st_mode)) {
      result = at;
      at = -1;
      error = 0;
      break;
    }
    if (!S_ISLNK(facts.st_mode) || !trusted(facts)) {
      error = 0;
      break;
    }
  }
  if (at >= 0) close(at);
  if (in != AT_FDCWD) close(in);
  errno = error == ENOENT || error == ENOTDIR ? 0 : error;
  return result;
}

// Looks name up once. False, with errno, when it cannot be looked up or the
// regular file it names may not be written by this user.
bool look_up(const char* name, old_file& old) {
  old.fd = -1;
  old.found = false;
  old.followed = false;
  const int looked_up = open(name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (looked_up < 0) return errno == ENOENT;
  old.found = fstat(looked_up, &old.facts) == 0;
  if (!old.found) return close_failed(looked_up);
  int file = looked_up;
  if (S_ISLNK(old.facts.st_mode) && trusted(old.facts)) {
    const int target = follow(looked_up);
    if (target < 0 && errno != 0) return close_failed(looked_up);
    if (target >= 0) file = target;
    old.followed = target >= 0;
  }
  if (file != looked_up) close(looked_up);
  struct stat facts;
  if (fstat(file, &facts) != 0) return close_failed(file);
  if (!S_ISREG(facts.st_mode)) {
    close(file);
    return true;
  }
  // Truncating refuses a file this user may not write; so does this.
  old.fd = reopen(file);
  // Where /proc is not mounted (a bare chroot), the name is opened again,
  // and must still be the file that was looked at.
  if (old.fd < 0 && errno == ENOENT && !old.followed) old.fd = reopen_by_name(name, facts);
  if (old.fd < 0) return close_failed(file);
  close(file);
  if (fstat(old.fd, &old.facts) != 0) return close_failed(old.fd);
  return true;
}

// The largest old file that a write in place keeps to put back.
constexpr std::size_t max_old_size = 1 << 20;
char old_content[max_old_size];

// Reads the whole of fd into old_content; false when it does not fit.
bool read_old(int fd, std::size_t& size) {
  size = 0;
  for (;;) {
    const ssize_t got =
        pread(fd, old_content + size, sizeof old_content - size, static_cast<off_t>(size));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    size += static_cast<std::size_t>(got);
    if (size == sizeof old_content) {
      char more;
      const ssize_t beyond = pread(fd, &more, 1, static_cast<off_t>(size));
      if (beyond == 0) return true;
      if (beyond > 0) errno = EFBIG;
      return false;
    }
  }
}

// Writes text over the old file itself, as truncating it would: it keeps its
// inode and with it everything else it has. Its old content is read first, so
// that a write that fails part-way can put it back.
bool write_in_place(const char* name, int fd, std::string_view text, failure_reason& why) {
  std::size_t size = 0;
  if (!read_old(fd, size)) return fail(why, "cannot replace ", name, errno);
  if (write_whole(fd, text)) return true;
  const int error = errno;
  if (write_whole(fd, std::string_view(old_content, size))) {
    return fail(why, "cannot write ", name, error);
  }
  const int restoring = errno;
  // strerror may give the same buffer for both.
  char first[128];
  std::snprintf(first, sizeof first, "%s", std::strerror(error));
  const char* second = std::strerror(restoring);
  // Cut to fit, like every failure line; the reasons are short.
  if (std::snprintf(why, sizeof why,
                    "cannot write %s: %s; its old content could not be put back: %s", name, first,
                    second) < 0) {
    why[0] = '\0';
  }
  return false;
}

// The steps of a rename, and what was learned: whether the old file's
// access could not be given to a new file, so that it must be written in
// place instead.
enum class renamed { done, failed, keeps_less };

// Whether name is still what was looked up: the rename must not put the new
// list over a file that someone else has put there since.
bool unchanged(const char* name, const old_file& old) {
  struct stat now;
  if (fstatat(AT_FDCWD, name, &now, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT && !old.found;
  }
  return old.found && same_file(now, old.facts);
}

renamed rename_over(const char* name, const old_file& old, std::string_view text,
                    failure_reason& why) {
  const bool keeping = old.fd >= 0;
  // Until it has the old file's access, the new file is for this user alone:
  // whoever opened it meanwhile could read the list through it later, though
  // the old file's mode or ACL shut them out.
  temporary_name temporary;
  const int fd = create_temporary(name, keeping ? 0600 : 0666, temporary);
  if (fd < 0) {
    if (keeping && (errno == EACCES || errno == EPERM)) return renamed::keeps_less;
    fail(why, "cannot create a temporary file for ", name, errno);
    return renamed::failed;
  }
  if (keeping && !keep_access(old.fd, old.facts, fd)) {
    close(fd);
    unlink(temporary);
    return renamed::keeps_less;
  }
  if (!write_whole(fd, text)) {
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
  if (!unchanged(name, old)) {
    discard(temporary, why, "cannot replace ", name, old.found ? ESTALE : EEXIST);
    return renamed::failed;
  }
  const int moved = old.found ? std::rename(temporary, name)
                              : renameat2(AT_FDCWD, temporary, AT_FDCWD, name, RENAME_NOREPLACE);
  if (moved != 0 && !old.found && errno == EINVAL && std::rename(temporary, name) == 0) {
    // A file system without that kind of rename: the check above has to do.
  } else if (moved != 0) {
    // A sticky folder lets only the file's owner replace it, but it may
    // still be written.
    if (keeping && (errno == EPERM || errno == EACCES)) {
      unlink(temporary);
      return renamed::keeps_less;
    }
    discard(temporary, why, "cannot replace ", name, errno);
    return renamed::failed;
  }
  sync_folder();
  return renamed::done;
}

}  // namespace

bool replace_file(const char* name, std::string_view text, failure_reason& why) {
  old_file old;
  if (!look_up(name, old)) return fail(why, "cannot replace ", name, errno);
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
  if (in_place) replaced = write_in_place(name, old.fd, text, why);
  if (old.fd >= 0) close(old.fd);
  return replaced;
}
