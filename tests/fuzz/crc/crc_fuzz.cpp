// CRC-32 register update in both forms (record words 5 and 4) against zlib:
// random registers, lengths log-distributed to a few pages plus those where
// the routine changes path (the byte rule below 32 - buf % 16, the aligned
// pair, the 64-byte folding loop and its 16- and 8-byte tails), every
// alignment, buffers starting right after or ending right before an
// unmapped page, zero and negative lengths on an unmapped page, and
// contents of random, zero, all-ones and sparse bytes. The wide calls of a
// batch run in one visit to 64-bit mode, with the preserved registers
// checked around each.
#include <stdio.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "kzo/record_words.h"
#include "tests/fastlib/fastlib_harness.h"
#include "tests/fuzz/fuzz.h"
#include "tests/fuzz/guard_fault.h"

namespace {

using namespace kzo::fuzz;
using fltest::u32;
using Narrow = uint32_t (*)(const void* buf, int32_t len, uint32_t crc, const void* table);

constexpr size_t kPages = 80;
fltest::Guarded* g_area;
const void* g_tables;

enum Content { kPattern, kZero, kOnes, kSparse };
const char* const kContentNames[] = {"pattern", "zero", "ones", "sparse"};

// Fills the whole area the way `content` and `seed` say.
void fill_area(int content, uint32_t seed) {
  uint8_t* p = g_area->begin();
  const size_t n = g_area->size();
  switch (content) {
    case kZero: memset(p, 0, n); break;
    case kOnes: memset(p, 0xff, n); break;
    case kSparse:
      memset(p, 0, n);
      for (size_t i = seed % 61; i < n; i += 1 + fltest::pattern(static_cast<uint32_t>(i), seed) % 97)
        p[i] = fltest::pattern(static_cast<uint32_t>(i), seed + 1);
      break;
    default: fltest::fill_pattern(p, n, seed); break;
  }
}

struct Case {
  int64_t off;  // buffer offset from the area's first usable byte; negative: in the leading guard
  int32_t len;
  uint32_t crc;
};

const uint8_t* buffer(const Case& c) { return g_area->begin() + c.off; }

// zlib complements on entry and exit; the routine does neither.
uint32_t reference(const Case& c) {
  if (c.len <= 0) return c.crc;
  return ~static_cast<uint32_t>(crc32(~c.crc & 0xffffffffu, buffer(c), static_cast<uInt>(c.len)));
}

uint32_t narrow(const Case& c) {
  return fltest::lib().entry<Narrow>(kzo::word_crc32_update_32)(buffer(c), c.len, c.crc, g_tables);
}

std::string text_of(const Case& c, int content, uint32_t seed) {
  char b[200];
  snprintf(b, sizeof b, "content=%s\nseed=0x%08x\noff=%lld\nlen=%d\ncrc=0x%08x\n", kContentNames[content], seed,
           static_cast<long long>(c.off), c.len, c.crc);
  return b;
}

std::string describe(const Case& c) {
  char b[120];
  snprintf(b, sizeof b, "len=%d buf%%16=%u off=%lld crc=0x%08x", c.len, u32(buffer(c)) & 15,
           static_cast<long long>(c.off), c.crc);
  return b;
}

// Where a faulting address lies relative to the case's buffer.
std::string fault_text(const char* form, const Case& c, uintptr_t address) {
  char b[160];
  const int64_t off = static_cast<int64_t>(address) - static_cast<int64_t>(u32(buffer(c)));
  snprintf(b, sizeof b, "%s faults at 0x%08x, buffer%+lld%s", form, static_cast<unsigned>(address),
           static_cast<long long>(off), address < u32(g_area->begin()) || address >= u32(g_area->end()) ? ", in a guard page" : "");
  return b;
}

// The wide form over the cases in one visit to 64-bit mode: rax of each in
// *wide; false when a call faulted (*fault holds the address).
bool run_wide(const std::vector<Case>& cases, std::vector<uint64_t>* wide, WideBatchRun* run, uintptr_t* fault) {
  std::vector<uint32_t> words;
  for (const Case& c : cases)
    words.insert(words.end(), {u32(buffer(c)), static_cast<uint32_t>(c.len), c.crc, u32(g_tables)});
  wide->assign(cases.size(), 0);
  *run = WideBatchRun{};
  run->target = fltest::word(kzo::word_crc32_update_64);
  run->args = u32(words.data());
  run->nargs = 4;
  run->stride = 16;
  run->count = static_cast<uint32_t>(cases.size());
  run->results = u32(wide->data());
  run->check = 1;
  return without_fault([&] { wide_batch_run(*run); }, fault);
}

// Checks the cases through both forms; returns one line per failing case
// (empty where it passes).
std::vector<std::string> check(const std::vector<Case>& cases) {
  std::vector<uint64_t> wide;
  WideBatchRun run;
  uintptr_t fault = 0;
  std::vector<std::string> why(cases.size());
  std::vector<char> wide_faulted(cases.size(), 0);
  if (!run_wide(cases, &wide, &run, &fault)) {
    // Some call faulted: run each alone to find which.
    for (size_t i = 0; i < cases.size(); ++i) {
      std::vector<uint64_t> one;
      WideBatchRun r1;
      if (!run_wide({cases[i]}, &one, &r1, &fault)) {
        why[i] = fault_text("crc32_update_64", cases[i], fault);
        wide_faulted[i] = 1;
      } else {
        wide[i] = one[0];
        if (r1.bad) run = r1, run.first_bad = static_cast<uint32_t>(i);
      }
    }
  }
  char b[200];
  for (size_t i = 0; i < cases.size(); ++i) {
    const uint32_t want = reference(cases[i]);
    uint32_t got = 0;
    if (!without_fault([&] { got = narrow(cases[i]); }, &fault)) {
      why[i] = fault_text("crc32_update_32", cases[i], fault);
    } else if (got != want) {
      snprintf(b, sizeof b, "crc32_update_32 gives 0x%08x, zlib 0x%08x", got, want);
      why[i] = b;
    } else if (!wide_faulted[i] && wide[i] != want) {
      snprintf(b, sizeof b, "crc32_update_64 gives rax 0x%016llx, zlib 0x%08x", static_cast<unsigned long long>(wide[i]),
               want);
      why[i] = b;
    }
  }
  if (run.bad && why[run.first_bad].empty())
    why[run.first_bad] = "crc32_update_64 changed " + wide_batch_what(run.what_bad);
  return why;
}

// Lengths where the routine changes path, for a buffer at alignment a.
int32_t threshold_length(Rng& r, uint32_t a) {
  static const int32_t kAt[] = {1, 15, 16, 17, 31, 32, 33, 47, 48, 49, 63, 64, 65, 79, 80, 95, 96, 111, 112,
                                127, 128, 129, 191, 192, 255, 256, 4095, 4096, 4097, 8192, 65536};
  if (r.one_in(3)) return static_cast<int32_t>(32 - a + r.range(-2, 2) + 16 * r.below(6));
  return kAt[r.below(sizeof kAt / sizeof kAt[0])] + static_cast<int32_t>(r.range(-1, 1));
}

Case draw(Rng& r) {
  Case c{};
  c.crc = r.one_in(8) ? static_cast<uint32_t>(r.edgy_int(32)) : r.u32();
  const int64_t size = static_cast<int64_t>(g_area->size());
  if (r.one_in(40)) {  // zero or negative: nothing is read, the buffer may lie in the guard
    c.len = r.one_in(3) ? 0 : static_cast<int32_t>(-static_cast<int64_t>(r.one_in(2) ? r.log_length(1u << 31) : r.below(64)));
    c.off = r.one_in(2) ? -static_cast<int64_t>(r.range(1, 4096)) : static_cast<int64_t>(r.below(64));
    return c;
  }
  const uint32_t a = static_cast<uint32_t>(r.below(16));
  const int kind = static_cast<int>(r.below(8));
  if (kind < 3) c.len = threshold_length(r, a);
  else if (kind < 7) c.len = static_cast<int32_t>(r.log_length(3 * fltest::kPage));
  else c.len = static_cast<int32_t>(r.log_length(static_cast<size_t>(size) - 64));
  if (c.len < 0) c.len = 0;
  switch (r.below(4)) {
    case 0: c.off = a + 16 * static_cast<int64_t>(r.below(3)); break;  // right after the leading guard
    case 1: c.off = size - c.len - (r.one_in(2) ? 0 : static_cast<int64_t>(r.below(48))); break;  // before the trailing one
    default: c.off = static_cast<int64_t>(r.below(static_cast<uint64_t>(size - c.len - 16))) / 16 * 16 + a; break;
  }
  if (c.off < 0) c.off = 0;
  if (c.off + c.len > size) c.off = size - c.len;
  return c;
}

void setup() {
  g_area = new fltest::Guarded(kPages);
  g_tables = reinterpret_cast<const void*>(uintptr_t{fltest::word(kzo::word_crc32_table_t0)});
}

size_t batch(Rng& rng, Report& report) {
  const int content = rng.one_in(2) ? kPattern : static_cast<int>(rng.below(4));
  const uint32_t seed = rng.u32();
  fill_area(content, seed);
  std::vector<Case> cases(1024);
  for (Case& c : cases) c = draw(rng);
  const std::vector<std::string> why = check(cases);
  for (size_t i = 0; i < cases.size(); ++i)
    if (!why[i].empty())
      report.fail(describe(cases[i]) + " " + kContentNames[content] + ": " + why[i], text_of(cases[i], content, seed));
  return cases.size();
}

std::string replay(const std::string& text) {
  const std::string content_name = field(text, "content");
  int content = -1;
  for (int k = 0; k < 4; ++k)
    if (content_name == kContentNames[k]) content = k;
  if (content < 0) return "content= is not one of pattern, zero, ones, sparse";
  Case c{};
  c.off = strtoll(field(text, "off").c_str(), nullptr, 0);
  c.len = static_cast<int32_t>(strtoll(field(text, "len").c_str(), nullptr, 0));
  c.crc = static_cast<uint32_t>(field_u64(text, "crc"));
  const int64_t size = static_cast<int64_t>(g_area->size());
  if (c.len > 0 ? (c.off < 0 || c.off + c.len > size) : (c.off < -4096 || c.off >= size))
    return "the buffer does not fit the area";
  fill_area(content, static_cast<uint32_t>(field_u64(text, "seed")));
  return check({c})[0];
}

}  // namespace

const kzo::fuzz::Fuzzer kzo::fuzz::kFuzzer{
    "crc", "CRC-32 update, narrow and wide forms, against zlib", setup, batch, replay};
