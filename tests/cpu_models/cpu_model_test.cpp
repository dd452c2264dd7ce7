// The processor paths the library takes on the processor it runs on, here
// or under an emulated model (label cpu-models): the feature mask, the
// dispatch level, the bound sine, cosine and rounding-mode setter and the
// processor indicator, against expectations made from this test's own
// CPUID reading; and, for every record word whose routine has optional
// paths, the instructions a call executes, watched one instruction at a
// time with the trap flag.
#include <signal.h>
#include <string.h>
#include <ucontext.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testhost/record_word_info.h"
#include "kzo/thread_record.h"
#include "testhost/fp_control.h"
#include "testhost/host.h"
#include "testhost/loader.h"

#ifndef KZO_CPU_VENDOR
#error "KZO_CPU_VENDOR (the vendor the processor indicator serves) must be defined"
#endif

using namespace kzo::testhost;

namespace {

// CPUID as this processor reports it.
struct Cpuid {
  uint32_t max_leaf = 0, eax1 = 0, ecx1 = 0, edx1 = 0, ebx7 = 0, xcr0 = 0, ecx81 = 0;
  char vendor[13] = {};
  Cpuid() {
    uint32_t r[4];
    query(0, r);
    max_leaf = r[0];
    memcpy(vendor, &r[1], 4);
    memcpy(vendor + 4, &r[3], 4);
    memcpy(vendor + 8, &r[2], 4);
    if (max_leaf >= 1) {
      query(1, r);
      eax1 = r[0];
      ecx1 = r[2];
      edx1 = r[3];
    }
    if (max_leaf >= 7) {
      query(7, r);
      ebx7 = r[1];
    }
    if (ecx1 >> 27 & 1) {
      uint32_t hi;
      __asm__ volatile("xgetbv" : "=a"(xcr0), "=d"(hi) : "c"(0));
    }
    query(0x80000000u, r);
    if (r[0] >= 0x80000001u && r[0] < 0x8000FFFFu) {
      query(0x80000001u, r);
      ecx81 = r[2];
    }
  }
  static void query(uint32_t leaf, uint32_t r[4]) {
    __asm__ volatile("cpuid" : "=a"(r[0]), "=b"(r[1]), "=c"(r[2]), "=d"(r[3]) : "a"(leaf), "c"(0));
  }
  bool c(int b) const { return ecx1 >> b & 1; }
  bool d(int b) const { return edx1 >> b & 1; }
  bool b7(int b) const { return ebx7 >> b & 1; }
  unsigned family() const { return eax1 >> 8 & 15; }
};

// The features the library's rules count, each with its prerequisites:
// FXSR for the SSE generations, the operating system's AVX state (XCR0
// bits 1 and 2, OSXSAVE set) for AVX, FMA, AVX2 and F16C, and its AVX-512
// state (XCR0 bits 5-7) for AVX-512.
struct Features {
  bool x87, sse, sse2, sse3, ssse3, sse41, sse42, pclmul, avx, fma, bmi, lzcnt, avx2, f16c, avx512f, avx512dq,
      avx512cd, avx512bw, avx512vl, avx512er, avx512pf;
  explicit Features(const Cpuid& id) {
    const bool fxsr = id.d(24), os_avx = id.c(27) && (id.xcr0 & 6) == 6;
    const bool os_avx512 = os_avx && (id.xcr0 & 0xE0) == 0xE0;
    x87 = id.d(0);
    sse = fxsr && id.d(25);
    sse2 = fxsr && id.d(26);
    sse3 = fxsr && id.c(0);
    ssse3 = fxsr && id.c(9);
    sse41 = fxsr && id.c(19);
    sse42 = fxsr && id.c(20);
    pclmul = fxsr && id.c(1);
    avx = os_avx && id.c(28);
    fma = os_avx && id.c(12);
    f16c = os_avx && id.c(29);
    bmi = id.b7(3) && id.b7(8);
    lzcnt = id.ecx81 >> 5 & 1;
    avx2 = os_avx && id.b7(5);
    avx512f = os_avx512 && id.b7(16);
    avx512dq = os_avx512 && id.b7(17);
    avx512cd = os_avx512 && id.b7(28);
    avx512bw = os_avx512 && id.b7(30);
    avx512vl = os_avx512 && id.b7(31);
    avx512er = os_avx512 && id.b7(27);
    avx512pf = os_avx512 && id.b7(26);
  }
  // Bit n of cpu_feature_mask and the feature it stands for.
  std::vector<std::pair<int, bool>> mask_bits() const {
    return {{1, x87},       {5, sse},       {6, sse2},      {7, sse3},      {8, ssse3},     {9, sse41},
            {10, sse42},    {13, pclmul},   {16, avx},      {18, fma},      {19, bmi},      {20, lzcnt},
            {23, avx2},     {24, avx512dq}, {27, avx512f},  {29, f16c},     {32, avx512er}, {33, avx512pf},
            {34, avx512cd}, {37, avx512bw}, {38, avx512vl}};
  }
  unsigned level() const {
    if (avx512f && avx512dq && avx512cd && avx512bw && avx512vl) return 12;
    if (avx512f && avx512er && avx512pf && avx512cd) return 11;
    if (pclmul && fma && bmi && lzcnt && avx2) return 10;
    if (avx) return 9;
    if (sse42) return 8;
    if (sse41) return 7;
    if (ssse3) return 6;
    if (sse3) return 5;
    if (sse2) return 4;
    if (sse) return 3;
    return x87 ? 2 : 1;
  }
};

// The sine and cosine variant of a level (level 1, which no row matches,
// gets the x87 variant), and its rounding-mode setter.
const char* variant_of(unsigned level) {
  static const char* const kVariants[13] = {"", "x87", "x87", "x87", "sse2", "sse2", "ssse3",
                                            "sse41", "sse41", "sse41", "fma", "avx512", "fma"};
  return kVariants[level];
}
const char* setter_of(unsigned level) { return level <= 2 ? "set_round_mode_x87" : "set_round_mode_x87_sse"; }

// The processor indicator: one bit, by vendor, family and features.
uint32_t expected_indicator(const Cpuid& id) {
  if (strcmp(id.vendor, KZO_CPU_VENDOR) != 0) return 1;
  switch (id.family()) {
    case 5:
      return id.d(23) ? 8 : 2;
    case 15:
      return id.c(0) ? 0x800 : id.d(26) ? 0x200 : 1;
    case 6: {
      uint32_t v = 1;
      const std::pair<bool, uint32_t> steps[] = {
          {id.d(0), 0x4},           {id.d(23), 0x10},     {id.d(24), 0x20},  {id.d(24) && id.d(25), 0x80},
          {id.d(26), 0x400},        {id.c(0), 0x800},     {id.c(9), 0x1000}, {id.c(22), 0x4000},
          {id.c(19), 0x2000},       {id.c(20) && id.c(23), 0x8000},          {id.c(25) && id.c(1), 0x10000}};
      for (auto [applies, value] : steps)
        if (applies) v = value;
      return v;
    }
    default:
      return 1;
  }
}
// Family 6 with AVX and its operating-system state: a bit from 0x20000 up.
bool indicator_in_avx_range(const Cpuid& id) {
  return strcmp(id.vendor, KZO_CPU_VENDOR) == 0 && id.family() == 6 && id.c(27) && (id.xcr0 & 6) == 6 && id.c(28);
}

template <class T>
T& data(const char* symbol) {
  uintptr_t a = internal_symbol(symbol);
  if (!a) ADD_FAILURE() << "no symbol " << symbol;
  static T none{};
  return a ? *reinterpret_cast<T*>(a) : none;
}

std::string describe(const Cpuid& id, const Features& f) {
  std::string s = std::string(id.vendor) + " family " + std::to_string(id.family());
  const std::pair<const char*, bool> names[] = {
      {"sse2", f.sse2},     {"sse3", f.sse3}, {"ssse3", f.ssse3}, {"sse4.1", f.sse41}, {"sse4.2", f.sse42},
      {"pclmulqdq", f.pclmul}, {"avx", f.avx}, {"f16c", f.f16c},  {"fma", f.fma},     {"avx2", f.avx2},
      {"bmi1+2", f.bmi},    {"lzcnt", f.lzcnt}, {"avx512f", f.avx512f}};
  for (auto [name, has] : names)
    if (has) s += std::string(" ") + name;
  return s;
}

// The first calls bind every slot: sine and cosine through their record
// words, the rounding-mode setter through its entry. Each slot then holds
// the variant of the level this processor's features give.
TEST(Dispatch, SlotsBoundToTheVariantsOfThisProcessorsLevel) {
  const Cpuid id;
  const Features f(id);
  const unsigned level = f.level();
  library();
  double x = 0.5, y = 0.5;
  library().entry<void (*)(double*)>(kzo::word_apply_cos_in_place)(&x);
  library().entry<void (*)(double*)>(kzo::word_apply_sin_in_place)(&y);
  EXPECT_NEAR(x, 0.8775825618903728, 1e-15);
  EXPECT_NEAR(y, 0.479425538604203, 1e-15);
  const uint16_t cw = live_x87_cw();
  const uint32_t csr = f.sse ? live_mxcsr() : 0;
  auto set_round_mode = reinterpret_cast<int32_t (*)(int32_t)>(internal_symbol("set_round_mode"));
  ASSERT_NE(set_round_mode, nullptr);
  EXPECT_EQ(set_round_mode(0x400), 0);
  EXPECT_EQ(live_x87_cw() & 0xC00, 0x400);
  if (f.sse) EXPECT_EQ(live_mxcsr() & 0x6000, 0x2000u) << "MXCSR rounding";
  set_live_x87_cw(cw);
  if (f.sse) set_live_mxcsr(csr);

  const std::string v = variant_of(level);
  printf("processor: %s\nlevel %u: cos_%s, sin_%s, %s\n", describe(id, f).c_str(), level, v.c_str(), v.c_str(),
         setter_of(level));
  const uint64_t mask = data<uint64_t>("cpu_feature_mask");
  for (auto [bit, has] : f.mask_bits()) EXPECT_EQ(mask >> bit & 1, has ? 1u : 0u) << "cpu_feature_mask bit " << bit;
  EXPECT_EQ(mask & 1, 1u);
  EXPECT_EQ(data<uint32_t>("math_dispatch_level"), level);
  EXPECT_EQ(data<uintptr_t>("cos_dispatch_slot"), internal_symbol(("cos_" + v).c_str())) << "cosine slot";
  EXPECT_EQ(data<uintptr_t>("sin_dispatch_slot"), internal_symbol(("sin_" + v).c_str())) << "sine slot";
  EXPECT_EQ(data<uintptr_t>("round_mode_slot"), internal_symbol(setter_of(level))) << "rounding-mode slot";
}

// The x87 variant's first truncation (table path, 0.1875 <= |x| < 7.8)
// computes the indicator.
TEST(Dispatch, ProcessorIndicatorFromVendorFamilyAndFeatures) {
  const Cpuid id;
  auto cos_x87 = reinterpret_cast<double (*)(double)>(internal_symbol("cos_x87"));
  ASSERT_NE(cos_x87, nullptr);
  EXPECT_NEAR(cos_x87(1.0), 0.5403023058681398, 1e-15);
  const uint32_t got = data<uint32_t>("cpu_indicator");
  printf("cpu_indicator 0x%x (%s family %u)\n", got, id.vendor, id.family());
  EXPECT_EQ(got & (got - 1), 0u) << "not a single bit: " << std::hex << got;
  if (indicator_in_avx_range(id)) EXPECT_GE(got, 0x20000u) << std::hex << got;
  else EXPECT_EQ(got, expected_indicator(id)) << std::hex << got;
}

// Single stepping: with EFLAGS.TF set every instruction ends in SIGTRAP,
// whose handler notes where the thread goes next.
constexpr size_t kMaxSteps = 1 << 16;
uint32_t g_steps[kMaxSteps];
volatile size_t g_step_count;

void on_step(int, siginfo_t*, void* context) {
  const size_t n = g_step_count;
  if (n < kMaxSteps) g_steps[n] = static_cast<uint32_t>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_EIP]);
  g_step_count = n + 1;
}

// The instructions the optional paths are made of: the SSE4.1 paths
// round with ROUNDSS/ROUNDSD, the PCLMULQDQ path multiplies with PCLMULQDQ,
// and the F16C path of the half-precision conversion is VEX-encoded
// throughout (its narrowing works with AVX integer instructions, its
// widening with VCVTPH2PS), while the plain paths have no VEX code at all.
struct Kinds {
  bool round = false, clmul = false, vex = false;
};

// ROUND* is 66 0F 3A 08-0B (or VEX map 0F3A, the same opcodes), PCLMULQDQ
// 66 0F 3A 44 (or VEX); a VEX prefix is C4 or C5 followed by a byte with
// its top two bits set (in 32-bit code; otherwise the byte is LES or LDS).
Kinds kinds_at(uint32_t address) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(uintptr_t{address});
  for (int i = 0; i < 4 && *p && strchr("\x66\xF2\xF3\x2E\x36\x3E\x26\x64\x65\xF0\x67", *p); i++) p++;
  Kinds k;
  unsigned map = 0, op = 0;
  if (p[0] == 0x0F && p[1] == 0x3A) {
    map = 3;
    op = p[2];
  } else if ((p[0] == 0xC4 || p[0] == 0xC5) && (p[1] & 0xC0) == 0xC0) {
    k.vex = true;
    if (p[0] == 0xC4) {
      map = p[1] & 0x1F;
      op = p[3];
    }
  }
  k.round = map == 3 && op >= 0x08 && op <= 0x0B;
  k.clmul = map == 3 && op == 0x44;
  return k;
}

// Runs call() one instruction at a time; returns how many of the
// instructions it executed were of each kind.
struct Executed {
  size_t steps = 0, round = 0, clmul = 0, vex = 0;
  size_t entered = 0;  // steps onto the first instruction of a given routine
};
Executed single_step(void (*call)(void), uint32_t entry) {
  struct sigaction step{}, old{};
  step.sa_sigaction = on_step;
  step.sa_flags = SA_SIGINFO;
  sigemptyset(&step.sa_mask);
  sigaction(SIGTRAP, &step, &old);
  g_step_count = 0;
  __asm__ volatile("pushfl\n\torl $0x100, (%%esp)\n\tpopfl" ::: "memory", "cc");
  call();
  __asm__ volatile("pushfl\n\tandl $0xFFFFFEFF, (%%esp)\n\tpopfl" ::: "memory", "cc");
  sigaction(SIGTRAP, &old, nullptr);
  Executed e;
  e.steps = g_step_count;
  for (size_t i = 0; i < std::min(e.steps, kMaxSteps); i++) {
    const Kinds k = kinds_at(g_steps[i]);
    e.round += k.round;
    e.clmul += k.clmul;
    e.vex += k.vex;
    e.entered += g_steps[i] == entry;
  }
  return e;
}

// One record word's call on values its fast path converts (AHP clear, so
// the half-precision conversion may use F16C; non-integral values, so the
// directed conversions round).
unsigned g_word;
uint32_t g_args[4];

void call_word1() { library().entry<void (*)(uint32_t)>(g_word)(g_args[0]); }
void call_word2() { library().entry<void (*)(uint32_t, uint32_t)>(g_word)(g_args[0], g_args[1]); }
void call_word3() { library().entry<void (*)(uint32_t, uint32_t, uint32_t)>(g_word)(g_args[0], g_args[1], g_args[2]); }
void call_word4() {
  library().entry<void (*)(uint32_t, uint32_t, uint32_t, uint32_t)>(g_word)(g_args[0], g_args[1], g_args[2], g_args[3]);
}

void load_operands(ThreadRecordFixture& rec) {
  const float singles[8] = {2.5f, -1.5f, 0.75f, 3.25f, 1.0f, 2.0f, 0.5f, 65504.0f};
  for (int i = 0; i < 8; i++) memcpy(rec.cpu() + CPU_VFP + 4 * i, &singles[i], 4);
  const double d = 7.5;  // D4
  memcpy(rec.cpu() + CPU_VFP + 8 * 4, &d, 8);
  rec.cpu_at<uint64_t>(CPU_VFP + 8 * 5) = 0x3C00'4000'3555'7BFFull;  // four halves in D5
  rec.cpu_at<uint64_t>(CPU_VFP + 8 * 6) = 0x8000'0000'0000'0001ull;  // D6, D7: polynomials
  rec.cpu_at<uint64_t>(CPU_VFP + 8 * 7) = 0xF00F'0000'1234'5677ull;
}

struct OptionalPath {
  std::string what;
  unsigned word;
  uint32_t args[4];
  void (*call)(void);
  size_t Executed::*fast;  // the count of the fast path's instructions
  const char* needs;
  bool available;     // the processor has them
  std::string entry;  // for Executed::entered: the routine whose entry counts
  bool entry_is_plain = false;  // entering it means the fast path was not taken
};

// The NEON shifts done in SSE registers, with SSSE3: the routine's own
// entry point runs them, or hands over to <routine>_lanes first thing.
struct NeonShift {
  const char* name;
  unsigned word;
  bool saturating, q;
  int bits;
};
const NeonShift kSseShifts[] = {
#define KZO_NEON_POLY(name)
#define KZO_NEON_SHIFT(family, sign, bits, reg)                                                      \
  {#family "_" #sign #bits "_" #reg, kzo::word_##family##_##sign##bits##_##reg, (#family)[1] == 'q', \
   (#reg)[0] == 'q', bits},
#include "guest_ops/neon_routines.def"
#undef KZO_NEON_SHIFT
#undef KZO_NEON_POLY
};

TEST(Paths, EachRecordWordTakesTheFastPathExactlyWhenTheProcessorHasIt) {
  const Cpuid id;
  const Features f(id);
  library();
  ThreadRecordFixture rec;
  std::vector<OptionalPath> paths = {
      {"vcvt_half_vector narrowing", kzo::word_vcvt_half_vector, {0, 10, 0xF3B60600u}, call_word3, &Executed::vex,
       "F16C", f.f16c},
      {"vcvt_half_vector widening", kzo::word_vcvt_half_vector, {5, 6, 0xF3B60700u}, call_word3, &Executed::vex,
       "F16C", f.f16c},
      {"vmull_p64", kzo::word_vmull_p64, {6, 7, 8}, call_word3, &Executed::clmul, "PCLMULQDQ", f.pclmul},
      // VCVTA.S32.F32 D10, D0 and VCVTM.U32.F32 Q5, Q0 by instruction word.
      {"vcvt_directed_vector A s32 D", kzo::word_vcvt_directed_vector, {0xF3BBA000u}, call_word1, &Executed::round,
       "SSE4.1", f.sse41},
      {"vcvt_directed_vector M u32 Q", kzo::word_vcvt_directed_vector, {0xF3BBA3C0u}, call_word1, &Executed::round,
       "SSE4.1", f.sse41},
  };
  // The sixteen scalar routines, words 303-318: mode, signedness, source size.
  for (unsigned w = kzo::word_vcvta_u32_f32; w <= kzo::word_vcvtm_s32_f64; w++) {
    const bool f64 = (w - kzo::word_vcvta_u32_f32) & 1;
    paths.push_back(
        {kzo::record_word_info[w].symbol, w, {f64 ? 4u : 0u, 20u, 0}, call_word2, &Executed::round, "SSE4.1", f.sse41});
  }
  // Q registers c 1, v 2, d 3; 64-bit lanes of D registers c 2, v 4, d 12.
  for (const NeonShift& n : kSseShifts) {
    if (!n.q && n.bits < 64) continue;  // lane by lane on every processor
    const uint32_t c = n.q ? 1 : 2, v = n.q ? 2 : 4, d = n.q ? 3 : 12;
    const std::string lanes = std::string(n.name) + "_lanes";
    if (n.saturating)
      paths.push_back({n.name, n.word, {487, c, v, d}, call_word4, &Executed::entered, "SSSE3", f.ssse3, lanes, true});
    else
      paths.push_back({n.name, n.word, {c, v, d, 0}, call_word3, &Executed::entered, "SSSE3", f.ssse3, lanes, true});
  }
  const uint32_t csr = live_mxcsr();
  for (const OptionalPath& p : paths) {
    const uint32_t entry = p.entry.empty() ? 0 : static_cast<uint32_t>(internal_symbol(p.entry.c_str()));
    ASSERT_TRUE(p.entry.empty() || entry) << "no symbol " << p.entry;
    load_operands(rec);
    g_word = p.word;
    memcpy(g_args, p.args, sizeof g_args);
    set_live_mxcsr(0x1F80);
    const Executed e = single_step(p.call, entry);
    set_live_mxcsr(csr);
    ASSERT_GT(e.steps, 10u) << "single stepping did not trap: " << p.what;
    ASSERT_LE(e.steps, kMaxSteps) << p.what;
    // Entering the plain routine counts as none of the fast path, not
    // entering it as all of it.
    const size_t fast = p.entry_is_plain ? (e.entered ? 0 : e.steps) : e.*p.fast;
    if (p.available)
      EXPECT_GT(fast, 0u) << p.what << ": this processor has " << p.needs << " but the call did not take its path ("
                          << e.steps << " instructions)";
    else
      EXPECT_EQ(fast, 0u) << p.what << ": this processor lacks " << p.needs << " but the call executed " << fast
                          << " instructions of its path";
  }
}

}  // namespace
