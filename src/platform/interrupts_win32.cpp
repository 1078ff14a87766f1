#include <windows.h>

#include <atomic>

#include "platform/interrupts.h"
#include "platform/windows_calls.h"

// The console calls its control handlers on a thread of its own, at any point
// of the run.

namespace {

enum hold_state : int { not_held, held, held_and_interrupted };

std::atomic<int> state{not_held};
// Signalled whenever no hold is on, so that a closing console can wait for
// the replace to end.
HANDLE released = nullptr;

BOOL WINAPI on_console_event(DWORD event) {
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
    int expected = held;
    if (state.compare_exchange_strong(expected, held_and_interrupted)) return TRUE;
    if (expected == held_and_interrupted) return TRUE;
    return FALSE;
  }
  // A closed window, a logoff or a shutdown ends the program when this
  // returns, whatever it returns; Windows allows some seconds for the
  // replace to end first. Once it has, the program ends here and at once:
  // an orderly exit would wait for the C runtime's locks, which the main
  // thread, stopped wherever it was, may hold for ever. Nothing is lost: the
  // dialogue and the failure line are out before the replace lets go.
  if (released != nullptr) windows_calls.wait_for_object(released, INFINITE);
  windows_calls.terminate_process(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
  return FALSE;
}

void install_handler() {
  if (released != nullptr) return;
  released = windows_calls.create_event(nullptr, TRUE, TRUE, nullptr);
  windows_calls.set_console_ctrl_handler(on_console_event, TRUE);
}

}  // namespace

void hold_interrupts() {
  install_handler();
  if (released != nullptr) windows_calls.reset_event(released);
  state = held;
}

void release_interrupts() {
  const int was = state.exchange(not_held);
  if (released != nullptr) windows_calls.set_event(released);
  // The interrupt now ends the program as the console's own handling would.
  if (was == held_and_interrupted) windows_calls.exit_process(STATUS_CONTROL_C_EXIT);
}
