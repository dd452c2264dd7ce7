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
// The conversions are integer arithmetic on bit patterns, so no flag is
// raised but the one they report: Invalid (signaling NaNs, and with AHP set
// any NaN, infinity or overflow). The narrowings and the vector
// widening raise it in the live MXCSR and in word 340, the scalar widening
// in the live MXCSR only. The vector form has an F16C path
// (`vcvt_half_vector_f16c`, with AHP clear) beside the plain one
// (`vcvt_half_vector_plain`), giving the same values and flags.
#include <immintrin.h>

#include "guest_ops/vfp_convert.h"

using namespace kzo::guest;
using namespace kzo::guest::vfp;

// Narrows a finite nonzero double to half precision under the FPSCR value
// `fpscr` (RMode and AHP are read). Returns the halfword, with bit 16 set
// when the conversion is Invalid (an overflow with AHP set).
extern "C" __attribute__((visibility("hidden"))) uint32_t fp16_round_from_double(uint64_t x, uint32_t fpscr);

namespace {

constexpr uint32_t kInvalidBit = 1u << 16;  // in the results below

// Narrows a finite nonzero value of format Fmt to half precision under the
// FPSCR value `fpscr` (RMode and AHP are read); bit 16 of the result is
// Invalid. With v = |x|: for v >= 2^-14, E = floor(log2 v) + 15 and
// q = v * 2^(25 - E), in [1024, 2048); below, E = 0 and q = v * 2^24. n is
// the integer part of q, rounded by RMode from the bits shifted out. A
// single gives the same result as the double it widens to exactly, so the
// routines round singles directly.
template <class Fmt>
inline __attribute__((always_inline)) uint32_t round_to_half(typename Fmt::Bits x, uint32_t fpscr) {
  using B = Fields<Fmt>;
  using Bits = typename Fmt::Bits;
  constexpr int kMant = static_cast<int>(Fmt::kMantBits);
  const uint32_t s = B::negative(x) ? 0x8000u : 0;
  const RoundingMode mode = static_cast<RoundingMode>((fpscr >> kFpscrRModeShift) & 3);
  const int field = static_cast<int>(B::exponent(x));
  const Bits sig = field ? B::significand(x) : x & B::kMantMask;
  const int power = (field ? field : 1) - static_cast<int>(Fmt::kBias);  // v = sig * 2^(power - kMant)
  int e, shift;
  if (field && power >= -14) {
    e = power + 15;
    shift = kMant - 10;
  } else {
    e = 0;
    shift = kMant - 24 - power;  // at least kMant - 9
  }
  uint32_t n;
  bool above_half, at_half, inexact;
  if (shift > kMant + 1) {
    n = 0;  // q < 1/2
    above_half = at_half = false;
    inexact = true;
  } else {
    Bits rem = sig & ((Bits{1} << shift) - 1), half = Bits{1} << (shift - 1);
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
  if (!(fpscr & kFpscrAhp)) {
    if (e >= 31) return s | (overflow_to_infinity ? 0x7C00u : 0x7BFFu);
  } else if (e >= 32) {
    return s | 0x7FFFu | kInvalidBit;
  }
  return s | static_cast<uint32_t>(e) << 10 | (n & 0x3FF);
}

struct HalfSettings {
  uint32_t fpscr;  // RMode, FZ, DN, AHP as FPSCR bits
  bool ahp() const { return (fpscr & kFpscrAhp) != 0; }
  bool dn() const { return (fpscr & kFpscrDn) != 0; }
  bool fz() const { return (fpscr & kFpscrFz) != 0; }
};

// The scalar forms' settings: the guest FPSCR's four fields.
inline __attribute__((always_inline)) HalfSettings guest_settings(GuestCpu cpu) {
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

// A half to single precision; *invalid is set for a signaling NaN.
inline __attribute__((always_inline)) uint32_t widen(uint32_t h, HalfSettings st, bool* invalid) {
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

// A single to half precision; bit 16 of the result is Invalid.
inline __attribute__((always_inline)) uint32_t narrow(uint32_t x, HalfSettings st) {
  uint32_t s = (x >> 16) & 0x8000u, mag = x & 0x7FFFFFFFu;
  // The common case first: a result in the normal half range below 65504,
  // where no mode can overflow. Rounding is then adding, to the magnitude
  // rebased to half-precision's exponent, what carries the 13 dropped bits
  // into the kept ones when the mode rounds up: half of them less one plus
  // the kept lsb (to nearest, ties to even), all of them (away from zero),
  // or nothing (toward zero) — the same result as round_to_half.
  if (mag - 0x38800000u < 0x477FE000u - 0x38800000u) {
    uint32_t add;
    switch (static_cast<RoundingMode>((st.fpscr >> kFpscrRModeShift) & 3)) {
      case kRoundNearest: add = 0xFFF + ((mag >> 13) & 1); break;
      case kRoundTowardPlus: add = s ? 0 : 0x1FFF; break;
      case kRoundTowardMinus: add = s ? 0x1FFF : 0; break;
      default: add = 0; break;
    }
    return s | (mag - (112u << 23) + add) >> 13;
  }
  if (mag > 0x7F800000u) {
    bool signaling = mag < 0x7FC00000u;
    if (st.ahp()) return s | kInvalidBit;
    uint32_t h = st.dn() ? 0x7E00u : s | 0x7E00u | ((x >> 13) & 0x1FF);
    return h | (signaling ? kInvalidBit : 0);
  }
  if (mag == 0x7F800000u) return st.ahp() ? (s | 0x7FFF | kInvalidBit) : (s | 0x7C00);
  if ((mag >> 23) == 0 && (st.fz() || mag == 0)) return s;
  return round_to_half<F32>(x, st.fpscr);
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

// The F16C form (AHP clear). Narrowing does not use the processor's
// conversion: it would raise Inexact for most inputs, and taking that back
// costs an MXCSR round trip dearer than the conversion itself. It rounds to
// nearest-even with vector integer arithmetic instead, flag-free: a lane of
// magnitude v in the normal half range gives (v - (112 << 23) + 0xFFF + lsb)
// >> 13, where lsb is bit 13 of v; 65520 and above (infinity included)
// clamp to 0x7C00; zeros and denormal singles give signed zeros (the
// vector form flushes inputs); NaNs give the default NaN. Lanes that would
// round to half-precision denormals send the register to the plain form.
inline __attribute__((always_inline, target("sse2,avx,f16c"))) void narrow_vector_f16c(GuestCpu cpu, uint32_t m,
                                                                                       uint32_t d) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cpu.q(m)));
  const __m128i mag = _mm_and_si128(x, _mm_set1_epi32(0x7FFFFFFF));
  const __m128i zero_field = _mm_cmpeq_epi32(_mm_and_si128(x, _mm_set1_epi32(0x7F800000)), _mm_setzero_si128());
  const __m128i tiny = _mm_andnot_si128(zero_field, _mm_cmpgt_epi32(_mm_set1_epi32(0x38800000), mag));
  if (_mm_movemask_epi8(tiny) != 0) {
    narrow_vector_plain(cpu, m, d);
    return;
  }
  const __m128i nan = _mm_cmpgt_epi32(mag, _mm_set1_epi32(0x7F800000));
  const __m128i lsb = _mm_and_si128(_mm_srli_epi32(mag, 13), _mm_set1_epi32(1));
  __m128i h = _mm_add_epi32(_mm_sub_epi32(mag, _mm_set1_epi32(112 << 23)), _mm_add_epi32(lsb, _mm_set1_epi32(0xFFF)));
  h = _mm_min_epu32(_mm_srli_epi32(h, 13), _mm_set1_epi32(0x7C00));
  h = _mm_andnot_si128(zero_field, h);
  h = _mm_or_si128(h, _mm_and_si128(_mm_srli_epi32(x, 16), _mm_set1_epi32(0x8000)));
  h = _mm_or_si128(_mm_andnot_si128(nan, h), _mm_and_si128(nan, _mm_set1_epi32(0x7E00)));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(cpu.d(d)), _mm_packus_epi32(h, h));
  if (_mm_movemask_epi8(_mm_and_si128(nan, _mm_cmpgt_epi32(_mm_set1_epi32(0x7FC00000), mag))) != 0)
    raise_invalid_with_image(cpu);
}

// Widening by the processor's conversion, which raises nothing for halves
// that are not NaNs; NaN halves (quiet and signaling) send the register to
// the plain form.
inline __attribute__((always_inline, target("sse2,avx,f16c"))) void widen_vector_f16c(GuestCpu cpu, uint32_t m, uint32_t d) {
  const __m128i h = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(cpu.d(m)));
  const __m128i mag = _mm_and_si128(h, _mm_set1_epi16(0x7FFF));
  if ((_mm_movemask_epi8(_mm_cmpgt_epi16(mag, _mm_set1_epi16(0x7C00))) & 0xFF) != 0) {
    widen_vector_plain(cpu, m, d);
    return;
  }
  _mm_storeu_ps(reinterpret_cast<float*>(cpu.q(d)), _mm_cvtph_ps(h));
}

}  // namespace

uint32_t fp16_round_from_double(uint64_t x, uint32_t fpscr) { return round_to_half<F64>(x, fpscr); }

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

extern "C" __attribute__((visibility("hidden"), target("sse2,avx,f16c"))) void vcvt_half_vector_f16c(uint32_t m, uint32_t d, uint32_t instr) {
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
