// VFP VCVT between floating point and fixed point, in place on one register:
// `vcvt_fixed_f32` on S r, `vcvt_fixed_f64` on D r. The instruction word
// gives the direction, signedness, size and fraction-bit count.
//
// Both directions work on bit patterns with integer arithmetic, so the
// results never depend on the live MXCSR's rounding control, which is left
// as it is:
//   - fixed to floating: k / 2^F is built exactly as a double; the single
//     precision form rounds it to nearest, ties to even, and raises Inexact
//     when that rounding is inexact; GuestCpuState's FPSCR pieces are not
//     touched;
//   - floating to fixed: truncation toward zero, saturation with Invalid,
//     no Inexact; the guest FPSCR is assembled at entry and stored back into
//     GuestCpuState before returning (word 340 then holds the entry state,
//     without the Invalid just raised in the live MXCSR).
//
// A fraction-bit field larger than the size (no valid encoding) gives a
// negative F, which both directions handle as a scale by 2^-F.
#include "guest_ops/vfp_convert.h"

using namespace kzo::guest;
using namespace kzo::guest::vfp;

namespace {

struct FixedForm {
  bool to_fixed, is_unsigned;
  unsigned size;  // 16 or 32
  int fraction;   // F
};

FixedForm decode_fixed(uint32_t instr) {
  FixedForm f;
  f.to_fixed = (instr >> 18) & 1;
  f.is_unsigned = (instr >> 16) & 1;
  f.size = (instr >> 7) & 1 ? 32 : 16;
  f.fraction = static_cast<int>(f.size) - static_cast<int>(2 * (instr & 15) + ((instr >> 5) & 1));
  return f;
}

// The fixed-point operand: the low `size` bits of a word, extended.
int64_t fixed_operand(uint32_t word, const FixedForm& f) {
  if (f.size == 16) return f.is_unsigned ? int64_t{static_cast<uint16_t>(word)} : int64_t{static_cast<int16_t>(word)};
  return f.is_unsigned ? int64_t{word} : int64_t{static_cast<int32_t>(word)};
}

unsigned top_bit(uint32_t v) { return 31 - static_cast<unsigned>(__builtin_clz(v)); }

// k / 2^F as a double (exact: |k| < 2^32 fits the significand).
uint64_t fixed_to_f64(int64_t k, int fraction) {
  if (k == 0) return 0;
  uint64_t sign = k < 0 ? uint64_t{1} << 63 : 0;
  uint32_t mag = static_cast<uint32_t>(k < 0 ? -k : k);
  unsigned p = top_bit(mag);
  uint64_t exponent = static_cast<uint64_t>(static_cast<int>(F64::kBias + p) - fraction);
  return sign | exponent << 52 | ((uint64_t{mag} << (52 - p)) & Fields<F64>::kMantMask);
}

// k / 2^F rounded to a single, to nearest with ties to even; Inexact is
// raised in the live MXCSR when the rounding is inexact.
uint32_t fixed_to_f32(int64_t k, int fraction) {
  if (k == 0) return 0;
  uint32_t sign = k < 0 ? 0x80000000u : 0;
  uint32_t mag = static_cast<uint32_t>(k < 0 ? -k : k);
  unsigned p = top_bit(mag);
  uint32_t sig;
  if (p <= 23) {
    sig = mag << (23 - p);
  } else {
    unsigned shift = p - 23;
    uint32_t rem = mag & ((1u << shift) - 1), half = 1u << (shift - 1);
    sig = mag >> shift;
    if (rem > half || (rem == half && (sig & 1))) ++sig;
    if (sig == 1u << 24) {
      sig >>= 1;
      ++p;
    }
    if (rem != 0) raise_mxcsr(kMxcsrInexact);
  }
  uint32_t exponent = static_cast<uint32_t>(static_cast<int>(F32::kBias + p) - fraction);
  return sign | exponent << 23 | (sig & 0x7FFFFFu);
}

// x * 2^F truncated toward zero and saturated to the fixed-point range,
// Invalid raised in the live MXCSR on saturation. The result is the value
// itself (sign-extended for signed forms, zero-extended for unsigned ones).
template <class Fmt>
int64_t float_to_fixed(typename Fmt::Bits x, const FixedForm& f) {
  using B = Fields<Fmt>;
  const int64_t max = f.is_unsigned ? (int64_t{1} << f.size) - 1 : (int64_t{1} << (f.size - 1)) - 1;
  const int64_t min = f.is_unsigned ? 0 : -(int64_t{1} << (f.size - 1));
  const int bias = static_cast<int>(Fmt::kBias);
  bool neg = B::negative(x);
  int k = f.fraction + static_cast<int>(B::exponent(x));  // biased exponent of y = x * 2^F
  if (k < bias) return 0;                                // |y| < 1, zeros and denormals
  // |y| >= 2^32 (single; 2^31 unless unsigned 32-bit) or 2^63 (double),
  // infinities and NaNs: the saturating path.
  bool saturate = sizeof(typename Fmt::Bits) == 4
                      ? (k - bias >= 32 || (k - bias == 31 && !(f.is_unsigned && f.size == 32)))
                      : k - bias >= 63;
  if (saturate) {
    raise_mxcsr(kMxcsrInvalid);
    if (B::is_nan(x)) return 0;
    return neg ? min : max;
  }
  int shift = k - bias - static_cast<int>(Fmt::kMantBits);
  uint64_t sig = B::significand(x);
  uint64_t mag = shift >= 0 ? sig << shift : sig >> -shift;
  int64_t t = neg ? -static_cast<int64_t>(mag) : static_cast<int64_t>(mag);
  if (t > max || t < min) {
    raise_mxcsr(kMxcsrInvalid);
    return t > max ? max : min;
  }
  return t;
}

// Both routines: the register (S r or D r) converted in place.
template <class Fmt>
void fixed_routine(uint32_t r, uint32_t instr) {
  GuestCpu cpu = guest_cpu();
  FixedForm f = decode_fixed(instr);
  if (!f.to_fixed) {
    // The operand is S r, or the low word of D r.
    if constexpr (sizeof(typename Fmt::Bits) == 4) *cpu.s(r) = fixed_to_f32(fixed_operand(*cpu.s(r), f), f.fraction);
    else *cpu.d(r) = fixed_to_f64(fixed_operand(static_cast<uint32_t>(*cpu.d(r)), f), f.fraction);
    return;
  }
  uint32_t fpscr = current_fpscr(cpu);
  // The N-bit result, sign- or zero-extended to the register's width.
  if constexpr (sizeof(typename Fmt::Bits) == 4) *cpu.s(r) = static_cast<uint32_t>(float_to_fixed<F32>(*cpu.s(r), f));
  else *cpu.d(r) = static_cast<uint64_t>(float_to_fixed<F64>(*cpu.d(r), f));
  write_back_fpscr(cpu, fpscr);
}

}  // namespace

extern "C" __attribute__((visibility("hidden"))) void vcvt_fixed_f32(uint32_t r, uint32_t instr) {
  fixed_routine<F32>(r, instr);
}
extern "C" __attribute__((visibility("hidden"))) void vcvt_fixed_f64(uint32_t r, uint32_t instr) {
  fixed_routine<F64>(r, instr);
}
