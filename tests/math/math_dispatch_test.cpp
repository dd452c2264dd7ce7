// Processor dispatch: the feature mask from CPUID values, the level from the
// mask (every row of the level table), the candidates of each level, the binding of
// a slot (the level-1 processor included), the processor indicator and the
// truncation it steers, the rounding-mode setters, the exported cos and the
// in-place record words, and the binding raced by threads on first call.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <string>

#include "kzo/record_words.h"
#include "testhost/fp_control.h"
#include "tests/math/math_support.h"

using kzo::testhost::internal_symbol;
using kzo::testhost::live_mxcsr;
using kzo::testhost::live_x87_cw;
using kzo::testhost::set_live_mxcsr;
using kzo::testhost::set_live_x87_cw;
using namespace kzo::mathtest;

namespace {

struct CpuidSnapshot {  // as the library lays it out
  uint32_t has_cpuid, max_leaf, vendor[3], leaf1_eax, leaf1_ecx, leaf1_edx, leaf7_ebx, xcr0, max_ext_leaf,
      ext1_ecx;
};

template <class F>
F sym(const char* name) {
  auto a = internal_symbol(name);
  EXPECT_NE(a, 0u) << name;
  return reinterpret_cast<F>(a);
}

uint64_t mask_of(const CpuidSnapshot& s) { return sym<uint64_t (*)(const CpuidSnapshot*)>("math_mask_from_cpuid")(&s); }
uint32_t level_of(uint64_t m) { return sym<uint32_t (*)(uint64_t)>("math_level_from_mask")(m); }

constexpr uint64_t kLevelRows[][2] = {  // level, required bits
    {12, 0x09000001ull | 0x64ull << 32}, {11, 0x08000001ull | 0x07ull << 32}, {10, 0x009C2001}, {9, 0x00010001},
    {8, 0x00000401},  {7, 0x00000201},  {6, 0x00000101}, {5, 0x00000081}, {4, 0x00000041}, {3, 0x00000021},
    {2, 0x00000003}};

TEST(DispatchLevel, EveryRowFromItsRequiredBits) {
  for (auto& row : kLevelRows) {
    EXPECT_EQ(level_of(row[1]), row[0]) << std::hex << row[1];
    // Taking away any one required bit (but the computed bit) drops below the row.
    for (int b = 1; b < 64; b++) {
      if (!(row[1] >> b & 1)) continue;
      EXPECT_LT(level_of(row[1] & ~(1ull << b)), row[0]) << "row " << row[0] << " without bit " << b;
    }
  }
  EXPECT_EQ(level_of(1), 1u);
  EXPECT_EQ(level_of(0xFFFFFFFFFFFFFFFFull), 12u);
  // A processor with everything of level 10 and some, but not all, AVX-512 parts.
  EXPECT_EQ(level_of(0x009C2001ull | 0x08000000ull | 0x64ull << 32), 10u);  // no AVX512DQ
  EXPECT_EQ(level_of(0x0FFFFFFFull | 0x03ull << 32), 10u);                  // no AVX512CD for row 11
}

// A processor of the AVX2 generation: every bit for level 10.
CpuidSnapshot avx2_processor(uint32_t xcr0) {
  CpuidSnapshot s{};
  s.has_cpuid = 1;
  s.max_leaf = 0xD;
  memcpy(&s.vendor[0], "Genu", 4);
  memcpy(&s.vendor[1], "ineI", 4);
  memcpy(&s.vendor[2], "ntel", 4);
  s.leaf1_eax = 0x306C3;  // family 6
  s.leaf1_edx = 1u << 0 | 1u << 23 | 1u << 24 | 1u << 25 | 1u << 26;
  s.leaf1_ecx = 1u << 0 | 1u << 1 | 1u << 9 | 1u << 12 | 1u << 19 | 1u << 20 | 1u << 22 | 1u << 23 | 1u << 25 |
                1u << 27 | 1u << 28;
  s.leaf7_ebx = 1u << 3 | 1u << 5 | 1u << 8;
  s.xcr0 = xcr0;
  s.max_ext_leaf = 0x80000008;
  s.ext1_ecx = 1u << 5;
  return s;
}

TEST(FeatureMask, OperatingSystemStateDecidesAvx) {
  EXPECT_EQ(level_of(mask_of(avx2_processor(0x7))), 10u);
  struct {
    uint32_t xcr0;
    const char* what;
  } no_avx_state[] = {{0x1, "x87 state only"}, {0x3, "no AVX state"}, {0x5, "no SSE state"}, {0x0, "nothing"}};
  for (auto& c : no_avx_state) {
    uint64_t m = mask_of(avx2_processor(c.xcr0));
    EXPECT_EQ(m & (1ull << 16 | 1ull << 18 | 1ull << 23), 0u) << c.what;
    EXPECT_EQ(level_of(m), 8u) << c.what;  // the SSE4.2 row
  }
  CpuidSnapshot s = avx2_processor(0x7);
  s.leaf1_ecx &= ~(1u << 27);  // OSXSAVE clear: XCR0 is not to be trusted
  EXPECT_EQ(level_of(mask_of(s)), 8u);
  s = avx2_processor(0x7);
  s.leaf1_ecx &= ~(1u << 20);  // and without SSE4.2 the SSE4.1 row
  s.xcr0 = 3;
  EXPECT_EQ(level_of(mask_of(s)), 7u);
}

TEST(FeatureMask, Avx512RowsNeedTheOperatingSystemState) {
  CpuidSnapshot s = avx2_processor(0xE7);
  s.leaf7_ebx |= 1u << 16 | 1u << 17 | 1u << 28 | 1u << 30 | 1u << 31;  // F DQ CD BW VL
  EXPECT_EQ(level_of(mask_of(s)), 12u);
  s.xcr0 = 0x7;  // no opmask or ZMM state
  EXPECT_EQ(level_of(mask_of(s)), 10u);
  s.xcr0 = 0x67;  // opmask and upper ZMM, no high ZMM
  EXPECT_EQ(level_of(mask_of(s)), 10u);
  CpuidSnapshot k = avx2_processor(0xE7);
  k.leaf7_ebx |= 1u << 16 | 1u << 26 | 1u << 27 | 1u << 28;  // F PF ER CD
  EXPECT_EQ(level_of(mask_of(k)), 11u);
}

// Each bit of the mask from its CPUID bit, with the prerequisites it names.
TEST(FeatureMask, EachBitFromItsCpuidBits) {
  enum Reg { ECX1, EDX1, EBX7, ECX81 };
  const struct {
    int mask_bit;
    std::vector<std::pair<Reg, int>> cpuid;
    bool needs_os_avx, needs_os_avx512;
  } rows[] = {
      {1, {{EDX1, 0}}, false, false},           {5, {{EDX1, 24}, {EDX1, 25}}, false, false},
      {6, {{EDX1, 24}, {EDX1, 26}}, false, false}, {7, {{EDX1, 24}, {ECX1, 0}}, false, false},
      {8, {{EDX1, 24}, {ECX1, 9}}, false, false},  {9, {{EDX1, 24}, {ECX1, 19}}, false, false},
      {10, {{EDX1, 24}, {ECX1, 20}}, false, false}, {13, {{EDX1, 24}, {ECX1, 1}}, false, false},
      {16, {{ECX1, 28}}, true, false},           {18, {{ECX1, 12}}, true, false},
      {29, {{ECX1, 29}}, true, false},
      {19, {{EBX7, 3}, {EBX7, 8}}, false, false}, {20, {{ECX81, 5}}, false, false},
      {23, {{EBX7, 5}}, true, false},            {24, {{EBX7, 17}}, true, true},
      {27, {{EBX7, 16}}, true, true},            {32, {{EBX7, 27}}, true, true},
      {33, {{EBX7, 26}}, true, true},            {34, {{EBX7, 28}}, true, true},
      {37, {{EBX7, 30}}, true, true},            {38, {{EBX7, 31}}, true, true},
  };
  for (auto& r : rows) {
    CpuidSnapshot s{};
    s.has_cpuid = 1;
    s.max_leaf = 7;
    s.max_ext_leaf = 0x80000001;
    for (auto [reg, b] : r.cpuid) {
      uint32_t* w = reg == ECX1 ? &s.leaf1_ecx : reg == EDX1 ? &s.leaf1_edx : reg == EBX7 ? &s.leaf7_ebx : &s.ext1_ecx;
      *w |= 1u << b;
    }
    if (r.needs_os_avx) {
      s.leaf1_ecx |= 1u << 27;
      s.xcr0 = r.needs_os_avx512 ? 0xE7 : 0x7;
    }
    EXPECT_EQ(mask_of(s), 1ull | 1ull << r.mask_bit) << "mask bit " << r.mask_bit;
    // Any one of the CPUID bits missing, or the operating system state, and the bit is clear.
    for (auto [reg, b] : r.cpuid) {
      CpuidSnapshot t = s;
      uint32_t* w = reg == ECX1 ? &t.leaf1_ecx : reg == EDX1 ? &t.leaf1_edx : reg == EBX7 ? &t.leaf7_ebx : &t.ext1_ecx;
      *w &= ~(1u << b);
      EXPECT_EQ(mask_of(t) >> r.mask_bit & 1, 0u) << "mask bit " << r.mask_bit << " without cpuid bit " << b;
    }
    if (r.needs_os_avx) {
      CpuidSnapshot t = s;
      t.xcr0 = r.needs_os_avx512 ? 0x07 : 0x03;
      EXPECT_EQ(mask_of(t) >> r.mask_bit & 1, 0u) << "mask bit " << r.mask_bit << " without the OS state";
    }
  }
  CpuidSnapshot none{};
  EXPECT_EQ(mask_of(none), 1u) << "no CPUID: only the computed bit";
  EXPECT_EQ(level_of(mask_of(none)), 1u);
}

TEST(FeatureMask, ThisProcessorDetectedAsTheCompilerSeesIt) {
  CpuidSnapshot s{};
  sym<void (*)(CpuidSnapshot*)>("math_read_cpuid")(&s);
  uint64_t m = mask_of(s);
  __builtin_cpu_init();
  EXPECT_EQ(m >> 6 & 1, __builtin_cpu_supports("sse2") ? 1u : 0u);
  EXPECT_EQ(m >> 8 & 1, __builtin_cpu_supports("ssse3") ? 1u : 0u);
  EXPECT_EQ(m >> 9 & 1, __builtin_cpu_supports("sse4.1") ? 1u : 0u);
  EXPECT_EQ(m >> 16 & 1, __builtin_cpu_supports("avx") ? 1u : 0u);
  EXPECT_EQ(m >> 18 & 1, __builtin_cpu_supports("fma") ? 1u : 0u);
  EXPECT_EQ(m >> 23 & 1, __builtin_cpu_supports("avx2") ? 1u : 0u);
  EXPECT_EQ(m >> 27 & 1, __builtin_cpu_supports("avx512f") ? 1u : 0u);
}

TEST(Candidates, TableMapsLevelsToVariants) {
  const char* cosines[13] = {"cos_resolver", "cos_x87",   "cos_x87",   "cos_x87",   "cos_sse2",
                             "cos_sse2",     "cos_ssse3", "cos_sse41", "cos_sse41", "cos_sse41",
                             "cos_fma",      "cos_avx512", "cos_fma"};
  const DispatchRow* table = dispatch_table();
  ASSERT_TRUE(table);
  for (int l = 0; l < 13; l++) {
    std::string c = cosines[l], s = "sin" + c.substr(3);
    EXPECT_EQ(table[l].cos, internal_symbol(c.c_str())) << "cosine level " << l;
    EXPECT_EQ(table[l].sin, internal_symbol(s.c_str())) << "sine level " << l;
    const char* r = l == 0 ? "round_mode_resolver" : l <= 2 ? "set_round_mode_x87" : "set_round_mode_x87_sse";
    EXPECT_EQ(table[l].round_mode, internal_symbol(r)) << "rounding-mode level " << l;
  }
  // The bits of each level's row, from the independent list above.
  for (auto& row : kLevelRows)
    EXPECT_EQ(table[row[0]].required_low | (uint64_t)table[row[0]].required_high << 32, row[1]) << "level " << row[0];
}

using Bind = void* (*)(void**, void*, void*);

// A slot still at its resolver takes the level's candidate; a bound slot is
// left alone. Level 1 (a processor that reports no x87, or no CPUID) gets
// the x87 variant rather than an empty entry.
TEST(Binding, SlotTakesTheCandidateOnceAndLevelOneGetsX87) {
  auto bind = sym<Bind>("math_bind_slot");
  const DispatchRow* table = dispatch_table();
  auto candidate = [&](uint32_t level, bool cosine) {
    return reinterpret_cast<void*>(cosine ? table[level].cos : table[level].sin);
  };
  void* resolver = reinterpret_cast<void*>(internal_symbol("cos_resolver"));
  void* slot = resolver;
  CpuidSnapshot none{};
  uint32_t level = level_of(mask_of(none));
  ASSERT_EQ(level, 1u);
  void* bound = bind(&slot, resolver, candidate(level, true));
  EXPECT_EQ(bound, reinterpret_cast<void*>(internal_symbol("cos_x87")));
  EXPECT_EQ(slot, bound);
  EXPECT_EQ(reinterpret_cast<TrigFn>(slot)(0.5), cos(0.5));
  EXPECT_EQ(bind(&slot, resolver, candidate(10, true)), bound) << "a bound slot changed";
  void* sslot = reinterpret_cast<void*>(internal_symbol("sin_resolver"));
  void* sbound = bind(&sslot, sslot, candidate(1, false));
  EXPECT_EQ(sbound, reinterpret_cast<void*>(internal_symbol("sin_x87")));
  EXPECT_NEAR(reinterpret_cast<TrigFn>(sbound)(0.5), sin(0.5), 1e-16);
}

using Indicator = uint32_t (*)(const CpuidSnapshot*, const char*);

TEST(Indicator, ProcessorClassFromVendorFamilyAndFeatures) {
  auto ind = sym<Indicator>("math_indicator_from_cpuid");
  const char* vendor = "GenuineIntel";
  CpuidSnapshot s = avx2_processor(0x7);
  EXPECT_GE(ind(&s, vendor), 0x20000u) << "family 6 with AVX and the OS state";
  s.xcr0 = 0x3;
  EXPECT_EQ(ind(&s, vendor), 0x10000u) << "AES and PCLMULQDQ, AVX state off";
  EXPECT_EQ(ind(&s, "AuthenticAMD"), 1u) << "another vendor";
  CpuidSnapshot p{};
  p.has_cpuid = 1;
  memcpy(p.vendor, s.vendor, 12);
  p.leaf1_eax = 6 << 8;
  p.leaf1_edx = 1u << 0 | 1u << 23 | 1u << 24 | 1u << 25 | 1u << 26;
  EXPECT_EQ(ind(&p, vendor), 0x400u) << "family 6 with SSE2";
  p.leaf1_edx = 1u << 0 | 1u << 23;
  EXPECT_EQ(ind(&p, vendor), 0x10u) << "family 6 with MMX";
  p.leaf1_eax = 15 << 8;
  EXPECT_EQ(ind(&p, vendor), 1u) << "family 15 without SSE2";
  p.leaf1_edx |= 1u << 26;
  EXPECT_EQ(ind(&p, vendor), 0x200u);
  p.leaf1_ecx = 1;
  EXPECT_EQ(ind(&p, vendor), 0x800u);
  p.leaf1_eax = 5 << 8;
  EXPECT_EQ(ind(&p, vendor), 8u) << "family 5 with MMX";
  p.leaf1_edx = 1;
  EXPECT_EQ(ind(&p, vendor), 2u);
  p.leaf1_eax = 7 << 8;
  EXPECT_EQ(ind(&p, vendor), 1u) << "another family";
  CpuidSnapshot none{};
  EXPECT_EQ(ind(&none, vendor), 1u) << "no CPUID";
}

int32_t truncate_via(uintptr_t fn, long double v, long double* left) {
  int32_t n;
  long double after;
  __asm__ volatile("call *%2" : "=a"(n), "=t"(after) : "r"(fn), "1"(v) : "ecx", "edx", "cc", "memory");
  *left = after;
  return n;
}

// Toward zero by either method, st0 left as it was, the control word kept.
TEST(Indicator, TruncationTowardZeroByBothMethods) {
  uintptr_t trunc = internal_symbol("truncate_to_int32");
  uint32_t& indicator = *reinterpret_cast<uint32_t*>(internal_symbol("cpu_indicator"));
  ASSERT_TRUE(trunc);
  long double left;
  truncate_via(trunc, 1.0L, &left);  // computes the indicator on first use
  ASSERT_NE(indicator, 0u);
  uint32_t real = indicator;
  const struct { long double v; int32_t want; } cases[] = {
      {2.75L, 2}, {-2.75L, -2}, {0.5L, 0}, {-0.5L, 0}, {7.0L, 7}, {2147483647.9L, 2147483647}, {-1e9L - 0.9L, -1000000000}};
  for (uint32_t forced : {1u, 0x400u}) {  // the x87 way, the SSE2 way
    indicator = forced;
    for (uint16_t cw : {0x037F, 0x077F, 0x0B7F}) {
      set_live_x87_cw(cw);
      for (auto& c : cases) {
        EXPECT_EQ(truncate_via(trunc, c.v, &left), c.want) << (double)c.v << " indicator " << forced;
        EXPECT_EQ(left, c.v);
      }
      EXPECT_EQ(live_x87_cw(), cw);
      set_live_x87_cw(0x037F);
    }
  }
  indicator = real;
}

// The x87 variant truncates through the helper: either way of truncating
// gives it the same results (the SSE2 way first rounds st0 to double).
TEST(Indicator, X87VariantSameWithEitherTruncation) {
  uint32_t& indicator = *reinterpret_cast<uint32_t*>(internal_symbol("cpu_indicator"));
  TrigFn c = fn("cos_x87"), s = fn("sin_x87");
  c(1.0);  // the indicator is computed on first use
  uint32_t real = indicator;
  SplitMix g(3);
  std::vector<double> args;
  for (int i = 0; i < 20000; i++) args.push_back(g.uniform(-8, 8));
  for (int n = 6; n < 252; n++) {  // at and next to the steps of trunc(32|y| + 0.5)
    double step = (n + 0.5) / 32;
    args.insert(args.end(), {step, nextafter(step, 0), nextafter(step, 8), -step});
  }
  for (double x : args) {
    indicator = 1;
    double c1 = c(x), s1 = s(x);
    indicator = 0x400;
    double c2 = c(x), s2 = s(x);
    indicator = real;
    ASSERT_EQ(bits(c1), bits(c2)) << x;
    ASSERT_EQ(bits(s1), bits(s2)) << x;
  }
}

TEST(RoundingMode, SetterAndGetter) {
  auto set = sym<int32_t (*)(int32_t)>("set_round_mode");
  auto get = sym<int32_t (*)()>("get_x87_round_mode");
  auto x87_only = sym<int32_t (*)(int32_t)>("set_round_mode_x87");
  const uint16_t cw0 = live_x87_cw();
  const uint32_t csr0 = live_mxcsr();
  for (int32_t mode : {0x400, 0x800, 0xC00, 0}) {
    EXPECT_EQ(set(mode), 0);
    EXPECT_EQ(get(), mode);
    EXPECT_EQ(live_x87_cw(), (cw0 & ~0xC00) | mode);
    EXPECT_EQ(live_mxcsr() & ~0x3Fu, ((csr0 & ~0x6000u) | (uint32_t)mode << 3) & ~0x3Fu) << "MXCSR follows from level 3 on";
  }
  EXPECT_EQ(set(0x800), 0);
  for (int32_t bad : {0x401, 0x1000, -1, 0x100, 1}) {
    EXPECT_EQ(set(bad), 1) << bad;
    EXPECT_EQ(get(), 0x800) << "refused mode " << bad << " changed something";
  }
  // The x87-only setter leaves MXCSR alone.
  EXPECT_EQ(x87_only(0xC00), 0);
  EXPECT_EQ(get(), 0xC00);
  EXPECT_EQ(live_mxcsr() & 0x6000u, 0x4000u);
  EXPECT_EQ(x87_only(0x7), 1);
  set_live_x87_cw(cw0);
  set_live_mxcsr(csr0);
}

// cos is the one export; it, sin_entry and the in-place record words all
// reach the slot's variant; the first call bound the level's candidates.
TEST(Entries, ExportedCosAndInPlaceWords) {
  const auto& lib = kzo::testhost::library();
  auto exported = reinterpret_cast<TrigFn>(dlsym(lib.handle, "cos"));
  ASSERT_NE(exported, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(exported), internal_symbol("cos_entry"));
  EXPECT_EQ(dlsym(lib.handle, "sin_entry"), nullptr) << "only cos is exported";
  auto sin_in_place = lib.entry<void (*)(double*)>(kzo::word_apply_sin_in_place);
  auto cos_in_place = lib.entry<void (*)(double*)>(kzo::word_apply_cos_in_place);
  EXPECT_FALSE(kzo::testhost::is_trap(lib.word(kzo::word_apply_sin_in_place), kzo::word_apply_sin_in_place));
  auto sin_entry = sym<TrigFn>("sin_entry");
  Reference ref;
  for (double x : {0.0, -0.0, 0.25, -1.5, 3.0, 1e5, 1e22, -DBL_MAX}) {
    double c = exported(x), s = sin_entry(x), pc = x, ps = x;
    cos_in_place(&pc);
    sin_in_place(&ps);
    EXPECT_EQ(bits(pc), bits(c)) << x;
    EXPECT_EQ(bits(ps), bits(s)) << x;
    ref.set(x, true);
    EXPECT_LE(ref.ulps(c), 1.0) << x;
    ref.set(x, false);
    EXPECT_LE(ref.ulps(s), 1.0) << x;
  }
  double nan = __builtin_nan(""), v = nan;
  cos_in_place(&v);
  EXPECT_TRUE(isnan(v));
  uint32_t level = *reinterpret_cast<uint32_t*>(internal_symbol("math_dispatch_level"));
  uint64_t mask = *reinterpret_cast<uint64_t*>(internal_symbol("cpu_feature_mask"));
  EXPECT_EQ(level, level_of(mask));
  EXPECT_EQ(*reinterpret_cast<uintptr_t*>(internal_symbol("cos_dispatch_slot")), dispatch_table()[level].cos);
  EXPECT_EQ(*reinterpret_cast<uintptr_t*>(internal_symbol("sin_dispatch_slot")), dispatch_table()[level].sin);
}

// Threads racing through the first calls, each race in a fresh process.
TEST(Binding, FirstCallsRacedByThreads) {
  for (int run = 0; run < 12; run++) {
    std::string cmd = std::string(KZO_RACE_HELPER) + " >/dev/null";
    int status = system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << "race helper crashed, run " << run;
    ASSERT_EQ(WEXITSTATUS(status), 0) << "race helper found faults, run " << run;
  }
}

}  // namespace
