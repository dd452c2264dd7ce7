// The floating-point conversions against the real instructions: each case
// is one instruction word of a conversion family (directed rounding scalar
// and vector, fixed point both ways, half precision scalar and vector) on
// drawn registers (source and destination overlapping now and then), source
// values weighted toward the edges, an FPSCR setting (rounding mode, FZ, DN,
// AHP, NZCV and QC) and flags already raised before the call. The word runs
// on the whole bank under qemu-arm (in batches, tests/fuzz/arm/); the
// routine runs through its record word or one of its paths on a stand-in
// GuestCpuState. Compared, with the deliberate differences of
// tests/vfp_convert/vfp_rules.h: all of GuestCpuState up to byte 511 and
// the live MXCSR.
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "tests/fuzz/arm/arm_executor.h"
#include "tests/fuzz/fuzz.h"
#include "tests/vfp_convert/vfp_rules.h"

namespace {

using namespace kzo::fuzz;
using namespace vfp_test;

enum PathId { kRecordWord, kPlain, kSse41, kF16c };
const Path kPaths[] = {{"record", "", 0}, {"plain", "_plain", 0}, {"sse41", "_sse41", 1u << 19}, {"f16c", "_f16c", 1u << 29}};
constexpr unsigned kPathCount = sizeof kPaths / sizeof kPaths[0];

// One case: the record's inputs (instruction, FPSCR, bank filler, source
// bytes and where the destination is), the flags raised before the call
// (FPSCR bits) and the way the routine is reached.
struct VfpCase {
  VfpRecord r;
  uint32_t preset;
  PathId path;
};

ThreadRecordFixture* g_rec;
bool g_have[kPathCount];

void setup() {
  library();
  g_rec = new ThreadRecordFixture;
  for (unsigned i = 0; i < kPathCount; ++i) g_have[i] = processor_has(kPaths[i].cpuid_ecx);
}

// ---- drawing values ----

uint32_t f32_bits(float f) {
  uint32_t u;
  memcpy(&u, &f, 4);
  return u;
}
uint64_t f64_bits(double d) {
  uint64_t u;
  memcpy(&u, &d, 8);
  return u;
}

// Values where conversions change behaviour: ties, the integer ranges'
// ends, half precision's largest values and its normal and denormal
// boundaries.
const double kBases[] = {0.25, 0.5, 0.75, 1.0, 1.5, 2.5, 3.5, 0.9, 1.2, 8388608.0, 16777216.0, 16777217.0,
                         2147483648.0, 2147483647.5, 2147483646.5, 2147483647.0, 4294967296.0, 4294967295.5,
                         4294967295.0, 65504.0, 65520.0, 131008.0, 131072.0, 0x1p-14, 0x1p-24, 0x1p-25, 0x3p-26,
                         1.0e-30, 1.00048828125, 32768.0, 65536.0, 255.998, 256.0, 40000.0, 3.0e9, 3.7};
constexpr unsigned kBaseCount = sizeof kBases / sizeof kBases[0];

// A single: edges, the bases and their neighbours, an exponent in
// [lo, hi] with the low fraction bits now and then cleared (ties and
// integers), or any bits.
uint32_t draw_f32(Rng& r, int lo, int hi) {
  const uint32_t sign = r.one_in(2) ? 0x80000000u : 0;
  switch (r.below(8)) {
    case 0:
    case 1:
    case 2: return r.edgy_f32();
    case 3:
    case 4: return (f32_bits(static_cast<float>(kBases[r.below(kBaseCount)])) + static_cast<uint32_t>(r.range(-2, 2))) | sign;
    case 5:
    case 6: {
      uint32_t v = (r.u32() & 0x807FFFFFu) | static_cast<uint32_t>(127 + r.range(lo, hi)) << 23;
      if (r.one_in(2)) v &= ~((1u << r.below(24)) - 1);
      return v;
    }
    default: return r.u32();
  }
}

uint64_t draw_f64(Rng& r, int lo, int hi) {
  const uint64_t sign = r.one_in(2) ? 1ull << 63 : 0;
  switch (r.below(8)) {
    case 0:
    case 1:
    case 2: return r.edgy_f64();
    case 3:
    case 4: return (f64_bits(kBases[r.below(kBaseCount)]) + static_cast<uint64_t>(r.range(-2, 2))) | sign;
    case 5:
    case 6: {
      uint64_t v = (r.next() & 0x800FFFFFFFFFFFFFull) | static_cast<uint64_t>(1023 + r.range(lo, hi)) << 52;
      if (r.one_in(2)) v &= ~((1ull << r.below(53)) - 1);
      return v;
    }
    default: return r.next();
  }
}

// A single for narrowing to half precision: mostly in or near its range,
// with exact ties between two halves and their neighbours.
uint32_t draw_f32_for_half(Rng& r) {
  if (r.one_in(4)) {
    const uint32_t sign = r.one_in(2) ? 0x80000000u : 0;
    const int e = static_cast<int>(r.range(-25, 16));
    uint32_t v;
    if (e < -14) {  // a tie of the denormal halves: (k + 1/2) 2^-24
      v = f32_bits(static_cast<float>((static_cast<double>(r.below(1024)) + 0.5) * 0x1p-24));
    } else {  // a tie of the normal halves: the half's bits and one half ulp
      v = static_cast<uint32_t>(127 + e) << 23 | static_cast<uint32_t>(r.below(1024)) << 13 | 1u << 12;
    }
    return (v + static_cast<uint32_t>(r.range(-1, 1))) | sign;
  }
  return draw_f32(r, -28, 18);
}

uint16_t draw_f16(Rng& r) {
  static const uint16_t kSpecials[] = {0, 0x0001, 0x0200, 0x03FF, 0x0400, 0x3555, 0x3C00,
                                       0x7BFF, 0x7C00, 0x7C01, 0x7DFF, 0x7E00, 0x7E01, 0x7FFF};
  switch (r.below(3)) {
    case 0: return static_cast<uint16_t>(kSpecials[r.below(sizeof kSpecials / 2)] | (r.one_in(2) ? 0x8000 : 0));
    case 1: return r.edgy_f16();
    default: return static_cast<uint16_t>(r.u32());
  }
}

// ---- drawing cases ----

constexpr uint32_t kRmodeShift = 22;

void set_source(VfpRecord& r, unsigned off, unsigned len, const uint32_t* words) {
  r.src_off = static_cast<uint16_t>(off);
  r.src_len = static_cast<uint16_t>(len);
  for (unsigned i = 0; i < (len + 3) / 4; ++i) r.src[i] = words[i];
}
void set_dest(VfpRecord& r, unsigned off, unsigned len) {
  r.dst_off = static_cast<uint16_t>(off);
  r.dst_len = static_cast<uint16_t>(len);
}

// A register number, now and then one of the ends of the bank.
unsigned reg(Rng& r, unsigned count) {
  return r.one_in(6) ? (r.one_in(2) ? count - 1 : 0) : static_cast<unsigned>(r.below(count));
}

void draw_directed_scalar(Rng& rng, VfpRecord& r) {
  const uint32_t rm = static_cast<uint32_t>(rng.below(4)), is_signed = rng.below(2), f64 = rng.below(2);
  const unsigned m = reg(rng, 32);
  unsigned d = reg(rng, 32);
  if (rng.one_in(4)) d = f64 ? (m < 16 ? 2 * m + static_cast<unsigned>(rng.below(2)) : d) : m;  // over the source
  r.insn = vfp_directed_scalar(rm, is_signed, f64, d, m);
  const uint64_t x = f64 ? draw_f64(rng, -3, 34) : draw_f32(rng, -3, 34);
  const uint32_t w[2] = {static_cast<uint32_t>(x), static_cast<uint32_t>(x >> 32)};
  set_source(r, f64 ? 8 * m : 4 * m, f64 ? 8 : 4, w);
  set_dest(r, 4 * d, 4);
}

void draw_directed_vector(Rng& rng, VfpRecord& r) {
  const uint32_t rm = static_cast<uint32_t>(rng.below(4)), is_unsigned = rng.below(2), q = rng.below(2);
  const unsigned m = q ? 2 * reg(rng, 16) : reg(rng, 32);
  const unsigned d = rng.one_in(4) ? m : q ? 2 * reg(rng, 16) : reg(rng, 32);
  r.insn = vfp_directed_vector(rm, is_unsigned, q, d, m);
  const unsigned lanes = q ? 4 : 2;
  uint32_t w[4];
  for (unsigned l = 0; l < lanes; ++l) w[l] = draw_f32(rng, -3, 34);
  set_source(r, 8 * m, 4 * lanes, w);
  set_dest(r, 8 * d, 4 * lanes);
}

void draw_fixed(Rng& rng, VfpRecord& r) {
  const uint32_t f64 = rng.below(2), to_fixed = rng.below(2), is_unsigned = rng.below(2), sx = rng.below(2);
  const uint32_t size = sx ? 32 : 16;
  // Fraction bits 1 ... size; the 16-bit forms also encode none.
  uint32_t fbits;
  switch (rng.below(4)) {
    case 0: fbits = rng.one_in(2) ? size : sx ? 1 : static_cast<uint32_t>(rng.below(2)); break;
    case 1: fbits = size - 1; break;
    default: fbits = static_cast<uint32_t>(rng.range(sx ? 1 : 0, size)); break;
  }
  const unsigned n = reg(rng, 32);
  r.insn = vfp_fixed(f64, to_fixed, is_unsigned, sx, fbits, n);
  uint32_t w[2];
  if (to_fixed) {
    uint64_t x;
    const int f = static_cast<int>(fbits), hi = static_cast<int>(size) - f + 2;
    if (rng.one_in(2)) {
      // y 2^-F for y around the ends of the fixed-point range, ones and halves.
      const double half_range = static_cast<double>(1ull << (size - 1)), range = 2 * half_range;
      const double ys[] = {0.0, 0.5, 0.99, 1.0, 1.5, 3.7, half_range - 1, half_range - 0.5, half_range,
                           half_range + 1, range - 1, range - 0.002, range, range + 1, 2147483648.0,
                           4294967296.0, 9.2233720368547758e18, 3.0e9, 40000.0, 256.0};
      const double y = (rng.one_in(2) ? -1 : 1) * ys[rng.below(sizeof ys / sizeof ys[0])] * ldexp(1.0, -f);
      x = f64 ? f64_bits(y) : f32_bits(static_cast<float>(y));
      x += static_cast<uint64_t>(rng.range(-1, 1));
    } else {
      x = f64 ? draw_f64(rng, -f - 2, hi) : draw_f32(rng, -f - 2, hi);
    }
    w[0] = static_cast<uint32_t>(x), w[1] = static_cast<uint32_t>(x >> 32);
    set_source(r, f64 ? 8 * n : 4 * n, f64 ? 8 : 4, w);
  } else {
    // The fixed-point operand is the low word (of D n for double precision).
    w[0] = static_cast<uint32_t>(rng.one_in(2) ? rng.edgy_int(static_cast<int>(size)) : rng.edgy_int(32));
    if (rng.one_in(3) && size == 16) w[0] |= rng.u32() << 16;
    set_source(r, f64 ? 8 * n : 4 * n, 4, w);
  }
  set_dest(r, f64 ? 8 * n : 4 * n, f64 ? 8 : 4);
}

void draw_half_scalar(Rng& rng, VfpRecord& r) {
  const uint32_t narrow = rng.below(2), top = rng.below(2);
  const unsigned m = reg(rng, 32), d = rng.one_in(4) ? m : reg(rng, 32);
  r.insn = vfp_half_scalar(narrow, top, d, m);
  uint32_t w;
  if (narrow) w = draw_f32_for_half(rng);
  else w = top ? (rng.u32() & 0xFFFF) | uint32_t{draw_f16(rng)} << 16 : (rng.u32() & 0xFFFF0000u) | draw_f16(rng);
  set_source(r, 4 * m, 4, &w);
  set_dest(r, 4 * d, 4);
}

void draw_half_vector(Rng& rng, VfpRecord& r) {
  uint32_t w[4];
  if (rng.one_in(2)) {  // VCVT.F16.F32 Dd, Qm
    const unsigned m = 2 * reg(rng, 16), d = rng.one_in(4) ? m + static_cast<unsigned>(rng.below(2)) : reg(rng, 32);
    r.insn = vfp_half_vector(0, d, m);
    const bool in_range = rng.one_in(3);  // every lane a normal half
    for (auto& x : w) {
      x = draw_f32_for_half(rng);
      if (in_range) x = (x & 0x807FFFFFu) | static_cast<uint32_t>(127 + rng.range(-14, 15)) << 23;
    }
    set_source(r, 8 * m, 16, w);
    set_dest(r, 8 * d, 8);
  } else {  // VCVT.F32.F16 Qd, Dm
    const unsigned d = 2 * reg(rng, 16), m = rng.one_in(4) ? d + static_cast<unsigned>(rng.below(2)) : reg(rng, 32);
    r.insn = vfp_half_vector(1, d, m);
    for (unsigned i = 0; i < 2; ++i) w[i] = draw_f16(rng) | uint32_t{draw_f16(rng)} << 16;
    set_source(r, 8 * m, 8, w);
    set_dest(r, 8 * d, 16);
  }
}

VfpCase draw(Rng& rng) {
  VfpCase k{};
  VfpRecord& r = k.r;
  const unsigned family = static_cast<unsigned>(rng.below(10));
  if (family < 3) draw_directed_scalar(rng, r);
  else if (family < 5) draw_directed_vector(rng, r);
  else if (family < 7) draw_fixed(rng, r);
  else if (family < 9) draw_half_scalar(rng, r);
  else draw_half_vector(rng, r);
  // FPSCR: any rounding mode, FZ, DN and AHP, random NZCV and QC (which no
  // conversion changes), the cumulative flags clear so that ARM's FPSCR
  // after tells what the instruction raised.
  r.fpscr_in = static_cast<uint32_t>(rng.below(4)) << kRmodeShift | (rng.one_in(3) ? kFpscrFz : 0) |
               (rng.one_in(2) ? kFpscrDn : 0) | (rng.one_in(2) ? kFpscrAhp : 0) | (rng.u32() & 0xF8000000u);
  r.seed = rng.u32();
  if (!rng.one_in(2)) {
    static const uint32_t kFlags[] = {kIoc, kDzc, kOfc, kUfc, kIxc, kIdc};
    for (uint32_t f : kFlags)
      if (rng.one_in(2)) k.preset |= f;
  }
  const Family f = decode(r.insn).family;
  k.path = kRecordWord;
  PathId choices[3] = {kRecordWord, kPlain, f == Family::kHalfVector ? kF16c : kSse41};
  if (f == Family::kDirectedScalar || f == Family::kDirectedVector || f == Family::kHalfVector) {
    k.path = choices[rng.below(3)];
    if (!g_have[k.path]) k.path = kRecordWord;
  }
  return k;
}

// ---- running and checking ----

void fill_state(const VfpRecord& r, uint8_t* cpu) {
  for (unsigned i = 0; i < kStateBytes; ++i) cpu[i] = static_cast<uint8_t>(vfp_filler(~r.seed, i / 4) >> (8 * (i % 4)));
  vfp_fill_bank(cpu + CPU_VFP, &r);
  set_fpscr_pieces(cpu, r.fpscr_in);
}

// The ARM runs of a case: the instruction, and for the vector directed
// conversion each lane through the scalar instruction of the same mode
// under the same FPSCR (S0 from S1), which the routine must match.
void arm_cases(const VfpCase& k, std::vector<ArmCase>& out) {
  ArmCase c{};
  c.insn = k.r.insn;
  c.fpscr = k.r.fpscr_in;
  vfp_fill_bank(c.bank, &k.r);
  out.push_back(c);
  if (decode(k.r.insn).family != Family::kDirectedVector) return;
  const uint32_t rm = (k.r.insn >> 8) & 3, is_unsigned = (k.r.insn >> 7) & 1;
  for (unsigned l = 0; l < k.r.dst_len / 4u; ++l) {
    ArmCase lane{};
    lane.insn = vfp_directed_scalar(rm, !is_unsigned, 0, 0, 1);
    lane.fpscr = k.r.fpscr_in;
    memcpy(lane.bank + 4, &k.r.src[l], 4);
    out.push_back(lane);
  }
}
size_t arm_count(const VfpCase& k) {
  return decode(k.r.insn).family == Family::kDirectedVector ? 1 + k.r.dst_len / 4u : 1;
}

std::string check(const VfpCase& k, const ArmCase* arm) {
  VfpRecord r = k.r;
  const Call c = decode(r.insn);
  const std::string name = std::string(c.family == Family::kUnknown ? "?" : c.name()) + kPaths[k.path].suffix +
                           " insn " + hex32(r.insn) + " fpscr " + hex32(r.fpscr_in) + " flags raised " +
                           hex32(k.preset);
  if (c.family == Family::kUnknown) return name + ": no routine serves this instruction";
  // The reference itself: the instruction changed its destination only.
  uint8_t bank[kVfpBankBytes];
  vfp_fill_bank(bank, &r);
  for (unsigned i = 0; i < kVfpBankBytes; ++i)
    if ((i < r.dst_off || i >= r.dst_off + r.dst_len) && arm[0].bank[i] != bank[i])
      return name + ": ARM changed bank byte " + std::to_string(i) + " outside the destination";
  r.fpscr_out = arm[0].fpscr;
  memset(r.dst, 0, sizeof r.dst);
  for (unsigned i = 0; i < r.dst_len; ++i) r.dst[i / 4] |= uint32_t{arm[0].bank[r.dst_off + i]} << (8 * (i % 4));
  r.bank_hash = vfp_bank_hash(arm[0].bank);
  if (c.family == Family::kDirectedVector)
    for (unsigned l = 0; l < r.dst_len / 4u; ++l) {
      memcpy(&r.lane_value[l], arm[1 + l].bank, 4);
      r.lane_flags[l] = static_cast<uint8_t>(arm[1 + l].fpscr);
    }

  uint8_t* cpu = g_rec->cpu();
  fill_state(r, cpu);
  uint8_t before[kStateBytes];
  memcpy(before, cpu, kStateBytes);
  uint32_t entry;
  const Outcome want = expected_outcome(before, r, c, k.preset, &entry);
  const uintptr_t fn = routine_address(c, kPaths[k.path]);
  if (!fn) return name + ": the library has no such routine";
  const uint32_t saved = live_mxcsr();
  Outcome got;
  got.mxcsr = call_with_mxcsr(fn, c, entry);
  set_live_mxcsr(saved);
  memcpy(got.cpu, cpu, kStateBytes);
  const std::string diff = difference(got, want);
  if (diff.empty()) return diff;
  std::string src;
  for (unsigned i = 0; i < (r.src_len + 3) / 4u; ++i) src += " " + hex32(r.src[i]);
  return name + " src" + src + " (ARM fpscr " + hex32(r.fpscr_out) + "):" + diff;
}

// ---- the fuzzer's entry points ----

constexpr size_t kBatch = 2000;

std::string case_text(const VfpCase& k) {
  const VfpRecord& r = k.r;
  std::string src;
  for (unsigned i = 0; i < (r.src_len + 3) / 4u; ++i) src += (i ? "," : "") + hex32(r.src[i]);
  return "insn=0x" + hex32(r.insn) + "\nfpscr=0x" + hex32(r.fpscr_in) + "\npreset=0x" + hex32(k.preset) +
         "\npath=" + kPaths[k.path].name + "\nseed=0x" + hex32(r.seed) + "\nsrc_off=" + std::to_string(r.src_off) +
         "\nsrc_len=" + std::to_string(r.src_len) + "\nsrc=" + src + "\ndst_off=" + std::to_string(r.dst_off) +
         "\ndst_len=" + std::to_string(r.dst_len) + "\n";
}

size_t batch(Rng& rng, Report& report) {
  std::vector<VfpCase> cases(kBatch);
  std::vector<ArmCase> arm;
  arm.reserve(kBatch * 2);
  for (auto& k : cases) {
    k = draw(rng);
    arm_cases(k, arm);
  }
  run_on_arm(arm);
  size_t at = 0;
  for (const auto& k : cases) {
    const std::string why = check(k, &arm[at]);
    at += arm_count(k);
    if (!why.empty()) report.fail(why, case_text(k));
  }
  return kBatch;
}

std::string replay(const std::string& text) {
  VfpCase k{};
  VfpRecord& r = k.r;
  r.insn = static_cast<uint32_t>(field_u64(text, "insn"));
  r.fpscr_in = static_cast<uint32_t>(field_u64(text, "fpscr"));
  k.preset = static_cast<uint32_t>(field_u64(text, "preset"));
  const std::string path = field(text, "path");
  k.path = kRecordWord;
  for (unsigned i = 0; i < kPathCount; ++i)
    if (path == kPaths[i].name) k.path = static_cast<PathId>(i);
  if (!g_have[k.path]) return "";  // this processor cannot run that path
  r.seed = static_cast<uint32_t>(field_u64(text, "seed"));
  r.src_off = static_cast<uint16_t>(field_u64(text, "src_off"));
  r.src_len = static_cast<uint16_t>(field_u64(text, "src_len"));
  r.dst_off = static_cast<uint16_t>(field_u64(text, "dst_off"));
  r.dst_len = static_cast<uint16_t>(field_u64(text, "dst_len"));
  if (r.src_len > 16 || r.dst_len > 16 || r.src_off + r.src_len > kVfpBankBytes ||
      r.dst_off + r.dst_len > kVfpBankBytes)
    return "source or destination out of the bank";
  const std::string src = field(text, "src");
  size_t pos = 0;
  for (unsigned i = 0; i < (r.src_len + 3) / 4u; ++i) {
    r.src[i] = static_cast<uint32_t>(strtoul(src.c_str() + pos, nullptr, 16));
    pos = src.find(',', pos);
    if (pos == std::string::npos) break;
    ++pos;
  }
  std::vector<ArmCase> arm;
  arm_cases(k, arm);
  run_on_arm(arm);
  return check(k, arm.data());
}

}  // namespace

const kzo::fuzz::Fuzzer kzo::fuzz::kFuzzer{
    "vfp", "directed, fixed-point and half-precision conversions against the instructions under qemu-arm", setup,
    batch, replay};
