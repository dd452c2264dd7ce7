// The references of the UTC time routine's tests and fuzzer: timegm with a
// 64-bit time_t, and a days-from-civil count (era and day-of-era,
// March-based years) for fields whose normalised year leaves int, where
// timegm has no result. Include with _TIME_BITS=64 defined.
#pragma once
#include <errno.h>
#include <stdint.h>
#include <time.h>

static_assert(sizeof(time_t) == 8, "the UTC references need a 64-bit time_t");

namespace utc_reference {

struct Fields {
  int32_t sec, min, hour, mday, mon, year;  // the first six fields of struct tm
};

// Days from 1970-01-01 to civil date y-m-d (m = 1..12), counting in 400-year
// eras of years that start on March 1.
inline int64_t days_from_civil(int64_t y, int m, int64_t d) {
  if (m <= 2) y -= 1;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t year_of_era = y - era * 400;
  const int month_from_march = (m + 9) % 12;
  const int64_t day_of_year = (153 * month_from_march + 2) / 5 + d - 1;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

// The seconds of the fields with whole years of the month moved to the year.
inline int64_t independent(const Fields& f) {
  int64_t year = int64_t{f.year} + 1900 + f.mon / 12;
  int mon = f.mon % 12;
  if (mon < 0) {
    mon += 12;
    year -= 1;
  }
  const int64_t days = days_from_civil(year, mon + 1, 1) + f.mday - 1;
  const int64_t s = days * 86400 + int64_t{f.hour} * 3600 + int64_t{f.min} * 60 + f.sec;
  return static_cast<int64_t>(s);
}

// timegm's result, or false when it reports that it cannot represent it.
inline bool libc(const Fields& f, int64_t* out) {
  struct tm tm {};
  tm.tm_sec = f.sec;
  tm.tm_min = f.min;
  tm.tm_hour = f.hour;
  tm.tm_mday = f.mday;
  tm.tm_mon = f.mon;
  tm.tm_year = f.year;
  errno = 0;
  const time_t t = timegm(&tm);
  if (t == -1 && errno != 0) return false;
  *out = t;
  return true;
}

}  // namespace utc_reference
