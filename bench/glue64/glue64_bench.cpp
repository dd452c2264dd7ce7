// The glue of 64-bit translated code against the bare operation it stands
// for, in one process. Pairs (ours / reference):
//   BM_ours/lookup_hit          / BM_ref/indirect_jump     per-thread-cache hit vs a bare indirect jump
//   BM_ours/call_32_round_trip  / BM_ref/direct_call_32    call_32_from_64 round trip vs a direct 32-bit call
//   BM_ours/ldrex_strex         / BM_ref/lock_cmpxchg      uncontended ldrex_64 + strex_64 vs a lock cmpxchg loop
//   BM_ours/mutex_stub_pair     / BM_ref/pthread_mutex     mutex_trylock_stub_64 + mutex_unlock_stub_64 vs glibc
// Each 64-bit loop runs a batch of iterations in one visit to the 64-bit
// code segment; the time per item is per operation (or pair).
//
//   build/bench/glue64_bench --benchmark_min_time=0.2
#include <pthread.h>
#include <x86intrin.h>

#include <benchmark/benchmark.h>

#include <functional>

#include "bench/bench_main.h"
#include "kzo/record_words.h"
#include "testhost/gate64.h"
#include "testhost/host.h"
#include "testhost/loader.h"
#include "testhost/translated64.h"

extern "C" {
// Only the addresses of the 64-bit loops are used. They are entered through a gate with their
// arguments in registers, so the empty parameter lists do not describe how to call them.
void lookup_hit_loop();
void lookup_hit_target();
void indirect_jump_loop();
void call_32_loop();
void excl_increment_loop();  // testhost/translated_loops.S
void lock_cmpxchg_loop();
void mutex_stub_loop();
void empty_routine_32();
// Ordinary 32-bit code, called directly without a gate.
void direct_call_loop_32(uint32_t n, void (*fn)());
}

namespace {

using namespace kzo::testhost;

// Operations per gate visit; the cost of entering and leaving 64-bit mode is divided by this
// number.
constexpr uint32_t kBatch = 100'000;
constexpr uint32_t kPc = 0x00402468;

uint32_t addr(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }
template <class F>
uint32_t fn(F* f) { return addr(reinterpret_cast<const void*>(f)); }

// The thread object is built on first use and never freed. Call recording is turned off so that it
// does not add to the timings. make_current() runs on every call, so each benchmark starts with
// this thread as the current one.
Translated64Thread& thread() {
  static Translated64Thread* t = [] {
    library();
    control().record_calls = false;
    auto* t = new Translated64Thread;
    t->at(TR_THREAD_TOKEN) = 0x4242;
    return t;
  }();
  t->make_current();
  return *t;
}

// Runs a 64-bit loop of n iterations with the given registers.
void run64(uint32_t loop, uint32_t n, Gate64Frame regs) {
  Gate64Call c{};
  c.target = loop;
  c.in = regs;
  // Set after the copy of regs, which would otherwise overwrite it. Every loop takes its iteration
  // count in r8.
  c.in.r8 = n;
  gate64_call(&c);
}

// KeepRunningBatch counts kBatch iterations per pass, so batch must perform exactly the number of
// operations it is given for the reported time to be per operation.
void run_batches(benchmark::State& state, const std::function<void(uint32_t)>& batch) {
  uint64_t start = __rdtsc();
  while (state.KeepRunningBatch(kBatch)) batch(kBatch);
  // Read after the loop, when iterations() is the number actually run: 3,000,000 ticks over ten
  // batches gives 3 per item. These are time-stamp counter ticks, which need not equal core clock
  // cycles.
  state.counters["tsc_per_item"] =
      benchmark::Counter(static_cast<double>(__rdtsc() - start) / static_cast<double>(state.iterations()));
  state.SetItemsProcessed(state.iterations());
}

void BM_ours_lookup_hit(benchmark::State& state) {
  Translated64Thread& t = thread();
  // Puts the entry in place beforehand so that the lookup hits. For kPc the index is (0x00402468
  // >> 2) & 511 = 282. r11 must hold the same kPc, or the loop would not measure a hit.
  t.thread_entry((kPc >> 2) & 511, 0) = lookup_entry(kPc, fn(lookup_hit_target));
  Gate64Frame r = t.translated_registers();
  r.r10 = library().word(kzo::word_lookup_from_ecx_64);
  r.r11 = kPc;
  run_batches(state, [&](uint32_t n) { run64(fn(lookup_hit_loop), n, r); });
}

void BM_ref_indirect_jump(benchmark::State& state) {
  Gate64Frame r = thread().translated_registers();
  run_batches(state, [&](uint32_t n) { run64(fn(indirect_jump_loop), n, r); });
}

void BM_ours_call_32_round_trip(benchmark::State& state) {
  Gate64Frame r = thread().translated_registers();
  r.r10 = library().word(kzo::word_call_32_from_64);
  // The callee is the same empty routine the direct reference calls, so the difference between the
  // two is the cost of the round trip.
  r.r11 = fn(empty_routine_32);
  run_batches(state, [&](uint32_t n) { run64(fn(call_32_loop), n, r); });
}

void BM_ref_direct_call_32(benchmark::State& state) {
  run_batches(state, [&](uint32_t n) { direct_call_loop_32(n, empty_routine_32); });
}

// Sixteen words fill one 64-byte cache line, so no other variable shares it. Both increment
// benchmarks use only the first word.
alignas(64) uint32_t g_word[16];

void BM_ours_ldrex_strex(benchmark::State& state) {
  Gate64Frame r = thread().translated_registers();
  r.r9 = addr(&g_word[0]);
  r.r10 = library().word(kzo::word_ldrex_64_start);
  r.r11 = library().word(kzo::word_strex_64_start);
  run_batches(state, [&](uint32_t n) { run64(fn(excl_increment_loop), n, r); });
}

void BM_ref_lock_cmpxchg(benchmark::State& state) {
  Gate64Frame r = thread().translated_registers();
  r.r9 = addr(&g_word[0]);
  run_batches(state, [&](uint32_t n) { run64(fn(lock_cmpxchg_loop), n, r); });
}

alignas(64) uint32_t g_mutex;
// Handed to the stub loop in rcx. Reaching it ends the program, so no figure is reported for a run
// that left the fast path.
extern "C" void no_slow_path() { abort(); }

void BM_ours_mutex_stub_pair(benchmark::State& state) {
  Translated64Thread& t = thread();
  // Static because Google Benchmark may call this function several times while it settles the
  // iteration count; all those calls share one area.
  static PlatformThreadArea area(0x2a2a);
  Gate64Call c{};
  c.in = t.translated_registers();
  c.in.r10 = library().word(kzo::word_mutex_trylock_stub_64);
  c.in.r11 = library().word(kzo::word_mutex_unlock_stub_64);
  c.in.r12 = addr(&g_mutex);
  c.in.rcx = fn(no_slow_path);
  run_batches(state, [&](uint32_t n) {
    // c is captured by reference and reused, so the count is set again before each gate visit.
    c.in.r8 = n;
    platform_gate(c, area, fn(mutex_stub_loop));
  });
  // Zero is the unlocked state. A nonzero word after the last pair means lock and unlock did not
  // balance, and the result is reported as an error.
  if (g_mutex != 0) state.SkipWithError("the mutex was left locked");
}

pthread_mutex_t g_pthread_mutex = PTHREAD_MUTEX_INITIALIZER;

void BM_ref_pthread_mutex(benchmark::State& state) {
  run_batches(state, [&](uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
      pthread_mutex_lock(&g_pthread_mutex);
      pthread_mutex_unlock(&g_pthread_mutex);
    }
  });
}

// Name() supplies the slash that a function name cannot contain, so a filter on BM_ours/ or
// BM_ref/ selects one side of the pairs.
BENCHMARK(BM_ours_lookup_hit)->Name("BM_ours/lookup_hit");
BENCHMARK(BM_ref_indirect_jump)->Name("BM_ref/indirect_jump");
BENCHMARK(BM_ours_call_32_round_trip)->Name("BM_ours/call_32_round_trip");
BENCHMARK(BM_ref_direct_call_32)->Name("BM_ref/direct_call_32");
BENCHMARK(BM_ours_ldrex_strex)->Name("BM_ours/ldrex_strex");
BENCHMARK(BM_ref_lock_cmpxchg)->Name("BM_ref/lock_cmpxchg");
BENCHMARK(BM_ours_mutex_stub_pair)->Name("BM_ours/mutex_stub_pair");
BENCHMARK(BM_ref_pthread_mutex)->Name("BM_ref/pthread_mutex");

}  // namespace

// Stands outside the unnamed namespace because the macro defines main, which must be at global
// scope.
KZO_BENCHMARK_MAIN()
