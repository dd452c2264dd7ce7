// What the sine and cosine benchmarks share, so that the 32-bit benchmark and
// the 64-bit C library reference time the same inputs the same way: 4096
// arguments in [-pi, pi], in [-1e5, 1e5] and around 1e22 from a fixed
// generator, and the timed loop over them.
#pragma once

#include <benchmark/benchmark.h>
#include <math.h>
#include <stdint.h>

#include <vector>

namespace kzo_bench {

struct Range {
  const char* name;
  std::vector<double> args;
};

inline std::vector<Range>& ranges() {
  static std::vector<Range> r = [] {
    std::vector<Range> v = {{"[-pi,pi]", {}}, {"[-1e5,1e5]", {}}, {"~1e22", {}}};
    uint64_t s = 12345;
    auto next = [&] {
      s = s * 6364136223846793005ull + 1442695040888963407ull;
      return (double)(s >> 11) * 0x1p-53;
    };
    for (int i = 0; i < 4096; i++) {
      v[0].args.push_back(-M_PI + 2 * M_PI * next());
      v[1].args.push_back(-1e5 + 2e5 * next());
      v[2].args.push_back(1e22 * (1 + 1e-3 * (next() - 0.5)));
    }
    return v;
  }();
  return r;
}

using TrigFn = double (*)(double);

inline void run(benchmark::State& state, TrigFn f, const std::vector<double>* args) {
  size_t n = args->size();
  const double* a = args->data();
  for (auto _ : state) {
    double acc = 0;
    for (size_t i = 0; i < n; i++) acc += f(a[i]);
    benchmark::DoNotOptimize(acc);
  }
  state.SetItemsProcessed(state.iterations() * (int64_t)n);
  // Seconds per call (an inverted rate); the ratio table shows nanoseconds.
  state.counters["s_per_call"] =
      benchmark::Counter((double)state.iterations() * (double)n, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace kzo_bench
