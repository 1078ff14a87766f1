/*
 * Defines the shared call table; its entries must follow the struct's member order.
 */
#include "platform/windows_calls.h"

windows_calls_table windows_calls = {
    GetSystemDirectoryW,   CreateProcessW, WaitForSingleObject, CloseHandle,
    SetConsoleCtrlHandler, CreateEventW,   ResetEvent,          SetEvent,
    TerminateProcess,      ExitProcess,
};
