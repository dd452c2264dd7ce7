// The exclusive monitor and the atomic routines against bare locked
// instructions: an uncontended LDREX/STREX increment through the record
// (the host's owner-token call included) against a `lock cmpxchg` loop, and
// contended throughput with 1, 2, 4 and 8 threads on one shared word.
//
//   build/bench/guest_ops_bench --benchmark_min_time=0.5
#include <benchmark/benchmark.h>

#include "bench/bench_main.h"
#include "kzo/record_words.h"
#include "testhost/host.h"
#include "testhost/loader.h"

namespace {

using namespace kzo::testhost;
using Load32 = uint32_t (*)(uint32_t);
using Store32 = uint32_t (*)(uint32_t, uint32_t);
using Atomic32 = uint32_t (*)(uint32_t, uint32_t);

alignas(64) uint32_t g_private[16];
alignas(64) uint32_t g_shared;

uint32_t addr(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// Each benchmark thread is a guest thread with its own record.
// The stand-in host keeps no call log here: its logging would cost more than
// the routines being measured.
void enter_guest_thread() {
  control().record_calls = false;
  static thread_local ThreadRecordFixture* record = nullptr;
  if (!record) record = new ThreadRecordFixture;
  record->make_current();
}

// Should a log be on, it is emptied now and then so that it stays small.
inline void trim_log(uint32_t i) {
  if ((i & 1023) == 0) clear_calls();
}

uint32_t bare_increment(uint32_t* p) {
  uint32_t old = __atomic_load_n(p, __ATOMIC_RELAXED);
  while (!__atomic_compare_exchange_n(p, &old, old + 1, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) {
  }
  return old;
}

void BM_BareLockCmpxchgIncrement(benchmark::State& state) {
  uint32_t* p = state.threads() == 1 ? &g_private[0] : &g_shared;
  for (auto _ : state) benchmark::DoNotOptimize(bare_increment(p));
  state.SetItemsProcessed(state.iterations());
}

void BM_LdrexStrexIncrement(benchmark::State& state) {
  const LoadedLibrary& lib = library();
  auto load = lib.entry<Load32>(kzo::word_excl_load32);
  auto store = lib.entry<Store32>(kzo::word_excl_store32);
  enter_guest_thread();
  uint32_t a = addr(state.threads() == 1 ? &g_private[0] : &g_shared);
  uint32_t i = 0;
  uint64_t retries = 0;
  for (auto _ : state) {
    while (store(a, load(a) + 1)) ++retries;
    trim_log(++i);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["retries_per_increment"] =
      benchmark::Counter(static_cast<double>(retries), benchmark::Counter::kAvgIterations);
}

void BM_LdrexStrexIncrementGuarded(benchmark::State& state) {
  const LoadedLibrary& lib = library();
  auto load = lib.entry<Load32>(kzo::word_excl_load32_guarded);
  auto store = lib.entry<Store32>(kzo::word_excl_store32_guarded);
  enter_guest_thread();
  uint32_t a = addr(&g_private[0]);
  uint32_t i = 0;
  for (auto _ : state) {
    while (store(a, load(a) + 1)) {
    }
    trim_log(++i);
  }
  state.SetItemsProcessed(state.iterations());
}

// What the stand-in host costs a load/store pair: two owner-token calls and
// two getter calls (the guarded pair makes six more getter calls).
void BM_HostServicesOfOnePair(benchmark::State& state) {
  enter_guest_thread();
  uint32_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(s_000012());
    benchmark::DoNotOptimize(testhost_thread_context(kThreadContextKey));
    benchmark::DoNotOptimize(s_000012());
    benchmark::DoNotOptimize(testhost_thread_context(kThreadContextKey));
    trim_log(++i);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Getter(benchmark::State& state) {
  enter_guest_thread();
  for (auto _ : state) benchmark::DoNotOptimize(testhost_thread_context(kThreadContextKey));
}

void BM_AtomicFetchOr32(benchmark::State& state) {
  auto fetch_or = library().entry<Atomic32>(kzo::word_atomic_fetch_or32);
  uint32_t a = addr(state.threads() == 1 ? &g_private[0] : &g_shared);
  uint32_t bit = 1u << (state.thread_index() & 31);
  for (auto _ : state) benchmark::DoNotOptimize(fetch_or(a, bit));
  state.SetItemsProcessed(state.iterations());
}

void BM_BareLockOr(benchmark::State& state) {
  uint32_t* p = state.threads() == 1 ? &g_private[0] : &g_shared;
  uint32_t bit = 1u << (state.thread_index() & 31);
  for (auto _ : state) benchmark::DoNotOptimize(__atomic_fetch_or(p, bit, __ATOMIC_SEQ_CST));
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_BareLockCmpxchgIncrement)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_LdrexStrexIncrement)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_LdrexStrexIncrementGuarded);
BENCHMARK(BM_HostServicesOfOnePair);
BENCHMARK(BM_Getter);
BENCHMARK(BM_AtomicFetchOr32)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_BareLockOr)->ThreadRange(1, 8)->UseRealTime();

}  // namespace

KZO_BENCHMARK_MAIN()
