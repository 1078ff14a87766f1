#include <aclapi.h>
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "platform/file_replace.h"
#include "platform/leftovers.h"
#include "platform/system_message.h"
#include "platform/temporary_name.h"
#include "platform/windows_calls.h"
#include "platform/write_in_place.h"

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

// Reasons the system has no words of its own for, as error codes that no
// system error has (bit 29 is the application's), so that they pass where
// one does.
constexpr DWORD is_a_folder = APPLICATION_ERROR_MASK | 1;
constexpr DWORD folder_refuses_new_files = APPLICATION_ERROR_MASK | 2;
constexpr DWORD folder_and_file_refused = APPLICATION_ERROR_MASK | 3;
constexpr DWORD path_of_another_file = APPLICATION_ERROR_MASK | 4;
constexpr DWORD path_too_long = APPLICATION_ERROR_MASK | 5;

struct own_reason {
  DWORD error;
  const char* words;
};

// Said in the program's words where the system's would mislead: to Windows a
// folder in the way and a file that another program holds open are both
// "access denied", and a folder that refuses new files is a temporary file
// that could not be made.
constexpr own_reason own_reasons[] = {
    {is_a_folder, "it is a folder"},
    {ERROR_SHARING_VIOLATION, "it is in use by another program"},
    {folder_refuses_new_files, "the folder does not allow new files"},
    {folder_and_file_refused,
     "the folder does not allow new files, and the file may not be written"},
    {path_of_another_file, "the path the system gives for the file it leads to names another file"},
    {path_too_long, "the path of the file it leads to is longer than the system gives"},
};

// Puts the reason for error into reason, as UTF-8 on one line: the report
// goes to a console or a file that need not share the ANSI code page that
// FormatMessageA would use. A message of any length is taken whole, and cut,
// if it must be, only between characters.
void describe(DWORD error, char* reason, std::size_t size) {
  for (const own_reason& own : own_reasons) {
    if (own.error == error) {
      std::snprintf(reason, size, "%s", own.words);
      return;
    }
  }
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  // A wchar_t is a UTF-16 unit here.
  const std::size_t used =
      length == 0
          ? 0
          : one_line_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(text), length),
                          reason, size);
  LocalFree(text);
  if (used == 0) std::snprintf(reason, size, "error %lu", error);
}

bool fail(failure_reason& why, const char* what, const char* name, DWORD error) {
  const int used = std::snprintf(why, sizeof why, "%s%s: ", what, name);
  if (used > 0 && static_cast<std::size_t>(used) < sizeof why) {
    describe(error, why + used, sizeof why - used);
  }
  return false;
}

// Marks file deleted and closes it; gives whether it was marked. Its handle
// has DELETE access, so no other process could open it without sharing
// delete, and marking it deleted cannot be refused; the name goes when the
// last handle to it closes.
bool close_deleted(HANDLE file) {
  FILE_DISPOSITION_INFO gone = {TRUE};
  const bool marked =
      windows_calls.set_file_information(file, FileDispositionInfo, &gone, sizeof gone);
  windows_calls.close_handle(file);
  return marked;
}

// Removes the temporary file of a replace that failed, by its name where it
// could not be marked deleted. One that stays is named in the run's line,
// with the reason its name stays.
void discard(HANDLE file, const char* temporary) {
  if (close_deleted(file) || windows_calls.delete_file(temporary)) return;
  const DWORD error = GetLastError();
  if (error != ERROR_FILE_NOT_FOUND) note_unremoved(temporary, error);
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
  // A folder that refuses new files denies access too, for every name; only
  // a name that its listing shows (a file pending deletion is still listed)
  // is taken. A folder that cannot be listed either has no name to step over.
  WIN32_FIND_DATAA found;
  const HANDLE search = windows_calls.find_first_file(temporary, &found);
  if (search == INVALID_HANDLE_VALUE) return false;
  FindClose(search);
  return true;
}

// Opens a new temporary file beside name, never an existing file or a link.
// The handle stays open until the file is moved or removed, and only a share
// of delete is allowed, so another process can neither open the file without
// letting it be removed nor change it meanwhile.
// Its number is the process id and the attempt, which no other running
// replace has; unlike the Linux program's, it can be foreseen. With access,
// the file has that access instead of what its folder passes on.
HANDLE create_temporary(const char* name, DWORD attributes, temporary_name& temporary,
                        unsigned long long& number, SECURITY_ATTRIBUTES* access = nullptr) {
  for (int attempt = 0; attempt < max_temporary_names; ++attempt) {
    number = static_cast<unsigned long long>(GetCurrentProcessId()) << 32 |
             static_cast<unsigned>(attempt);
    if (!name_temporary(name, new_list_kind, number, temporary)) {
      SetLastError(ERROR_FILENAME_EXCED_RANGE);
      return INVALID_HANDLE_VALUE;
    }
    const HANDLE file = windows_calls.create_file(
        temporary, GENERIC_READ | GENERIC_WRITE | DELETE | READ_CONTROL | WRITE_DAC,
        FILE_SHARE_DELETE, access, CREATE_NEW, attributes, nullptr);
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
  if (!windows_calls.get_file_information_ex(file, FileBasicInfo, &basic, sizeof basic)) return;
  // Times of 0 are left as they are.
  basic.CreationTime.QuadPart = 0;
  basic.LastAccessTime.QuadPart = 0;
  basic.LastWriteTime.QuadPart = 0;
  basic.ChangeTime.QuadPart = 0;
  basic.FileAttributes |= FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
  windows_calls.set_file_information(file, FileBasicInfo, &basic, sizeof basic);
}

// written counts the bytes that reach the file.
bool write_bytes(HANDLE file, const char* bytes, DWORD size, std::uint64_t& written) {
  while (size > 0) {
    DWORD done = 0;
    if (!windows_calls.write_file(file, bytes, size, &done, nullptr)) return false;
    // Nothing written and no error would be tried again for ever.
    if (done == 0) {
      SetLastError(ERROR_WRITE_FAULT);
      return false;
    }
    bytes += done;
    size -= done;
    written += done;
  }
  return true;
}

// Writes text as a text stream does here: each "\n" as CR LF.
bool write_text(HANDLE file, std::string_view text, std::uint64_t& written) {
  char chunk[4096];
  DWORD used = 0;
  for (const char c : text) {
    if (used + 2 > sizeof chunk) {
      if (!write_bytes(file, chunk, used, written)) return false;
      used = 0;
    }
    if (c == '\n') chunk[used++] = '\r';
    chunk[used++] = c;
  }
  return write_bytes(file, chunk, used, written);
}

bool seek(HANDLE file, std::uint64_t offset) {
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(offset);
  return windows_calls.set_file_pointer(file, at, nullptr, FILE_BEGIN);
}

// Moves temporary over name, again while another process holds either open;
// only where replacing is true may something at name be replaced.
bool move_over(const char* temporary, const char* name, bool replacing = true) {
  const DWORD how = MOVEFILE_WRITE_THROUGH | (replacing ? MOVEFILE_REPLACE_EXISTING : 0);
  for (int attempt = 1;; ++attempt) {
    if (windows_calls.move_file(temporary, name, how)) {
      return true;
    }
    const DWORD error = GetLastError();
    if (attempt == move_attempts ||
        (error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED)) {
      SetLastError(error);
      return false;
    }
    windows_calls.sleep(move_retry_pause_ms);
  }
}

// Whether another program holds name open without letting it be removed,
// which is what refuses a move over it, with the words of a lack of rights.
bool is_held_open(const char* name) {
  const HANDLE file = windows_calls.create_file(
      name, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
      FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    windows_calls.close_handle(file);
    return false;
  }
  return GetLastError() == ERROR_SHARING_VIOLATION;
}

// Opens name to be written in place, again while another process holds it
// open: no other process may read the file while it is only half written.
HANDLE open_in_place(const char* name) {
  for (int attempt = 1;; ++attempt) {
    const HANDLE file = windows_calls.create_file(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) return file;
    const DWORD error = GetLastError();
    if (attempt == move_attempts || error != ERROR_SHARING_VIOLATION) {
      SetLastError(error);
      return INVALID_HANDLE_VALUE;
    }
    windows_calls.sleep(move_retry_pause_ms);
  }
}

// Writes text over the old file itself, as an editor saves a file whose
// folder refuses it a new one: the file keeps everything it had
// (write_in_place.h). When this user may not write the file either, the run
// fails with what and refused, the reason a new file could not be had.
bool write_in_place(const char* name, std::string_view text, failure_reason& why, const char* what,
                    DWORD refused, const char* path = nullptr) {
  // A followed link's target is opened; the copy of the old content goes
  // beside the link, and the lines name it.
  const HANDLE file = open_in_place(path != nullptr ? path : name);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_ACCESS_DENIED) return fail(why, what, name, refused);
    return fail(why, "cannot replace ", name, error);
  }
  const bool written = ::write_in_place(name, reinterpret_cast<system_file>(file), text, why);
  windows_calls.close_handle(file);
  return written;
}

// The access granted on the old file: its DACL, and whether it also takes
// what the folder passes on. Freed with LocalFree.
struct old_access {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PACL dacl = nullptr;
  bool is_protected = false;
};

// Reads the old file's access; gives the system's error, or ERROR_SUCCESS.
DWORD read_access(const char* name, old_access& access) {
  const DWORD error = windows_calls.get_named_security_info(
      name, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &access.dacl, nullptr,
      &access.descriptor);
  if (error != ERROR_SUCCESS) return error;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (GetSecurityDescriptorControl(access.descriptor, &control, &revision)) {
    access.is_protected = (control & SE_DACL_PROTECTED) != 0;
  }
  return ERROR_SUCCESS;
}

// True when two DACLs hold the same ACEs in the same order; a missing DACL
// (everyone may do anything) equals only another missing one.
bool same_aces(PACL a, PACL b) {
  if (a == nullptr || b == nullptr) return a == b;
  if (a->AceCount != b->AceCount) return false;
  for (DWORD i = 0; i < a->AceCount; ++i) {
    void* ace_a = nullptr;
    void* ace_b = nullptr;
    if (!GetAce(a, i, &ace_a) || !GetAce(b, i, &ace_b)) return false;
    const WORD size = static_cast<ACE_HEADER*>(ace_a)->AceSize;
    if (size != static_cast<ACE_HEADER*>(ace_b)->AceSize || std::memcmp(ace_a, ace_b, size) != 0) {
      return false;
    }
  }
  return true;
}

// Whether file, the new one, grants what access does.
bool grants_the_same(HANDLE file, const old_access& access) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PACL dacl = nullptr;
  if (windows_calls.get_security_info(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                      nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  const bool same = GetSecurityDescriptorControl(descriptor, &control, &revision) &&
                    ((control & SE_DACL_PROTECTED) != 0) == access.is_protected &&
                    same_aces(dacl, access.dacl);
  LocalFree(descriptor);
  return same;
}

// Wine holds a file's access as its Unix mode, and a DACL set there gives
// the file mode bits that no DACL shows (the group's, execute): what the new
// file grants can no longer be checked.
bool access_is_a_unix_mode() {
  const HMODULE system = GetModuleHandleA("ntdll.dll");
  return system != nullptr && GetProcAddress(system, "wine_get_version") != nullptr;
}

// Gives file, the new one, the old one's access, so that a server account
// granted access on clients.txt alone keeps it; false when the system does
// not keep it as it was. Unless the old DACL is protected, the ACEs it
// inherited are taken again from the folder, as the old file had them.
bool give_access(HANDLE file, const old_access& access) {
  if (grants_the_same(file, access)) return true;
  if (access_is_a_unix_mode()) return false;
  const SECURITY_INFORMATION what =
      DACL_SECURITY_INFORMATION | (access.is_protected ? PROTECTED_DACL_SECURITY_INFORMATION
                                                       : UNPROTECTED_DACL_SECURITY_INFORMATION);
  return windows_calls.set_security_info(file, SE_FILE_OBJECT, what, nullptr, nullptr, access.dacl,
                                         nullptr) == ERROR_SUCCESS &&
         grants_the_same(file, access);
}

// A security descriptor that lets this user alone at a new file, protected
// from what the folder passes on; user is freed with LocalFree.
struct own_access {
  SECURITY_ATTRIBUTES attributes = {};
  SECURITY_DESCRIPTOR descriptor = {};
  alignas(DWORD) unsigned char acl[256] = {};
  PSID user = nullptr;
};

bool for_this_user_alone(own_access& own) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  alignas(TOKEN_USER) unsigned char buffer[256];
  DWORD size = 0;
  const bool got = GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size);
  windows_calls.close_handle(token);
  if (!got) return false;
  const PSID sid = reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid;
  const DWORD sid_size = GetLengthSid(sid);
  own.user = LocalAlloc(LMEM_FIXED, sid_size);
  if (own.user == nullptr || !CopySid(sid_size, own.user, sid)) return false;
  PACL acl = reinterpret_cast<PACL>(own.acl);
  if (!InitializeAcl(acl, sizeof own.acl, ACL_REVISION) ||
      !AddAccessAllowedAce(acl, ACL_REVISION,
                           FILE_GENERIC_READ | FILE_GENERIC_WRITE | DELETE | WRITE_DAC, own.user) ||
      !InitializeSecurityDescriptor(&own.descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(&own.descriptor, TRUE, acl, FALSE) ||
      !SetSecurityDescriptorControl(&own.descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    return false;
  }
  own.attributes.nLength = sizeof own.attributes;
  own.attributes.lpSecurityDescriptor = &own.descriptor;
  return true;
}

// A path as GetFinalPathNameByHandle gives it, or a link's target: the
// longest path the system has, 32767 UTF-16 units, each at most 3 bytes
// in the ANSI code page.
using final_path = char[32768 * 3];

// Outside the stack, which may be small: a link's target, and the current
// folder's path that it is compared with.
final_path target_path;
final_path folder_path;

// The path the system opens for name, through every link, with the "\\?\"
// in front: every step on a followed target (its attributes, access,
// temporary names, the move) goes by it, for without it Windows drops a dot
// or a blank at a name's end and would write another file. False with the
// system's error.
bool path_opened(const char* name, final_path& path) {
  const auto open_for_facts = [](const char* at) {
    return windows_calls.create_file(at, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  };
  const HANDLE file = open_for_facts(name);
  if (file == INVALID_HANDLE_VALUE) return false;
  const DWORD length = windows_calls.get_final_path(file, path, sizeof path, 0);
  DWORD error = GetLastError();
  if (length == 0 || length >= sizeof path) {
    windows_calls.close_handle(file);
    const bool long_path = length != 0 || error == ERROR_MORE_DATA ||
                           error == ERROR_FILENAME_EXCED_RANGE || error == ERROR_NOT_ENOUGH_MEMORY;
    SetLastError(long_path ? path_too_long : error);
    return false;
  }
  // Wine gives the path of a Unix name that Windows could not have (one
  // that ends in a dot or a blank) as another name's: the path must lead
  // back to the file opened.
  const HANDLE again = open_for_facts(path);
  BY_HANDLE_FILE_INFORMATION a;
  BY_HANDLE_FILE_INFORMATION b;
  const bool same = again != INVALID_HANDLE_VALUE && windows_calls.get_file_information(file, &a) &&
                    windows_calls.get_file_information(again, &b) &&
                    a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
                    a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
  error = GetLastError();
  if (again != INVALID_HANDLE_VALUE) windows_calls.close_handle(again);
  windows_calls.close_handle(file);
  if (!same) {
    SetLastError(again == INVALID_HANDLE_VALUE && error != ERROR_FILE_NOT_FOUND &&
                         error != ERROR_PATH_NOT_FOUND
                     ? error
                     : path_of_another_file);
    return false;
  }
  return true;
}

// What name in the current folder is: the file itself, a link followed to
// a file elsewhere (its path in target), or a link that is not followed.
enum class name_is { the_file, a_link, not_followed };

// Tells whether name, which the system has with attributes, is a link, and
// where it leads: Windows marks a symbolic link or a junction as a reparse
// point, and Wine shows a Unix link to a file as the file itself, so there
// the path the system opens for name is compared with the folder's own and
// the name, exactly: a name that differs from its file's in case counts as
// a link, which on Windows leads to that same file, harmless to follow.
// Wine shows the links of every Unix user alike, with no owner: the Windows
// program cannot keep to those of this user or root as the Linux one does.
// With not_followed, why says why.
name_is look_through(const char* name, DWORD attributes, final_path& target, failure_reason& why) {
  const bool reparse_point = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if (reparse_point && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    std::snprintf(why, sizeof why, "cannot replace %s: it is a link to a folder", name);
    return name_is::not_followed;
  }
  // Windows marks every link; only Wine's Unix links need the paths
  // compared, and on Windows a file of several names may be opened by
  // another of them.
  if (!reparse_point && !access_is_a_unix_mode()) return name_is::the_file;
  final_path& folder = folder_path;
  if (!path_opened(name, target)) {
    const DWORD error = GetLastError();
    if (reparse_point && (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)) {
      std::snprintf(why, sizeof why, "cannot replace %s: it is a link to a file that is not there",
                    name);
      return name_is::not_followed;
    }
    // Another program's hold on it is met, and said, where it is replaced;
    // any other failure leaves unknown whether the name is the file itself
    // or a link to one elsewhere.
    if (!reparse_point && error == ERROR_SHARING_VIOLATION) return name_is::the_file;
    fail(why, "cannot replace ", name, error);
    return name_is::not_followed;
  }
  if (!path_opened(".", folder)) {
    fail(why, "cannot replace ", name, GetLastError());
    return name_is::not_followed;
  }
  const std::size_t length = std::strlen(folder);
  const bool here = std::strlen(target) > length && std::strncmp(target, folder, length) == 0 &&
                    (target[length] == '\\' || folder[length - 1] == '\\') &&
                    std::strcmp(target + length + (target[length] == '\\' ? 1 : 0), name) == 0;
  if (here && !reparse_point) return name_is::the_file;
  const DWORD aimed = windows_calls.get_file_attributes(target);
  if (aimed != INVALID_FILE_ATTRIBUTES && (aimed & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    std::snprintf(why, sizeof why, "cannot replace %s: it is a link to a folder", name);
    return name_is::not_followed;
  }
  return name_is::a_link;
}

// Whether something the system does not show is at name, which is not
// there to be looked at: Wine shows no Unix link that leads nowhere, which
// a move would replace, but a new file cannot be made at its name. The file
// made to see it goes when its handle closes, also if the process is killed.
bool is_a_hidden_link(const char* name) {
  const HANDLE probe =
      windows_calls.create_file(name, GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (probe != INVALID_HANDLE_VALUE) {
    windows_calls.close_handle(probe);
    return false;
  }
  const DWORD error = GetLastError();
  return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS;
}

// Whether name, opened as the game server opens it (through every link),
// gives exactly text as a text stream writes it: the promise of a run that
// succeeds. A file this user may not read is taken as written.
bool gives_new_list(const char* name, std::string_view text, failure_reason& why) {
  HANDLE file = INVALID_HANDLE_VALUE;
  for (int attempt = 1;; ++attempt) {
    file = windows_calls.create_file(name, GENERIC_READ,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) break;
    const DWORD error = GetLastError();
    if (error == ERROR_ACCESS_DENIED) return true;
    if (attempt == move_attempts || error != ERROR_SHARING_VIOLATION) {
      return fail(why, "cannot read back ", name, error);
    }
    windows_calls.sleep(move_retry_pause_ms);
  }
  char chunk[4096];
  std::size_t at = 0;      // in text
  bool line_feed = false;  // the LF of a CR LF is next
  bool same = true;
  bool read = true;
  while (same) {
    DWORD got = 0;
    read = windows_calls.read_file(file, chunk, sizeof chunk, &got, nullptr);
    if (!read || got == 0) break;
    for (DWORD n = 0; same && n < got; ++n) {
      if (line_feed) {
        same = chunk[n] == '\n';
        line_feed = false;
        ++at;
      } else if (at < text.size() && text[at] == '\n') {
        same = chunk[n] == '\r';
        line_feed = true;
      } else {
        same = at < text.size() && chunk[n] == text[at];
        ++at;
      }
    }
  }
  const DWORD error = GetLastError();
  windows_calls.close_handle(file);
  if (!read) return fail(why, "cannot read back ", name, error);
  if (same && at == text.size() && !line_feed) return true;
  std::snprintf(why, sizeof why,
                "cannot replace %s: the new list was written, but %s does not give it when it is "
                "opened",
                name, name);
  return false;
}

}  // namespace

// The calls of a write in place, for Windows.
namespace in_place_system {

namespace {
HANDLE handle_of(system_file file) { return reinterpret_cast<HANDLE>(file); }
}  // namespace

unsigned long last_error() { return GetLastError(); }

void describe(unsigned long error, char* reason, std::size_t size) {
  ::describe(error, reason, size);
}

bool read_at(system_file file, std::uint64_t offset, char* into, std::size_t size,
             std::size_t& got) {
  DWORD done = 0;
  const bool read =
      seek(handle_of(file), offset) &&
      windows_calls.read_file(handle_of(file), into, static_cast<DWORD>(size), &done, nullptr);
  got = done;
  return read;
}

bool write_at(system_file file, std::uint64_t offset, const char* bytes, std::size_t size) {
  std::uint64_t written = 0;
  return seek(handle_of(file), offset) &&
         write_bytes(handle_of(file), bytes, static_cast<DWORD>(size), written);
}

bool write_text(system_file file, std::string_view text, std::uint64_t& written) {
  written = 0;
  return seek(handle_of(file), 0) && ::write_text(handle_of(file), text, written);
}

bool cut(system_file file, std::uint64_t size) {
  return seek(handle_of(file), size) && windows_calls.set_end_of_file(handle_of(file));
}

bool sync(system_file file) { return windows_calls.flush_file_buffers(handle_of(file)); }

system_file create_beside(const char* name, temporary_name& temporary, unsigned long long& number) {
  // The copy is written in place only where the old file's access could not
  // be given to a new one: it is for this user alone, as on Linux, not for
  // everyone the folder lets read.
  own_access own;
  SECURITY_ATTRIBUTES* access = for_this_user_alone(own) ? &own.attributes : nullptr;
  const HANDLE file = create_temporary(name, FILE_ATTRIBUTE_NORMAL, temporary, number, access);
  LocalFree(own.user);
  return file == INVALID_HANDLE_VALUE ? no_file : reinterpret_cast<system_file>(file);
}

bool rename_beside(const char* temporary, const char* kept) {
  return windows_calls.move_file(temporary, kept, MOVEFILE_WRITE_THROUGH);
}

// Wine removes a file marked deleted by the name it was opened with, which
// the copy no longer has once it is renamed: the name goes after it. Marked,
// a file that another process holds open is refused a delete by name, and
// goes when that process lets go.
bool remove(system_file file, const char* name) {
  const bool marked = close_deleted(handle_of(file));
  if (windows_calls.delete_file(name)) return true;
  const DWORD error = GetLastError();
  if (error == ERROR_FILE_NOT_FOUND || (marked && error == ERROR_ACCESS_DENIED)) return true;
  SetLastError(error);
  return false;
}

bool still_named(const char* name, system_file file) {
  // Attributes alone are never refused for sharing.
  const HANDLE named = windows_calls.create_file(
      name, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (named == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION a;
  BY_HANDLE_FILE_INFORMATION b;
  const bool same = windows_calls.get_file_information(named, &a) &&
                    windows_calls.get_file_information(handle_of(file), &b) &&
                    a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
                    a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
  windows_calls.close_handle(named);
  return same;
}

void close(system_file file) { windows_calls.close_handle(handle_of(file)); }

}  // namespace in_place_system

namespace {

// Replaces the file at path, which is name or the target of the link name,
// as replace_file says; the lines name name.
bool replace_at(const char* name, const char* path, std::string_view text, failure_reason& why) {
  DWORD attributes = FILE_ATTRIBUTE_NORMAL;
  const DWORD old = windows_calls.get_file_attributes(path);
  if (old == INVALID_FILE_ATTRIBUTES) {
    // Only a name that is not there means no old file: one that the system
    // cannot look at may still be there, with marks and access that a new
    // file put over it would drop.
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
      return fail(why, "cannot replace ", name, error);
    }
  } else if ((old & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return fail(why, "cannot replace ", name, is_a_folder);
  }
  const bool has_old = old != INVALID_FILE_ATTRIBUTES;
  if (has_old) {
    // Windows refuses to replace a read-only file, and Wine would not: the
    // run fails the same way on both, before anything is written.
    if ((old & FILE_ATTRIBUTE_READONLY) != 0) {
      std::snprintf(why, sizeof why, "cannot replace %s: the file is marked read-only", name);
      return false;
    }
    if ((old & kept_attributes) != 0) attributes = old & kept_attributes;
  }

  old_access access;
  if (has_old) {
    // Without the old file's access to give a new one, only writing the old
    // file itself keeps it.
    const DWORD error = read_access(path, access);
    if (error != ERROR_SUCCESS) {
      return write_in_place(name, text, why, "cannot replace ", error, path);
    }
  }

  temporary_name temporary;
  unsigned long long number = 0;
  const HANDLE file = create_temporary(path, attributes, temporary, number);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    LocalFree(access.descriptor);
    // A name already taken is stepped over, so a refusal is the folder's.
    if (error == ERROR_ACCESS_DENIED) {
      // The old file may still be written.
      if (has_old) {
        return write_in_place(name, text, why, "cannot replace ", folder_and_file_refused, path);
      }
      return fail(why, "cannot create ", name, folder_refuses_new_files);
    }
    return fail(why, "cannot create a temporary file for ", name, error);
  }
  if (has_old) {
    const bool kept = give_access(file, access);
    LocalFree(access.descriptor);
    if (!kept) {
      // Only the old file itself keeps what it grants.
      discard(file, temporary);
      return write_in_place(name, text, why, "cannot replace ", ERROR_ACCESS_DENIED, path);
    }
  }
  if ((attributes & FILE_ATTRIBUTE_NOT_CONTENT_INDEXED) != 0) mark_not_content_indexed(file);
  std::uint64_t written = 0;
  if (!write_text(file, text, written) || !windows_calls.flush_file_buffers(file)) {
    const DWORD error = GetLastError();
    discard(file, temporary);
    return fail(why, "cannot write ", name, error);
  }
  if (!move_over(temporary, path, has_old)) {
    const DWORD error = GetLastError();
    discard(file, temporary);
    const bool held = error == ERROR_ACCESS_DENIED && is_held_open(path);
    return fail(why, "cannot replace ", name, held ? ERROR_SHARING_VIOLATION : error);
  }
  // The file is on disk and in place: closing it can lose nothing.
  windows_calls.close_handle(file);
  return true;
}

}  // namespace

bool replace_file(const char* name, std::string_view text, failure_reason& why) {
  final_path& target = target_path;
  const char* path = name;
  const DWORD attributes = windows_calls.get_file_attributes(name);
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    const name_is found = look_through(name, attributes, target, why);
    if (found == name_is::not_followed) return false;
    if (found == name_is::a_link) path = target;
  } else if (GetLastError() == ERROR_FILE_NOT_FOUND && access_is_a_unix_mode() &&
             is_a_hidden_link(name)) {
    std::snprintf(why, sizeof why, "cannot replace %s: it is a link to a file that is not there",
                  name);
    return false;
  }
  return replace_at(name, path, text, why) && gives_new_list(name, text, why);
}
