// Guest-instruction routines: eight guest threads count to an exact total
// with LDREX/STREX retry loops through the exclusive monitor, a fetch-or
// collects one bit from each, and the routine words still to come are listed.
#include <atomic>
#include <thread>
#include <vector>

#include "demo/scenario.h"
#include "testhost/record_word_info.h"
#include "testhost/host.h"

KZO_DEMO_SCENARIO(30, "Guest-instruction routines: exclusive monitor and atomics") {
  using namespace kzo::testhost;
  using Load32 = uint32_t (*)(uint32_t);
  using Store32 = uint32_t (*)(uint32_t, uint32_t);
  using Load64 = uint64_t (*)(uint32_t);
  using Store64 = uint32_t (*)(uint32_t, uint32_t, uint32_t);
  using Atomic32 = uint32_t (*)(uint32_t, uint32_t);
  auto load32 = lib.entry<Load32>(kzo::word_excl_load32_guarded);
  auto store32 = lib.entry<Store32>(kzo::word_excl_store32_guarded);
  auto load64 = lib.entry<Load64>(kzo::word_excl_load64);
  auto store64 = lib.entry<Store64>(kzo::word_excl_store64);
  auto fetch_or = lib.entry<Atomic32>(kzo::word_atomic_fetch_or32);

  constexpr int kThreads = 8, kIncrements = 50000;
  alignas(8) static uint32_t counter;
  alignas(8) static uint64_t wide;
  alignas(4) static uint32_t bits;
  counter = 0;
  wide = 0xFFFFFFFFull - kThreads * kIncrements / 2;  // carries into the high word on the way
  bits = 0;
  auto addr = [](const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); };
  std::atomic<uint64_t> retries{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      ThreadRecordFixture record;  // this thread's guest state and owner token
      uint64_t failed = 0;
      for (int i = 0; i < kIncrements; ++i) {
        // The guest's loop: LDREX r1, [r0]; ADD r1, r1, #1; STREX r2, r1, [r0]; CMP r2, #0; BNE loop
        while (store32(addr(&counter), load32(addr(&counter)) + 1)) ++failed;
        for (;;) {
          uint64_t v = load64(addr(&wide)) + 1;
          if (!store64(addr(&wide), static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32))) break;
          ++failed;
        }
        if ((i & 1023) == 0) clear_calls();
      }
      fetch_or(addr(&bits), 1u << (4 * t));
      retries.fetch_add(failed);
      clear_calls();
    });
  for (auto& th : threads) th.join();

  const uint32_t want = kThreads * kIncrements;
  const uint64_t want_wide = 0xFFFFFFFFull - kThreads * kIncrements / 2 + want;
  printf("%d threads x %d LDREX/STREX increments: counter = %u (expected %u)\n", kThreads, kIncrements, counter, want);
  printf("the same with LDREXD/STREXD on a doubleword: 0x%016llx (expected 0x%016llx)\n",
         static_cast<unsigned long long>(wide), static_cast<unsigned long long>(want_wide));
  printf("store-exclusive retries under contention: %llu\n", static_cast<unsigned long long>(retries.load()));
  printf("atomic_fetch_or32 of one bit per thread: 0x%08x (expected 0x11111111)\n", bits);

  // Routine words of this family (205-327) still pointing to their traps.
  std::vector<unsigned> traps;
  for (unsigned w = 205; w <= 327; ++w)
    if (is_trap(lib.word(w), w)) traps.push_back(w);
  printf("guest-instruction words still pointing to traps: %zu of 123\n", traps.size());
  for (size_t i = 0; i < traps.size();) {
    size_t j = i;
    while (j + 1 < traps.size() && traps[j + 1] == traps[j] + 1) ++j;
    if (i == j) printf("  %u %s\n", traps[i], kzo::record_word_info[traps[i]].label);
    else printf("  %u-%u %s ... %s\n", traps[i], traps[j], kzo::record_word_info[traps[i]].label,
                kzo::record_word_info[traps[j]].label);
    i = j + 1;
  }
  return counter == want && wide == want_wide && bits == 0x11111111u;
}
