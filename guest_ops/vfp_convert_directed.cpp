// Conversions to 32-bit integers with the rounding mode fixed by the
// instruction (VCVTA, VCVTN, VCVTP, VCVTM): sixteen scalar routines and the
// Advanced SIMD form decoded from the instruction word.
//
// One rule serves all of them, instantiated by mode, signedness and source
// format, and by how the round-to-integral step is done:
//   - Sse41Round: roundss/roundsd with the mode in the immediate and
//     exceptions not suppressed, so that the processor raises Inexact;
//   - PlainRound: the same result from the bit pattern with integer
//     operations, Inexact raised by hand, for processors without SSE4.1.
// Each scalar routine exists in both forms (`<name>_sse41`, `<name>_plain`)
// and its record entry picks one by the processor-feature mask.
//
// With denormals-are-zero set in the live MXCSR (the guest's flush to
// zero), a denormal input counts as a signed zero in every step, as it does
// for the processor's round and compare instructions.
#include "guest_ops/vfp_convert.h"

using namespace kzo::guest;
using namespace kzo::guest::vfp;

namespace {

// The instruction's RM field.
enum Directed : uint32_t { kTiesAway = 0, kTiesEven = 1, kTowardPlus = 2, kTowardMinus = 3 };

// roundss/roundsd immediate of a mode (bits 0-1 the mode, bit 2 clear: not
// the MXCSR mode, bit 3 clear: Inexact is signalled).
constexpr int round_immediate(Directed m) {
  return m == kTowardPlus ? 2 : m == kTowardMinus ? 1 : 0;
}

// The integral value r of a rounded input: sign and magnitude (|r| <= 2^32).
struct Integral {
  bool negative;
  uint64_t magnitude;
};

// Magnitude of an integral value given by its bit pattern, |v| < 2^33.
template <class Fmt>
uint64_t integral_magnitude(typename Fmt::Bits v) {
  using B = Fields<Fmt>;
  unsigned e = B::exponent(v);
  if (e < Fmt::kBias) return 0;
  unsigned p = e - Fmt::kBias;  // at most 32
  typename Fmt::Bits sig = B::significand(v);
  if (p >= Fmt::kMantBits) return static_cast<uint64_t>(sig) << (p - Fmt::kMantBits);
  return static_cast<uint64_t>(sig >> (Fmt::kMantBits - p));
}

template <class Fmt, int imm>
inline typename Fmt::Bits round_sse41(typename Fmt::Bits x) {
  typename Fmt::Bits r;
  if constexpr (sizeof(x) == 4)
    __asm__ volatile("roundss %2, %1, %%xmm0\n\tmovd %%xmm0, %0" : "=r"(r) : "m"(x), "i"(imm) : "xmm0");
  else
    __asm__ volatile("roundsd %2, %1, %%xmm0\n\tmovq %%xmm0, %0" : "=m"(r) : "m"(x), "i"(imm) : "xmm0");
  return r;
}

struct Sse41Round {
  // roundss/roundsd, then the integral result read from its bit pattern.
  template <class Fmt, int imm>
  static Integral round(typename Fmt::Bits x) {
    typename Fmt::Bits r = round_sse41<Fmt, imm>(x);
    return Integral{Fields<Fmt>::negative(r), integral_magnitude<Fmt>(r)};
  }
};

struct PlainRound {
  // Round to integral by the mode, from the bit pattern; raises Inexact in
  // the live MXCSR when the input is not integral.
  template <class Fmt, int imm>
  static Integral round(typename Fmt::Bits x) {
    using B = Fields<Fmt>;
    using Bits = typename Fmt::Bits;
    bool neg = B::negative(x);
    Bits mag = B::magnitude(x);
    unsigned e = B::exponent(x);
    uint64_t ip;
    bool up, inexact;
    if (mag == 0) return Integral{neg, 0};
    if (e >= Fmt::kBias + Fmt::kMantBits) return Integral{neg, integral_magnitude<Fmt>(x)};
    if (e < Fmt::kBias) {
      // 0 < |x| < 1 (denormals included).
      ip = 0;
      inexact = true;
      Bits half = Bits{Fmt::kBias - 1} << Fmt::kMantBits;
      up = imm == 0 ? mag > half : imm == 2 ? !neg : neg;
    } else {
      unsigned shift = Fmt::kMantBits - (e - Fmt::kBias);  // 1 .. mantissa bits
      Bits sig = B::significand(x);
      Bits rem = sig & ((Bits{1} << shift) - 1);
      Bits half = Bits{1} << (shift - 1);
      ip = static_cast<uint64_t>(sig >> shift);
      inexact = rem != 0;
      up = imm == 0 ? (rem > half || (rem == half && (ip & 1))) : imm == 2 ? inexact && !neg : inexact && neg;
    }
    if (inexact) raise_mxcsr(kMxcsrInexact);
    return Integral{neg, ip + (up ? 1 : 0)};
  }
};

// True when x (its sign bit set, nonzero, finite) must raise Invalid in an
// unsigned conversion: x does not round to zero in the mode. Made on the
// magnitude bits, which orders values exactly: A stays quiet for
// -0.5 < x, N for -0.5 <= x, P for -1 < x; M raises for every such x.
template <class Fmt>
bool unsigned_negative_check(typename Fmt::Bits magnitude, Directed mode) {
  using Bits = typename Fmt::Bits;
  const Bits half = Bits{Fmt::kBias - 1} << Fmt::kMantBits;
  const Bits one = Bits{Fmt::kBias} << Fmt::kMantBits;
  switch (mode) {
    case kTiesAway: return magnitude >= half;
    case kTiesEven: return magnitude > half;
    case kTowardPlus: return magnitude >= one;
    default: return true;
  }
}

template <class Fmt>
bool is_half_integer(typename Fmt::Bits mag) {
  using Bits = typename Fmt::Bits;
  unsigned e = Fields<Fmt>::exponent(mag);
  if (e + 1 < Fmt::kBias || e >= Fmt::kBias + Fmt::kMantBits) return false;
  unsigned shift = Fmt::kMantBits - (e - Fmt::kBias);  // 1 .. mantissa bits + 1
  Bits sig = Fields<Fmt>::significand(mag);
  return (sig & ((Bits{1} << shift) - 1)) == Bits{1} << (shift - 1);
}

// The conversion of one value: the saturating path for large exponents,
// otherwise the rounded value with its range test. Returns the 32-bit result.
template <class Fmt, Directed mode, bool is_unsigned, class Rounding>
inline __attribute__((always_inline)) uint32_t directed(typename Fmt::Bits x) {
  using B = Fields<Fmt>;
  using Bits = typename Fmt::Bits;
  // |x| >= 2^31 (signed) or 2^32 (unsigned), infinities and NaNs.
  constexpr unsigned kLimit = Fmt::kBias + (is_unsigned ? 32 : 31);
  bool neg = B::negative(x);
  if (B::exponent(x) >= kLimit) {
    raise_mxcsr(kMxcsrInvalid);
    if (B::is_nan(x)) return 0;
    if (is_unsigned) return neg ? 0 : 0xFFFFFFFFu;
    return neg ? 0x80000000u : 0x7FFFFFFFu;
  }
  if (B::exponent(x) == 0 && B::magnitude(x) != 0 && (read_mxcsr() & kMxcsrDenormalsAreZero)) x &= B::kSign;
  Bits mag = B::magnitude(x);
  Bits y = x;
  if (mode == kTiesAway && is_half_integer<Fmt>(mag)) {
    y += 1;  // the next value away from zero
    // With a spacing of 0.5 (|x| in [2^22, 2^23) for singles) that value
    // is an integer and the rounding step reports nothing; a tie is never
    // integral, so Inexact is raised here.
    if (B::exponent(x) == Fmt::kBias + Fmt::kMantBits - 1) raise_mxcsr(kMxcsrInexact);
  }
  Integral r = Rounding::template round<Fmt, round_immediate(mode)>(y);
  if (!is_unsigned) {
    if (neg) return static_cast<uint32_t>(0 - r.magnitude);  // |x| < 2^31: never beyond -2^31
    if (r.magnitude > 0x7FFFFFFFu) {
      raise_mxcsr(kMxcsrInvalid);
      return 0x7FFFFFFFu;
    }
    return static_cast<uint32_t>(r.magnitude);
  }
  if (!neg) {
    if (r.magnitude > 0xFFFFFFFFu) {
      raise_mxcsr(kMxcsrInvalid);
      return 0xFFFFFFFFu;
    }
    return static_cast<uint32_t>(r.magnitude);
  }
  if (mag != 0 && unsigned_negative_check<Fmt>(mag, mode)) raise_mxcsr(kMxcsrInvalid);
  return 0;
}


template <class Fmt, Directed mode, bool is_unsigned, class Rounding>
inline void directed_scalar(uint32_t m, uint32_t d) {
  GuestCpu cpu = guest_cpu();
  if constexpr (sizeof(typename Fmt::Bits) == 4)
    *cpu.s(d) = directed<Fmt, mode, is_unsigned, Rounding>(*cpu.s(m));
  else
    *cpu.s(d) = directed<Fmt, mode, is_unsigned, Rounding>(*cpu.d(m));
}

// The vector form: D m+k -> D d+k for k = 0 (and 1 with Q), both lanes of a
// source register read before the destination is written.
template <Directed mode, bool is_unsigned, class Rounding>
void directed_vector_lanes(GuestCpu cpu, unsigned m, unsigned d, unsigned count) {
  for (unsigned k = 0; k < count; ++k) {
    uint64_t v = *cpu.d(m + k);
    uint32_t lo = directed<F32, mode, is_unsigned, Rounding>(static_cast<uint32_t>(v));
    uint32_t hi = directed<F32, mode, is_unsigned, Rounding>(static_cast<uint32_t>(v >> 32));
    *cpu.d(d + k) = uint64_t{hi} << 32 | lo;
  }
}

template <class Rounding>
void directed_vector(uint32_t instr) {
  GuestCpu cpu = guest_cpu();
  unsigned m = (instr & 0xF) | ((instr >> 5) & 1) << 4;
  unsigned d = ((instr >> 12) & 0xF) | ((instr >> 22) & 1) << 4;
  unsigned count = (instr >> 6) & 1 ? 2 : 1;
  using Lanes = void (*)(GuestCpu, unsigned, unsigned, unsigned);
  static constexpr Lanes kForms[8] = {
      directed_vector_lanes<kTiesAway, false, Rounding>,    directed_vector_lanes<kTiesAway, true, Rounding>,
      directed_vector_lanes<kTiesEven, false, Rounding>,    directed_vector_lanes<kTiesEven, true, Rounding>,
      directed_vector_lanes<kTowardPlus, false, Rounding>,  directed_vector_lanes<kTowardPlus, true, Rounding>,
      directed_vector_lanes<kTowardMinus, false, Rounding>, directed_vector_lanes<kTowardMinus, true, Rounding>,
  };
  kForms[(instr >> 7) & 7](cpu, m, d, count);
}

}  // namespace

// name, mode, unsigned, source format
#define KZO_DIRECTED_ROUTINES(X)                                                                  \
  X(vcvta_u32_f32, kTiesAway, true, F32) X(vcvta_u32_f64, kTiesAway, true, F64)                    \
  X(vcvta_s32_f32, kTiesAway, false, F32) X(vcvta_s32_f64, kTiesAway, false, F64)                  \
  X(vcvtn_u32_f32, kTiesEven, true, F32) X(vcvtn_u32_f64, kTiesEven, true, F64)                    \
  X(vcvtn_s32_f32, kTiesEven, false, F32) X(vcvtn_s32_f64, kTiesEven, false, F64)                  \
  X(vcvtp_u32_f32, kTowardPlus, true, F32) X(vcvtp_u32_f64, kTowardPlus, true, F64)                \
  X(vcvtp_s32_f32, kTowardPlus, false, F32) X(vcvtp_s32_f64, kTowardPlus, false, F64)              \
  X(vcvtm_u32_f32, kTowardMinus, true, F32) X(vcvtm_u32_f64, kTowardMinus, true, F64)              \
  X(vcvtm_s32_f32, kTowardMinus, false, F32) X(vcvtm_s32_f64, kTowardMinus, false, F64)

#define KZO_DIRECTED_ENTRY(name, mode, is_unsigned, Fmt)                                                  \
  extern "C" __attribute__((visibility("hidden"))) void name##_plain(uint32_t m, uint32_t d) {            \
    directed_scalar<Fmt, mode, is_unsigned, PlainRound>(m, d);                                            \
  }                                                                                                       \
  extern "C" __attribute__((visibility("hidden"))) void name##_sse41(uint32_t m,        \
                                                                                       uint32_t d) {      \
    directed_scalar<Fmt, mode, is_unsigned, Sse41Round>(m, d);                                             \
  }                                                                                                       \
  extern "C" __attribute__((visibility("hidden"))) void name(uint32_t m, uint32_t d) {                    \
    if (has_sse41()) name##_sse41(m, d);                                                                  \
    else name##_plain(m, d);                                                                              \
  }

KZO_DIRECTED_ROUTINES(KZO_DIRECTED_ENTRY)

extern "C" __attribute__((visibility("hidden"))) void vcvt_directed_vector_plain(uint32_t instr) {
  directed_vector<PlainRound>(instr);
}
extern "C" __attribute__((visibility("hidden"))) void vcvt_directed_vector_sse41(uint32_t instr) {
  directed_vector<Sse41Round>(instr);
}
extern "C" __attribute__((visibility("hidden"))) void vcvt_directed_vector(uint32_t instr) {
  if (has_sse41()) vcvt_directed_vector_sse41(instr);
  else vcvt_directed_vector_plain(instr);
}
