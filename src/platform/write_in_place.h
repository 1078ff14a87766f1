// Writing a file in place, as careful editors do when a new file could not
// keep what the old one had: one algorithm for every platform, over the few
// calls that each platform supplies (in_place_system, in file_replace_linux.cpp
// and file_replace_win32.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/failure_reason.h"
#include "platform/temporary_name.h"

// An open file: a descriptor, or a Windows handle.
using system_file = std::intptr_t;
// No file: -1, as both a failed open and INVALID_HANDLE_VALUE are.
inline constexpr system_file no_file = -1;

// A file written in place whose folder takes no new file for its copy is
// kept in memory instead, up to this size.
inline constexpr std::size_t max_in_memory = 1 << 20;

// The calls that each platform supplies. A call that gives false or no_file
// leaves its reason for last_error.
namespace in_place_system {

unsigned long last_error();
// The system's text for error, on one line.
void describe(unsigned long error, char* reason, std::size_t size);
// Reads at most size bytes at offset; got is 0 at the file's end.
bool read_at(system_file file, std::uint64_t offset, char* into, std::size_t size,
             std::size_t& got);
bool write_at(system_file file, std::uint64_t offset, const char* bytes, std::size_t size);
// Writes text from the file's start, each "\n" as the platform's line break;
// written is how many bytes of the file are new, also on failure.
bool write_text(system_file file, std::string_view text, std::uint64_t& written);
// Sets the file's size.
bool cut(system_file file, std::uint64_t size);
// Puts the file's content on disk.
bool sync(system_file file);
// Opens a new file beside name to read and write, on Linux for this user
// alone (on Windows with the access its folder gives); its name is
// temporary, with number in it.
system_file create_beside(const char* name, temporary_name& temporary, unsigned long long& number);
// Gives the file temporary the name kept, never over another file, and puts
// the folder's new entry on disk.
bool rename_beside(const char* temporary, const char* kept);
// Removes the file called name and closes file, its open handle; false,
// with last_error, when the name stays.
bool remove(system_file file, const char* name);
// Whether name still gives file, open to be written in place: not when
// another program has put a file of its own at the name, or moved a folder
// on a link's way.
bool still_named(const char* name, system_file file);
void close(system_file file);

}  // namespace in_place_system

// Writes text over file, name open to be read and written, as truncating it
// would: the file keeps everything else it has. First a copy of its old
// content goes on disk beside it, as name.old<number>, where the folder takes
// a new file (in memory otherwise); the copy is removed once the new text is
// on disk, or once the old content has been put back after a failure. So
// that a kill at any moment leaves either the old file, the new one, or the
// old content whole in the copy. On failure, why says which step failed, and
// whether the old content could be put back.
bool write_in_place(const char* name, system_file file, std::string_view text, failure_reason& why);

// Sets why to the line of a replace that found another program's file at
// name, which it leaves as that program made it; gives false.
bool say_changed(failure_reason& why, const char* name);
