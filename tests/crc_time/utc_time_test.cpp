// Broken-down UTC time to seconds (record word 20) against the C library's
// timegm with a 64-bit time_t, and against a days-from-civil count
// (utc_reference.h) wherever timegm cannot give a result (a normalised year
// outside the range of int).
#include <errno.h>
#include <stdint.h>
#include <time.h>

#include <random>

#include <gtest/gtest.h>

#include "kzo/record_words.h"
#include "testhost/loader.h"
#include "tests/crc_time/utc_reference.h"

namespace {

using namespace utc_reference;
using Utc = int64_t (*)(const int32_t* fields);
constexpr unsigned kWord = kzo::word_utc_seconds_from_tm;

int64_t routine(const Fields& f) {
  return kzo::testhost::library().entry<Utc>(kWord)(reinterpret_cast<const int32_t*>(&f));
}

TEST(UtcSecondsFromTm, NamedDates) {
  struct Case {
    Fields f;
    int64_t seconds;
  } const cases[] = {
      {{0, 0, 0, 1, 0, 70}, 0},
      {{59, 59, 23, 31, 11, 69}, -1},
      {{0, 0, 12, 29, 1, 100}, 951825600},
      {{0, 0, 0, 1, 2, 200}, 4107542400},       // 2100 is not a leap year
      {{8, 14, 3, 19, 0, 138}, 2147483648},     // past 32 bits
      {{0, 0, 0, 1, 0, -1900}, -62167219200},   // year 0
      {{0, 0, 0, 1, 2, -1900}, -62162035200},   // year 0 is a leap year: Feb 29 before
      {{0, 0, 0, 1, 0, 100000}, 3153486211200}, // year 101900
      {{0, 0, 0, 32, 0, 70}, 31 * 86400},       // day 32 of January is February 1
      {{-1, 0, 0, 1, 0, 70}, -1},
      {{0, 0, 0, 0, 0, 70}, -86400},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(routine(c.f), c.seconds) << "year " << c.f.year << " month " << c.f.mon << " day " << c.f.mday;
    int64_t ref;
    ASSERT_TRUE(libc(c.f, &ref));
    EXPECT_EQ(ref, c.seconds);
  }
}

// The table shortcut (years 1970..2096 since 1900) and the reduced range
// (-300..499) meet the 400-year reduction without a jump: December 31 of one
// year and January 1 of the next are a day apart, and every year start
// agrees with timegm, across all four table edges.
TEST(UtcSecondsFromTm, TableEdgesContinueTheDayCount) {
  for (int32_t year : {-320, -310, -302, -301, -300, -299, 60, 69, 70, 71, 130, 197, 198, 485, 497, 498, 499,
                       500, 501, 502, 520, 1960, 1968, 1969, 1970, 1971, 2000, 2095, 2096, 2097, 2098, 2110}) {
    for (int32_t y = year - 1; y <= year + 1; ++y) {
      const Fields dec31{0, 0, 0, 31, 11, y}, jan1{0, 0, 0, 1, 0, y + 1}, mar1{0, 0, 0, 1, 2, y};
      EXPECT_EQ(routine(jan1) - routine(dec31), 86400) << "year " << y;
      for (const Fields& f : {dec31, jan1, mar1}) {
        int64_t ref;
        ASSERT_TRUE(libc(f, &ref));
        EXPECT_EQ(routine(f), ref) << "year " << f.year << " month " << f.mon;
      }
    }
  }
}

// Random fields in range: timegm is the reference for every one.
TEST(UtcSecondsFromTm, RandomFieldsInRangeMatchTimegm) {
  std::mt19937_64 rng(20261222);
  auto in = [&](int lo, int hi) { return static_cast<int32_t>(lo + static_cast<int64_t>(rng() % (hi - lo + 1))); };
  for (int i = 0; i < 300000; ++i) {
    const int span = i % 3;
    const int32_t year = span == 0 ? in(-400, 600) : span == 1 ? in(1900, 2200) : in(-2000000, 2000000);
    const Fields f{in(0, 60), in(0, 59), in(0, 23), in(1, 31), in(0, 11), year};
    int64_t ref;
    ASSERT_TRUE(libc(f, &ref));
    ASSERT_EQ(routine(f), ref) << f.year << "-" << f.mon << "-" << f.mday << " " << f.hour << ":" << f.min
                               << ":" << f.sec;
    ASSERT_EQ(independent(f), ref);
  }
}

// Random fields anywhere in int32: months outside 0..11, years far beyond the
// tables in both directions, hours and minutes whose products leave 32 bits.
// timegm where it has a result, the count written here always.
TEST(UtcSecondsFromTm, RandomFieldsOutOfRange) {
  std::mt19937_64 rng(42);
  auto any = [&]() { return static_cast<int32_t>(rng()); };
  auto small = [&](int range) { return static_cast<int32_t>(static_cast<int64_t>(rng() % (2 * range + 1)) - range); };
  int checked_by_timegm = 0;
  const int n = 200000;
  for (int i = 0; i < n; ++i) {
    Fields f{};
    switch (i % 4) {
      case 0:  // everything anywhere
        f = {any(), any(), any(), any(), any(), any()};
        break;
      case 1:  // months outside 0..11, moderate years
        f = {small(100), small(100), small(100), small(100), small(100000), small(5000)};
        break;
      case 2:  // huge years, ordinary rest
        f = {small(60), small(60), small(24), small(31), small(12), any()};
        break;
      default:  // big hours and minutes
        f = {small(1000), any(), any(), small(40), small(11) + 11, small(3000)};
        break;
    }
    const int64_t got = routine(f);
    ASSERT_EQ(got, independent(f)) << f.year << " " << f.mon << " " << f.mday << " " << f.hour << " " << f.min
                                   << " " << f.sec;
    int64_t ref;
    if (libc(f, &ref)) {
      ++checked_by_timegm;
      ASSERT_EQ(got, ref) << f.year << " " << f.mon << " " << f.mday << " " << f.hour << " " << f.min << " "
                          << f.sec;
    }
  }
  EXPECT_GT(checked_by_timegm, n / 2);
}

// The three cases that a literal reading of the fields gets wrong.
TEST(UtcSecondsFromTm, MonthsYearsAndProductsBeyondTheirRanges) {
  struct Case {
    Fields f;
    Fields same;  // an equivalent in-range record, or all zero to use the count here
  } const cases[] = {
      {{0, 0, 0, 1, 12, 70}, {0, 0, 0, 1, 0, 71}},
      {{0, 0, 0, 1, -1, 70}, {0, 0, 0, 1, 11, 69}},
      {{0, 0, 0, 1, -13, 70}, {0, 0, 0, 1, 11, 68}},
      {{0, 0, 0, 29, 25, 98}, {0, 0, 0, 29, 1, 100}},  // February 2000
      {{0, 0, 0, 1, 14, 2096}, {0, 0, 0, 1, 2, 2097}}, // month moves the year out of the shortcut
      {{0, 0, 0, 1, INT32_MAX, INT32_MAX}, {}},
      {{0, 0, 0, 1, INT32_MIN, INT32_MIN}, {}},
      {{0, 0, 0, 1, 11, INT32_MAX}, {}},
      {{0, 0, 0, 1, 0, INT32_MIN}, {}},
      {{0, 0, 0, 1, 0, INT32_MIN + 99}, {}},
      {{0, 0, INT32_MAX, 1, 0, 70}, {}},
      {{0, INT32_MIN, INT32_MIN, 1, 0, 70}, {}},
      {{INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX}, {}},
      {{INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN}, {}},
  };
  for (const Case& c : cases) {
    const Fields& s = c.same;
    const bool have_same = s.mday != 0;
    const int64_t expected = have_same ? routine(s) : independent(c.f);
    EXPECT_EQ(routine(c.f), expected) << "month " << c.f.mon << " year " << c.f.year << " hour " << c.f.hour;
    if (have_same) EXPECT_EQ(expected, independent(s));
  }
  EXPECT_EQ(routine({0, 0, INT32_MAX, 1, 0, 70}), int64_t{INT32_MAX} * 3600);
  EXPECT_EQ(routine({0, INT32_MIN, 0, 1, 0, 70}), int64_t{INT32_MIN} * 60);
}

}  // namespace
