// The benchmark programs' own numeric options (`--seconds=20`), taken out of the command line
// before Google Benchmark reads the rest, and the run itself.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

namespace bench {

// Takes every word "<prefix><number>" (prefix such as "--seconds=") out of argv; returns the
// last one's number, or `fallback` when there is none.
inline double takeNumber(int& argc, char** argv, const char* prefix, double fallback) {
  const size_t length = std::strlen(prefix);
  double value = fallback;
  int kept = 0;
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && std::strncmp(argv[i], prefix, length) == 0)
      value = std::atof(argv[i] + length);
    else
      argv[kept++] = argv[i];
  }
  argc = kept;
  return value;
}

// Google Benchmark on what is left of the command line.
inline int runBenchmarks(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench
