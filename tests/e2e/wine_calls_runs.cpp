// Whole runs of the program with stand-ins in the Windows calls' table for
// the console's reads and the replace's file calls: each case makes one call
// fail, or answer as Windows does where Wine never does, and the test
// (wine_calls_test.py) sees the run's status, its line and what the game
// server sees of clients.txt afterwards. Every stand-in passes on to the
// system's own call what it does not change; the pauses between attempts
// are noted, and not waited.

#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "interview/dialogue.h"
#include "interview/program_run.h"
#include "interview/roster.h"
#include "platform/windows_calls.h"
#include "wine_calls.h"

namespace {

// The system's own calls, as the table had them before the case began.
windows_calls_table system_calls;

bool ends_with(const char* text, const char* end) {
  const std::size_t length = std::strlen(text);
  const std::size_t end_length = std::strlen(end);
  return length >= end_length && std::strcmp(text + length - end_length, end) == 0;
}

// The list itself, and a new list's temporary file beside it.
bool is_list(const char* name) { return ends_with(name, "clients.txt"); }
bool is_temporary(const char* name) { return std::strstr(name, "clients.txt.tmp") != nullptr; }

// ---- Every run: the files it opens are closed by its end ----

std::vector<HANDLE> open_files;

HANDLE track(HANDLE file) {
  if (file != INVALID_HANDLE_VALUE) open_files.push_back(file);
  return file;
}

BOOL WINAPI close_tracked(HANDLE handle) {
  for (auto at = open_files.begin(); at != open_files.end(); ++at) {
    if (*at == handle) {
      open_files.erase(at);
      break;
    }
  }
  return system_calls.close_handle(handle);
}

// ---- Every run: its pauses ----

std::vector<DWORD> pauses;

void WINAPI note_pause(DWORD milliseconds) { pauses.push_back(milliseconds); }

// Whether the run paused count times, each for milliseconds.
bool paused(std::size_t count, DWORD milliseconds) {
  return pauses.size() == count &&
         std::all_of(pauses.begin(), pauses.end(), [&](DWORD one) { return one == milliseconds; });
}

// The temporary names the run tried to create, and the files it opened:
// the new list's temporary file (or the copy of the old list, which is made
// as one), the list to be written in place, and the list read back.
std::vector<std::string> temporaries_tried;
HANDLE temporary_made = INVALID_HANDLE_VALUE;
HANDLE in_place = INVALID_HANDLE_VALUE;
HANDLE read_back = INVALID_HANDLE_VALUE;

// What a case's create_file does first: a handle or INVALID_HANDLE_VALUE
// with the last error set, or nullptr to pass the call on.
using file_hook = HANDLE (*)(const char* name, DWORD disposition);
file_hook before_create = nullptr;

HANDLE WINAPI create_tracked(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                             DWORD disposition, DWORD flags, HANDLE template_file) {
  const bool temporary = is_temporary(name) && disposition == CREATE_NEW;
  if (temporary) temporaries_tried.emplace_back(name);
  HANDLE file = before_create != nullptr ? before_create(name, disposition) : nullptr;
  if (file == nullptr) {
    file = track(
        system_calls.create_file(name, access, share, security, disposition, flags, template_file));
  }
  if (file == INVALID_HANDLE_VALUE) return file;
  if (temporary) {
    temporary_made = file;
  } else if (is_list(name) && access == (GENERIC_READ | GENERIC_WRITE)) {
    in_place = file;
  } else if (is_list(name) && access == GENERIC_READ) {
    read_back = file;
  }
  return file;
}

// ---- The console ----

// Standard input's handle, which the stand-ins take for a console whose
// typed lines are the bytes given on it, each byte one character.
HANDLE typed_input = nullptr;

BOOL WINAPI console_mode(HANDLE handle, LPDWORD mode) {
  if (handle != typed_input) return system_calls.get_console_mode(handle, mode);
  *mode = ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT;
  return TRUE;
}

// The console's reads so far, and the one that fails (0: none), with which
// error; with every_read_fails, all of them do, and from failing_from on
// (0: none), every read from that one.
int console_reads = 0;
int failing_read = 0;
bool every_read_fails = false;
int failing_from = 0;
DWORD read_error = ERROR_SUCCESS;
// The most characters a read was asked for, and the most one gave.
DWORD most_asked = 0;
DWORD most_given = 0;

// With typed_as_utf8, the typed bytes are UTF-8, each character handed
// over as its UTF-16 units; with one_unit_a_read, one unit a read, as a
// console whose line input another program turned off hands them over.
bool typed_as_utf8 = false;
bool one_unit_a_read = false;
// The second half of a pair that the last read could not take.
wchar_t next_unit = 0;

// The next typed unit, or false once the typed lines are all read.
bool typed_unit(wchar_t& unit) {
  if (next_unit != 0) {
    unit = next_unit;
    next_unit = 0;
    return true;
  }
  unsigned char byte = 0;
  DWORD one = 0;
  if (!system_calls.read_file(typed_input, &byte, 1, &one, nullptr) || one == 0) return false;
  unsigned long character = byte;
  if (typed_as_utf8 && byte >= 0xC0) {
    const int more = byte >= 0xF0 ? 3 : byte >= 0xE0 ? 2 : 1;
    character &= 0x3Fu >> more;
    for (int i = 0; i < more; ++i) {
      if (!system_calls.read_file(typed_input, &byte, 1, &one, nullptr) || one == 0) return false;
      character = character << 6 | (byte & 0x3Fu);
    }
  }
  if (character >= 0x10000) {
    unit = static_cast<wchar_t>(0xD800 + ((character - 0x10000) >> 10));
    next_unit = static_cast<wchar_t>(0xDC00 + ((character - 0x10000) & 0x3FF));
  } else {
    unit = static_cast<wchar_t>(character);
  }
  return true;
}

// As a console reads a line: up to its end, or as much of it as was asked
// for, filling exactly that; once the typed lines are all read, a Ctrl-Z and
// Enter.
BOOL WINAPI read_typed(HANDLE console, LPVOID buffer, DWORD size, LPDWORD got, LPVOID) {
  ++console_reads;
  *got = 0;
  check(console == typed_input, "a console read of another handle");
  // A run that reads on after its reads fail would never end.
  if (console_reads > 1000) {
    check(false, "the console was read on after its reads failed");
    std::fclose(report);
    system_calls.exit_process(3);
  }
  if (every_read_fails || console_reads == failing_read ||
      (failing_from > 0 && console_reads >= failing_from)) {
    SetLastError(read_error);
    return FALSE;
  }
  if (size > most_asked) most_asked = size;
  auto* into = static_cast<wchar_t*>(buffer);
  const DWORD room = one_unit_a_read ? std::min<DWORD>(size, 1) : size;
  DWORD count = 0;
  wchar_t unit = 0;
  while (count < room && typed_unit(unit)) {
    into[count++] = unit;
    if (unit == L'\n') break;
  }
  if (count == 0) {
    for (const wchar_t key : {wchar_t{0x1A}, L'\r', L'\n'}) {
      if (count < room) into[count++] = key;
    }
  }
  if (count > most_given) most_given = count;
  *got = count;
  return TRUE;
}

void typed_at_a_console() {
  typed_input = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stdin)));
  windows_calls.get_console_mode = console_mode;
  windows_calls.read_console = read_typed;
}

// Ctrl-C during the first read: Windows ends the read with
// ERROR_OPERATION_ABORTED, and the read is tried again while the console's
// handler ends the program, which here it does not.
void console_read_aborted() {
  typed_at_a_console();
  failing_read = 1;
  read_error = ERROR_OPERATION_ABORTED;
}

void after_console_read_aborted() {
  check(console_reads > 1, "the aborted read was not tried again");
  check(paused(1, 50), "the aborted read was not tried again after 50 ms");
}

// A console whose every read is aborted gives nothing: its input has ended.
void console_reads_all_aborted() {
  typed_at_a_console();
  every_read_fails = true;
  read_error = ERROR_OPERATION_ABORTED;
}

// After 20 empty reads, 50 ms apart: a second of nothing.
void after_console_reads_all_aborted() {
  check(console_reads == 20, "the input did not end after 20 empty reads");
  check(paused(20, 50), "the empty reads were not 50 ms apart");
}

// A console whose reads are all aborted after its first five lines: its
// input has ended there, and nothing read before comes again.
void console_reads_aborted_after_five_lines() {
  typed_at_a_console();
  failing_from = 6;
  read_error = ERROR_OPERATION_ABORTED;
}

// The reads that would drain the rest of a line longer than a read fail,
// once the answers are all in its first read: the run goes on.
void console_drain_fails() {
  typed_at_a_console();
  failing_from = 2;
  read_error = ERROR_NOT_ENOUGH_MEMORY;
}

// A read that fails part-way through the answers, for a reason of Windows'
// own.
void console_read_fails() {
  typed_at_a_console();
  failing_read = 3;
  read_error = ERROR_NOT_ENOUGH_MEMORY;
}

// Likewise for a reason the system has no words for: an application's own
// code, as a driver may give.
void console_read_fails_without_words() {
  typed_at_a_console();
  failing_read = 3;
  read_error = APPLICATION_ERROR_MASK | 0x77;
}

// Typed text handed over one UTF-16 unit a read: an emoji's pair comes in
// two reads, the first of them a half alone.
void console_reads_one_unit_at_a_time() {
  typed_at_a_console();
  typed_as_utf8 = true;
  one_unit_a_read = true;
}

// A line longer than a read, whose first read fills what it asks for.
void console_read_fills_its_buffer() { typed_at_a_console(); }

void after_console_read_fills_its_buffer() {
  check(most_asked == 256, "no read asked for 256 characters");
  check(most_given == most_asked, "no read filled all it asked for");
}

// A read of piped answers that fails for a reason of Windows' own.
BOOL WINAPI read_fails_on_input(HANDLE file, LPVOID buffer, DWORD size, LPDWORD got,
                                LPOVERLAPPED overlapped) {
  if (file != typed_input) return system_calls.read_file(file, buffer, size, got, overlapped);
  *got = 0;
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return FALSE;
}

void piped_read_fails() {
  typed_input = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stdin)));
  windows_calls.read_file = read_fails_on_input;
}

// ---- The replace ----

// A file pending deletion at the first temporary name, which Windows lists
// but refuses to create or open with ERROR_ACCESS_DENIED until the last
// handle to it closes: held here to the run's end.
HANDLE pending_deletion = INVALID_HANDLE_VALUE;

HANDLE first_temporary_pending_deletion(const char* name, DWORD disposition) {
  if (!is_temporary(name) || disposition != CREATE_NEW || temporaries_tried.size() > 1) {
    return nullptr;
  }
  pending_deletion = system_calls.create_file(
      name, GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  check(pending_deletion != INVALID_HANDLE_VALUE, "the file pending deletion could not be made");
  SetLastError(ERROR_ACCESS_DENIED);
  return INVALID_HANDLE_VALUE;
}

void temporary_name_pending_deletion() { before_create = first_temporary_pending_deletion; }

// Every temporary name is taken: each of the 100 is tried once.
HANDLE temporary_taken(const char* name, DWORD disposition) {
  if (!is_temporary(name) || disposition != CREATE_NEW) return nullptr;
  SetLastError(ERROR_FILE_EXISTS);
  return INVALID_HANDLE_VALUE;
}

void every_temporary_name_taken() { before_create = temporary_taken; }

void after_every_temporary_name_taken() {
  check(temporaries_tried.size() == 100, "not 100 temporary names tried");
}

void after_temporary_name_pending_deletion() {
  check(temporaries_tried.size() == 2 && temporaries_tried[0] != temporaries_tried[1],
        "not one more temporary name tried after the one pending deletion");
  if (pending_deletion != INVALID_HANDLE_VALUE) system_calls.close_handle(pending_deletion);
}

// The old list as Windows shows one marked not to be indexed, which Wine
// never keeps.
DWORD WINAPI attributes_not_content_indexed(LPCSTR name) {
  const DWORD attributes = system_calls.get_file_attributes(name);
  if (attributes == INVALID_FILE_ATTRIBUTES || !is_list(name)) return attributes;
  return attributes | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
}

// The marks that the stand-in for SetFileInformationByHandle was asked to
// give, file by file, and whether it refuses them.
int marks_asked = 0;
bool marked_the_temporary = false;
bool refuse_marks = false;
// Likewise for marking a file deleted.
int deletions_asked = 0;
bool refuse_deletion_marks = false;
DWORD deletion_mark_error = ERROR_ACCESS_DENIED;

BOOL WINAPI set_information(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID information,
                            DWORD size) {
  if (kind == FileBasicInfo) {
    const auto* basic = static_cast<const FILE_BASIC_INFO*>(information);
    ++marks_asked;
    marked_the_temporary =
        file == temporary_made && (basic->FileAttributes & FILE_ATTRIBUTE_NOT_CONTENT_INDEXED) != 0;
    if (refuse_marks) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    // Wine would refuse the mark; the rest is given as asked.
    FILE_BASIC_INFO given = *basic;
    given.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
    return system_calls.set_file_information(file, kind, &given, sizeof given);
  }
  if (kind == FileDispositionInfo) {
    ++deletions_asked;
    if (refuse_deletion_marks) {
      SetLastError(deletion_mark_error);
      return FALSE;
    }
  }
  return system_calls.set_file_information(file, kind, information, size);
}

void old_list_not_content_indexed() {
  windows_calls.get_file_attributes = attributes_not_content_indexed;
  windows_calls.set_file_information = set_information;
}

void after_old_list_not_content_indexed() {
  check(marks_asked == 1 && marked_the_temporary,
        "the new list was not marked not to be indexed as the old one was");
}

void mark_refused() {
  old_list_not_content_indexed();
  refuse_marks = true;
}

// The system's failure of a call on the temporary file.
DWORD flush_error = ERROR_SUCCESS;

BOOL WINAPI flush_fails(HANDLE file) {
  if (file != temporary_made) return system_calls.flush_file_buffers(file);
  SetLastError(flush_error);
  return FALSE;
}

void flush_refused() {
  windows_calls.set_file_information = set_information;
  windows_calls.flush_file_buffers = flush_fails;
  flush_error = ERROR_DISK_FULL;
}

void after_flush_refused() {
  check(deletions_asked == 1, "the temporary file was not discarded, once");
}

// Without the mark of a deleted file the temporary goes by its name.
void flush_and_deletion_mark_refused() {
  flush_refused();
  refuse_deletion_marks = true;
}

// Neither marked deleted nor removed by name: a file beside the list, the
// new one's or a copy of the old, stays.
BOOL WINAPI delete_refused(LPCSTR name) {
  if (std::strstr(name, "clients.txt.") == nullptr) return system_calls.delete_file(name);
  SetLastError(ERROR_ACCESS_DENIED);
  return FALSE;
}

void temporary_not_removable() {
  flush_refused();
  refuse_deletion_marks = true;
  deletion_mark_error = ERROR_INVALID_FUNCTION;
  windows_calls.delete_file = delete_refused;
}

// Moves of the temporary file over the list: the failures to give first,
// the rest passed on.
int moves = 0;
int failing_moves = 0;
DWORD move_error = ERROR_SUCCESS;

BOOL WINAPI move_fails(LPCSTR from, LPCSTR to, DWORD how) {
  if (!is_temporary(from) || !is_list(to)) return system_calls.move_file(from, to, how);
  if (++moves <= failing_moves) {
    SetLastError(move_error);
    return FALSE;
  }
  return system_calls.move_file(from, to, how);
}

void move_refused() {
  windows_calls.set_file_information = set_information;
  windows_calls.move_file = move_fails;
  failing_moves = 1000;
  move_error = ERROR_NOT_SAME_DEVICE;
}

void after_move_refused() {
  check(deletions_asked == 1, "the temporary file was not discarded, once");
  check(moves == 1 && pauses.empty(), "a move refused for want of a hold was tried again");
}

// For a moment another program, a virus scanner, holds the list open.
void move_refused_for_a_moment() {
  windows_calls.move_file = move_fails;
  failing_moves = 3;
  move_error = ERROR_SHARING_VIOLATION;
}

void after_move_refused_for_a_moment() {
  check(moves == 4, "the move was not tried 4 times");
  check(paused(3, 100), "the move was not tried again 100 ms after each refusal");
}

// The old list's attributes cannot be had: it may be there all the same.
DWORD WINAPI list_attributes_refused(LPCSTR name) {
  if (!is_list(name)) return system_calls.get_file_attributes(name);
  SetLastError(ERROR_ACCESS_DENIED);
  return INVALID_FILE_ATTRIBUTES;
}

void old_attributes_refused() { windows_calls.get_file_attributes = list_attributes_refused; }

// The path the system opens for the list, which Wine always asks for.
DWORD final_path_error = ERROR_SUCCESS;
bool final_path_too_long = false;

DWORD WINAPI final_path_fails(HANDLE file, LPSTR path, DWORD size, DWORD flags) {
  if (final_path_too_long) {
    const DWORD length = system_calls.get_final_path(file, path, size, flags);
    return length == 0 ? 0 : size;
  }
  SetLastError(final_path_error);
  return 0;
}

void final_path_refused() {
  windows_calls.get_final_path = final_path_fails;
  final_path_error = ERROR_INVALID_FUNCTION;
}

void final_path_out_of_memory() {
  windows_calls.get_final_path = final_path_fails;
  final_path_error = ERROR_NOT_ENOUGH_MEMORY;
}

void final_path_longer_than_its_buffer() {
  windows_calls.get_final_path = final_path_fails;
  final_path_too_long = true;
}

// A write of the temporary file that writes nothing and says nothing failed.
BOOL WINAPI write_writes_nothing(HANDLE file, LPCVOID bytes, DWORD size, LPDWORD done,
                                 LPOVERLAPPED overlapped) {
  if (file != temporary_made) return system_calls.write_file(file, bytes, size, done, overlapped);
  *done = 0;
  return TRUE;
}

void write_of_nothing() { windows_calls.write_file = write_writes_nothing; }

// The old list's access cannot be read: it is written in place, the only
// way to keep what it grants.
DWORD WINAPI access_unreadable(LPCSTR name, SE_OBJECT_TYPE kind, SECURITY_INFORMATION what,
                               PSID* owner, PSID* group, PACL* dacl, PACL* sacl,
                               PSECURITY_DESCRIPTOR* descriptor) {
  if (!is_list(name)) {
    return system_calls.get_named_security_info(name, kind, what, owner, group, dacl, sacl,
                                                descriptor);
  }
  return ERROR_ACCESS_DENIED;
}

void old_access_unreadable() { windows_calls.get_named_security_info = access_unreadable; }

void after_old_access_unreadable() {
  check(in_place != INVALID_HANDLE_VALUE, "the list was not opened to be written in place");
}

// The flushes of the list written in place: the first fails.
int in_place_flushes = 0;

BOOL WINAPI first_in_place_flush_fails(HANDLE file) {
  if (file != in_place || ++in_place_flushes > 1) return system_calls.flush_file_buffers(file);
  SetLastError(ERROR_DISK_FULL);
  return FALSE;
}

void in_place_flush_refused() {
  old_access_unreadable();
  windows_calls.flush_file_buffers = first_in_place_flush_fails;
}

void after_in_place_flush_refused() {
  after_old_access_unreadable();
  check(in_place_flushes == 2, "the old content put back was not flushed");
}

// The copy of the old content, kept beside the list while it is written in
// place, cannot be flushed.
void in_place_copy_flush_refused() {
  old_access_unreadable();
  windows_calls.set_file_information = set_information;
  windows_calls.flush_file_buffers = flush_fails;
  flush_error = ERROR_DISK_FULL;
}

// The copy of the old content cannot be named as a finished copy: the old
// content is kept in memory instead.
int copies_named = 0;

BOOL WINAPI copy_not_named(LPCSTR from, LPCSTR to, DWORD how) {
  if (!is_temporary(from) || std::strstr(to, "clients.txt.old") == nullptr) {
    return system_calls.move_file(from, to, how);
  }
  ++copies_named;
  SetLastError(ERROR_ACCESS_DENIED);
  return FALSE;
}

void in_place_copy_rename_refused() {
  old_access_unreadable();
  windows_calls.move_file = copy_not_named;
}

void after_in_place_copy_rename_refused() {
  after_old_access_unreadable();
  check(copies_named == 1, "the copy was not to be named once");
}

// The first cut of the list written in place fails; the old content is put
// back.
int in_place_cuts = 0;

BOOL WINAPI first_in_place_cut_fails(HANDLE file) {
  if (file != in_place || ++in_place_cuts > 1) return system_calls.set_end_of_file(file);
  SetLastError(ERROR_DISK_FULL);
  return FALSE;
}

void in_place_cut_refused() {
  old_access_unreadable();
  windows_calls.set_end_of_file = first_in_place_cut_fails;
}

void after_in_place_cut_refused() {
  after_old_access_unreadable();
  check(in_place_cuts == 2, "the old content put back was not cut to its size");
}

// The list, read back once it is replaced, cannot be read.
BOOL WINAPI read_back_fails(HANDLE file, LPVOID buffer, DWORD size, LPDWORD got,
                            LPOVERLAPPED overlapped) {
  if (file != read_back) return system_calls.read_file(file, buffer, size, got, overlapped);
  *got = 0;
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return FALSE;
}

void read_back_refused() { windows_calls.read_file = read_back_fails; }

// The copy of the old content stays once the list is written in place.
void copy_not_removable() {
  old_access_unreadable();
  windows_calls.set_file_information = set_information;
  refuse_deletion_marks = true;
  deletion_mark_error = ERROR_INVALID_FUNCTION;
  windows_calls.delete_file = delete_refused;
}

// A folder that takes no new file refuses the lock too, and lists no file
// at its name: the list is replaced unlocked.
int locks_refused = 0;

HANDLE lock_refused(const char* name, DWORD) {
  if (!ends_with(name, "clients.txt.lock")) return nullptr;
  ++locks_refused;
  SetLastError(ERROR_ACCESS_DENIED);
  return INVALID_HANDLE_VALUE;
}

void lock_refused_by_the_folder() { before_create = lock_refused; }

// The lock's file is going with the run that held it, which has ended:
// Windows refuses it with ERROR_ACCESS_DENIED while its name is still
// listed. Three times, then the lock is had.
bool lock_still_listed = true;

HANDLE lock_going(const char* name, DWORD) {
  if (!ends_with(name, "clients.txt.lock")) return nullptr;
  if (locks_refused == 3) {
    lock_still_listed = false;
    return nullptr;
  }
  ++locks_refused;
  SetLastError(ERROR_ACCESS_DENIED);
  return INVALID_HANDLE_VALUE;
}

DWORD WINAPI lock_listed(LPCSTR name) {
  if (ends_with(name, "clients.txt.lock") && lock_still_listed) return FILE_ATTRIBUTE_NORMAL;
  return system_calls.get_file_attributes(name);
}

void lock_going_for_a_moment() {
  before_create = lock_going;
  windows_calls.get_file_attributes = lock_listed;
}

// No stand-in but those of every run: a file left beside the list by an
// earlier run is opened to be told of, and closed.
void leftover_told() {}

void after_lock_refused_by_the_folder() {
  check(locks_refused == 1, "the lock was not asked for once");
}

// Another run holds the lock: for its first refusals of it, or throughout.
int lock_refusals = 0;

HANDLE lock_held(const char* name, DWORD) {
  if (!ends_with(name, "clients.txt.lock") || locks_refused == lock_refusals) return nullptr;
  ++locks_refused;
  SetLastError(ERROR_SHARING_VIOLATION);
  return INVALID_HANDLE_VALUE;
}

void lock_held_for_a_moment() {
  before_create = lock_held;
  lock_refusals = 3;
}

void after_lock_held_for_a_moment() {
  check(locks_refused == 3 && paused(3, 50), "the lock was not asked for again 50 ms apart");
}

// 5 seconds: 100 pauses of 50 ms between 101 refusals.
void lock_held_throughout() {
  before_create = lock_held;
  lock_refusals = 1000;
}

void after_lock_held_throughout() {
  check(locks_refused == 101 && paused(100, 50),
        "the lock was not asked for 101 times, 50 ms apart");
}

}  // namespace

const run_case run_cases[] = {
    {"console-read-aborted", console_read_aborted, after_console_read_aborted},
    {"console-reads-all-aborted", console_reads_all_aborted, after_console_reads_all_aborted},
    {"console-reads-aborted-after-five-lines", console_reads_aborted_after_five_lines, nullptr},
    {"console-read-fails", console_read_fails, nullptr},
    {"console-drain-fails", console_drain_fails, nullptr},
    {"console-read-fails-without-words", console_read_fails_without_words, nullptr},
    {"console-read-fills-its-buffer", console_read_fills_its_buffer,
     after_console_read_fills_its_buffer},
    {"console-reads-one-unit-at-a-time", console_reads_one_unit_at_a_time, nullptr},
    {"piped-read-fails", piped_read_fails, nullptr},
    {"temporary-name-pending-deletion", temporary_name_pending_deletion,
     after_temporary_name_pending_deletion},
    {"every-temporary-name-taken", every_temporary_name_taken, after_every_temporary_name_taken},
    {"old-list-not-content-indexed", old_list_not_content_indexed,
     after_old_list_not_content_indexed},
    {"mark-refused", mark_refused, nullptr},
    {"flush-refused", flush_refused, after_flush_refused},
    {"flush-and-deletion-mark-refused", flush_and_deletion_mark_refused, after_flush_refused},
    {"temporary-not-removable", temporary_not_removable, after_flush_refused},
    {"move-refused", move_refused, after_move_refused},
    {"move-refused-for-a-moment", move_refused_for_a_moment, after_move_refused_for_a_moment},
    {"old-attributes-refused", old_attributes_refused, nullptr},
    {"final-path-refused", final_path_refused, nullptr},
    {"final-path-out-of-memory", final_path_out_of_memory, nullptr},
    {"final-path-longer-than-its-buffer", final_path_longer_than_its_buffer, nullptr},
    {"write-of-nothing", write_of_nothing, nullptr},
    {"old-access-unreadable", old_access_unreadable, after_old_access_unreadable},
    {"in-place-flush-refused", in_place_flush_refused, after_in_place_flush_refused},
    {"in-place-copy-flush-refused", in_place_copy_flush_refused, after_flush_refused},
    {"in-place-copy-rename-refused", in_place_copy_rename_refused,
     after_in_place_copy_rename_refused},
    {"in-place-cut-refused", in_place_cut_refused, after_in_place_cut_refused},
    {"read-back-refused", read_back_refused, nullptr},
    {"copy-not-removable", copy_not_removable, after_old_access_unreadable},
    {"lock-refused-by-the-folder", lock_refused_by_the_folder, after_lock_refused_by_the_folder},
    {"lock-held-for-a-moment", lock_held_for_a_moment, after_lock_held_for_a_moment},
    {"leftover-told", leftover_told, nullptr},
    {"lock-going-for-a-moment", lock_going_for_a_moment, after_lock_held_for_a_moment},
    {"lock-held-throughout", lock_held_throughout, after_lock_held_throughout},
};
const int run_case_count = sizeof run_cases / sizeof run_cases[0];

int run_with_stand_ins(const run_case& one) {
  system_calls = windows_calls;
  windows_calls.create_file = create_tracked;
  windows_calls.close_handle = close_tracked;
  windows_calls.sleep = note_pause;
  one.prepare();
  // Outside the stack, as the program's own are.
  static console con = {stdin, stdout, stderr};
  static roster admins;
  const int status = run_program(con, admins);
  if (one.after != nullptr) one.after();
  check(open_files.empty(), "a file the run opened is still open");
  return status;
}
