// The cost of one whole run of ten admins, in-process: answers from memory,
// the dialogue thrown away, clients.txt written into a scratch folder.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "interview/program_run.h"

namespace {

std::string count_10_answers() {
  std::ifstream in(DORNAVEL_COUNT_10_ANSWERS, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void whole_run_of_ten_admins(benchmark::State& state) {
  std::string answers = count_10_answers();
  char folder[] = "/tmp/dornavel-benchmark-XXXXXX";
  if (answers.empty() || mkdtemp(folder) == nullptr || chdir(folder) != 0) {
    state.SkipWithError("no answers file or no scratch folder");
    return;
  }
  std::FILE* discard = std::fopen("/dev/null", "w");
  for (auto _ : state) {
    std::FILE* in = fmemopen(answers.data(), answers.size(), "r");
    console con = {in, discard, discard, false, 0};
    roster admins;
    benchmark::DoNotOptimize(run_program(con, admins));
    std::fclose(in);
  }
  std::fclose(discard);
  std::remove("clients.txt");
  rmdir(folder);
}

BENCHMARK(whole_run_of_ten_admins)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
