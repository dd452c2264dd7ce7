// memset and bzero, narrow and wide, against a byte loop: exactly the bytes
// dst..dst+n-1 change, for every length to 300 at every alignment, for the
// sizes around every size class, and next to unmapped pages.
#include <string>

#include "tests/fastlib/fastlib_util.h"

namespace {
using namespace fltest;

// Builds lists of fills and checks memset and bzero against a plain byte loop. The first two tests
// lay out fills that share no bytes in one guarded area and pass the list to run_fills, which
// replays it through each available form and compares the entire area, so stray writes between
// fills show up too. The other two tests call the routines directly, close to unmapped pages and
// with zero length, where an access beyond the usable pages faults.
struct Fill {
  uint32_t dst, n;
  int c;
};

// Runs the cases on one area (each case owns its bytes) through memset and
// bzero of both forms and compares the whole area with the byte loop.
void run_fills(const std::vector<Fill>& cases, uint8_t* area, size_t size) {
  std::vector<uint8_t> init(size), want(size);
  fill_pattern(init.data(), size, 9);
  for (int zero = 0; zero < 2; ++zero) {
    want = init;
    // memset takes an int but stores only its low byte, so c = 0x1ab must leave 0xab. The bzero
    // pass uses the same layout and ignores c.
    for (const Fill& f : cases)
      for (uint32_t i = 0; i < f.n; ++i) want[f.dst + i] = zero ? 0 : static_cast<uint8_t>(f.c);
    for (int wide = 0; wide < (wide_forms() ? 2 : 1); ++wide) {
      // Each form starts from the pattern again; otherwise the bytes left by the narrow run would
      // hide any that the wide run missed.
      std::copy(init.begin(), init.end(), area);
      const char* name = zero ? (wide ? "bzero_64" : "bzero_32") : (wide ? "memset_64" : "memset_32");
      if (wide) {
        WideBatch batch(word(zero ? kzo::word_bzero_64 : kzo::word_memset_64));
        for (const Fill& f : cases) {
          if (zero) batch.add(u32(area + f.dst), f.n);
          else batch.add(u32(area + f.dst), static_cast<uint32_t>(f.c), f.n);
        }
        // The queued calls happen only here, so results() must be read afterwards. rax has to
        // equal dst for bzero_64 as well, while bzero_32 is called as returning nothing.
        batch.run();
        for (size_t i = 0; i < cases.size(); ++i)
          ASSERT_EQ(batch.results()[i], uint64_t{u32(area + cases[i].dst)}) << name << " rax";
      } else {
        for (const Fill& f : cases) {
          if (zero) {
            lib().entry<Zero2>(kzo::word_bzero_32)(area + f.dst, f.n);
          } else {
            ASSERT_EQ(lib().entry<Fill3>(kzo::word_memset_32)(area + f.dst, f.c, f.n), area + f.dst);
          }
        }
      }
      for (size_t i = 0; i < size; ++i) {
        if (area[i] != want[i]) {
          std::string which;
          for (const Fill& f : cases)
            if (i + 32 >= f.dst && i < f.dst + f.n + 32)
              which = " near n=" + std::to_string(f.n) + " dst%16=" + std::to_string(u32(area + f.dst) & 15);
          FAIL() << name << " byte " << i << " is " << int{area[i]} << " want " << int{want[i]} << which;
        }
      }
    }
  }
}

TEST(FastFill, EveryLengthTo300AtEveryAlignment) {
  // A fill ends at most 16 + 15 + 300 = 331 bytes into its slot, so neighbours never overlap. 352
  // is a multiple of 16 and the area is page-aligned, so dst%16 is exactly a.
  const uint32_t slot = 352;
  Guarded g((301 * 16 * slot + kPage - 1) / kPage);
  std::vector<Fill> cases;
  for (uint32_t n = 0; n <= 300; ++n)
    for (uint32_t a = 0; a < 16; ++a)
      cases.push_back({(n * 16 + a) * slot + 16 + a, n, static_cast<int>(0x100 * a + 0x1ab + n)});
  run_fills(cases, g.begin(), g.size());
}

TEST(FastFill, SizesAroundEverySizeClass) {
  const uint32_t sizes[] = {31,    32,    33,    63,    64,    65,     66,     79,     80,     127,
                            128,   129,   175,   176,   177,   191,    192,    4096,   16383,  16384,
                            16385, 65536, 131071, 131072, 131073, 131088, 131200, 131201, 262144, 1 << 20};
  uint32_t total = 0;
  // Rounding and a add at most 15 bytes each and the gap adds 32, so a fill needs no more than n +
  // 62 bytes.
  for (uint32_t n : sizes) total += 4 * (n + 64);
  Guarded g(total / kPage + 2);
  std::vector<Fill> cases;
  uint32_t at = 32;
  for (uint32_t n : sizes) {
    for (uint32_t a : {0u, 1u, 8u, 15u}) {
      // Rounds up to 16, then adds the wanted misalignment: after the first fill (at 32, n = 31)
      // at is 95, which becomes 96 + 1 = 97 for a = 1.
      at = (at + 15) / 16 * 16 + a;
      cases.push_back({at, n, 0x5c + static_cast<int>(a)});
      at += n + 32;
    }
  }
  run_fills(cases, g.begin(), g.size());
}

TEST(FastFill, FillsEndingBeforeOrStartingAfterAnUnmappedPage) {
  Guarded g(40);
  for (uint32_t n : {1u, 2u, 3u, 7u, 15u, 16u, 17u, 31u, 32u, 33u, 64u, 65u, 100u, 175u, 176u, 177u, 300u,
                     20000u, 140000u}) {
    for (uint32_t shift = 0; shift < 16; ++shift) {
      uint8_t* ends[2] = {g.end() - n - shift, g.begin() + shift};
      uint8_t* starts_at_page[2] = {g.end() - n, g.begin()};
      for (uint8_t* d : {ends[0], ends[1], starts_at_page[0], starts_at_page[1]}) {
        // Every routine must start on bytes that differ from its own value, or a skipped byte
        // would pass unnoticed.
        memset(d, 1, n);
        ASSERT_EQ(lib().entry<Fill3>(kzo::word_memset_32)(d, 0x77, n), d);
        for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(d[i], 0x77) << n;
        lib().entry<Zero2>(kzo::word_bzero_32)(d, n);
        for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(d[i], 0) << n;
        if (!wide_forms()) continue;
        ASSERT_EQ(wide1(word(kzo::word_memset_64), {u32(d), 0x3e, n}), uint64_t{u32(d)});
        for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(d[i], 0x3e) << n;
        memset(d, 1, n);
        wide1(word(kzo::word_bzero_64), {u32(d), n});
        for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(d[i], 0) << n;
      }
    }
  }
}

TEST(FastFill, ZeroLengthTouchesNothing) {
  Guarded g(1);
  // Both pointers lie in PROT_NONE pages, so even a single-byte read or write would crash the
  // test.
  for (uint8_t* p : {g.before(), g.end()}) {
    EXPECT_EQ(lib().entry<Fill3>(kzo::word_memset_32)(p, 0xff, 0), p);
    lib().entry<Zero2>(kzo::word_bzero_32)(p, 0);
    if (!wide_forms()) continue;
    EXPECT_EQ(wide1(word(kzo::word_memset_64), {u32(p), 0xff, 0}), uint64_t{u32(p)});
    EXPECT_EQ(wide1(word(kzo::word_bzero_64), {u32(p), 0}), uint64_t{u32(p)});
  }
}

}  // namespace
