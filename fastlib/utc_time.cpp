// Broken-down UTC time (the first six int fields of the guest's struct tm) to
// a signed 64-bit count of seconds since 1970-01-01 00:00:00, proleptic
// Gregorian calendar. No normalisation and no error result: out-of-range
// seconds, minutes, hours and days are used arithmetically.
//
// The tables are built by constant evaluation from the calendar rules:
// the month starts of common and leap years, the day number of January 1
// for the years-since-1900 values 1970..2097 (a table shortcut), and for
// -300..500 the leap days L[t] with 365*t + L[t] - 25,550 = the day number
// of January 1 of year t + 1900. Other years are brought into -300..499 by
// whole 400-year cycles of 146,097 days.
//
// Unlike a plain reading of the fields, a month outside 0..11 is folded into
// the year (as timegm does), the year arithmetic is done so that no field
// value can overflow it, and hours and minutes are multiplied in 64 bits.
#include <stdint.h>

namespace {

constexpr int64_t floor_div(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

// Leap years among calendar years 1 .. y (y may be zero or negative).
constexpr int64_t leap_years_through(int64_t y) { return floor_div(y, 4) - floor_div(y, 100) + floor_div(y, 400); }

// Days from 1970-01-01 to January 1 of calendar year y.
constexpr int64_t year_start_day(int64_t y) {
  return 365 * (y - 1970) + leap_years_through(y - 1) - leap_years_through(1969);
}

constexpr bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

constexpr int kFastFirst = 1970, kFastCount = 128;     // years since 1900
constexpr int kReducedFirst = -300, kReducedLast = 500;  // years since 1900
constexpr int kReducedCount = kReducedLast - kReducedFirst + 1;

struct Tables {
  int32_t month_start[2][12];
  int32_t year_start[kFastCount];
  int8_t leap_days[kReducedCount];
};

constexpr Tables make_tables() {
  Tables t{};
  constexpr int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  for (int leap = 0; leap < 2; ++leap) {
    int32_t sum = 0;
    for (int m = 0; m < 12; ++m) {
      t.month_start[leap][m] = sum;
      sum += kMonthDays[m] + (leap && m == 1);
    }
  }
  for (int i = 0; i < kFastCount; ++i)
    t.year_start[i] = static_cast<int32_t>(year_start_day(kFastFirst + i + 1900));
  for (int i = 0; i < kReducedCount; ++i) {
    int64_t years = kReducedFirst + i;
    t.leap_days[i] = static_cast<int8_t>(year_start_day(years + 1900) - 365 * years + 25550);
  }
  return t;
}

constexpr Tables kTables = make_tables();

static_assert(kTables.year_start[0] == 693961);
static_assert(kTables.leap_days[0] == -90 && kTables.leap_days[70 - kReducedFirst] == 0 &&
              kTables.leap_days[kReducedCount - 1] == 104);
static_assert(kTables.month_start[1][2] == 60 && kTables.month_start[0][11] == 334);

constexpr bool tables_agree() {
  for (int i = 0; i + 1 < kFastCount; ++i)
    if ((kTables.year_start[i + 1] - kTables.year_start[i] != 365) != is_leap(kFastFirst + i + 1900)) return false;
  for (int i = 0; i + 1 < kReducedCount; ++i)
    if ((kTables.leap_days[i + 1] != kTables.leap_days[i]) != is_leap(kReducedFirst + i + 1900)) return false;
  return true;
}
static_assert(tables_agree());

}  // namespace

extern "C" int64_t utc_seconds_from_tm(const int32_t* tm) {
  const int32_t seconds = tm[0], minutes = tm[1], hours = tm[2];
  const int32_t mday = tm[3], month = tm[4], year = tm[5];

  // Whole years of the month field go to the year; the month becomes 0..11.
  int32_t year_carry = month / 12;
  int32_t m = month % 12;
  if (m < 0) {
    m += 12;
    year_carry -= 1;
  }
  const int64_t t = int64_t{year} + year_carry;

  int64_t days;
  bool leap;
  if (static_cast<uint64_t>(t - kFastFirst) < kFastCount - 1) {
    const int32_t* ys = &kTables.year_start[t - kFastFirst];
    days = ys[0];
    leap = ys[1] - ys[0] != 365;
  } else {
    int32_t r;
    int32_t cycles = 0;
    if (t >= kReducedFirst && t < kReducedLast) {
      r = static_cast<int32_t>(t);
    } else {
      // t = 400 * cycles + r, from the two 32-bit parts separately, then r
      // moved into -300..499 by whole cycles.
      cycles = year / 400 + year_carry / 400;
      r = year % 400 + year_carry % 400;
      while (r >= kReducedLast) {
        r -= 400;
        cycles += 1;
      }
      while (r < kReducedFirst) {
        r += 400;
        cycles -= 1;
      }
    }
    const int8_t* ld = &kTables.leap_days[r - kReducedFirst];
    days = int64_t{365} * r + ld[0] - 25550 + int64_t{146097} * cycles;
    leap = ld[1] != ld[0];
  }
  days += kTables.month_start[leap][m];
  return (days + mday - 1) * 86400 + int64_t{hours} * 3600 + int64_t{minutes} * 60 + seconds;
}
