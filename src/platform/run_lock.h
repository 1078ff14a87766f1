// One run at a time on a list, and what runs cut short left beside it.
#pragma once

#include "platform/failure_reason.h"
#include "platform/write_in_place.h"

// How long a run waits for another run on the same list to end its replace:
// a replace takes milliseconds, a slow disk's sync a few seconds.
inline constexpr int lock_wait_seconds = 5;

// Takes the lock that keeps every other run of this program off name, in the
// current folder, until unlock_run; waits for a run that holds it at most
// lock_wait_seconds. The lock is the system's own, on the folder (Linux) or on
// name.lock, a file that goes with its last handle (Windows), so that a run
// killed holding it leaves nothing that blocks the next. False, with why, when
// another run still holds it. A folder that cannot be locked (one this user
// may not list, one that takes no new file) is replaced unlocked.
bool lock_run(const char* name, failure_reason& why);
void unlock_run();

// The folder that lock_run holds open, to be synced after a rename; no_file
// when there is none.
system_file locked_folder();

// Takes the lock of the old file itself, open in file, so that a run that
// reaches it through a link from another folder waits as one in its folder
// does; waited tells whether another run held it. False, with why, when
// another run still holds it.
bool lock_old_file(const char* name, system_file file, failure_reason& why, bool& waited);

// Calls tell once for each file beside name that a run cut short may have
// left (name.tmp or name.old and 16 hexadecimal digits), with one line that
// names it, gives its time and whether it holds a whole list. None is
// removed: it may be the only whole copy of the old list.
void tell_leftovers(const char* name, void (*tell)(const char* line, void* context), void* context);

// What tell_leftovers saw at name itself, listing the whole folder: nothing
// (a look-up would find nothing, and a file put there since meets a rename
// that never replaces), something that is not a regular file or a link, or
// a regular file or a link; unknown where the folder was not listed whole,
// or the system gives no entry's kind (always on Windows).
enum class listed_as { unknown, nothing, other, file_or_link };
listed_as listed_kind(const char* name);

// Takes the lock of folder (a descriptor of any kind, or AT_FDCWD for the
// current folder reached by the link's names alone), where a followed
// link's target is, as lock_run takes the current folder's, until
// unlock_run, and then tells of the files beside base there that runs cut
// short left, as tell_leftovers does; waited tells whether another run held
// it. False, with why, when another run still holds it.
bool lock_target_folder(system_file folder, const char* base, const char* name, failure_reason& why,
                        bool& waited);
