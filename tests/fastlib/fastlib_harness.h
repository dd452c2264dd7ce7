// The memory and string routines of both forms as the tests and the fuzzer
// call them: guarded memory, byte patterns, and batched wide calls
// (testhost/wide_batch.h). No GoogleTest here; fastlib_util.h adds it.
#pragma once
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <initializer_list>
#include <vector>

#include "kzo/record_words.h"
#include "testhost/gate64.h"
#include "testhost/loader.h"
#include "testhost/wide_batch.h"

namespace fltest {

using Cmp3 = int (*)(const void*, const void*, uint32_t);
using Cmp2 = int (*)(const void*, const void*);
using Copy3 = void* (*)(void*, const void*, uint32_t);
using Fill3 = void* (*)(void*, int, uint32_t);
using Zero2 = void (*)(void*, uint32_t);
using Str2 = char* (*)(char*, const char*);
using Str3 = char* (*)(char*, const char*, uint32_t);

inline const kzo::testhost::LoadedLibrary& lib() { return kzo::testhost::library(); }
inline uint32_t word(unsigned n) { return lib().word(n); }
inline uint32_t u32(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

constexpr uint32_t kPage = 4096;

// Pages of read-write memory with an unmapped (PROT_NONE) page on each side.
class Guarded {
 public:
  explicit Guarded(size_t pages) : pages_(pages) {
    size_t total = (pages + 2) * kPage;
    base_ = static_cast<uint8_t*>(mmap(nullptr, total, PROT_READ | PROT_WRITE,
                                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (base_ == MAP_FAILED) abort();
    mprotect(base_, kPage, PROT_NONE);
    mprotect(base_ + (pages + 1) * kPage, kPage, PROT_NONE);
  }
  ~Guarded() { munmap(base_, (pages_ + 2) * kPage); }
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;
  uint8_t* begin() const { return base_ + kPage; }           // first usable byte
  uint8_t* end() const { return base_ + (pages_ + 1) * kPage; }  // first guard byte
  uint8_t* before() const { return base_; }                   // unmapped page
  size_t size() const { return pages_ * kPage; }

 private:
  size_t pages_;
  uint8_t* base_;
};

// Deterministic byte pattern.
inline uint8_t pattern(uint32_t i, uint32_t seed) {
  uint32_t x = (i + 1) * 2654435761u ^ (seed * 40503u);
  x ^= x >> 13;
  return static_cast<uint8_t>(x * 97u + (x >> 9));
}
inline void fill_pattern(uint8_t* p, size_t n, uint32_t seed) {
  for (size_t i = 0; i < n; ++i) p[i] = pattern(static_cast<uint32_t>(i), seed);
}

// Calls of one wide routine collected and run in one visit to 64-bit mode.
struct WideCall {
  uint32_t a0, a1, a2, pad;
};
class WideCalls {
 public:
  explicit WideCalls(uint32_t target) : target_(target) {}
  void add(uint32_t a0, uint32_t a1 = 0, uint32_t a2 = 0) { calls_.push_back({a0, a1, a2, 0}); }
  size_t size() const { return calls_.size(); }
  const WideCall& call(size_t i) const { return calls_[i]; }
  // Runs every call; results()[i] is rax after call i. The returned run
  // tells which calls broke the register contract or left DF set.
  WideBatchRun run() {
    results_.assign(calls_.size(), 0);
    WideBatchRun r{};
    if (calls_.empty()) return r;
    r.target = target_;
    r.args = u32(calls_.data());
    r.nargs = 3;
    r.stride = sizeof(WideCall);
    r.count = static_cast<uint32_t>(calls_.size());
    r.results = u32(results_.data());
    r.check = 1;
    wide_batch_run(r);
    return r;
  }
  const std::vector<uint64_t>& results() const { return results_; }
  void clear() { calls_.clear(); results_.clear(); }

 private:
  uint32_t target_;
  std::vector<WideCall> calls_;
  std::vector<uint64_t> results_;
};

// One call of a wide routine through the gate (for a handful of calls).
inline uint64_t wide1(uint32_t target, std::initializer_list<uint32_t> args) {
  Gate64Call c{};
  gate64_wide(target, args, &c);
  return c.out.rax;
}

}  // namespace fltest
