#include <windows.h>

#include <cstdio>

#include "platform/file_replace.h"
#include "platform/temporary_name.h"

namespace {

bool fail(failure_reason& why, const char* what, const char* name, DWORD error) {
  char reason[512];
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                error, 0, reason, sizeof reason, nullptr);
  // The system's messages end with a line break, which a one-line report drops.
  while (length > 0 && (reason[length - 1] == '\r' || reason[length - 1] == '\n')) --length;
  if (length == 0)
    length = static_cast<DWORD>(std::snprintf(reason, sizeof reason, "error %lu", error));
  std::snprintf(why, sizeof why, "%s%s: %.*s", what, name, static_cast<int>(length), reason);
  return false;
}

// Removes the temporary file of a replace that failed.
bool discard(const char* temporary, failure_reason& why, const char* what, const char* name,
             DWORD error) {
  DeleteFileA(temporary);
  return fail(why, what, name, error);
}

// Opens a new temporary file beside name, never an existing file or a link.
HANDLE create_temporary(const char* name, temporary_name& temporary) {
  for (int attempt = 0; attempt < max_temporary_names; ++attempt) {
    if (!name_temporary(name, GetCurrentProcessId(), attempt, temporary)) {
      SetLastError(ERROR_FILENAME_EXCED_RANGE);
      return INVALID_HANDLE_VALUE;
    }
    const HANDLE file = CreateFileA(temporary, GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) return file;
  }
  return INVALID_HANDLE_VALUE;
}

bool write_bytes(HANDLE file, const char* bytes, DWORD size) {
  while (size > 0) {
    DWORD written = 0;
    if (!WriteFile(file, bytes, size, &written, nullptr)) return false;
    bytes += written;
    size -= written;
  }
  return true;
}

// Writes text as a text stream does here: each "\n" as CR LF.
bool write_text(HANDLE file, std::string_view text) {
  char chunk[4096];
  DWORD used = 0;
  for (const char c : text) {
    if (used + 2 > sizeof chunk) {
      if (!write_bytes(file, chunk, used)) return false;
      used = 0;
    }
    if (c == '\n') chunk[used++] = '\r';
    chunk[used++] = c;
  }
  return write_bytes(file, chunk, used);
}

}  // namespace

bool replace_file(const char* name, std::string_view text, failure_reason& why) {
  temporary_name temporary;
  const HANDLE file = create_temporary(name, temporary);
  if (file == INVALID_HANDLE_VALUE) {
    return fail(why, "cannot create a temporary file for ", name, GetLastError());
  }
  if (!write_text(file, text) || !FlushFileBuffers(file)) {
    const DWORD error = GetLastError();
    CloseHandle(file);
    return discard(temporary, why, "cannot write ", name, error);
  }
  if (!CloseHandle(file)) return discard(temporary, why, "cannot write ", name, GetLastError());
  if (!MoveFileExA(temporary, name, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return discard(temporary, why, "cannot replace ", name, GetLastError());
  }
  return true;
}
