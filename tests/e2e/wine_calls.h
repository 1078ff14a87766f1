// What the cases of the test build with stand-ins in the Windows calls'
// table (wine_calls.cpp) share.
#pragma once

#include <cstdio>

// report.txt, where each check that fails writes a line.
extern std::FILE* report;

// Writes "failed: what" to the report unless condition holds.
void check(bool condition, const char* what);

// A case that runs the whole program, its standard input, output and error
// those of the test build, with the stand-ins that prepare puts in; after,
// unless null, checks what the stand-ins were asked once the run is over.
// The test build ends with the run's status.
struct run_case {
  const char* name;
  void (*prepare)();
  void (*after)();
};

extern const run_case run_cases[];
extern const int run_case_count;

// Runs the program as one run case does; gives its status.
int run_with_stand_ins(const run_case& one);
