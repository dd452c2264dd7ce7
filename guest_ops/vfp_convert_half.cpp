// Conversions between single and half precision: VCVTB/VCVTT in both
// directions (`vcvt_f32_from_half`, `vcvt_half_from_f32`) and the Advanced
// SIMD VCVT.F16.F32 / VCVT.F32.F16 (`vcvt_half_vector`).
//
// The scalar forms follow the guest's FPSCR: AHP and DN from GuestCpuState,
// rounding mode and flush to zero from the live MXCSR. The vector form uses
// round to nearest, flush to zero and default NaN with the guest's AHP.
// Half precision with AHP set has no infinities or NaNs: exponent 31 is an
// ordinary exponent.
//
// Everything is integer arithmetic on bit patterns, so no flag is raised
// but the one these conversions report: Invalid (signaling NaNs, and with
// AHP set any NaN, infinity or overflow). The narrowings and the vector
// widening raise it in the live MXCSR and in word 340, the scalar widening
// in the live MXCSR only. The vector form has an F16C path
// (`vcvt_half_vector_f16c`, with AHP clear) beside the plain one
// (`vcvt_half_vector_plain`); it runs the processor's conversion with all
// exceptions masked and puts the live MXCSR back afterwards, so that the
// processor's own flags never reach the guest.
#include "guest_ops/vfp_convert.h"

using namespace kzo::guest;
using namespace kzo::guest::vfp;

// Narrows a finite nonzero double to half precision under the FPSCR value
// `fpscr` (RMode and AHP are read). Returns the halfword, with bit 16 set
// when the conversion is Invalid (an overflow with AHP set).
extern "C" __attribute__((visibility("hidden"))) uint32_t fp16_round_from_double(uint64_t x, uint32_t fpscr);

namespace {

constexpr uint32_t kInvalidBit = 1u << 16;  // in the results below

struct HalfSettings {
  uint32_t fpscr;  // RMode, FZ, DN, AHP as FPSCR bits
  bool ahp() const { return (fpscr & kFpscrAhp) != 0; }
  bool dn() const { return (fpscr & kFpscrDn) != 0; }
  bool fz() const { return (fpscr & kFpscrFz) != 0; }
};

// The scalar forms' settings: the guest FPSCR's four fields.
HalfSettings guest_settings(GuestCpu cpu) {
  uint32_t mx = read_mxcsr();
  uint32_t f = static_cast<uint32_t>(rounding_mode(mx)) << kFpscrRModeShift;
  if (mx & kMxcsrFlushToZero) f |= kFpscrFz;
  if (cpu.default_nan()) f |= kFpscrDn;
  if (cpu.alternative_half()) f |= kFpscrAhp;
  return HalfSettings{f};
}
// The vector form's: to nearest, flush to zero, default NaN, guest AHP.
HalfSettings vector_settings(GuestCpu cpu) {
  return HalfSettings{kFpscrFz | kFpscrDn | (cpu.alternative_half() ? kFpscrAhp : 0)};
}

// A half to single precision; bit 16 of the high word is never used, so
// Invalid comes back separately.
uint32_t widen(uint32_t h, HalfSettings st, bool* invalid) {
  uint32_t s = (h & 0x8000u) << 16, e = (h >> 10) & 31, f = h & 0x3FF;
  if (e == 0) {
    if (f == 0) return s;
    unsigned p = 31 - static_cast<unsigned>(__builtin_clz(f));  // f * 2^-24, normalised
    return s | (103 + p) << 23 | ((f << (23 - p)) & 0x7FFFFFu);
  }
  if (e == 31 && !st.ahp()) {
    if (f == 0) return s | 0x7F800000u;
    if (!(f & 0x200)) *invalid = true;
    return st.dn() ? 0x7FC00000u : s | 0x7FC00000u | (f & 0x1FF) << 13;
  }
  return s | (e + 112) << 23 | f << 13;
}

// A single widened to double, exactly.
uint64_t single_to_double(uint32_t x) {
  uint64_t s = uint64_t{x & 0x80000000u} << 32;
  uint32_t e = (x >> 23) & 0xFF, f = x & 0x7FFFFF;
  if (e == 0) {
    unsigned p = 31 - static_cast<unsigned>(__builtin_clz(f));  // f * 2^-149
    return s | uint64_t{874 + p} << 52 | (uint64_t{f} << (52 - p) & Fields<F64>::kMantMask);
  }
  return s | uint64_t{e + 896} << 52 | uint64_t{f} << 29;
}

// A single to half precision; bit 16 of the result is Invalid.
uint32_t narrow(uint32_t x, HalfSettings st) {
  uint32_t s = (x >> 16) & 0x8000u, mag = x & 0x7FFFFFFFu;
  if (mag > 0x7F800000u) {
    bool signaling = mag < 0x7FC00000u;
    if (st.ahp()) return s | kInvalidBit;
    uint32_t h = st.dn() ? 0x7E00u : s | 0x7E00u | ((x >> 13) & 0x1FF);
    return h | (signaling ? kInvalidBit : 0);
  }
  if (mag == 0x7F800000u) return st.ahp() ? (s | 0x7FFF | kInvalidBit) : (s | 0x7C00);
  if ((mag >> 23) == 0 && (st.fz() || mag == 0)) return s;
  return fp16_round_from_double(single_to_double(x), st.fpscr);
}

void raise_invalid_with_image(GuestCpu cpu) {
  raise_mxcsr(kMxcsrInvalid);
  cpu.raise_invalid_in_image();
}

void narrow_vector_plain(GuestCpu cpu, uint32_t m, uint32_t d) {
  HalfSettings st = vector_settings(cpu);
  QValue q = cpu.q_value(m);
  uint32_t in[4] = {static_cast<uint32_t>(q.lo), static_cast<uint32_t>(q.lo >> 32), static_cast<uint32_t>(q.hi),
                    static_cast<uint32_t>(q.hi >> 32)};
  uint64_t out = 0;
  uint32_t invalid = 0;
  for (unsigned l = 0; l < 4; ++l) {
    uint32_t h = narrow(in[l], st);
    invalid |= h;
    out |= uint64_t{h & 0xFFFF} << (16 * l);
  }
  *cpu.d(d) = out;
  if (invalid & kInvalidBit) raise_invalid_with_image(cpu);
}

void widen_vector_plain(GuestCpu cpu, uint32_t m, uint32_t d) {
  HalfSettings st = vector_settings(cpu);
  uint64_t in = *cpu.d(m);
  bool invalid = false;
  uint32_t out[4];
  for (unsigned l = 0; l < 4; ++l) out[l] = widen(static_cast<uint32_t>(in >> (16 * l)) & 0xFFFF, st, &invalid);
  cpu.set_q_value(d, QValue{uint64_t{out[1]} << 32 | out[0], uint64_t{out[3]} << 32 | out[2]});
  if (invalid) raise_invalid_with_image(cpu);
}

// The F16C forms (AHP clear). The processor converts with a fully masked
// MXCSR, denormals-are-zero for the narrowing (flush to zero of the
// inputs); NaN lanes are then given the default NaN, and the live MXCSR is
// restored with only Invalid added when a lane was a signaling NaN.
void narrow_vector_f16c(GuestCpu cpu, uint32_t m, uint32_t d) {
  const uint8_t* src = cpu.q(m);
  uint32_t saved = read_mxcsr();
  write_mxcsr(kMxcsrAllMasks | kMxcsrDenormalsAreZero);
  uint64_t out;
  __asm__ volatile("movups %1, %%xmm0\n\tvcvtps2ph $0, %%xmm0, %0"
                   : "=m"(out)
                   : "m"(*reinterpret_cast<const uint8_t(*)[16]>(src))
                   : "xmm0");
  bool invalid = false;
  for (unsigned l = 0; l < 4; ++l) {
    uint32_t mag = lane<uint32_t>(src, l) & 0x7FFFFFFFu;
    if (mag > 0x7F800000u) {
      out = (out & ~(uint64_t{0xFFFF} << (16 * l))) | uint64_t{0x7E00} << (16 * l);
      invalid |= mag < 0x7FC00000u;
    }
  }
  write_mxcsr(saved | (invalid ? kMxcsrInvalid : 0));
  *cpu.d(d) = out;
  if (invalid) cpu.raise_invalid_in_image();
}

void widen_vector_f16c(GuestCpu cpu, uint32_t m, uint32_t d) {
  uint64_t in = *cpu.d(m);
  uint32_t saved = read_mxcsr();
  write_mxcsr(kMxcsrAllMasks);
  uint8_t out[16];
  __asm__ volatile("vcvtph2ps %1, %%xmm0\n\tmovups %%xmm0, %0"
                   : "=m"(*reinterpret_cast<uint8_t(*)[16]>(out))
                   : "m"(in)
                   : "xmm0");
  bool invalid = false;
  for (unsigned l = 0; l < 4; ++l) {
    uint32_t h = static_cast<uint32_t>(in >> (16 * l)) & 0x7FFF;
    if (h > 0x7C00) {
      set_lane<uint32_t>(out, l, 0x7FC00000u);
      invalid |= h < 0x7E00;
    }
  }
  write_mxcsr(saved | (invalid ? kMxcsrInvalid : 0));
  __builtin_memcpy(cpu.q(d), out, 16);
  if (invalid) cpu.raise_invalid_in_image();
}

}  // namespace

uint32_t fp16_round_from_double(uint64_t x, uint32_t fpscr) {
  const uint32_t s = static_cast<uint32_t>(x >> 48) & 0x8000u;
  const bool ahp = (fpscr & kFpscrAhp) != 0;
  const RoundingMode mode = static_cast<RoundingMode>((fpscr >> kFpscrRModeShift) & 3);
  const int exp = static_cast<int>((x >> 52) & 0x7FF);
  const uint64_t sig = (x & Fields<F64>::kMantMask) | Fields<F64>::kHidden;  // finite, nonzero, normal
  // q = v * 2^(25 - E) for v >= 2^-14, else v * 2^24: n = floor(q) and the
  // remainder compared with one half, from the significand shifted by
  // `shift` bits.
  int e;
  unsigned shift;
  if (exp >= 1023 - 14) {
    e = exp - 1023 + 15;
    shift = 42;
  } else {
    e = 0;
    shift = static_cast<unsigned>(1051 - exp);  // at least 43
  }
  uint32_t n;
  bool above_half, at_half, inexact;
  if (shift >= 64) {
    n = 0;
    above_half = at_half = false;
    inexact = true;
  } else {
    uint64_t rem = sig & ((uint64_t{1} << shift) - 1), half = uint64_t{1} << (shift - 1);
    n = static_cast<uint32_t>(sig >> shift);
    above_half = rem > half;
    at_half = rem == half;
    inexact = rem != 0;
  }
  bool up, overflow_to_infinity;
  switch (mode) {
    case kRoundNearest:
      up = above_half || (at_half && (n & 1));
      overflow_to_infinity = true;
      break;
    case kRoundTowardPlus:
      up = inexact && !s;
      overflow_to_infinity = !s;
      break;
    case kRoundTowardMinus:
      up = inexact && s;
      overflow_to_infinity = s;
      break;
    default:
      up = false;
      overflow_to_infinity = false;
      break;
  }
  if (up) {
    ++n;
    if (e == 0 && n == 1024) e = 1;
    if (n == 2048) {
      ++e;
      n = 1024;
    }
  }
  if (!ahp) {
    if (e >= 31) return s | (overflow_to_infinity ? 0x7C00u : 0x7BFFu);
  } else if (e >= 32) {
    return s | 0x7FFFu | kInvalidBit;
  }
  return s | static_cast<uint32_t>(e) << 10 | (n & 0x3FF);
}

extern "C" __attribute__((visibility("hidden"))) void vcvt_f32_from_half(uint32_t m, uint32_t d, uint32_t sel) {
  GuestCpu cpu = guest_cpu();
  uint32_t h = (sel == 16 ? *cpu.s(m) >> 16 : *cpu.s(m)) & 0xFFFF;
  bool invalid = false;
  *cpu.s(d) = widen(h, guest_settings(cpu), &invalid);
  if (invalid) raise_mxcsr(kMxcsrInvalid);
}

extern "C" __attribute__((visibility("hidden"))) void vcvt_half_from_f32(uint32_t m, uint32_t d, uint32_t sel) {
  GuestCpu cpu = guest_cpu();
  uint32_t h = narrow(*cpu.s(m), guest_settings(cpu));
  uint32_t* dst = cpu.s(d);
  if (sel == 16) *dst = (*dst & 0xFFFFu) | (h & 0xFFFF) << 16;
  else *dst = (*dst & 0xFFFF0000u) | (h & 0xFFFF);
  if (h & kInvalidBit) raise_invalid_with_image(cpu);
}

// m and d by the direction (instruction bit 8): widening D m -> Q d,
// narrowing Q m -> D d. The whole source is read before the destination is
// written, so they may overlap.
extern "C" __attribute__((visibility("hidden"))) void vcvt_half_vector_plain(uint32_t m, uint32_t d, uint32_t instr) {
  GuestCpu cpu = guest_cpu();
  if ((instr >> 8) & 1) widen_vector_plain(cpu, m, d);
  else narrow_vector_plain(cpu, m, d);
}

extern "C" __attribute__((visibility("hidden"))) void vcvt_half_vector_f16c(uint32_t m, uint32_t d, uint32_t instr) {
  GuestCpu cpu = guest_cpu();
  bool widening = (instr >> 8) & 1;
  if (cpu.alternative_half()) {
    if (widening) widen_vector_plain(cpu, m, d);
    else narrow_vector_plain(cpu, m, d);
  } else if (widening) {
    widen_vector_f16c(cpu, m, d);
  } else {
    narrow_vector_f16c(cpu, m, d);
  }
}

extern "C" __attribute__((visibility("hidden"))) void vcvt_half_vector(uint32_t m, uint32_t d, uint32_t instr) {
  if (has_f16c()) vcvt_half_vector_f16c(m, d, instr);
  else vcvt_half_vector_plain(m, d, instr);
}
