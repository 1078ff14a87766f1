// One whole run of the program: banner, count, interviews, closing lines,
// clients.txt and the key wait.
#pragma once

#include "interview/dialogue.h"
#include "interview/roster.h"

// Runs the dialogue over con into admins, writes clients.txt into the current
// folder for a count of 1 to 10, and waits for a key. Returns the exit status:
// 0, or 1 when the input ended before every answer, could not be read, or
// clients.txt could not be written, each said in one line on con.err.
int run_program(console& con, roster& admins);
