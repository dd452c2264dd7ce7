// Nanoseconds per call for six bridge kinds, each in three forms:
//   Bridged  - through BridgeTable, the whole protocol;
//   Direct   - the same native through a function pointer;
//   Minimum  - what the protocol cannot do without, written plainly as a
//              function that takes the index, as a bridge does: one getter
//              call, one table read, the native call (its arguments loaded
//              from the guest registers, found through the record's cpu
//              pointer), one locked add; for the callback kind also the one
//              s_000013 call. Called through a function pointer per call.
//   MinimumInline - the same work written into the benchmark loop itself.
// Ratios: Bridged / Minimum and Bridged / Direct of the same kind. Run with
//   --benchmark_repetitions=10 --benchmark_report_aggregates_only=true
// and compare the "_min" rows.
#include <benchmark/benchmark.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "bench/bench_main.h"
#include "kzo/record_words.h"
#include "testhost/host.h"
#include "testhost/loader.h"

namespace th = kzo::testhost;

namespace {

struct Big {
  uint32_t w[4];
};

__attribute__((noinline)) uint32_t n_add(uint32_t a, uint32_t b) { return a + b; }
__attribute__((noinline)) void n_nothing() { benchmark::ClobberMemory(); }
__attribute__((noinline)) uint64_t n_wide(uint32_t a, uint32_t b) { return uint64_t{a} << 32 | b; }
__attribute__((noinline)) double n_mul(double a, double b) { return a * b; }
__attribute__((noinline)) Big n_sret(uint32_t a) { return Big{{a, a + 1, a + 2, a + 3}}; }
__attribute__((noinline)) uint32_t n_cb(uint32_t a, uint32_t b, uint32_t cb) { return a ^ b ^ cb; }

uint32_t slot_of(const std::string& code) {
  std::ifstream in(KZO_BRIDGE_TABLE_TSV);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    size_t tab = line.find('\t');
    if (line.substr(tab + 1) == code) return static_cast<uint32_t>(std::stoul(line.substr(0, tab)));
  }
  fprintf(stderr, "no slot of kind %s\n", code.c_str());
  abort();
}

using Bridge = void (*)(uint32_t);

struct Setup {
  th::ThreadRecordFixture rec;
  uint32_t slot;
  Bridge bridge;
  Big out{};
  uint32_t stack[4] = {};
  Setup(const char* code, const void* native) {
    const auto& lib = th::library();
    th::reset();
    th::control().record_calls = false;   // measure the bridge, not the stand-in's log
    th::control().wrap = [](uint32_t v, const char*) { return v; };
    slot = slot_of(code);
    th::set_native_function(slot, native);
    auto* table = reinterpret_cast<const uint32_t*>(static_cast<uintptr_t>(lib.word(kzo::word_BridgeTable)));
    bridge = reinterpret_cast<Bridge>(static_cast<uintptr_t>(table[slot]));
    for (int i = 0; i < 4; ++i) rec.reg(i) = 0x40000000u + i;
    rec.reg(13) = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(stack));
  }
};

// The thread-context getter as the library reaches it: an indirect call.
uint8_t* (*volatile g_getter)(uint32_t) = th::testhost_thread_context;

inline double as_double(const uint32_t* w) {
  double d;
  memcpy(&d, w, 8);
  return d;
}

inline void locked_add() { __asm__ volatile("lock addl $0, (%%esp)" ::: "memory"); }

template <class Fn>
void bridged(benchmark::State& st, const char* code, Fn* native, bool callbacks = false) {
  Setup s(code, reinterpret_cast<const void*>(native));
  if (!strcmp(code, "sret(i32)")) s.rec.reg(0) = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&s.out));
  int n = 0;
  for (auto _ : st) {
    s.bridge(s.slot);
    if (callbacks && ++n == 4096) th::clear_calls(), n = 0;   // the stand-in logs every s_000013
  }
  th::reset();
}

// Minimum and direct forms, one per kind.
#define KZO_KIND_BENCH(name, code, native, direct_call, minimum_call, cbs)              \
  void Bridged_##name(benchmark::State& st) { bridged(st, code, &native, cbs); }        \
  void Direct_##name(benchmark::State& st) {                                            \
    auto* volatile fp = &native;                                                        \
    auto* f = fp;                                                                       \
    uint32_t a0 = 0x40000000u, a1 = 0x40000001u;                                        \
    for (auto _ : st) {                                                                 \
      f = fp;                                                                           \
      direct_call;                                                                      \
    }                                                                                   \
  }                                                                                     \
  /* The minimum as a function with a bridge's shape, called per call. */               \
  __attribute__((noinline)) void minimum_##name(uint32_t index) {                       \
    uint8_t* T = g_getter(th::kThreadContextKey);                                       \
    const uint32_t* C = *reinterpret_cast<const uint32_t* const*>(T + TR_CPU);          \
    auto f = reinterpret_cast<decltype(&native)>(static_cast<uintptr_t>(s_000014[index][0])); \
    minimum_call;                                                                       \
    locked_add();                                                                       \
  }                                                                                     \
  void Minimum_##name(benchmark::State& st) {                                           \
    Setup s(code, reinterpret_cast<const void*>(&native));                              \
    void (*volatile fp)(uint32_t) = minimum_##name;                                     \
    int n = 0;                                                                          \
    for (auto _ : st) {                                                                 \
      fp(s.slot);                                                                       \
      if (cbs && ++n == 4096) th::clear_calls(), n = 0;                                 \
    }                                                                                   \
    th::reset();                                                                        \
  }                                                                                     \
  /* The same written into the benchmark loop, which the compiler may hoist. */         \
  void MinimumInline_##name(benchmark::State& st) {                                     \
    Setup s(code, reinterpret_cast<const void*>(&native));                              \
    int n = 0;                                                                          \
    for (auto _ : st) {                                                                 \
      uint8_t* T = g_getter(th::kThreadContextKey);                                     \
      const uint32_t* C = *reinterpret_cast<const uint32_t* const*>(T + TR_CPU);        \
      auto f = reinterpret_cast<decltype(&native)>(static_cast<uintptr_t>(s_000014[s.slot][0])); \
      minimum_call;                                                                     \
      locked_add();                                                                     \
      if (cbs && ++n == 4096) th::clear_calls(), n = 0;                                 \
    }                                                                                   \
    th::reset();                                                                        \
  }                                                                                     \
  BENCHMARK(Bridged_##name)->ComputeStatistics("min", fastest);                        \
  BENCHMARK(Direct_##name)->ComputeStatistics("min", fastest);                         \
  BENCHMARK(Minimum_##name)->ComputeStatistics("min", fastest);                        \
  BENCHMARK(MinimumInline_##name)->ComputeStatistics("min", fastest);

// With --benchmark_repetitions, the fastest repetition is the figure least
// disturbed by other work on the machine.
double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// Brings the processor up to speed before the first measured benchmark.
void Warmup(benchmark::State& st) {
  uint32_t x = 0;
  for (auto _ : st) benchmark::DoNotOptimize(x = x * 3 + 1);
}
BENCHMARK(Warmup)->MinTime(1.0);

KZO_KIND_BENCH(i32_i32_i32, "i32(i32,i32)", n_add,
               benchmark::DoNotOptimize(f(a0, a1)),
               benchmark::DoNotOptimize(f(C[0], C[1])), false)
KZO_KIND_BENCH(v, "v()", n_nothing, f(), f(), false)
KZO_KIND_BENCH(i64_i32_i32, "i64(i32,i32)", n_wide,
               benchmark::DoNotOptimize(f(a0, a1)),
               benchmark::DoNotOptimize(f(C[0], C[1])), false)
KZO_KIND_BENCH(f64_i64_i64, "f64(i64,i64)", n_mul,
               benchmark::DoNotOptimize(f(1.5, 2.5)),
               benchmark::DoNotOptimize(f(as_double(C), as_double(C + 2))), false)
KZO_KIND_BENCH(sret_i32, "sret(i32)", n_sret,
               benchmark::DoNotOptimize(f(a0)),
               benchmark::DoNotOptimize(f(C[1])), false)
KZO_KIND_BENCH(i32_i32_i32_cb_ILL, "i32(i32,i32,cb:ILL)", n_cb,
               benchmark::DoNotOptimize(f(a0, a1, 0x1234)),
               benchmark::DoNotOptimize(f(C[0], C[1], s_000013(C[2], "ILL"))), true)

}  // namespace

KZO_BENCHMARK_MAIN()
