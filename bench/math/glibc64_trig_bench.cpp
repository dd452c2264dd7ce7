// The C library's x86-64 sin and cos on the arguments of math_bench, timed
// the same way: a native 64-bit program, the reference that translated
// 64-bit code would otherwise call.
#include <math.h>

#include <string>

#include "bench/bench_main.h"
#include "trig_bench.h"

int main(int argc, char** argv) {
  kzo_bench::initialize(&argc, argv);
  kzo_bench::TrigFn volatile c = &::cos, s = &::sin;
  for (auto& r : kzo_bench::ranges()) {
    benchmark::RegisterBenchmark((std::string("glibc x86-64 cos ") + r.name).c_str(), kzo_bench::run, c, &r.args);
    benchmark::RegisterBenchmark((std::string("glibc x86-64 sin ") + r.name).c_str(), kzo_bench::run, s, &r.args);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
