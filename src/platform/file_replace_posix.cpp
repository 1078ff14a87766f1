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

// The old file's access ACL, or none when it had none. Read by name, so that
// a file this user may not open still lends it; a system without ACLs has
// none to copy.
void keep_acl(const char* name, int fd) {
  char acl[XATTR_SIZE_MAX];
  const ssize_t size = lgetxattr(name, access_acl, acl, sizeof acl);
  if (size >= 0) {
    fsetxattr(fd, access_acl, acl, static_cast<std::size_t>(size), 0);
  } else if (errno == ENODATA) {
    // The folder's default ACL, given to the new file, was not on the old one.
    fremovexattr(fd, access_acl);
  }
}

// Truncating the old file would have kept its owner, group, permission bits
// and ACL, and the program that reads it may depend on them: the new file
// takes them over, as far as this user may give them. Only a regular file's:
// a link's target is not the file being replaced.
void keep_access(const char* name, const struct stat& old, int fd) {
  // A user who may not give files away may still pick one of its own groups.
  if (fchown(fd, old.st_uid, old.st_gid) != 0) fchown(fd, static_cast<uid_t>(-1), old.st_gid);
  keep_acl(name, fd);
  // Never the set-user-ID, set-group-ID or sticky bits: on a file that now
  // belongs to whoever ran this they could make a set-user-ID root file.
  fchmod(fd, old.st_mode & 0777);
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

// Past the file-size limit a write raises SIGXFSZ, whose default ends the
// program with its temporary file left behind. Ignored, the write fails with
// EFBIG and the replace is undone like any other failure.
bool write_text(int fd, std::string_view text) {
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction before;
  sigaction(SIGXFSZ, &ignore, &before);
  const bool written = write_all(fd, text);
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

}  // namespace

bool replace_file(const char* name, std::string_view text, failure_reason& why) {
  struct stat old;
  const bool replacing = lstat(name, &old) == 0 && S_ISREG(old.st_mode);
  // Until it has the old file's access, the new file is for this user alone:
  // whoever opened it meanwhile could read the list through it later, though
  // the old file's mode or ACL shut them out.
  temporary_name temporary;
  const int fd = create_temporary(name, replacing ? 0600 : 0666, temporary);
  if (fd < 0) return fail(why, "cannot create a temporary file for ", name, errno);
  if (replacing) keep_access(name, old, fd);

  if (!write_text(fd, text) || fsync(fd) != 0) {
    const int error = errno;
    close(fd);
    return discard(temporary, why, "cannot write ", name, error);
  }
  if (close(fd) != 0) return discard(temporary, why, "cannot write ", name, errno);
  if (std::rename(temporary, name) != 0) {
    return discard(temporary, why, "cannot replace ", name, errno);
  }
  sync_folder();
  return true;
}
