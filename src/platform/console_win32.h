// What the Windows files of the platform layer share about the console.
#pragma once

#include <windows.h>

#include <cstdio>

// The console behind stream, or nullptr when stream is a pipe, a file or a
// device other than a console.
HANDLE console_of(std::FILE* stream);

// From here to the end of the run, Ctrl-C and Ctrl-Break end the key wait
// instead of the program.
void let_interrupts_end_the_wait();
