// Holding the console open at the end of a run.
#pragma once

#include <cstdio>

// Waits for one key press on in, when in is an interactive console, after
// flushing out. Returns at once for piped or scripted input. A signal that
// ends or stops the program during the wait puts the console back first.
void wait_for_key(std::FILE* in, std::FILE* out);
