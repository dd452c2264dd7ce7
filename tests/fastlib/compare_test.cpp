// memcmp, strcmp and strncmp in both forms against plain byte loops: every
// length to 300 at every pair of alignments, long buffers whose difference
// sits anywhere across page runs, and operands that end on the last byte
// before an unmapped page or start on the first byte after one.
#include <stdlib.h>

#include <string>

#include "tests/fastlib/fastlib_util.h"

namespace {
using namespace fltest;

enum Kind { kMem, kStr, kStrn };

int ref_compare(Kind kind, const uint8_t* a, const uint8_t* b, uint32_t n) {
  for (uint32_t i = 0; kind == kStr || i < n; ++i) {
    if (a[i] != b[i]) return int{a[i]} - int{b[i]};
    if (kind != kMem && a[i] == 0) return 0;
  }
  return 0;
}

struct Forms {
  Kind kind;
  const char* name;
  unsigned narrow_word, wide_word;
};
const Forms kForms[] = {
    {kMem, "memcmp", kzo::word_memcmp_32, kzo::word_memcmp_64},
    {kStr, "strcmp", kzo::word_strcmp_32, kzo::word_strcmp_64},
    {kStrn, "strncmp", kzo::word_strncmp_32, kzo::word_strncmp_64},
};

int narrow_call(const Forms& f, const void* a, const void* b, uint32_t n) {
  if (f.kind == kStr) return lib().entry<Cmp2>(f.narrow_word)(a, b);
  return lib().entry<Cmp3>(f.narrow_word)(a, b, n);
}

// A pair of operands built for one case.
struct Operands {
  uint8_t* a;
  uint8_t* b;
  uint32_t n;  // bound (memcmp, strncmp)
};

// Runs a batch of prepared cases through both forms and the byte loop.
void check_cases(const Forms& f, const std::vector<Operands>& cases, const std::string& what) {
  WideBatch batch(word(f.wide_word));
  if (wide_forms()) {
    for (const Operands& c : cases) batch.add(u32(c.a), u32(c.b), c.n);
    batch.run();
  }
  int failures = 0;
  for (size_t i = 0; i < cases.size() && failures < 5; ++i) {
    const Operands& c = cases[i];
    int want = ref_compare(f.kind, c.a, c.b, c.n);
    int narrow = narrow_call(f, c.a, c.b, c.n);
    int wide = wide_forms() ? static_cast<int>(static_cast<uint32_t>(batch.results()[i])) : want;
    if (narrow != want || wide != want) {
      ++failures;
      ADD_FAILURE() << f.name << " " << what << " n=" << c.n << " a%16=" << (u32(c.a) & 15)
                    << " b%16=" << (u32(c.b) & 15) << " a%4096=" << (u32(c.a) & 4095)
                    << " b%4096=" << (u32(c.b) & 4095) << ": narrow " << narrow << " wide " << wide
                    << " byte loop " << want;
    }
  }
}

// Writes operand contents: a random string or buffer in `a`, a copy in `b`
// with one byte changed at `diff` (none when diff is past the end), and
// bytes after the compared range that differ, so reading past it shows.
void build(Kind kind, uint8_t* a, uint8_t* b, uint32_t len, uint32_t diff, uint32_t seed) {
  for (uint32_t i = 0; i < len; ++i) {
    uint8_t v = pattern(i, seed);
    if (kind != kMem && v == 0) v = 0x80;
    a[i] = b[i] = v;
  }
  if (kind != kMem) a[len] = b[len] = 0;
  uint32_t stop = kind == kMem ? len : len + 1;
  for (uint32_t i = stop; i < stop + 16; ++i) {
    a[i] = static_cast<uint8_t>(0x11 + i);
    b[i] = static_cast<uint8_t>(0xee - i);
  }
  if (diff < stop) {
    // Both signs, and values on either side of 0x80.
    uint8_t delta = static_cast<uint8_t>(1 + (seed % 3) * 0x40 + (seed & 1) * 0x7f);
    b[diff] = static_cast<uint8_t>(a[diff] + delta);
    if (kind != kMem && b[diff] == 0) b[diff] = 1;
  }
}

TEST(FastCompare, EveryLengthTo300AtEveryAlignmentPairMatchesTheByteLoop) {
  const uint32_t stride = 400;
  std::vector<uint8_t> arena_a(256 * stride + 64), arena_b(256 * stride + 64);
  for (const Forms& f : kForms) {
    for (uint32_t n = 0; n <= 300; ++n) {
      std::vector<Operands> cases;
      for (uint32_t sa = 0; sa < 16; ++sa) {
        for (uint32_t sb = 0; sb < 16; ++sb) {
          uint32_t slot = sa * 16 + sb;
          uint8_t* a = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(arena_a.data()) + 15 + slot * stride) & ~uintptr_t{15}) + sa;
          uint8_t* b = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(arena_b.data()) + 15 + slot * stride) & ~uintptr_t{15}) + sb;
          uint32_t seed = n * 256 + slot;
          // strncmp: strings shorter than, equal to and longer than the bound.
          uint32_t len = f.kind == kStrn ? (n * 3 + sa + sb) % (n + 12) : n;
          uint32_t span = std::max(len, n) + 1;
          uint32_t diff = (n * 7 + sa * 5 + sb * 3) % (span + 1);
          build(f.kind, a, b, len, diff, seed);
          cases.push_back({a, b, n});
        }
      }
      check_cases(f, cases, "small");
      if (HasFailure()) return;
    }
  }
}

TEST(FastCompare, LongOperandsAroundEveryThresholdAndPageRun) {
  Guarded ga(70), gb(70);
  const uint32_t sizes[] = {15,   16,    17,    18,    19,    20,    21,     31,     32,     33,
                            48,   64,    79,    80,    127,   128,   4095,   4096,   4097,   8192,
                            16383, 16384, 65536, 131071, 131072, 131073, 131200, 262144};
  const uint32_t offsets[][2] = {{0, 0}, {1, 0}, {0, 4095}, {100, 3000}, {4095, 4081}, {4080, 17}, {2049, 7}};
  for (const Forms& f : kForms) {
    std::vector<Operands> cases;
    std::vector<uint32_t> seeds;
    for (uint32_t n : sizes) {
      for (auto& off : offsets) {
        for (uint32_t where = 0; where < 5; ++where) {
          cases.push_back({ga.begin() + off[0], gb.begin() + off[1], n});
          seeds.push_back(n + where + off[0]);
        }
      }
    }
    // Build and check one case at a time: the operands share the regions.
    for (size_t i = 0; i < cases.size(); ++i) {
      Operands c = cases[i];
      uint32_t len = c.n;
      uint32_t diff = (i % 5 == 0) ? 0 : (i % 5 == 1) ? len - 1 : (i % 5 == 2) ? len / 2 + 3 : (i % 5 == 3) ? len + 5 : len;
      if (f.kind == kStrn) len = c.n + (i % 3);  // string may run past the bound
      if (u32(c.a) - u32(ga.begin()) + len + 20 > ga.size()) continue;
      build(f.kind, c.a, c.b, len, diff, seeds[i]);
      check_cases(f, {c}, "long");
      if (HasFailure()) return;
    }
  }
}

TEST(FastCompare, BuffersDifferingOnlyInTheirLastByteAtEveryLengthToSeveralPages) {
  Guarded ga(4), gb(4);
  for (const Forms& f : kForms) {
    if (f.kind == kStr) continue;
    uint8_t* a = ga.begin() + 3;
    uint8_t* b = gb.begin() + 1000;
    for (uint32_t i = 0; i < 12000; ++i) a[i] = b[i] = pattern(i, 5) | 1;
    std::vector<Operands> cases;
    for (uint32_t n = 1; n <= 12000; n += (n < 600 ? 1 : 7)) cases.push_back({a, b, n});
    // Each case changes b[n - 1]; restore it afterwards.
    WideBatch batch(word(f.wide_word));
    for (const Operands& c : cases) {
      uint8_t keep = c.b[c.n - 1];
      c.b[c.n - 1] = static_cast<uint8_t>(keep + 0x81);
      int want = int{c.a[c.n - 1]} - int{c.b[c.n - 1]};
      ASSERT_EQ(narrow_call(f, c.a, c.b, c.n), want) << f.name << " n=" << c.n;
      batch.clear();
      batch.add(u32(c.a), u32(c.b), c.n);
      if (wide_forms() && (c.n % 97 == 1 || c.n < 200)) {
        batch.run();
        ASSERT_EQ(static_cast<int>(static_cast<uint32_t>(batch.results()[0])), want) << f.name << " wide n=" << c.n;
      }
      c.b[c.n - 1] = keep;
    }
  }
}

TEST(FastCompare, StringsEndingOnTheLastByteBeforeAnUnmappedPage) {
  Guarded ga(1), gb(1), gc(1);
  for (const Forms& f : kForms) {
    std::vector<Operands> cases;
    std::vector<std::vector<uint8_t>> keep;
    // Lengths 0..63 put the start at every alignment; the second operand
    // also ends at its page end, or sits mid-page at every alignment.
    for (uint32_t len = 0; len < 64; ++len) {
      for (uint32_t where = 0; where < 17; ++where) {
        uint32_t stop = f.kind == kMem ? len : len + 1;
        uint8_t* a = ga.end() - stop;
        uint8_t* b = where == 16 ? gb.end() - stop : gc.begin() + 2000 + where;
        for (uint32_t i = 0; i < len; ++i) a[i] = b[i] = pattern(i, len) | 0x40;
        if (f.kind != kMem) a[len] = b[len] = 0;
        uint32_t n = f.kind == kStrn ? stop + 40 : stop;  // bound well past the end
        if (f.kind == kMem) n = len;
        int want = ref_compare(f.kind, a, b, n);
        EXPECT_EQ(narrow_call(f, a, b, n), want) << f.name << " len " << len;
        if (wide_forms())
          EXPECT_EQ(static_cast<int>(static_cast<uint32_t>(wide1(word(f.wide_word), {u32(a), u32(b), n}))), want)
              << f.name << " len " << len;
        // The same with the operands swapped, so each side meets the page end.
        want = ref_compare(f.kind, b, a, n);
        EXPECT_EQ(narrow_call(f, b, a, n), want) << f.name << " swapped len " << len;
      }
    }
  }
}

TEST(FastCompare, OperandsStartingRightAfterAnUnmappedPage) {
  Guarded ga(2), gb(2);
  for (const Forms& f : kForms) {
    for (uint32_t len = 0; len < 48; ++len) {
      for (uint32_t sb = 0; sb < 16; ++sb) {
        uint8_t* a = ga.begin();
        uint8_t* b = gb.begin() + sb;
        build(f.kind, a, b, len, len / 2 + sb % 3, len + sb);
        uint32_t n = f.kind == kStrn ? len + sb : len;
        int want = ref_compare(f.kind, a, b, n);
        EXPECT_EQ(narrow_call(f, a, b, n), want);
        EXPECT_EQ(narrow_call(f, b, a, n), ref_compare(f.kind, b, a, n));
        if (wide_forms())
          EXPECT_EQ(static_cast<int>(static_cast<uint32_t>(wide1(word(f.wide_word), {u32(a), u32(b), n}))), want);
      }
    }
  }
}

TEST(FastCompare, ZeroLengthTouchesNothing) {
  Guarded g(1);
  for (const Forms& f : kForms) {
    if (f.kind == kStr) continue;
    EXPECT_EQ(narrow_call(f, g.before(), g.end(), 0), 0) << f.name;
    if (wide_forms()) EXPECT_EQ(wide1(word(f.wide_word), {u32(g.before()), u32(g.end()), 0}) & 0xffffffffu, 0u) << f.name;
  }
}

TEST(FastCompare, DecidingBytesCompareUnsigned) {
  struct Case {
    const char* a;
    const char* b;
    uint32_t n;
    int want_str, want_mem;
  } cases[] = {
      {"abc", "abcd", 5, -100, -100},
      {"\xff", "\x01", 1, 254, 254},
      {"\x80", "\x7f", 1, 1, 1},
      {"abc\0x", "abc\0y", 6, 0, 'x' - 'y'},
      {"", "", 1, 0, 0},
  };
  for (const Case& c : cases) {
    const Forms& mem = kForms[0];
    const Forms& str = kForms[1];
    const Forms& strn = kForms[2];
    EXPECT_EQ(narrow_call(str, c.a, c.b, 0), c.want_str);
    EXPECT_EQ(narrow_call(strn, c.a, c.b, c.n), c.want_str);
    EXPECT_EQ(narrow_call(mem, c.a, c.b, c.n), c.want_mem);
    if (!wide_forms()) continue;
    EXPECT_EQ(static_cast<int>(wide1(word(str.wide_word), {u32(c.a), u32(c.b)})), c.want_str);
    EXPECT_EQ(static_cast<int>(wide1(word(strn.wide_word), {u32(c.a), u32(c.b), c.n})), c.want_str);
    EXPECT_EQ(static_cast<int>(wide1(word(mem.wide_word), {u32(c.a), u32(c.b), c.n})), c.want_mem);
  }
}

}  // namespace
