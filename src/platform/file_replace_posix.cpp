#include <fcntl.h>
#include <sys/stat.h>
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
int create_temporary(const char* name, temporary_name& temporary) {
  for (int attempt = 0; attempt < max_temporary_names; ++attempt) {
    if (!name_temporary(name, static_cast<unsigned long>(getpid()), attempt, temporary)) {
      errno = ENAMETOOLONG;
      return -1;
    }
    const int fd = open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// The new file keeps the old one's permission bits, as truncating it would.
void keep_permissions(const char* name, int fd) {
  struct stat old;
  if (lstat(name, &old) == 0 && S_ISREG(old.st_mode)) fchmod(fd, old.st_mode & 07777);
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
  temporary_name temporary;
  const int fd = create_temporary(name, temporary);
  if (fd < 0) return fail(why, "cannot create a temporary file for ", name, errno);
  keep_permissions(name, fd);

  if (!write_all(fd, text) || fsync(fd) != 0) {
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
