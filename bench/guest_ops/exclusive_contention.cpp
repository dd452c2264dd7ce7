// How often a guest LDREX/STREX increment loop retries when 2, 4 and 8
// threads increment one shared word at once, for the 32-bit routines
// (record words 320 and 324) and for the 64-bit ones (words 40 and 42, run in
// the 64-bit code segment). A second layout gives every thread a word of its
// own in the same monitor entry: a load-exclusive takes the entry over from
// every other thread of the entry, so they interfere as if they shared the
// word. A third gives every thread its own entry, as the baseline.
//
// Prints one line per case: retries per increment (mean over all threads,
// and of the slowest thread), the longest run of failed stores before one
// succeeded, and ns per increment of all threads together. Not a ctest: the
// figures depend on the machine and its load.
//
//   build/bench/exclusive_contention [increments per thread, default 200000]
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "kzo/host_services.h"
#include "kzo/record_words.h"
#include "testhost/gate64.h"
#include "testhost/host.h"
#include "testhost/loader.h"
#include "testhost/translated64.h"

extern "C" void excl_increment_loop();  // testhost/translated_loops.S

namespace {

using namespace kzo::testhost;
using Load32 = uint32_t (*)(uint32_t);
using Store32 = uint32_t (*)(uint32_t, uint32_t);

uint32_t addr(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// Monitor entry of an address, for either form.
uint32_t entry32(uint32_t a) { return ((a >> 2) ^ (a >> 10) ^ (a >> 18)) & 0xFF; }
uint32_t entry64(uint32_t a) { return ((a ^ (a >> 8) ^ (a >> 16)) & 0x3FC) / 4; }

enum class Layout { kSharedWord, kSameEntry, kOwnEntry };
const char* layout_name(Layout l) {
  switch (l) {
    case Layout::kSharedWord: return "one shared word";
    case Layout::kSameEntry: return "own word, same entry";
    default: return "own word, own entry";
  }
}

alignas(4096) uint32_t g_words[65536];

// Word addresses for n threads in a layout, found by the entry function of
// the form.
std::vector<uint32_t> words_for(Layout l, unsigned n, uint32_t (*entry)(uint32_t)) {
  std::vector<uint32_t> out;
  uint32_t first = addr(&g_words[0]);
  if (l == Layout::kSharedWord) return std::vector<uint32_t>(n, first);
  std::vector<uint32_t> used;
  // Own entries are a cache line apart, so that their words, lock words and
  // entries share no line either.
  uint32_t step = l == Layout::kOwnEntry ? 16 : 1;
  for (uint32_t i = 0; i < 65536 && out.size() < n; i += step) {
    uint32_t a = addr(&g_words[i]);
    uint32_t e = entry(a);
    bool same = l == Layout::kSameEntry ? e == entry(first)
                                        : std::find(used.begin(), used.end(), e) == used.end();
    if (!same) continue;
    out.push_back(a);
    used.push_back(e);
  }
  if (out.size() < n) {
    fprintf(stderr, "no room for %u words\n", n);
    exit(1);
  }
  return out;
}

struct ThreadResult {
  uint64_t retries = 0;
  uint64_t longest = 0;
};

double now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e9 + ts.tv_nsec;
}

// Runs body(t, result, start) on n threads; each body sets itself up, then
// calls start(), which releases all threads together once every one is
// ready. Returns the wall time from the release to the last thread's end.
template <class Body>
double on_threads(unsigned n, std::vector<ThreadResult>& results, Body body) {
  std::atomic<unsigned> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  results.assign(n, ThreadResult{});
  auto start = [&] {
    ready.fetch_add(1);
    while (!go.load()) {
    }
  };
  for (unsigned t = 0; t < n; ++t) threads.emplace_back([&, t] { body(t, results[t], start); });
  while (ready.load() < n) {
  }
  double begin = now_ns();
  go.store(true);
  for (auto& th : threads) th.join();
  return now_ns() - begin;
}

void run32(uint32_t count, unsigned n, Layout l, std::vector<ThreadResult>& results, double& ns) {
  const LoadedLibrary& lib = library();
  auto load = lib.entry<Load32>(kzo::word_excl_load32);
  auto store = lib.entry<Store32>(kzo::word_excl_store32);
  std::vector<uint32_t> words = words_for(l, n, entry32);
  for (uint32_t a : words) *reinterpret_cast<uint32_t*>(static_cast<uintptr_t>(a)) = 0;
  ns = on_threads(n, results, [&](unsigned t, ThreadResult& r, auto start) {
    ThreadRecordFixture record;  // its own owner token and exclusive value
    record.make_current();
    s_000012();  // the stand-in host draws the token at the first call
    start();
    uint32_t a = words[t];
    for (uint32_t k = 0; k < count; ++k) {
      uint64_t run = 0;
      while (store(a, load(a) + 1)) ++run;
      r.retries += run;
      r.longest = std::max(r.longest, run);
    }
  });
  uint64_t sum = 0;
  for (uint32_t a : std::vector<uint32_t>(words.begin(), l == Layout::kSharedWord ? words.begin() + 1 : words.end()))
    sum += *reinterpret_cast<uint32_t*>(static_cast<uintptr_t>(a));
  if (sum != uint64_t{count} * n) {
    fprintf(stderr, "32-bit: lost increments (%llu of %llu)\n", (unsigned long long)sum,
            (unsigned long long)count * n);
    exit(1);
  }
}

// The 64-bit loop counts failed stores but not runs, so it is driven one
// increment at a time when the longest run is wanted; here it runs in
// batches of 1,000 increments and the longest run is not measured.
void run64(uint32_t count, unsigned n, Layout l, std::vector<ThreadResult>& results, double& ns) {
  std::vector<uint32_t> words = words_for(l, n, entry64);
  for (uint32_t a : words) *reinterpret_cast<uint32_t*>(static_cast<uintptr_t>(a)) = 0;
  uint32_t ldrex = library().word(kzo::word_ldrex_64_start), strex = library().word(kzo::word_strex_64_start);
  ns = on_threads(n, results, [&](unsigned t, ThreadResult& r, auto start) {
    Translated64Thread th;
    th.at(TR_THREAD_TOKEN) = 0x7000 + t;
    th.make_current();
    start();
    for (uint32_t done = 0; done < count;) {
      uint32_t batch = std::min<uint32_t>(1000, count - done);
      Gate64Call c{};
      c.target = addr(reinterpret_cast<const void*>(static_cast<void (*)()>(::excl_increment_loop)));
      c.in = th.translated_registers();
      c.in.r8 = batch;
      c.in.r9 = words[t];
      c.in.r10 = ldrex;
      c.in.r11 = strex;
      gate64_call(&c);
      r.retries += static_cast<uint32_t>(c.out.r12);
      done += batch;
    }
  });
  uint64_t sum = 0;
  for (uint32_t a : std::vector<uint32_t>(words.begin(), l == Layout::kSharedWord ? words.begin() + 1 : words.end()))
    sum += *reinterpret_cast<uint32_t*>(static_cast<uintptr_t>(a));
  if (sum != uint64_t{count} * n) {
    fprintf(stderr, "64-bit: lost increments (%llu of %llu)\n", (unsigned long long)sum,
            (unsigned long long)count * n);
    exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t count = 200000;
  const char* name = strrchr(argv[0], '/') ? strrchr(argv[0], '/') + 1 : argv[0];
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0) {
      printf("usage: %s [--increments=N]\n"
             "  Failed store-exclusives per increment of both monitors, with 2, 4 and 8 threads\n"
             "  on one shared word, on own words of one entry and on own entries.\n"
             "  --increments=N  increments per thread (default 200000)\n",
             name);
      return 0;
    }
    char* end = nullptr;
    if (strncmp(a, "--increments=", 13) == 0) {
      const unsigned long v = strtoul(a + 13, &end, 10);
      if (end != a + 13 && !*end && v > 0 && v <= UINT32_MAX) {
        count = static_cast<uint32_t>(v);
        continue;
      }
      fprintf(stderr, "%s: --increments takes a number of at least 1, not %s (see --help)\n", name, a + 13);
    } else {
      fprintf(stderr, "%s: unknown argument %s (see --help)\n", name, a);
    }
    return 2;
  }
  library();
  control().record_calls = false;
  printf("%u increments per thread; retries = failed store-exclusives\n\n", count);
  printf("| form | layout | threads | retries per increment | slowest thread | longest run | ns per increment |\n");
  printf("|---|---|---|---|---|---|---|\n");
  for (int form = 0; form < 2; ++form)
    for (Layout l : {Layout::kSharedWord, Layout::kSameEntry, Layout::kOwnEntry})
      for (unsigned n : {2u, 4u, 8u}) {
        std::vector<ThreadResult> results;
        double ns = 0;
        if (form == 0)
          run32(count, n, l, results, ns);
        else
          run64(count, n, l, results, ns);
        uint64_t total = 0, worst = 0, longest = 0;
        for (const ThreadResult& r : results) {
          total += r.retries;
          worst = std::max(worst, r.retries);
          longest = std::max(longest, r.longest);
        }
        char run[32] = "-";
        if (form == 0) snprintf(run, sizeof run, "%llu", (unsigned long long)longest);
        printf("| %s | %s | %u | %.2f | %.2f | %s | %.0f |\n", form == 0 ? "32-bit" : "64-bit", layout_name(l), n,
               double(total) / (double(count) * n), double(worst) / count, run, ns / (double(count) * n));
        fflush(stdout);
      }
  return 0;
}
