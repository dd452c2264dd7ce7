// Nanoseconds per call of each variant this processor runs, of cos through
// the dispatch slot (the exported symbol) and of the C library's i386 sin
// and cos, on arguments in [-pi, pi], in [-1e5, 1e5] and around 1e22; then
// the ratios of the C library's time to each (the fastest repetition of
// each; run with --benchmark_repetitions=5 on a shared machine).
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <math.h>
#include <stdio.h>

#include <map>
#include <string>
#include <vector>

#include "testhost/loader.h"
#include "trig_bench.h"

namespace {

using kzo_bench::Range;
using kzo_bench::ranges;
using kzo_bench::run;
using kzo_bench::TrigFn;

// Collects ns per call by name for the ratio table: the fastest of the
// repetitions (--benchmark_repetitions), the least disturbed by other load.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ns;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration) continue;
      auto it = r.counters.find("s_per_call");
      if (it == r.counters.end()) continue;
      double v = it->second * 1e9;
      auto [pos, fresh] = ns.emplace(r.run_name.str(), v);
      if (!fresh && v < pos->second) pos->second = v;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const auto& lib = kzo::testhost::library();
  __builtin_cpu_init();
  struct Impl {
    std::string name;
    TrigFn f;
    bool is_cos;
  };
  std::vector<Impl> impls;
  auto add = [&](const char* name, const char* symbol, bool is_cos) {
    impls.push_back({name, reinterpret_cast<TrigFn>(kzo::testhost::internal_symbol(symbol)), is_cos});
  };
  struct V {
    const char* label;
    const char* suffix;
    bool ok;
  } vs[] = {{"x87", "x87", true},
            {"SSE2", "sse2", (bool)__builtin_cpu_supports("sse2")},
            {"SSSE3", "ssse3", (bool)__builtin_cpu_supports("ssse3")},
            {"SSE4.1", "sse41", (bool)__builtin_cpu_supports("sse4.1")},
            {"FMA", "fma", __builtin_cpu_supports("fma") && __builtin_cpu_supports("avx2")},
            {"AVX-512", "avx512", (bool)__builtin_cpu_supports("avx512f")}};
  for (auto& v : vs) {
    if (!v.ok) continue;
    add((std::string(v.label) + " cos").c_str(), ("cos_" + std::string(v.suffix)).c_str(), true);
    add((std::string(v.label) + " sin").c_str(), ("sin_" + std::string(v.suffix)).c_str(), false);
  }
  impls.push_back({"cos (dispatch)", reinterpret_cast<TrigFn>(dlsym(lib.handle, "cos")), true});
  impls.push_back({"sin_entry (dispatch)", reinterpret_cast<TrigFn>(kzo::testhost::internal_symbol("sin_entry")), false});
  impls.push_back({"glibc cos", static_cast<TrigFn>(&::cos), true});
  impls.push_back({"glibc sin", static_cast<TrigFn>(&::sin), false});
  for (auto& r : ranges())
    for (auto& im : impls)
      benchmark::RegisterBenchmark((im.name + " " + r.name).c_str(), run, im.f, &r.args);

  benchmark::Initialize(&argc, argv);
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);

  printf("\nglibc i386 time / libkzo time (higher is faster than glibc); level %u\n",
         *reinterpret_cast<uint32_t*>(kzo::testhost::internal_symbol("math_dispatch_level")));
  printf("%-22s", "");
  for (auto& r : ranges()) printf("%14s", r.name);
  printf("\n");
  for (auto& im : impls) {
    if (im.name.rfind("glibc", 0) == 0) continue;
    printf("%-22s", im.name.c_str());
    for (auto& r : ranges()) {
      double mine = rep.ns[im.name + " " + r.name];
      double ref = rep.ns[std::string(im.is_cos ? "glibc cos " : "glibc sin ") + r.name];
      if (mine > 0 && ref > 0) printf("%8.2f ns %4.1fx", mine, ref / mine);
      else printf("%14s", "-");
    }
    printf("\n");
  }
  printf("%-22s", "glibc cos / sin");
  for (auto& r : ranges())
    printf("  %5.1f/%5.1f ns", rep.ns[std::string("glibc cos ") + r.name], rep.ns[std::string("glibc sin ") + r.name]);
  printf("\n");
  return 0;
}
