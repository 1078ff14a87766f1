// What the Windows files of the platform layer share about the console.
#pragma once

#include <windows.h>

#include <cstdio>

// The console behind stream, or nullptr when stream is a pipe, a file or a
// device other than a console.
HANDLE console_of(std::FILE* stream);

// Reads and drops what is left of the line the last answer was on, when in is
// a console. A Linux terminal hands over a whole line at once, so the words
// typed after the last answer never reach the key wait; a console hands a
// long line over in pieces, and the pieces left would end the pause at once.
void take_rest_of_line(std::FILE* in);

// From here to the end of the run, Ctrl-C and Ctrl-Break end the key wait
// instead of the program.
void let_interrupts_end_the_wait();
