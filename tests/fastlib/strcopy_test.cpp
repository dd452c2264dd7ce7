// strcpy_32 and strncpy_32 against byte loops: every string length to 200
// at every pair of alignments with counts below, at and past the length;
// strings and counts that end on the last byte before an unmapped page.
#include <string>

#include "tests/fastlib/fastlib_util.h"

namespace {
using namespace fltest;

Str2 strcpy32() { return lib().entry<Str2>(kzo::word_strcpy_32); }
Str3 strncpy32() { return lib().entry<Str3>(kzo::word_strncpy_32); }

void ref_strncpy(uint8_t* d, const uint8_t* s, uint32_t n) {
  uint32_t i = 0;
  for (; i < n && s[i]; ++i) d[i] = s[i];
  for (; i < n; ++i) d[i] = 0;
}

// A string of `len` nonzero bytes, its terminator, then nonzero bytes again
// (so reading on past the terminator would be seen in a copy).
void make_string(uint8_t* s, uint32_t len, uint32_t seed, uint32_t extra = 40) {
  for (uint32_t i = 0; i < len + 1 + extra; ++i) s[i] = pattern(i, seed) | 0x81;
  s[len] = 0;
}

TEST(FastStringCopy, EveryLengthTo200AtEveryAlignmentPair) {
  const uint32_t slot = 640;
  std::vector<uint8_t> src(slot), dst(slot), want(slot);
  for (uint32_t len = 0; len <= 200; ++len) {
    for (uint32_t sa = 0; sa < 16; ++sa) {
      for (uint32_t da = 0; da < 16; ++da) {
        uint8_t* s = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(src.data()) + 15) & ~uintptr_t{15}) + sa;
        make_string(s, len, len * 256 + sa * 16 + da);
        uint8_t* dbase = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(dst.data()) + 15) & ~uintptr_t{15});
        uint8_t* d = dbase + 16 + da;
        // strcpy, then strncpy with counts around the length.
        const uint32_t counts[] = {0, 1, len ? len - 1 : 0, len, len + 1, len + 2 + sa, len + 100, (len * 7 + da) % 300};
        for (int which = -1; which < 8; ++which) {
          memset(dst.data(), 0x5a, slot);
          want = dst;
          uint8_t* w = want.data() + (d - dst.data());
          void* r;
          if (which < 0) {
            for (uint32_t i = 0; i <= len; ++i) w[i] = s[i];
            r = strcpy32()(reinterpret_cast<char*>(d), reinterpret_cast<const char*>(s));
          } else {
            ref_strncpy(w, s, counts[which]);
            r = strncpy32()(reinterpret_cast<char*>(d), reinterpret_cast<const char*>(s), counts[which]);
          }
          ASSERT_EQ(r, d);
          if (memcmp(dst.data(), want.data(), slot) == 0) continue;
          for (uint32_t i = 0; i < slot; ++i) {
            ASSERT_EQ(dst[i], want[i]) << (which < 0 ? "strcpy" : "strncpy") << " len " << len << " src%16 " << sa
                                       << " dst%16 " << da << " n " << (which < 0 ? 0 : counts[which])
                                       << " at dst" << static_cast<int>(i) - static_cast<int>(d - dst.data());
          }
        }
      }
    }
  }
}

TEST(FastStringCopy, LongStringsAndLongZeroFills) {
  Guarded gs(4), gd(4);
  for (uint32_t len : {255u, 256u, 1000u, 4095u, 5000u, 9000u}) {
    for (uint32_t sa : {0u, 1u, 9u, 15u}) {
      for (uint32_t da : {0u, 3u, 8u}) {
        uint8_t* s = gs.begin() + sa;
        uint8_t* d = gd.begin() + da;
        if (sa + len + 60 > gs.size()) continue;
        make_string(s, len, len + sa, 40);
        for (uint32_t n : {len, len + 1, len + 17, len + 64 + 15 + da, len + 2000}) {
          if (da + n > gd.size()) continue;
          std::vector<uint8_t> want(gd.begin(), gd.end());
          ref_strncpy(want.data() + da, s, n);
          ASSERT_EQ(strncpy32()(reinterpret_cast<char*>(d), reinterpret_cast<const char*>(s), n),
                    reinterpret_cast<char*>(d));
          ASSERT_EQ(memcmp(want.data(), gd.begin(), gd.size()), 0) << "strncpy len " << len << " n " << n;
        }
        memset(gd.begin(), 0x33, gd.size());
        ASSERT_EQ(strcpy32()(reinterpret_cast<char*>(d), reinterpret_cast<const char*>(s)), reinterpret_cast<char*>(d));
        ASSERT_EQ(memcmp(d, s, len + 1), 0);
        ASSERT_EQ(d[len + 1], 0x33) << "nothing after the terminator";
      }
    }
  }
}

TEST(FastStringCopy, SourcesEndingBeforeOrStartingAfterAnUnmappedPage) {
  Guarded gs(2), gd(2);
  for (uint32_t len = 0; len < 100; ++len) {
    for (uint32_t da = 0; da < 16; ++da) {
      // The terminator is the last byte before the guard page.
      uint8_t* s = gs.end() - len - 1;
      for (uint32_t i = 0; i < len; ++i) s[i] = pattern(i, len) | 1;
      s[len] = 0;
      uint8_t* d = gd.begin() + 64 + da;
      strcpy32()(reinterpret_cast<char*>(d), reinterpret_cast<const char*>(s));
      ASSERT_EQ(memcmp(d, s, len + 1), 0) << len;
      strncpy32()(reinterpret_cast<char*>(d), reinterpret_cast<const char*>(s), len + 1000);
      ASSERT_EQ(memcmp(d, s, len + 1), 0) << len;
      // No terminator at all up to the page end: the count stops the copy.
      uint8_t* t = gs.end() - len - 1;
      t[len] = 0x7f;
      memset(d, 0, len + 2);
      strncpy32()(reinterpret_cast<char*>(d), reinterpret_cast<const char*>(t), len + 1);
      ASSERT_EQ(memcmp(d, t, len + 1), 0) << len;
      ASSERT_EQ(d[len + 1], 0) << len;
      // A source that starts right after the leading guard page.
      uint8_t* u = gs.begin();
      make_string(u, len, len);
      strcpy32()(reinterpret_cast<char*>(d), reinterpret_cast<const char*>(u));
      ASSERT_EQ(memcmp(d, u, len + 1), 0) << len;
    }
  }
}

TEST(FastStringCopy, CountEdgeCases) {
  uint8_t d[256];
  // Empty source: strcpy writes one zero, strncpy with n = 5 five zeros.
  memset(d, 0xee, sizeof d);
  strcpy32()(reinterpret_cast<char*>(d), "");
  EXPECT_EQ(d[0], 0);
  EXPECT_EQ(d[1], 0xee);
  memset(d, 0xee, sizeof d);
  strncpy32()(reinterpret_cast<char*>(d), "", 5);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(d[i], 0);
  EXPECT_EQ(d[5], 0xee);
  // n = 1 with a non-empty source writes exactly one byte.
  memset(d, 0xee, sizeof d);
  strncpy32()(reinterpret_cast<char*>(d), "xyz", 1);
  EXPECT_EQ(d[0], 'x');
  EXPECT_EQ(d[1], 0xee);
  // n = 0 touches nothing, even with pointers into an unmapped page.
  Guarded g(1);
  EXPECT_EQ(strncpy32()(reinterpret_cast<char*>(g.before()), reinterpret_cast<char*>(g.end()), 0),
            reinterpret_cast<char*>(g.before()));
}

}  // namespace
