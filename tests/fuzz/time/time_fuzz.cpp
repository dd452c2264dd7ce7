// UTC time from broken-down fields (record word 20) against timegm, with
// every field drawn anywhere in int: in range, just outside it, far outside
// it and at the extremes, years at the edges of the routine's tables and of
// its 400-year reduction. Where the normalised year leaves int and timegm
// has no result, the days-from-civil count of utc_reference.h decides. The
// six fields lie right before an unmapped page, so a read of a seventh one
// faults.
#include <stdio.h>

#include <string>

#include "kzo/record_words.h"
#include "tests/crc_time/utc_reference.h"
#include "tests/fastlib/fastlib_harness.h"
#include "tests/fuzz/fuzz.h"
#include "tests/fuzz/guard_fault.h"

namespace {

using namespace kzo::fuzz;
using utc_reference::Fields;
using Utc = int64_t (*)(const int32_t* fields);

const char* const kNames[6] = {"sec", "min", "hour", "mday", "mon", "year"};

fltest::Guarded* g_page;

int64_t routine(const Fields& f) {
  // The fields end on the last byte before the trailing guard page.
  auto* at = reinterpret_cast<Fields*>(g_page->end() - sizeof(Fields));
  *at = f;
  return fltest::lib().entry<Utc>(kzo::word_utc_seconds_from_tm)(reinterpret_cast<const int32_t*>(at));
}

int32_t field_at(const Fields& f, int i) { return (&f.sec)[i]; }

// What the routine should return, and which reference says so.
int64_t expected(const Fields& f, const char** by) {
  int64_t t;
  if (utc_reference::libc(f, &t)) {
    *by = "timegm";
    return t;
  }
  *by = "the days-from-civil count";
  return utc_reference::independent(f);
}

std::string check(const Fields& f) {
  const char* by;
  const int64_t want = expected(f, &by);
  int64_t got = 0;
  uintptr_t fault;
  char b[160];
  if (!kzo::fuzz::without_fault([&] { got = routine(f); }, &fault)) {
    snprintf(b, sizeof b, "utc_seconds_from_tm faults at 0x%08x (the fields end at 0x%08x)", static_cast<unsigned>(fault),
             fltest::u32(g_page->end()));
    return b;
  }
  if (got != want) {
    snprintf(b, sizeof b, "utc_seconds_from_tm gives %lld, %s %lld", static_cast<long long>(got), by,
             static_cast<long long>(want));
    return b;
  }
  // The two references must agree wherever both have a result.
  if (by[0] == 't' && utc_reference::independent(f) != want) {
    snprintf(b, sizeof b, "timegm %lld and the days-from-civil count %lld disagree", static_cast<long long>(want),
             static_cast<long long>(utc_reference::independent(f)));
    return b;
  }
  return {};
}

// A field value: in its range [lo, hi], a little or far outside it, or an
// edge of int.
int32_t draw_field(Rng& r, int32_t lo, int32_t hi) {
  switch (r.below(8)) {
    case 0: case 1: case 2: return static_cast<int32_t>(r.range(lo, hi));
    case 3: return static_cast<int32_t>(r.one_in(2) ? r.range(int64_t{hi} + 1, int64_t{hi} + 1000)
                                                   : r.range(int64_t{lo} - 1000, int64_t{lo} - 1));
    case 4: return static_cast<int32_t>(r.range(-3000000, 3000000));
    case 5: return static_cast<int32_t>(r.edgy_int(32));
    default: return static_cast<int32_t>(r.u32());
  }
}

// Years (since 1900) where the routine changes method: its table of the
// values 1970..2097, its reduced range -300..499, the 400-year cycles around them,
// the limits of int, and years whose month carry crosses one of these.
int32_t draw_year(Rng& r) {
  static const int64_t kEdges[] = {1970, 2096, 2097, -300, 499, 500, 70, 100, 0, -1900, 200,
                                   INT32_MAX, INT32_MIN, INT32_MAX - 1899, INT32_MIN + 1900};
  switch (r.below(6)) {
    case 0: return static_cast<int32_t>(kEdges[r.below(sizeof kEdges / sizeof kEdges[0])] + r.range(-2, 2));
    case 1: return static_cast<int32_t>(r.range(-310, 510) + 400 * r.range(-5368000, 5368000));
    case 2: return static_cast<int32_t>(r.range(-400, 600));
    default: return draw_field(r, -2000000, 2000000);
  }
}

std::string describe(const Fields& f) {
  std::string s;
  for (int i = 0; i < 6; ++i) s += std::string(i ? " " : "") + kNames[i] + "=" + std::to_string(field_at(f, i));
  return s;
}

std::string text_of(const Fields& f) {
  std::string s;
  for (int i = 0; i < 6; ++i) s += std::string(kNames[i]) + "=" + std::to_string(field_at(f, i)) + "\n";
  return s;
}

void setup() {
  (void)fltest::lib();
  g_page = new fltest::Guarded(1);
}

size_t batch(Rng& rng, Report& report) {
  const size_t n = 4096;
  for (size_t i = 0; i < n; ++i) {
    Fields f{};
    f.sec = draw_field(rng, 0, 60);
    f.min = draw_field(rng, 0, 59);
    f.hour = draw_field(rng, 0, 23);
    f.mday = draw_field(rng, 1, 31);
    f.mon = rng.one_in(4) ? static_cast<int32_t>(rng.range(-30, 41)) : draw_field(rng, 0, 11);
    f.year = draw_year(rng);
    const std::string why = check(f);
    if (!why.empty()) report.fail(describe(f) + ": " + why, text_of(f));
  }
  return n;
}

std::string replay(const std::string& text) {
  Fields f{};
  for (int i = 0; i < 6; ++i) {
    const std::string v = field(text, kNames[i]);
    if (v.empty()) return std::string("no ") + kNames[i] + "= line";
    (&f.sec)[i] = static_cast<int32_t>(strtoll(v.c_str(), nullptr, 0));
  }
  return check(f);
}

}  // namespace

const kzo::fuzz::Fuzzer kzo::fuzz::kFuzzer{
    "time", "UTC time from broken-down fields anywhere in int, against timegm", setup, batch, replay};
