// The memory and string routines in both forms (record words 11-19 and
// 21-27) against glibc and byte loops. A case draws a routine, a length
// (log-distributed to a few pages, or next to a size where the routines
// change path), contents with zero bytes anywhere, and where each operand
// lies: right after the unmapped page before its area, ending right before
// the one after it (at the last byte the routine may read or write), or
// anywhere between at any alignment; memmove also overlaps in both
// directions at small, random and large distances. Each form runs on a
// freshly built copy of the case, and everything around the operands is
// compared afterwards: the whole destination, 256 bytes on either side of
// every operand, the source unchanged, the result, and the registers each
// form preserves.
#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kzo/record_words.h"
#include "tests/fastlib/fastlib_harness.h"
#include "tests/fuzz/fuzz.h"
#include "tests/fuzz/guard_fault.h"

extern "C" uint32_t narrow_checked(uint32_t target, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t* result);

namespace {

using namespace kzo::fuzz;
using namespace fltest;

enum Op { kMemcpy, kMemmove, kMemset, kBzero, kMemcmp, kStrcmp, kStrncmp, kStrcpy, kStrncpy, kOps };

struct OpInfo {
  const char* name;
  unsigned narrow, wide;  // record words; wide 0: no wide form
  bool writes, string, compares;
};
const OpInfo kOpInfo[kOps] = {
    {"memcpy", kzo::word_memcpy_32, kzo::word_memcpy_64, true, false, false},
    {"memmove", kzo::word_memmove_32, kzo::word_memmove_64, true, false, false},
    {"memset", kzo::word_memset_32, kzo::word_memset_64, true, false, false},
    {"bzero", kzo::word_bzero_32, kzo::word_bzero_64, true, false, false},
    {"memcmp", kzo::word_memcmp_32, kzo::word_memcmp_64, false, false, true},
    {"strcmp", kzo::word_strcmp_32, kzo::word_strcmp_64, false, true, true},
    {"strncmp", kzo::word_strncmp_32, kzo::word_strncmp_64, false, true, true},
    {"strcpy", kzo::word_strcpy_32, 0, true, true, false},
    {"strncpy", kzo::word_strncpy_32, 0, true, true, false},
};

// The first argument lies in area P, the second in area Q (or in P too,
// for an overlapping memmove).
constexpr size_t kPagesP = 144, kPagesQ = 72;
constexpr int64_t kMargin = 256;  // bytes checked on either side of an operand
constexpr uint32_t kMaxLength = 270000;

struct Area {
  Guarded mem;
  std::vector<uint8_t> background;
  explicit Area(size_t pages) : mem(pages), background(mem.size()) {
    fill_pattern(background.data(), background.size(), static_cast<uint32_t>(pages));
  }
  int64_t size() const { return static_cast<int64_t>(mem.size()); }
  uint8_t* at(int64_t off) const { return mem.begin() + off; }
};
Area* g_p;
Area* g_q;

struct Case {
  int op = kMemcpy;
  uint32_t n = 0;        // length or count (strcmp and strcpy have none)
  int64_t p = 0, q = 0;  // operand offsets in their areas
  bool same = false;     // q lies in area P (memmove)
  uint32_t len = 0;      // content bytes written at q (and at p for the compares)
  uint32_t seed = 0;     // the content's pattern
  std::vector<uint32_t> zeros;  // content bytes set to zero
  int64_t diff = -1;     // compares: the content byte changed at p (-1: none)
  uint32_t delta = 0;    // ... by adding this
  uint32_t c = 0;        // memset's value argument
};

const OpInfo& info(const Case& k) { return kOpInfo[k.op]; }

// The content written at q (q), and at p for the compares (p: the same with
// byte diff changed). Bytes come 8 at a time from a splitmix sequence of the
// seed; strings have no zero but those listed.
struct Contents {
  std::vector<uint8_t> q, p;
};
Contents contents(const Case& k) {
  Contents c;
  c.q.resize(k.len);
  uint64_t x = k.seed;
  for (uint32_t i = 0; i < k.len; i += 8) {
    uint64_t z = (x += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    memcpy(c.q.data() + i, &z, std::min<uint32_t>(8, k.len - i));
  }
  if (info(k).string)
    for (uint8_t& b : c.q)
      if (!b) b = 0x80;
  for (uint32_t z : k.zeros)
    if (z < k.len) c.q[z] = 0;
  if (info(k).compares) {
    c.p = c.q;
    if (k.diff >= 0 && k.diff < k.len) c.p[k.diff] = static_cast<uint8_t>(c.p[k.diff] + k.delta);
  }
  return c;
}

// Compares: the byte loop's result and the index that decides it (the
// bound when nothing does). Returns false when a string runs past the
// content (a malformed case).
bool byte_loop_compare(const Case& k, const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int* result,
                       uint64_t* decided) {
  const uint64_t bound = k.op == kStrcmp ? UINT64_MAX : k.n;
  for (uint64_t i = 0; i < bound; ++i) {
    if (i >= a.size()) return false;
    if (a[i] != b[i] || (k.op != kMemcmp && a[i] == 0)) {
      *result = int{a[i]} - int{b[i]};
      *decided = i;
      return true;
    }
  }
  *result = 0;
  *decided = bound;
  return true;
}

// The bytes from p and from q that the routine may read or write.
struct Extents {
  int64_t p = 0, q = 0;
  bool ok = true;
};
Extents extents(const Case& k, const Contents& c) {
  Extents e;
  const std::vector<uint8_t>& qc = c.q;
  uint64_t first_zero = qc.size();
  for (size_t i = 0; i < qc.size(); ++i)
    if (qc[i] == 0) {
      first_zero = i;
      break;
    }
  switch (k.op) {
    case kMemcpy: case kMemmove: e.p = e.q = k.n; break;
    case kMemset: case kBzero: e.p = k.n; break;
    case kMemcmp: e.p = e.q = k.n; e.ok = k.len >= k.n; break;
    case kStrcmp: case kStrncmp: {
      int r;
      uint64_t at;
      e.ok = byte_loop_compare(k, c.p, qc, &r, &at);
      e.p = e.q = static_cast<int64_t>(k.op == kStrncmp ? std::min<uint64_t>(at + 1, k.n) : at + 1);
      break;
    }
    case kStrcpy:
      e.ok = first_zero < qc.size();
      e.p = e.q = static_cast<int64_t>(first_zero + 1);
      break;
    case kStrncpy:
      e.q = static_cast<int64_t>(std::min<uint64_t>(first_zero + 1, k.n));
      e.ok = first_zero < qc.size() || k.len >= k.n;
      e.p = k.n;
      break;
  }
  return e;
}

// Offsets [lo, hi) of one area that a case may touch, with the margins.
struct Window {
  int64_t lo = 0, hi = 0;
  void cover(int64_t from, int64_t bytes, int64_t size) {
    const int64_t a = std::max<int64_t>(0, from - kMargin), b = std::min(size, from + bytes + kMargin);
    if (lo == hi) lo = a, hi = b;
    else lo = std::min(lo, a), hi = std::max(hi, b);
  }
};

struct Built {
  Window wp, wq;  // wq empty for cases that use only area P
  std::vector<uint8_t> image_p, image_q;  // the windows as built
};

// Writes the case into the areas: background in the windows, then contents.
Built build(const Case& k, const Extents& e, const Contents& c) {
  Built b;
  const bool uses_q = k.op != kMemset && k.op != kBzero;
  b.wp.cover(k.p, std::max<int64_t>(e.p, info(k).compares ? k.len : 0), g_p->size());
  if (uses_q) {
    Window& w = k.same ? b.wp : b.wq;
    w.cover(k.q, std::max<int64_t>(e.q, k.len), (k.same ? g_p : g_q)->size());
  }
  auto reset = [](Area* a, const Window& w) {
    memcpy(a->at(w.lo), a->background.data() + w.lo, static_cast<size_t>(w.hi - w.lo));
  };
  reset(g_p, b.wp);
  if (b.wq.hi > b.wq.lo) reset(g_q, b.wq);
  if (uses_q && !c.q.empty()) memcpy((k.same ? g_p : g_q)->at(k.q), c.q.data(), c.q.size());
  if (!c.p.empty()) memcpy(g_p->at(k.p), c.p.data(), c.p.size());
  b.image_p.assign(g_p->at(b.wp.lo), g_p->at(b.wp.hi));
  if (b.wq.hi > b.wq.lo) b.image_q.assign(g_q->at(b.wq.lo), g_q->at(b.wq.hi));
  return b;
}

uint8_t* ptr_p(const Case& k) { return g_p->at(k.p); }
uint8_t* ptr_q(const Case& k) { return (k.same ? g_p : g_q)->at(k.q); }

// The window of P after the call by glibc (on a copy) and by a byte loop
// (on another); they must agree.
std::string reference_images(const Case& k, const Built& b, std::vector<uint8_t>* want) {
  std::vector<uint8_t> g(b.image_p), l(b.image_p);
  uint8_t* gp = g.data() + (k.p - b.wp.lo);
  uint8_t* lp = l.data() + (k.p - b.wp.lo);
  // The source as built: in the P copy itself for an overlapping memmove.
  const uint8_t* gq = k.same ? g.data() + (k.q - b.wp.lo) : ptr_q(k);
  const std::vector<uint8_t> src(k.same ? b.image_p.data() + (k.q - b.wp.lo) : ptr_q(k),
                                 (k.same ? b.image_p.data() + (k.q - b.wp.lo) : ptr_q(k)) +
                                     (k.op == kMemcpy || k.op == kMemmove ? k.n : 0));
  switch (k.op) {
    case kMemcpy: memcpy(gp, gq, k.n); break;
    case kMemmove: memmove(gp, gq, k.n); break;
    case kMemset: memset(gp, static_cast<int>(k.c), k.n); break;
    case kBzero: memset(gp, 0, k.n); break;
    case kStrcpy: strcpy(reinterpret_cast<char*>(gp), reinterpret_cast<const char*>(gq)); break;
    case kStrncpy: strncpy(reinterpret_cast<char*>(gp), reinterpret_cast<const char*>(gq), k.n); break;
    default: break;
  }
  const uint8_t* s = ptr_q(k);
  uint32_t i = 0;
  switch (k.op) {
    case kMemcpy: case kMemmove: for (; i < k.n; ++i) lp[i] = src[i]; break;
    case kMemset: for (; i < k.n; ++i) lp[i] = static_cast<uint8_t>(k.c); break;
    case kBzero: for (; i < k.n; ++i) lp[i] = 0; break;
    case kStrcpy: do lp[i] = s[i]; while (s[i++]); break;
    case kStrncpy:
      for (; i < k.n && s[i]; ++i) lp[i] = s[i];
      for (; i < k.n; ++i) lp[i] = 0;
      break;
    default: break;
  }
  if (g != l) return "glibc and the byte loop disagree about the destination";
  *want = std::move(g);
  return {};
}

std::string hex2(unsigned v) {
  char b[8];
  snprintf(b, sizeof b, "0x%02x", v & 0xff);
  return b;
}

// Where byte `off` of an area lies, relative to the operands in it.
std::string where(const Case& k, int64_t off, bool in_p) {
  auto rel = [](int64_t d) { return d >= 0 ? "+" + std::to_string(d) : std::to_string(d); };
  if (in_p) return "p" + rel(off - k.p) + (k.same ? " (q" + rel(off - k.q) + ")" : "");
  return "q" + rel(off - k.q);
}

// Where a faulting address lies: in an operand's area or its guard pages.
std::string locate(const Case& k, uintptr_t address) {
  char b[40];
  snprintf(b, sizeof b, "0x%08x", static_cast<unsigned>(address));
  for (const Area* a : {g_p, g_q}) {
    const int64_t off = static_cast<int64_t>(address) - static_cast<int64_t>(reinterpret_cast<uintptr_t>(a->at(0)));
    if (off < -int64_t{kPage} || off >= a->size() + kPage) continue;
    const bool in_p = a == g_p;
    if (!in_p && k.same) continue;
    const char* guard = off < 0 ? ", in the guard page before the area" : off >= a->size() ? ", in the guard page after the area" : "";
    return std::string(b) + " (" + where(k, off, in_p) + guard + ")";
  }
  return b;
}

// The windows after a call against what they should hold.
std::string compare_windows(const Case& k, const Built& b, const std::vector<uint8_t>& want_p) {
  const uint8_t* now = g_p->at(b.wp.lo);
  if (memcmp(now, want_p.data(), want_p.size()) != 0) {
    size_t i = 0;
    while (now[i] == want_p[i]) ++i;
    return "byte " + where(k, b.wp.lo + static_cast<int64_t>(i), true) + " is " + hex2(now[i]) + ", want " +
           hex2(want_p[i]);
  }
  if (!b.image_q.empty()) {
    const uint8_t* nq = g_q->at(b.wq.lo);
    if (memcmp(nq, b.image_q.data(), b.image_q.size()) != 0) {
      size_t i = 0;
      while (nq[i] == b.image_q[i]) ++i;
      return "byte " + where(k, b.wq.lo + static_cast<int64_t>(i), false) + " of the source side changed to " +
             hex2(nq[i]) + " from " + hex2(b.image_q[i]);
    }
  }
  return {};
}

// The narrow call through narrow_checked (tests/fastlib), which also checks
// that ebx, esi, edi and ebp come back and DF is clear; *contract says what
// broke (empty when nothing).
uint64_t narrow_call(const Case& k, std::string* contract) {
  const uint32_t p = u32(ptr_p(k)), q = u32(ptr_q(k));
  uint32_t a1 = q, a2 = k.n;
  if (k.op == kMemset) a1 = k.c;
  if (k.op == kBzero) a1 = k.n, a2 = 0;
  uint32_t result = 0;
  if (narrow_checked(word(info(k).narrow), p, a1, a2, &result))
    *contract = "changed ebx, esi, edi or ebp, or left DF set";
  return k.op == kBzero ? p : result;  // bzero_32 returns nothing
}

// The wide call in one visit to 64-bit mode; *contract names a preserved
// register it changed (empty when none).
uint64_t wide_call(const Case& k, std::string* contract) {
  WideCalls calls(word(info(k).wide));
  const uint32_t p = u32(ptr_p(k)), q = u32(ptr_q(k));
  switch (k.op) {
    case kMemset: calls.add(p, k.c, k.n); break;
    case kBzero: calls.add(p, k.n); break;
    case kStrcmp: calls.add(p, q); break;
    default: calls.add(p, q, k.n); break;
  }
  const WideBatchRun r = calls.run();
  if (r.bad) *contract = "changed " + wide_batch_what(r.what_bad);
  return calls.results()[0];
}

std::string form_name(const Case& k, bool wide) { return std::string(info(k).name) + (wide ? "_64" : "_32"); }

// The operands and what the routine may touch lie inside their areas.
bool fits(const Case& k, const Extents& e) {
  const Area* qa = k.same ? g_p : g_q;
  const bool uses_q = k.op != kMemset && k.op != kBzero;
  return k.p >= 0 && k.p + std::max<int64_t>(e.p, info(k).compares ? k.len : 0) <= g_p->size() &&
         (!uses_q || (k.q >= 0 && k.q + std::max<int64_t>(e.q, k.len) <= qa->size()));
}

// Runs the case through each form on a fresh build; an empty string when
// everything matches.
std::string check(const Case& k) {
  const Contents c = contents(k);
  const Extents e = extents(k, c);
  if (!e.ok) return "malformed case: a string runs past its content";
  if (!fits(k, e)) return "the case does not fit the areas";
  int want_cmp = 0;
  if (info(k).compares) {
    uint64_t at;
    byte_loop_compare(k, c.p, c.q, &want_cmp, &at);
  }
  for (int wide = 0; wide < 2; ++wide) {
    if (wide && !info(k).wide) break;
    const Built b = build(k, e, c);
    std::vector<uint8_t> want_p = b.image_p;
    if (info(k).writes) {
      const std::string bad = reference_images(k, b, &want_p);
      if (!bad.empty()) return bad;
    } else {
      // glibc's sign must agree with the byte loop's value.
      const void* p = ptr_p(k);
      const void* q = ptr_q(k);
      const int g = k.op == kMemcmp ? memcmp(p, q, k.n)
                    : k.op == kStrcmp ? strcmp(static_cast<const char*>(p), static_cast<const char*>(q))
                                      : strncmp(static_cast<const char*>(p), static_cast<const char*>(q), k.n);
      if ((g > 0) != (want_cmp > 0) || (g < 0) != (want_cmp < 0))
        return "glibc (" + std::to_string(g) + ") and the byte loop (" + std::to_string(want_cmp) + ") disagree";
    }
    std::string contract;
    uint64_t got = 0;
    uintptr_t fault = 0;
    const std::string form = form_name(k, wide);
    if (!without_fault([&] { got = wide ? wide_call(k, &contract) : narrow_call(k, &contract); }, &fault))
      return form + " faults at " + locate(k, fault);
    if (!contract.empty()) return form + " " + contract;
    if (info(k).compares) {
      const int r = static_cast<int>(static_cast<uint32_t>(got));
      if (r != want_cmp) return form + " gives " + std::to_string(r) + ", the byte loop " + std::to_string(want_cmp);
    } else {
      const uint64_t want = u32(ptr_p(k));  // wide: the pointer zero-extended
      if (got != want) {
        char m[120];
        snprintf(m, sizeof m, " returns 0x%llx, not the destination 0x%llx", static_cast<unsigned long long>(got),
                 static_cast<unsigned long long>(want));
        return form + m;
      }
    }
    const std::string bad = compare_windows(k, b, want_p);
    if (!bad.empty()) return form + ": " + bad;
  }
  return {};
}

std::string describe(const Case& k) {
  std::string s = info(k).name;
  if (k.op != kStrcmp && k.op != kStrcpy) s += " n=" + std::to_string(k.n);
  s += " p%16=" + std::to_string(u32(ptr_p(k)) & 15);
  if (k.op != kMemset && k.op != kBzero) s += " q%16=" + std::to_string(u32(ptr_q(k)) & 15);
  if (k.same) s += " q-p=" + std::to_string(k.q - k.p);
  if (k.p < 64) s += " p after a guard";
  if (!k.same && k.q < 64 && k.op != kMemset && k.op != kBzero) s += " q after a guard";
  return s;
}

std::string text_of(const Case& k) {
  std::string z;
  for (uint32_t v : k.zeros) z += (z.empty() ? "" : ",") + std::to_string(v);
  char b[400];
  snprintf(b, sizeof b, "op=%s\nn=%u\np=%lld\nq=%lld\nsame=%d\nlen=%u\nseed=0x%08x\nzeros=%s\ndiff=%lld\ndelta=%u\nc=0x%08x\n",
           info(k).name, k.n, static_cast<long long>(k.p), static_cast<long long>(k.q), k.same ? 1 : 0, k.len,
           k.seed, z.c_str(), static_cast<long long>(k.diff), k.delta, k.c);
  return b;
}

// ------------------------------------------------------------------ draws

// Sizes where one of the routines changes path: the straight-line tables
// (copy 32/48/80, fill 32/64/128/176), the byte tails of the compares
// (18, 20), the 64- and 128-byte blocks, the page, the prefetching and the
// streaming thresholds (8 KiB, 16 KiB, 64 KiB, 128 KiB, 256 KiB). The
// thresholds apply after up to 16 bytes of alignment, so a few past each.
uint32_t threshold_length(Rng& r) {
  static const uint32_t kSmall[] = {0,  1,  2,  3,  4,   7,   8,   15,  16,  17,  18,  19,  20,   21,   31,
                                    32, 33, 47, 48, 49,  63,  64,  65,  79,  80,  81,  127, 128,  129,  175,
                                    176, 177, 191, 192, 255, 256, 4095, 4096, 4097, 8191, 8192, 8193, 16384};
  static const uint32_t kLarge[] = {65536, 131072, 262144};
  const uint32_t at = r.one_in(10) ? kLarge[r.below(3)] : kSmall[r.below(sizeof kSmall / sizeof kSmall[0])];
  const int64_t v = int64_t{at} + r.range(-3, 17);
  return static_cast<uint32_t>(std::max<int64_t>(0, v));
}

uint32_t draw_length(Rng& r) {
  switch (r.below(20)) {
    case 0: return static_cast<uint32_t>(r.log_length(kMaxLength));
    case 1: case 2: case 3: case 4: case 5: case 6: return threshold_length(r);
    case 7: case 8: case 9: return static_cast<uint32_t>(r.below(100));
    default: return static_cast<uint32_t>(r.log_length(3 * kPage));
  }
}

// An offset for `bytes` bytes in an area of `size`: right after the leading
// guard, ending at the trailing one, or anywhere between.
int64_t place(Rng& r, int64_t bytes, int64_t size, bool* at_end) {
  *at_end = false;
  switch (r.below(4)) {
    case 0: return r.one_in(3) ? 0 : static_cast<int64_t>(r.below(64));
    case 1: *at_end = true; return size - bytes - (r.one_in(2) ? 0 : static_cast<int64_t>(r.below(64)));
    default: return 64 + static_cast<int64_t>(r.below(static_cast<uint64_t>(size - bytes - 128)));
  }
}

Case draw(Rng& r) {
  Case k;
  k.op = static_cast<int>(r.below(kOps));
  const OpInfo& in = kOpInfo[k.op];
  k.n = std::min(draw_length(r), kMaxLength);
  k.seed = r.u32();
  if (k.op == kMemset) k.c = r.one_in(2) ? static_cast<uint32_t>(r.edgy_int(8)) : r.u32();
  const uint32_t tail = static_cast<uint32_t>(r.below(41));
  if (in.string) {
    // The first zero ends the string; more zeros may follow it.
    uint32_t slen;
    if (k.op == kStrcmp || k.op == kStrcpy) slen = draw_length(r);
    else if (r.one_in(3)) slen = static_cast<uint32_t>(std::max<int64_t>(0, int64_t{k.n} + r.range(-3, 3)));
    else if (r.one_in(2)) slen = k.n + static_cast<uint32_t>(r.range(1, 64));  // no zero within the count
    else slen = draw_length(r);
    slen = std::min(slen, kMaxLength);
    k.len = slen + 1 + tail;
    k.zeros.push_back(slen);
    for (int extra = static_cast<int>(r.below(4)); extra > 0; --extra)
      k.zeros.push_back(slen + 1 + static_cast<uint32_t>(r.below(tail + 1)));
  } else if (k.op != kMemset && k.op != kBzero) {
    k.len = k.n + tail;
    for (int extra = static_cast<int>(r.below(5)) - 1; extra > 0 && k.len; --extra)
      k.zeros.push_back(static_cast<uint32_t>(r.below(k.len)));
  }
  if (in.compares) {
    // The difference: none, at the first or last byte that counts, anywhere,
    // or past what counts; by any amount, or turning p's byte to zero.
    const uint32_t span = std::max<uint32_t>(1, k.op == kMemcmp ? k.n : std::min(k.n + 1, k.zeros[0] + 1));
    switch (r.below(6)) {
      case 0: k.diff = -1; break;
      case 1: k.diff = 0; break;
      case 2: k.diff = span - 1; break;
      case 3: k.diff = span + static_cast<int64_t>(r.below(8)); break;
      default: k.diff = static_cast<int64_t>(r.below(span)); break;
    }
    static const uint32_t kDeltas[] = {1, 0x7f, 0x80, 0x81, 0xff};
    k.delta = r.one_in(2) ? kDeltas[r.below(5)] : 1 + static_cast<uint32_t>(r.below(255));
    if (k.diff >= 0 && k.diff < k.len && in.string && r.one_in(6)) {
      const uint8_t at = contents(k).q[k.diff];
      if (at) k.delta = 256u - at;
    }
  }

  Extents e = extents(k, contents(k));
  // Operands placed against the trailing guard end at the last byte the
  // routine may touch: the content past it is cut off.
  bool p_end, q_end = false;
  if (k.op == kMemmove && r.one_in(2)) {
    // Overlapping, or near, in one area: q - p in either direction.
    k.same = true;
    const int64_t n = k.n;
    int64_t d;
    switch (r.below(5)) {
      case 0: d = r.range(-17, 17); break;
      case 1: d = r.range(-n - 16, n + 16); break;
      case 2: {
        static const int64_t kFar[] = {4096, 65536, 65552, 200000};
        d = kFar[r.below(4)] + r.range(-1, 1);
        break;
      }
      case 3: d = n + r.range(-1, 1); break;
      default: d = 16 * r.range(-4, 4) + r.range(-1, 1); break;
    }
    if (r.one_in(2)) d = -d;
    k.len = k.n;
    const int64_t span = n + (d < 0 ? -d : d);
    const int64_t lo = place(r, span, g_p->size(), &p_end);
    k.p = d < 0 ? lo - d : lo;
    k.q = k.p + d;
  } else {
    k.p = place(r, std::max<int64_t>(e.p, in.compares ? k.len : 0), g_p->size(), &p_end);
    if (k.op != kMemset && k.op != kBzero) k.q = place(r, std::max<int64_t>(e.q, k.len), g_q->size(), &q_end);
    if ((p_end && in.compares) || q_end) {
      k.len = static_cast<uint32_t>(std::max(e.q, in.compares ? e.p : 0));
      if (k.op == kMemcmp) k.len = k.n;
      e = extents(k, contents(k));
      if (p_end) k.p = g_p->size() - std::max<int64_t>(e.p, in.compares ? k.len : 0);
      if (q_end) k.q = g_q->size() - std::max<int64_t>(e.q, k.len);
    }
  }
  return k;
}

void setup() {
  (void)lib();
  g_p = new Area(kPagesP);
  g_q = new Area(kPagesQ);
}

size_t batch(Rng& rng, Report& report) {
  const size_t n = 64;
  for (size_t i = 0; i < n; ++i) {
    const Case k = draw(rng);
    const std::string why = check(k);
    if (!why.empty()) report.fail(describe(k) + ": " + why, text_of(k));
  }
  return n;
}

std::string replay(const std::string& text) {
  Case k;
  const std::string op = field(text, "op");
  k.op = -1;
  for (int i = 0; i < kOps; ++i)
    if (op == kOpInfo[i].name) k.op = i;
  if (k.op < 0) return "op=" + op + " is not a routine of this fuzzer";
  k.n = static_cast<uint32_t>(field_u64(text, "n"));
  k.p = strtoll(field(text, "p").c_str(), nullptr, 0);
  k.q = strtoll(field(text, "q").c_str(), nullptr, 0);
  k.same = field_u64(text, "same") != 0;
  k.len = static_cast<uint32_t>(field_u64(text, "len"));
  k.seed = static_cast<uint32_t>(field_u64(text, "seed"));
  const std::string z = field(text, "zeros");
  for (size_t at = 0; at < z.size();) {
    char* end;
    k.zeros.push_back(static_cast<uint32_t>(strtoul(z.c_str() + at, &end, 0)));
    at = static_cast<size_t>(end - z.c_str());
    if (at < z.size() && z[at] != ',') return "zeros= wants numbers separated by commas";
    ++at;
  }
  const std::string d = field(text, "diff");
  k.diff = d.empty() ? -1 : strtoll(d.c_str(), nullptr, 0);
  k.delta = static_cast<uint32_t>(field_u64(text, "delta"));
  k.c = static_cast<uint32_t>(field_u64(text, "c"));
  return check(k);
}

}  // namespace

const kzo::fuzz::Fuzzer kzo::fuzz::kFuzzer{
    "fastlib", "memory and string routines, narrow and wide forms, against glibc and byte loops", setup, batch,
    replay};
