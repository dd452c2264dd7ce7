// Eight real threads on the exclusive and atomic routines at once: every
// increment of a guest-style LDREX/STREX retry loop and every atomic update
// must land exactly once.
#include <string.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "guest_ops_support.h"

namespace guest_ops_test {
namespace {

constexpr int kThreads = 8;
constexpr int kLoops = 100000;

// Runs body(t) on kThreads threads, each with its own ThreadRecord (and
// so its own owner token and exclusive value), all released together.
template <class Body>
void on_threads(Body body) {
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      ThreadRecordFixture record;
      ready.fetch_add(1);
      while (ready.load() < kThreads) {
      }
      body(t);
      clear_calls();
    });
  for (auto& th : threads) th.join();
}

class Contention : public testing::Test {
 protected:
  void SetUp() override {
    library();
    reset();  // every thread gets its own owner token
    clear_monitor();
    ASSERT_TRUE(mem.ok());
  }
  void TearDown() override { clear_monitor(); }
  FixedMemory mem;
};

TEST_F(Contention, LdrexStrexIncrementsOfEveryWidthAreNeverLost) {
  const LoadedLibrary& lib = library();
  struct Set {
    Load32 load8, load16, load32;
    Load64 load64;
    Store32 store8, store16, store32;
    Store64 store64;
  };
  const Set direct{lib.entry<Load32>(kzo::word_excl_load8),   lib.entry<Load32>(kzo::word_excl_load16),
                   lib.entry<Load32>(kzo::word_excl_load32),  lib.entry<Load64>(kzo::word_excl_load64),
                   lib.entry<Store32>(kzo::word_excl_store8), lib.entry<Store32>(kzo::word_excl_store16),
                   lib.entry<Store32>(kzo::word_excl_store32), lib.entry<Store64>(kzo::word_excl_store64)};
  const Set guarded{lib.entry<Load32>(kzo::word_excl_load8_guarded),
                    lib.entry<Load32>(kzo::word_excl_load16_guarded),
                    lib.entry<Load32>(kzo::word_excl_load32_guarded),
                    lib.entry<Load64>(kzo::word_excl_load64_guarded),
                    lib.entry<Store32>(kzo::word_excl_store8_guarded),
                    lib.entry<Store32>(kzo::word_excl_store16_guarded),
                    lib.entry<Store32>(kzo::word_excl_store32_guarded),
                    lib.entry<Store64>(kzo::word_excl_store64_guarded)};
  auto fetch_or32 = lib.entry<Atomic32>(kzo::word_atomic_fetch_or32);

  // Three counters in one word, so one monitor entry: a halfword and two bytes.
  const uint32_t x = mem.base() + 0x10000;
  // A word counter far away in the same entry; its top byte never changes
  // (at most 133,336 increments) and other threads keep storing it plainly.
  uint32_t y = 0;
  for (uint32_t c = x + 0x1000; !y; c += 4)
    if (entry_of(c) == entry_of(x)) y = c;
  // A doubleword counter in an entry of its own; its high word never
  // changes and is stored plainly too.
  const uint32_t z = mem.base() + 0x20000;
  // A word counter alone in its entry whose bit 31 is set by fetch-or.
  const uint32_t v = mem.base() + 0x30010;
  ASSERT_NE(entry_of(z), entry_of(x));
  ASSERT_NE(entry_of(v), entry_of(x));
  ASSERT_NE(entry_of(v), entry_of(z));
  mem.at<uint32_t>(x) = 0;
  mem.at<uint32_t>(y) = 0x12000000;
  mem.at<uint64_t>(z) = 0xA5A5A5A500000000ull;
  mem.at<uint32_t>(v) = 0;

  std::atomic<uint64_t> failed_stores{0};
  on_threads([&](int t) {
    const Set& r = t & 1 ? guarded : direct;
    uint64_t failures = 0;
    for (int k = 0; k < kLoops; ++k) {
      switch (k % 6) {
        case 0:
          while (r.store16(x, r.load16(x) + 1)) ++failures;
          break;
        case 1:
          while (r.store8(x + 2, r.load8(x + 2) + 1)) ++failures;
          break;
        case 2:
          while (r.store8(x + 3, r.load8(x + 3) + 1)) ++failures;
          break;
        case 3:
          for (;;) {
            uint32_t old = r.load32(y);
            *reinterpret_cast<volatile uint8_t*>(static_cast<uintptr_t>(y + 3)) = 0x12;  // same value
            if (!r.store32(y, old + 1)) break;
            ++failures;
          }
          break;
        case 4:
          for (;;) {
            uint64_t old = r.load64(z);
            *reinterpret_cast<volatile uint32_t*>(static_cast<uintptr_t>(z + 4)) = 0xA5A5A5A5;  // same value
            uint64_t next = old + 1;
            if (!r.store64(z, static_cast<uint32_t>(next), static_cast<uint32_t>(next >> 32))) break;
            ++failures;
          }
          break;
        case 5:
          while (r.store32(v, r.load32(v) + 1)) ++failures;
          if (k % 64 == 5) fetch_or32(v, 0x80000000u);
          break;
      }
      if (k % 512 == 0) clear_calls();  // the stand-in host logs every token call
    }
    failed_stores.fetch_add(failures);
  });

  // Loops 0..99,999 by k mod 6: the first four residues get 16,667, the others 16,666.
  const uint32_t n4 = kThreads * 16667u, n2 = kThreads * 16666u;
  EXPECT_EQ(mem.at<uint16_t>(x), static_cast<uint16_t>(n4));
  EXPECT_EQ(mem.at<uint8_t>(x + 2), static_cast<uint8_t>(n4));
  EXPECT_EQ(mem.at<uint8_t>(x + 3), static_cast<uint8_t>(n4));
  EXPECT_EQ(mem.at<uint32_t>(y), 0x12000000u + n4);
  EXPECT_EQ(mem.at<uint64_t>(z), 0xA5A5A5A500000000ull + n2);
  EXPECT_EQ(mem.at<uint32_t>(v), 0x80000000u + n2);
  for (uint32_t i = 0; i < KZO_MONITOR_ENTRIES; ++i) EXPECT_EQ(lock_words()[i], 0u) << "lock " << i;
  printf("store-exclusive retries: %llu\n", static_cast<unsigned long long>(failed_stores.load()));
}

TEST_F(Contention, FetchOrOfDistinctBitsAppliesEachUpdateOnceInSomeOrder) {
  const LoadedLibrary& lib = library();
  constexpr int kWords = kLoops / 4;  // per width; each thread ORs into each word once
  std::vector<uint8_t> w8(kWords);
  std::vector<uint16_t> w16(kWords);
  std::vector<uint32_t> w32(kWords);
  std::vector<uint64_t> w64(kWords);
  // What each thread saw before its update: olds[t][i].
  std::vector<std::vector<uint64_t>> olds(kThreads, std::vector<uint64_t>(kLoops));
  auto or8 = lib.entry<Atomic32>(kzo::word_atomic_fetch_or8);
  auto or16 = lib.entry<Atomic32>(kzo::word_atomic_fetch_or16);
  auto or32 = lib.entry<Atomic32>(kzo::word_atomic_fetch_or32);
  auto or64 = lib.entry<Atomic64>(kzo::word_atomic_fetch_or64);
  // Thread t's bits in each width: one per byte lane of the location.
  auto bits = [](int width, int t) -> uint64_t {
    switch (width) {
      case 8: return 1ull << t;
      case 16: return 0x0101ull << t;
      case 32: return 0x01010101ull << t;
      default: return 0x0000000100000001ull << t;  // both halves
    }
  };
  on_threads([&](int t) {
    for (int k = 0; k < kLoops; ++k) {
      int i = (k / 4 + t * 977) % kWords;  // threads start at different words
      uint64_t& seen = olds[t][k];
      switch (k % 4) {
        case 0: seen = or8(addr_of(&w8[i]), static_cast<uint32_t>(bits(8, t))); break;
        case 1: seen = or16(addr_of(&w16[i]), static_cast<uint32_t>(bits(16, t))); break;
        case 2: seen = or32(addr_of(&w32[i]), static_cast<uint32_t>(bits(32, t))); break;
        case 3: {
          uint64_t b = bits(64, t);
          seen = or64(addr_of(&w64[i]), static_cast<uint32_t>(b), static_cast<uint32_t>(b >> 32));
          break;
        }
      }
    }
  });
  for (int i = 0; i < kWords; ++i) {
    ASSERT_EQ(w8[i], 0xFF) << i;
    ASSERT_EQ(w16[i], 0xFFFF) << i;
    ASSERT_EQ(w32[i], 0xFFFFFFFFu) << i;
    ASSERT_EQ(w64[i], 0x000000FF000000FFull) << i;
  }
  // For each location the eight old values form a chain: 0, then one
  // thread's bits, then two threads', ... and never the seer's own bits.
  for (int width : {8, 16, 32, 64}) {
    int slot = width == 8 ? 0 : width == 16 ? 1 : width == 32 ? 2 : 3;
    for (int i = 0; i < kWords; ++i) {
      uint64_t seen[kThreads];
      for (int t = 0; t < kThreads; ++t) {
        int k = ((i - t * 977) % kWords + kWords) % kWords * 4 + slot;
        seen[t] = olds[t][k];
        ASSERT_EQ(seen[t] & bits(width, t), 0u) << width << "-bit word " << i << " thread " << t;
      }
      std::sort(seen, seen + kThreads, [&](uint64_t p, uint64_t q) {
        return __builtin_popcountll(p) < __builtin_popcountll(q);
      });
      for (int n = 0; n < kThreads; ++n) {
        ASSERT_EQ(__builtin_popcountll(seen[n]), n * __builtin_popcountll(bits(width, 0))) << width << "-bit word " << i;
        if (n) ASSERT_EQ(seen[n] & seen[n - 1], seen[n - 1]) << width << "-bit word " << i;
      }
    }
  }
}

TEST_F(Contention, XorPairsAndSetClearPairsCancelExactly) {
  const LoadedLibrary& lib = library();
  alignas(8) static uint64_t x64, s64;
  alignas(4) static uint32_t x32, s32;
  alignas(2) static uint16_t x16;
  static uint8_t x8;
  x64 = 0x0123456789ABCDEFull;
  x32 = 0xDEADBEEF;
  x16 = 0x8001;
  x8 = 0x5A;
  s64 = 0x7070707070707070ull;  // bit 7 of each byte lane clear
  s32 = 0x0F0F0F0F & ~0xFF00u;
  auto xor8 = lib.entry<Atomic32>(kzo::word_atomic_fetch_xor8);
  auto xor16 = lib.entry<Atomic32>(kzo::word_atomic_fetch_xor16);
  auto xor32 = lib.entry<Atomic32>(kzo::word_atomic_fetch_xor32);
  auto xor64 = lib.entry<Atomic64>(kzo::word_atomic_fetch_xor64);
  auto or32 = lib.entry<Atomic32>(kzo::word_atomic_fetch_or32);
  auto andnot32 = lib.entry<Atomic32>(kzo::word_atomic_fetch_andnot32);
  auto or64 = lib.entry<Atomic64>(kzo::word_atomic_fetch_or64);
  auto andnot64 = lib.entry<Atomic64>(kzo::word_atomic_fetch_andnot64);
  std::atomic<int> wrong_own_bit{0};
  on_threads([&](int t) {
    const uint64_t p64 = 0x8000000180000001ull >> t;
    int wrong = 0;
    for (int k = 0; k < kLoops; ++k) {
      // Each thread XORs its pattern an even number of times.
      switch (k % 4) {
        case 0: xor8(addr_of(&x8), 0x81u >> t); break;
        case 1: xor16(addr_of(&x16), 0xFFFF0000u | (0x8181u >> t)); break;
        case 2: xor32(addr_of(&x32), static_cast<uint32_t>(p64)); break;
        case 3: xor64(addr_of(&x64), static_cast<uint32_t>(p64), static_cast<uint32_t>(p64 >> 32)); break;
      }
      // Set and clear the thread's own bit in turn; the old value must show
      // it as this thread left it, whatever the others do to theirs.
      const uint32_t own32 = 0x100u << t;
      bool set = k % 2 == 0;
      uint32_t before = set ? or32(addr_of(&s32), own32) : andnot32(addr_of(&s32), own32);
      wrong += ((before & own32) != 0) == set;
      const uint64_t bit64 = 1ull << (t * 8 + 7);  // bit 7 of byte lane t, across both halves
      uint64_t before64 = set ? or64(addr_of(&s64), static_cast<uint32_t>(bit64), static_cast<uint32_t>(bit64 >> 32))
                              : andnot64(addr_of(&s64), static_cast<uint32_t>(bit64), static_cast<uint32_t>(bit64 >> 32));
      wrong += ((before64 & bit64) != 0) == set;
    }
    wrong_own_bit.fetch_add(wrong);
  });
  EXPECT_EQ(x8, 0x5A);
  EXPECT_EQ(x16, 0x8001);
  EXPECT_EQ(x32, 0xDEADBEEFu);
  EXPECT_EQ(x64, 0x0123456789ABCDEFull);
  EXPECT_EQ(wrong_own_bit.load(), 0);
  EXPECT_EQ(s32, 0x0F0F0F0Fu & ~0xFF00u);
  EXPECT_EQ(s64, 0x7070707070707070ull);
}

// A small deterministic sequence per thread: values over the whole width.
uint64_t proposal(int t, int k) {
  uint64_t s = (uint64_t(t) << 32 | uint32_t(k)) * 0x9E3779B97F4A7C15ull;
  s ^= s >> 29;
  s *= 0xBF58476D1CE4E5B9ull;
  return s ^ (s >> 32);
}

// The low `width` bits of x as an unsigned number that orders like the
// signed or unsigned value.
uint64_t order_key(uint64_t x, int width, bool is_signed) {
  if (width < 64) {
    x &= (1ull << width) - 1;
    if (is_signed) x = (x ^ (1ull << (width - 1)));
    return x;
  }
  return is_signed ? x ^ (1ull << 63) : x;
}

TEST_F(Contention, MaxAndMinOfKnownSequencesEndAtTheExtremes) {
  const LoadedLibrary& lib = library();
  // The 16 max/min routines, words 249-264, each on its own location.
  alignas(8) static uint64_t cell[16];
  for (auto& c : cell) c = 0;
  // Each thread: the old values it sees from a max only grow (a min's only shrink).
  std::atomic<int> out_of_order{0};
  on_threads([&](int t) {
    uint64_t last[16] = {};
    bool first[16];
    for (bool& f : first) f = true;
    int wrong = 0;
    for (int k = 0; k < kLoops; ++k) {
      int op = k % 16;
      unsigned word = 249 + op;
      int width = 8 << (op % 4);
      bool is_signed = op < 4 || (op >= 8 && op < 12);
      bool is_max = op < 8;
      uint64_t p = proposal(t, k);
      uint32_t a = addr_of(&cell[op]);
      uint64_t old;
      if (width == 64) old = lib.entry<Atomic64>(word)(a, static_cast<uint32_t>(p), static_cast<uint32_t>(p >> 32));
      else old = lib.entry<Atomic32>(word)(a, static_cast<uint32_t>(p));
      auto key = [&](uint64_t x) { return order_key(x, width, is_signed); };
      if (!first[op] && (is_max ? key(old) < key(last[op]) : key(old) > key(last[op]))) ++wrong;
      first[op] = false;
      last[op] = old;
    }
    out_of_order.fetch_add(wrong);
  });
  EXPECT_EQ(out_of_order.load(), 0);
  for (int op = 0; op < 16; ++op) {
    int width = 8 << (op % 4);
    bool is_signed = op < 4 || (op >= 8 && op < 12);
    bool is_max = op < 8;
    uint64_t m = width == 64 ? ~0ull : (1ull << width) - 1;
    auto key = [&](uint64_t x) { return order_key(x, width, is_signed); };
    uint64_t want = 0;  // the initial value takes part
    for (int t = 0; t < kThreads; ++t)
      for (int k = op; k < kLoops; k += 16) {
        uint64_t p = proposal(t, k) & m;
        if (is_max ? key(p) > key(want) : key(p) < key(want)) want = p;
      }
    EXPECT_EQ(cell[op] & m, want) << kzo::record_word_info[249 + op].label;
    EXPECT_EQ(cell[op] & ~m, 0u) << kzo::record_word_info[249 + op].label << ": nothing beyond the width";
  }
}

}  // namespace
}  // namespace guest_ops_test
