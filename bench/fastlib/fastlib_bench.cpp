// Throughput of the memory and string routines: each narrow routine against
// the C library's i386 routine in the same process, each wide routine
// (looped in 64-bit mode by testhost/wide_batch.h) against its narrow twin, and the machine's bounds
// (16-byte vector copy, streaming copy, two-stream read) in the same run.
//
// Names: <op>/<impl>/<layout>/<bytes>, impl = ours32 | libc32 | ours64 |
// bound; layout = aligned | misaligned | page+1 (dst - src = 1 mod 4096).
// bench/fastlib/report.py turns the JSON output into the ratio table.
#include <dlfcn.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_main.h"
#include "kzo/record_words.h"
#include "testhost/gate64.h"
#include "testhost/loader.h"
#include "testhost/wide_batch.h"

extern "C" {
void narrow_repeat(uint32_t target, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t count);
void bound_copy16(void* dst, const void* src, uint32_t n, uint32_t count);
void bound_stream(void* dst, const void* src, uint32_t n, uint32_t count);
uint32_t bound_read2(const void* a, const void* b, uint32_t n, uint32_t count);
}

namespace {

uint32_t u32(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

enum Kind { kCopy, kFill, kZero, kCompare, kString, kStringCopy };
struct Op {
  const char* name;
  Kind kind;
  unsigned narrow_word;
  int wide_word;  // -1: no wide form
  const char* libc;
};
const Op kOps[] = {
    {"memcpy", kCopy, kzo::word_memcpy_32, kzo::word_memcpy_64, "memcpy"},
    {"memmove", kCopy, kzo::word_memmove_32, kzo::word_memmove_64, "memmove"},
    {"memset", kFill, kzo::word_memset_32, kzo::word_memset_64, "memset"},
    {"bzero", kZero, kzo::word_bzero_32, kzo::word_bzero_64, "bzero"},
    {"memcmp", kCompare, kzo::word_memcmp_32, kzo::word_memcmp_64, "memcmp"},
    {"strcmp", kString, kzo::word_strcmp_32, kzo::word_strcmp_64, "strcmp"},
    {"strncmp", kString, kzo::word_strncmp_32, kzo::word_strncmp_64, "strncmp"},
    {"strcpy", kStringCopy, kzo::word_strcpy_32, -1, "strcpy"},
    {"strncpy", kStringCopy, kzo::word_strncpy_32, -1, "strncpy"},
};

const uint32_t kSizes[] = {8,        16,        32,          64,          128,         256,
                           1 << 10,  4 << 10,   16 << 10,    64 << 10,    256 << 10,   1 << 20,
                           8 << 20,  64 << 20};
constexpr uint32_t kMaxSize = 64u << 20;

// Two buffers of kMaxSize + 2 pages, page aligned, and a copy region whose
// destination lies 1 byte past a page offset of the source.
struct Buffers {
  uint8_t* a;
  uint8_t* b;
  Buffers() {
    size_t total = 2 * (size_t{kMaxSize} + 3 * 4096);
    auto* p = static_cast<uint8_t*>(mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (p == MAP_FAILED) abort();
    a = p;
    b = p + kMaxSize + 3 * 4096;
    memset(p, 1, total);  // fault every page in before anything is timed
  }
};
Buffers& buffers() {
  static Buffers b;
  return b;
}

// Calls per timed gate visit or narrow loop: enough bytes that loop and
// mode-switch overheads vanish.
uint32_t calls_per_iteration(uint32_t n) {
  uint64_t k = (uint64_t{1} << 20) / n;
  return static_cast<uint32_t>(k < 1 ? 1 : k > 4096 ? 4096 : k);
}

struct Args {
  uint32_t a0, a1, a2;
};

Args prepare(const Op& op, const std::string& layout, uint32_t n) {
  Buffers& B = buffers();
  uint8_t* x = B.a + 64;
  uint8_t* y = B.b + 64;
  if (layout == "misaligned") {
    x += 3;
    y += 9;
  } else if (layout == "page+1") {
    y = B.b + 1;  // B.b - B.a is a multiple of 4096
    x = B.a;
  }
  switch (op.kind) {
    case kCopy:
      memset(y, 0x5c, n);
      return {u32(x), u32(y), n};
    case kFill:
      return {u32(x), 0x3d, n};
    case kZero:
      return {u32(x), n, 0};
    case kCompare:
    case kString:
      memset(x, 'q', n);
      memset(y, 'q', n);
      x[n - 1] = y[n - 1] = 0;
      return {u32(x), u32(y), n};
    case kStringCopy:
      memset(y, 'q', n);
      y[n - 1] = 0;
      return {u32(x), u32(y), n};
  }
  return {};
}

void run_narrow(benchmark::State& state, uint32_t target, const Op& op, std::string layout, uint32_t n) {
  Args a = prepare(op, layout, n);
  uint32_t k = calls_per_iteration(n);
  for (auto _ : state) narrow_repeat(target, a.a0, a.a1, a.a2, k);
  state.SetBytesProcessed(int64_t(state.iterations()) * k * n);
}

void run_wide(benchmark::State& state, uint32_t target, const Op& op, std::string layout, uint32_t n) {
  Args a = prepare(op, layout, n);
  uint32_t words[3] = {a.a0, a.a1, a.a2};
  WideBatchRun run{};
  run.target = target;
  run.args = u32(words);
  run.nargs = 3;
  run.count = calls_per_iteration(n);
  for (auto _ : state) wide_batch_run(run);
  const uint32_t k = run.count;
  state.SetBytesProcessed(int64_t(state.iterations()) * k * n);
}

void run_bound(benchmark::State& state, int which, uint32_t n) {
  Buffers& B = buffers();
  uint32_t m = n < 64 ? 64 : n;
  uint32_t k = calls_per_iteration(m);
  for (auto _ : state) {
    if (which == 0) bound_copy16(B.a, B.b, m, k);
    if (which == 1) bound_stream(B.a, B.b, m, k);
    if (which == 2) benchmark::DoNotOptimize(bound_read2(B.a, B.b, m, k));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * k * m);
}

}  // namespace

int main(int argc, char** argv) {
  kzo_bench::initialize(&argc, argv);
  const auto& lib = kzo::testhost::library();
  for (const Op& op : kOps) {
    uint32_t libc = u32(dlsym(RTLD_DEFAULT, op.libc));
    for (const char* layout : {"aligned", "misaligned", "page+1"}) {
      if (std::string(layout) == "page+1" && op.kind != kCopy) continue;
      for (uint32_t n : kSizes) {
        std::string tail = std::string("/") + layout + "/" + std::to_string(n);
        uint32_t ours = lib.word(op.narrow_word);
        benchmark::RegisterBenchmark((std::string(op.name) + "/ours32" + tail).c_str(), run_narrow, ours, op,
                                     std::string(layout), n);
        if (libc)
          benchmark::RegisterBenchmark((std::string(op.name) + "/libc32" + tail).c_str(), run_narrow, libc, op,
                                       std::string(layout), n);
        if (op.wide_word >= 0)
          benchmark::RegisterBenchmark((std::string(op.name) + "/ours64" + tail).c_str(), run_wide,
                                       lib.word(static_cast<unsigned>(op.wide_word)), op, std::string(layout), n);
      }
    }
  }
  for (uint32_t n : kSizes) {
    benchmark::RegisterBenchmark(("bound/copy16/aligned/" + std::to_string(n)).c_str(), run_bound, 0, n);
    benchmark::RegisterBenchmark(("bound/stream/aligned/" + std::to_string(n)).c_str(), run_bound, 1, n);
    benchmark::RegisterBenchmark(("bound/read2/aligned/" + std::to_string(n)).c_str(), run_bound, 2, n);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
