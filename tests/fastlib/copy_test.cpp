// memcpy and memmove, narrow and wide, against a copy through a separate
// buffer: every length to 300 at every alignment pair, apart and
// overlapping in both directions; sizes around every size class; overlaps
// of 1, 15, 16 and 17 bytes; sources and destinations next to unmapped pages.
#include <algorithm>
#include <string>

#include "tests/fastlib/fastlib_util.h"

namespace {
using namespace fltest;

struct Entry {
  const char* name;
  unsigned narrow_word, wide_word;
};
const Entry kEntries[] = {
    {"memcpy", kzo::word_memcpy_32, kzo::word_memcpy_64},
    {"memmove", kzo::word_memmove_32, kzo::word_memmove_64},
};

void ref_move(uint8_t* dst, const uint8_t* src, uint32_t n) {
  std::vector<uint8_t> tmp(src, src + n);
  for (uint32_t i = 0; i < n; ++i) dst[i] = tmp[i];
}

// Offsets of a case inside one memory area.
struct Layout {
  uint32_t dst, src, n;
};

std::string describe(const Layout& l, uint8_t* base) {
  return "n=" + std::to_string(l.n) + " dst%16=" + std::to_string((u32(base) + l.dst) & 15) +
         " src%16=" + std::to_string((u32(base) + l.src) & 15) +
         " dst-src=" + std::to_string(static_cast<int64_t>(l.dst) - l.src);
}

// Runs `cases` on copies of `init` through the narrow and the wide routine
// and compares every byte of the area and every result with the reference.
void run_cases(const Entry& e, const std::vector<uint8_t>& init, uint8_t* narrow_area, uint8_t* wide_area,
               const std::vector<Layout>& cases, bool disjoint_areas) {
  // With disjoint_areas every case has its own part of the area, so all run
  // on one copy; otherwise each case gets a fresh copy.
  std::vector<uint8_t> want(init);
  auto reset = [&](uint8_t* area) { std::copy(init.begin(), init.end(), area); };
  auto narrow = lib().entry<Copy3>(e.narrow_word);
  if (disjoint_areas) {
    for (const Layout& l : cases) ref_move(want.data() + l.dst, want.data() + l.src, l.n);
    reset(narrow_area);
    reset(wide_area);
    WideBatch batch(word(e.wide_word));
    for (const Layout& l : cases) {
      void* r = narrow(narrow_area + l.dst, narrow_area + l.src, l.n);
      ASSERT_EQ(r, narrow_area + l.dst) << e.name << " narrow result " << describe(l, narrow_area);
      batch.add(u32(wide_area + l.dst), u32(wide_area + l.src), l.n);
    }
    if (wide_forms()) batch.run();
    else std::copy(want.begin(), want.end(), wide_area);  // only the narrow form is checked
    for (size_t i = 0; i < batch.results().size(); ++i)
      ASSERT_EQ(batch.results()[i], uint64_t{u32(wide_area + cases[i].dst)}) << e.name << " wide result";
    for (size_t i = 0; i < init.size(); ++i) {
      if (narrow_area[i] != want[i] || wide_area[i] != want[i]) {
        // Find the case that owns byte i for the message.
        std::string which;
        for (const Layout& l : cases)
          if (i + 64 >= std::min(l.dst, l.src) && i < std::max(l.dst, l.src) + l.n + 64) which = describe(l, narrow_area);
        FAIL() << e.name << " byte " << i << " narrow " << int{narrow_area[i]} << " wide " << int{wide_area[i]}
               << " want " << int{want[i]} << " near case " << which;
      }
    }
    return;
  }
  for (const Layout& l : cases) {
    uint32_t lo = std::min(l.dst, l.src) >= 64 ? std::min(l.dst, l.src) - 64 : 0;
    uint32_t hi = std::min<uint32_t>(std::max(l.dst, l.src) + l.n + 64, init.size());
    std::copy(init.begin() + lo, init.begin() + hi, want.begin() + lo);
    ref_move(want.data() + l.dst, want.data() + l.src, l.n);
    std::copy(init.begin() + lo, init.begin() + hi, narrow_area + lo);
    std::copy(init.begin() + lo, init.begin() + hi, wide_area + lo);
    ASSERT_EQ(narrow(narrow_area + l.dst, narrow_area + l.src, l.n), narrow_area + l.dst) << e.name;
    for (uint32_t i = lo; i < hi; ++i)
      ASSERT_EQ(narrow_area[i], want[i]) << e.name << " narrow at " << i << " " << describe(l, narrow_area);
    if (!wide_forms()) continue;
    ASSERT_EQ(wide1(word(e.wide_word), {u32(wide_area + l.dst), u32(wide_area + l.src), l.n}),
              uint64_t{u32(wide_area + l.dst)})
        << e.name << " wide result";
    for (uint32_t i = lo; i < hi; ++i)
      ASSERT_EQ(wide_area[i], want[i]) << e.name << " wide at " << i << " " << describe(l, wide_area);
  }
}

TEST(FastCopy, EveryLengthTo300AtEveryAlignmentPairApartAndOverlapping) {
  const uint32_t slot = 768;
  const uint32_t slots = 256 * 4;
  std::vector<uint8_t> init(slots * slot);
  fill_pattern(init.data(), init.size(), 1);
  Guarded narrow_area((init.size() + kPage - 1) / kPage), wide_area((init.size() + kPage - 1) / kPage);
  for (const Entry& e : kEntries) {
    for (uint32_t n = 0; n <= 300; ++n) {
      std::vector<Layout> cases;
      for (uint32_t sa = 0; sa < 16; ++sa) {
        for (uint32_t da = 0; da < 16; ++da) {
          uint32_t base = ((sa * 16 + da) * 4) * slot + 32;
          // Apart, dst above src.
          cases.push_back({base + 368 + da, base + sa, n});
          base += slot;
          // Apart, dst below src.
          cases.push_back({base + da, base + 368 + sa, n});
          base += slot;
          // Overlapping by a distance that varies with n; 0 means dst = src.
          uint32_t d = 16 * (n % 3) + ((da - sa) & 15);
          cases.push_back({base + sa + d, base + sa, n});
          base += slot;
          d = 16 * (n % 3) + ((sa - da) & 15);
          cases.push_back({base + da, base + da + d, n});
        }
      }
      run_cases(e, init, narrow_area.begin(), wide_area.begin(), cases, true);
      if (HasFailure()) return;
    }
  }
}

TEST(FastCopy, SizesAroundEveryThresholdAndOverlapsOfOneToSeventeenBytes) {
  const uint32_t sizes[] = {31,    32,    33,    47,    48,     49,     63,     64,     65,     79,
                            80,    81,    127,   128,   129,    8191,   8192,   8193,   16383,  16384,
                            65535, 65536, 65537, 65552, 131071, 131072, 131073, 131200, 262143, 262144,
                            262145};
  const uint32_t area = 2 * 262160 + 4 * kPage;
  std::vector<uint8_t> init(area);
  fill_pattern(init.data(), init.size(), 2);
  Guarded narrow_area(area / kPage), wide_area(area / kPage);
  for (const Entry& e : kEntries) {
    std::vector<Layout> cases;
    for (uint32_t n : sizes) {
      // Apart, both directions, a few alignment pairs.
      const uint32_t aligns[][2] = {{0, 0}, {1, 0}, {0, 1}, {3, 13}, {15, 15}, {8, 0}};
      for (auto& a : aligns) {
        cases.push_back({262160 + 4096 + a[0], 64 + a[1], n});
        cases.push_back({64 + a[0], 262160 + 4096 + a[1], n});
      }
      for (int d : {1, -1, 15, -15, 16, -16, 17, -17, 64, -64, 448, -448}) {
        for (uint32_t sa : {0u, 5u}) {
          uint32_t src = 1024 + sa;
          cases.push_back({static_cast<uint32_t>(src + d), src, n});
        }
      }
      // Overlaps at large distances pick the cached or streaming loops.
      for (uint32_t d : {4096u, 65536u, 65536u + 16u, 200000u}) {
        if (d >= n) continue;
        cases.push_back({64 + 7 + d, 64 + 3, n});
        cases.push_back({64 + 7, 64 + 3 + d, n});
      }
    }
    run_cases(e, init, narrow_area.begin(), wide_area.begin(), cases, false);
    if (HasFailure()) return;
  }
}

TEST(FastCopy, SourcesAndDestinationsNextToUnmappedPages) {
  Guarded src_area(70), dst_area(70);
  std::vector<uint32_t> lengths;
  for (uint32_t n = 1; n <= 300; ++n) lengths.push_back(n);
  for (uint32_t n : {4095u, 4096u, 4097u, 8192u + 33u, 65536u + 7u, 131072u + 100u, 262144u + 3u}) lengths.push_back(n);
  fill_pattern(src_area.begin(), src_area.size(), 3);
  for (const Entry& e : kEntries) {
    auto narrow = lib().entry<Copy3>(e.narrow_word);
    for (uint32_t n : lengths) {
      for (uint32_t shift = 0; shift < 16; ++shift) {
        if (n > 300 && shift % 5) continue;
        // Source ends on the last byte before the guard, destination starts
        // right after the leading guard (shifted), and the mirror case.
        uint8_t* srcs[2] = {src_area.end() - n, src_area.begin()};
        uint8_t* dsts[2] = {dst_area.begin() + shift, dst_area.end() - n - shift};
        for (int side = 0; side < 2; ++side) {
          uint8_t* s = srcs[side];
          uint8_t* d = dsts[side];
          memset(d, 0, n);
          ASSERT_EQ(narrow(d, s, n), d);
          ASSERT_EQ(memcmp(d, s, n), 0) << e.name << " narrow n=" << n << " side " << side;
          if (!wide_forms()) continue;
          memset(d, 0, n);
          ASSERT_EQ(wide1(word(e.wide_word), {u32(d), u32(s), n}), uint64_t{u32(d)});
          ASSERT_EQ(memcmp(d, s, n), 0) << e.name << " wide n=" << n << " side " << side;
        }
      }
    }
  }
}

TEST(FastCopy, ZeroLengthTouchesNothingAndReturnsDst) {
  Guarded g(1);
  for (const Entry& e : kEntries) {
    for (auto [d, s] : {std::pair{g.before(), g.end()}, std::pair{g.end(), g.before()}, std::pair{g.before(), g.before()}}) {
      EXPECT_EQ(lib().entry<Copy3>(e.narrow_word)(d, s, 0), d) << e.name;
      if (wide_forms()) EXPECT_EQ(wide1(word(e.wide_word), {u32(d), u32(s), 0}), uint64_t{u32(d)}) << e.name;
    }
  }
}

}  // namespace
