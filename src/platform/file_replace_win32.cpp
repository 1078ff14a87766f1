#include <windows.h>

#include <cstdio>

#include "platform/file_replace.h"
#include "platform/temporary_name.h"

namespace {

// A move that another process's open handle refuses is tried again for about
// a second: virus scanners, indexers and backup tools open a new file for a
// moment.
constexpr int move_attempts = 10;
constexpr DWORD move_retry_pause_ms = 100;

// The marks of the old file that the new one carries on; the read-only mark
// is refused instead (replace_file).
constexpr DWORD kept_attributes =
    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// The system's text for error, as UTF-8 on one line: the report goes to a
// console or a file that need not share the ANSI code page that
// FormatMessageA would use.
void describe(DWORD error, char (&reason)[400]) {
  wchar_t wide[300];
  DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                error, 0, wide, 300, nullptr);
  // A report is one line: the line breaks inside a message are blanks, and
  // the one at its end goes.
  DWORD kept = 0;
  for (DWORD i = 0; i < length; ++i) {
    const bool line_break = wide[i] == L'\r' || wide[i] == L'\n';
    if (!line_break) {
      wide[kept++] = wide[i];
    } else if (kept > 0 && wide[kept - 1] != L' ') {
      wide[kept++] = L' ';
    }
  }
  while (kept > 0 && wide[kept - 1] == L' ') --kept;
  const int size = kept == 0 ? 0
                             : WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(kept), reason,
                                                   sizeof reason - 1, nullptr, nullptr);
  if (size <= 0) {
    std::snprintf(reason, sizeof reason, "error %lu", error);
  } else {
    reason[size] = '\0';
  }
}

bool fail(failure_reason& why, const char* what, const char* name, DWORD error) {
  char reason[400];
  describe(error, reason);
  std::snprintf(why, sizeof why, "%s%s: %s", what, name, reason);
  return false;
}

// Removes the temporary file of a replace that failed. Its handle has DELETE
// access, so no other process could open it without sharing delete, and
// marking it deleted cannot be refused; the name goes when the last handle to
// it closes.
void discard(HANDLE file, const char* temporary) {
  FILE_DISPOSITION_INFO gone = {TRUE};
  const bool marked = SetFileInformationByHandle(file, FileDispositionInfo, &gone, sizeof gone);
  CloseHandle(file);
  if (!marked) DeleteFileA(temporary);
}

// True when the creation of temporary failed with error because something
// already has that name: a file, a folder, or a file pending deletion, which
// can be neither opened nor created again until its last handle closes.
bool is_taken(const char* temporary, DWORD error) {
  if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ||
      error == ERROR_SHARING_VIOLATION) {
    return true;
  }
  if (error != ERROR_ACCESS_DENIED) return false;
  // Access is also denied in a folder that cannot be written to.
  if (GetFileAttributesA(temporary) != INVALID_FILE_ATTRIBUTES) return true;
  const DWORD why_not = GetLastError();
  return why_not != ERROR_FILE_NOT_FOUND && why_not != ERROR_PATH_NOT_FOUND;
}

// Opens a new temporary file beside name, never an existing file or a link.
// The handle stays open until the file is moved or removed, and only a share
// of delete is allowed, so another process can neither open the file without
// letting it be removed nor change it meanwhile.
HANDLE create_temporary(const char* name, DWORD attributes, temporary_name& temporary) {
  for (int attempt = 0; attempt < max_temporary_names; ++attempt) {
    if (!name_temporary(name, GetCurrentProcessId(), attempt, temporary)) {
      SetLastError(ERROR_FILENAME_EXCED_RANGE);
      return INVALID_HANDLE_VALUE;
    }
    const HANDLE file = CreateFileA(temporary, GENERIC_WRITE | DELETE, FILE_SHARE_DELETE, nullptr,
                                    CREATE_NEW, attributes, nullptr);
    if (file != INVALID_HANDLE_VALUE) return file;
    const DWORD error = GetLastError();
    if (!is_taken(temporary, error)) {
      SetLastError(error);
      return INVALID_HANDLE_VALUE;
    }
  }
  SetLastError(ERROR_FILE_EXISTS);
  return INVALID_HANDLE_VALUE;
}

// CreateFile gives a new file the hidden and system marks but not this one.
void mark_not_content_indexed(HANDLE file) {
  FILE_BASIC_INFO basic;
  if (!GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic)) return;
  // Times of 0 are left as they are.
  basic.CreationTime.QuadPart = 0;
  basic.LastAccessTime.QuadPart = 0;
  basic.LastWriteTime.QuadPart = 0;
  basic.ChangeTime.QuadPart = 0;
  basic.FileAttributes |= FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
  SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic);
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

// Moves temporary over name, again while another process holds either open
// when retry is set.
bool move_over(const char* temporary, const char* name, bool retry) {
  for (int attempt = 1;; ++attempt) {
    if (MoveFileExA(temporary, name, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return true;
    }
    const DWORD error = GetLastError();
    if (!retry || attempt == move_attempts ||
        (error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED)) {
      SetLastError(error);
      return false;
    }
    Sleep(move_retry_pause_ms);
  }
}

}  // namespace

bool replace_file(const char* name, std::string_view text, failure_reason& why) {
  DWORD attributes = FILE_ATTRIBUTE_NORMAL;
  const DWORD old = GetFileAttributesA(name);
  // A folder in the way denies access too, but no waiting moves it.
  const bool is_folder = old != INVALID_FILE_ATTRIBUTES && (old & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (old != INVALID_FILE_ATTRIBUTES && !is_folder) {
    // Windows refuses to replace a read-only file, and Wine would not: the
    // run fails the same way on both, before anything is written.
    if ((old & FILE_ATTRIBUTE_READONLY) != 0) {
      std::snprintf(why, sizeof why, "cannot replace %s: the file is marked read-only", name);
      return false;
    }
    if ((old & kept_attributes) != 0) attributes = old & kept_attributes;
  }

  temporary_name temporary;
  const HANDLE file = create_temporary(name, attributes, temporary);
  if (file == INVALID_HANDLE_VALUE) {
    return fail(why, "cannot create a temporary file for ", name, GetLastError());
  }
  if ((attributes & FILE_ATTRIBUTE_NOT_CONTENT_INDEXED) != 0) mark_not_content_indexed(file);
  if (!write_text(file, text) || !FlushFileBuffers(file)) {
    const DWORD error = GetLastError();
    discard(file, temporary);
    return fail(why, "cannot write ", name, error);
  }
  if (!move_over(temporary, name, !is_folder)) {
    const DWORD error = GetLastError();
    discard(file, temporary);
    return fail(why, "cannot replace ", name, error);
  }
  // The file is on disk and in place: closing it can lose nothing.
  CloseHandle(file);
  return true;
}
