// The command line of every benchmark program: the program's own options
// (parsed before), then Google Benchmark's --benchmark_* flags, and nothing
// else. --help prints the program's own usage and the library's flags (exit
// 0); anything left over ends the program with one line and exit status 2,
// so a mistyped flag never starts a plain run.
#pragma once
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace kzo_bench {

inline const char* program_name(const char* argv0) {
  const char* slash = strrchr(argv0, '/');
  return slash ? slash + 1 : argv0;
}

[[noreturn]] inline void refuse(const char* argv0, const char* what, const char* arg) {
  fprintf(stderr, "%s: %s %s (see --help)\n", program_name(argv0), what, arg);
  exit(2);
}

inline bool is_help(const char* arg) { return strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0; }

// --help anywhere: own_usage (may be null), then the library's list of its flags.
inline void answer_help(int argc, char** argv, const char* own_usage) {
  for (int i = 1; i < argc; i++) {
    if (!is_help(argv[i])) continue;
    printf("Usage: %s [OPTION]...\n", program_name(argv[0]));
    if (own_usage) fputs(own_usage, stdout);
    printf("Google Benchmark's flags:\n");
    fflush(stdout);
    char help[] = "--help";
    char* only_help[] = {argv[0], help, nullptr};
    int n = 2;
    benchmark::Initialize(&n, only_help);  // prints the flags and exits
    exit(0);
  }
}

// Google Benchmark takes its flags out of argv; whatever remains is refused.
inline void initialize(int* argc, char** argv, const char* own_usage = nullptr) {
  answer_help(*argc, argv, own_usage);
  benchmark::Initialize(argc, argv);
  if (*argc > 1) refuse(argv[0], "unknown option or bad value:", argv[1]);
}

}  // namespace kzo_bench

// BENCHMARK_MAIN with the refusals above.
#define KZO_BENCHMARK_MAIN()                 \
  int main(int argc, char** argv) {          \
    kzo_bench::initialize(&argc, argv);      \
    benchmark::RunSpecifiedBenchmarks();     \
    benchmark::Shutdown();                   \
    return 0;                                \
  }
