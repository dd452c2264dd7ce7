// CRC-32 update, both forms, against zlib's crc32 and against a bare
// four-accumulator carry-less folding loop (the processor's bound for this
// method: the same loads and multiplies, no CRC bookkeeping); UTC seconds
// from broken-down time against timegm.
//
//   build-*/bench/crc_time_bench
//
// Throughput is reported as bytes_per_second; the wide form runs many calls
// per gate entry, in a 64-bit driver loop.
#include <immintrin.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <zlib.h>

#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_main.h"
#include "kzo/record_words.h"
#include "testhost/gate64.h"
#include "testhost/loader.h"
#include "testhost/wide_batch.h"


namespace {

using kzo::testhost::library;
using Narrow = uint32_t (*)(const void* buf, int32_t len, uint32_t crc, const void* table);
using Utc = int64_t (*)(const int32_t* fields);

// 64 MiB, the largest size in CRC_SIZES. Every benchmark reads from the start of one shared
// buffer, so no size there may exceed this.
constexpr size_t kMaxSize = size_t{64} << 20;

// Allocated and filled once, on the first call, and kept until the process ends. The fixed seed
// gives every run the same bytes, and filling the buffer touches its pages before any timed loop.
// bare_folding's aligned loads rely on the alignment.
const uint8_t* buffer() {
  static uint8_t* buf = [] {
    auto* p = static_cast<uint8_t*>(aligned_alloc(64, kMaxSize));
    std::mt19937 rng(5);
    for (size_t i = 0; i < kMaxSize; i += 4) {
      const uint32_t v = rng();
      memcpy(p + i, &v, 4);
    }
    return p;
  }();
  return buf;
}

// Addresses fit in 32 bits because the program is a 32-bit process; the wide call takes its
// arguments as 32-bit words.
uint32_t u32(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }
const void* tables() { return reinterpret_cast<const void*>(uintptr_t{library().word(kzo::word_crc32_table_t0)}); }

// The result of each call is the crc argument of the next, so the calls form one dependent chain
// and cannot overlap freely or be dropped.
void BM_Crc32Narrow(benchmark::State& state) {
  const int32_t len = static_cast<int32_t>(state.range(0));
  const uint8_t* buf = buffer();
  const Narrow fn = library().entry<Narrow>(kzo::word_crc32_update_32);
  const void* t = tables();
  uint32_t crc = 0xFFFFFFFFu;
  for (auto _ : state) {
    crc = fn(buf, len, crc, t);
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(state.iterations() * len);
}

// One iteration is a whole batch: 64 bytes gives 65536 calls, 1 MiB gives 4, and anything from 4
// MiB up gives 1. The length must not be zero, since it divides the batch size.
void BM_Crc32Wide(benchmark::State& state) {
  const int32_t len = static_cast<int32_t>(state.range(0));
  // About 4 MiB of work per gate entry, so the mode switches do not count.
  const uint32_t calls = static_cast<uint32_t>(len >= (4 << 20) ? 1 : (4 << 20) / len);
  const uint8_t* buf = buffer();
  // Each call takes the register the call before returned.
  uint32_t words[4] = {u32(buf), static_cast<uint32_t>(len), 0xFFFFFFFFu, u32(tables())};
  WideBatchRun run{};
  run.target = library().word(kzo::word_crc32_update_64);
  // Passes the address of words, not a copy, so the array must outlive the loop and a change to
  // words[2] reaches the next batch.
  run.args = u32(words);
  run.nargs = 4;
  run.count = calls;
  // One more than 2, the index of the crc in words, which is the argument chained from call to
  // call.
  run.chain = 1 + 2;
  for (auto _ : state) {
    wide_batch_run(run);
    // Carries the chain over to the next gate entry, as the narrow loop does between its calls.
    words[2] = run.last;
    benchmark::DoNotOptimize(words[2]);
  }
  state.SetBytesProcessed(state.iterations() * int64_t{len} * calls);
}

void BM_ZlibCrc32(benchmark::State& state) {
  const uInt len = static_cast<uInt>(state.range(0));
  const uint8_t* buf = buffer();
  // zlib inverts the register on entry and exit itself, so its chain starts from 0 where the other
  // two start from 0xFFFFFFFF.
  uLong crc = 0;
  for (auto _ : state) {
    crc = crc32(crc, buf, len);
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(state.iterations() * int64_t{len});
}

// Four 128-bit accumulators, each folded over 64 bytes per step with two
// carry-less multiplies and XORed with the next aligned block; nothing else.
__attribute__((target("pclmul,sse2"), noinline)) uint32_t bare_folding(const uint8_t* p, size_t len) {
  // _mm_set_epi64x takes the high half first. Selector 0x00 multiplies the low halves of
  // accumulator and constant, 0x11 the high halves.
  const __m128i k = _mm_set_epi64x(0x1C6E41596, 0x154442BD4);
  // The first 64 bytes are read without a check, so len must be at least 64 and p aligned to 16
  // bytes.
  __m128i x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(p));
  __m128i x1 = _mm_load_si128(reinterpret_cast<const __m128i*>(p + 16));
  __m128i x2 = _mm_load_si128(reinterpret_cast<const __m128i*>(p + 32));
  __m128i x3 = _mm_load_si128(reinterpret_cast<const __m128i*>(p + 48));
  // With len 64 the body never runs; with 1024 it runs 15 times. A tail shorter than 64 bytes
  // would be left out, yet still counted in the throughput, so sizes must be multiples of 64.
  for (size_t off = 64; off + 64 <= len; off += 64) {
    const __m128i* b = reinterpret_cast<const __m128i*>(p + off);
    x0 = _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x0, k, 0x00), _mm_clmulepi64_si128(x0, k, 0x11)),
                       _mm_load_si128(b));
    x1 = _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x1, k, 0x00), _mm_clmulepi64_si128(x1, k, 0x11)),
                       _mm_load_si128(b + 1));
    x2 = _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x2, k, 0x00), _mm_clmulepi64_si128(x2, k, 0x11)),
                       _mm_load_si128(b + 2));
    x3 = _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x3, k, 0x00), _mm_clmulepi64_si128(x3, k, 0x11)),
                       _mm_load_si128(b + 3));
  }
  // Combining all four accumulators keeps the compiler from discarding any of the chains. The
  // value is not a CRC and is not comparable with the other results.
  return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_xor_si128(_mm_xor_si128(x0, x1), _mm_xor_si128(x2, x3))));
}

void BM_BareFoldingBound(benchmark::State& state) {
  const size_t len = static_cast<size_t>(state.range(0));
  const uint8_t* buf = buffer();
  for (auto _ : state) benchmark::DoNotOptimize(bare_folding(buf, len));
  state.SetBytesProcessed(state.iterations() * int64_t(len));
}

// Starts without an arrow because each use supplies it. Sharing one list gives all four benchmarks
// the same rows to compare.
#define CRC_SIZES Arg(64)->Arg(1024)->Arg(65536)->Arg(1 << 20)->Arg(64 << 20)
BENCHMARK(BM_Crc32Narrow)->CRC_SIZES;
BENCHMARK(BM_Crc32Wide)->CRC_SIZES;
BENCHMARK(BM_ZlibCrc32)->CRC_SIZES;
BENCHMARK(BM_BareFoldingBound)->CRC_SIZES;

// Holds the same 4096 dates in two layouts, so both benchmarks convert identical input. The seed
// is fixed, and date i starts at fields[6 * i].
struct Dates {
  std::vector<int32_t> fields;  // six per date
  std::vector<struct tm> tms;
  Dates() {
    std::mt19937 rng(3);
    for (int i = 0; i < 4096; ++i) {
      // Seconds, minutes, hours, day, month from 0 and years since 1900. Days stop at 28, so each
      // date exists in every month. Braced initialisers are evaluated left to right, which fixes
      // the field each draw goes to.
      const int32_t f[6] = {static_cast<int32_t>(rng() % 60), static_cast<int32_t>(rng() % 60),
                            static_cast<int32_t>(rng() % 24), static_cast<int32_t>(1 + rng() % 28),
                            static_cast<int32_t>(rng() % 12), static_cast<int32_t>(rng() % 200)};
      fields.insert(fields.end(), f, f + 6);
      struct tm t {};
      t.tm_sec = f[0], t.tm_min = f[1], t.tm_hour = f[2], t.tm_mday = f[3], t.tm_mon = f[4], t.tm_year = f[5];
      tms.push_back(t);
    }
  }
};
const Dates& dates() {
  static const Dates d;
  return d;
}

void BM_UtcSecondsFromTm(benchmark::State& state) {
  const Utc fn = library().entry<Utc>(kzo::word_utc_seconds_from_tm);
  const int32_t* f = dates().fields.data();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(fn(f + 6 * i));
    // The mask wraps 4095 back to 0. It works only while the number of dates is a power of two and
    // matches the count in Dates.
    i = (i + 1) & 4095;
  }
}

void BM_Timegm(benchmark::State& state) {
  std::vector<struct tm> tms = dates().tms;
  size_t i = 0;
  for (auto _ : state) {
    // timegm normalises and writes to its argument, so each call gets a fresh copy; the copy is
    // part of the measured time.
    struct tm t = tms[i];
    benchmark::DoNotOptimize(timegm(&t));
    i = (i + 1) & 4095;
  }
}

BENCHMARK(BM_UtcSecondsFromTm);
BENCHMARK(BM_Timegm);

}  // namespace

KZO_BENCHMARK_MAIN()
