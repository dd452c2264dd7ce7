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
  bool is_unsigned;
  unsigned size;  // 16 or 32
  int fraction;   // F
};

FixedForm decode_fixed(uint32_t instr) {
  FixedForm f;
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

// Floating point to fixed point, in place. The MXCSR is read once, after
// the register file is found; it is written only to raise Invalid, from that
// same value (nothing in between changes it), so STMXCSR runs once per call
// and LDMXCSR only on saturation.
//
// With p = E - bias + F, the position of the leading bit of y = x * 2^F:
//   p < 0        |y| < 1, zeros and denormals: 0;
//   0 <= p < 32  the integer part of |y| is the top 32 bits of the
//                significand (leading bit at bit 31) shifted right by 31 - p,
//                then checked against the range;
//   p >= 32      |y| >= 2^32, infinities and NaNs: saturated with Invalid.
//                Finite values here would also fail the range test, with the
//                same result, so one path serves both.
// The single form also saturates a signed 32-bit result at p = 31, exactly
// -2^31 included; the double form converts -2^31 without Invalid.
//
// The FPSCR pieces are stored back as assembled at entry, that is unchanged
// apart from their normalisation (each field cut to its width, QC, AHP and
// DN to 0 or 1); word 340 gets the entry MXCSR's flags, rounding control and
// flush to zero (also as denormals-are-zero) with every exception masked,
// without the Invalid raised here.
template <class Fmt>
void to_fixed(uint32_t r, uint32_t instr) {
  using B = Fields<Fmt>;
  constexpr bool kSingle = sizeof(typename Fmt::Bits) == 4;
  GuestCpu cpu = guest_cpu();
  const uint32_t mx = read_mxcsr();

  const bool is_unsigned = (instr >> 16) & 1, wide = (instr >> 7) & 1;
  const int fraction = (wide ? 32 : 16) - static_cast<int>(2 * (instr & 15) + ((instr >> 5) & 1));
  // The largest result: 2^N - 1 unsigned, 2^(N-1) - 1 signed.
  const uint32_t max = 0xFFFFFFFFu >> ((wide ? 0 : 16) + !is_unsigned);

  const typename Fmt::Bits x = kSingle ? *cpu.s(r) : *cpu.d(r);
  const uint32_t hi = static_cast<uint32_t>(x >> (sizeof(x) * 8 - 32));
  const uint32_t neg = hi >> 31;
  const int p = static_cast<int>(B::exponent(x)) - static_cast<int>(Fmt::kBias) + fraction;
  // The significand's top 32 bits, leading bit at bit 31.
  uint32_t top;
  if constexpr (kSingle) top = (hi | 0x800000u) << 8;
  else top = (hi | 0x100000u) << 11 | static_cast<uint32_t>(x) >> 21;

  uint32_t result = 0;
  bool invalid = false;
  if (static_cast<unsigned>(p) < 32) {
    uint32_t mag = top >> (31 - p);
    // The largest magnitude that converts: max for positive values, 0 for
    // negative unsigned results, 2^(N-1) for negative signed ones (2^31 - 1
    // for a single to 32 bits). Chosen by mask: the sign is not predictable.
    const uint32_t neg_mask = 0u - neg;
    const uint32_t neg_limit = is_unsigned ? 0 : max + (kSingle && wide ? 0 : 1);
    invalid = mag > (max ^ ((max ^ neg_limit) & neg_mask));
    result = (mag ^ neg_mask) + neg;
  } else if (p >= 32) {
    invalid = true;
  }
  if (__builtin_expect(invalid, 0)) {
    write_mxcsr(mx | kMxcsrInvalid);
    result = B::is_nan(x) ? 0 : !neg ? max : is_unsigned ? 0 : ~max;
  }

  // The FPSCR pieces as assembled at entry (bytes 344-347 and 348-351).
  uint32_t status, format;
  __builtin_memcpy(&status, cpu.base + CPU_FP_NZCV, 4);
  __builtin_memcpy(&format, cpu.base + CPU_FP_STRIDE, 4);
  const uint32_t ahp = cpu.fp_ahp() != 0, dn = cpu.fp_dn() != 0;

  // The N-bit result, sign- or zero-extended to the register's width.
  if constexpr (kSingle) {
    *cpu.s(r) = result;
  } else {
    uint32_t high = is_unsigned ? 0 : static_cast<uint32_t>(static_cast<int32_t>(result) >> 31);
    *cpu.d(r) = uint64_t{high} << 32 | result;
  }

  cpu.fp_mxcsr_image() = kMxcsrAllMasks | (mx & 0xE03Fu) | ((mx >> 9) & kMxcsrDenormalsAreZero);
  status = (status & 0xFF0Fu) | uint32_t{(status >> 16) != 0} << 16;
  format &= 0xFFFF0703u;
  __builtin_memcpy(cpu.base + CPU_FP_NZCV, &status, 4);
  __builtin_memcpy(cpu.base + CPU_FP_STRIDE, &format, 4);
  cpu.fp_ahp() = ahp;
  cpu.fp_dn() = dn;
}

// Fixed point to floating point.
template <class Fmt>
__attribute__((noinline)) void from_fixed(uint32_t r, uint32_t instr) {
  GuestCpu cpu = guest_cpu();
  FixedForm f = decode_fixed(instr);
  // The operand is S r, or the low word of D r.
  if constexpr (sizeof(typename Fmt::Bits) == 4) *cpu.s(r) = fixed_to_f32(fixed_operand(*cpu.s(r), f), f.fraction);
  else *cpu.d(r) = fixed_to_f64(fixed_operand(static_cast<uint32_t>(*cpu.d(r)), f), f.fraction);
}

// Both routines: the register (S r or D r) converted in place.
template <class Fmt>
void fixed_routine(uint32_t r, uint32_t instr) {
  if ((instr >> 18) & 1) to_fixed<Fmt>(r, instr);
  else from_fixed<Fmt>(r, instr);
}

}  // namespace

extern "C" __attribute__((visibility("hidden"))) void vcvt_fixed_f32(uint32_t r, uint32_t instr) {
  fixed_routine<F32>(r, instr);
}
extern "C" __attribute__((visibility("hidden"))) void vcvt_fixed_f64(uint32_t r, uint32_t instr) {
  fixed_routine<F64>(r, instr);
}
