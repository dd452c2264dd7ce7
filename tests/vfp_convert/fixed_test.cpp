// VCVT between floating point and fixed point beyond the comparison with
// ARM: the FPSCR write-back with flags already raised at entry, and a few
// conversions written out.
#include "vfp_convert_support.h"

namespace vfp_test {
namespace {

// VCVT.<type>.F32/F64 Sr|Dr, #fbits encoded like the guest instruction
// (register fields left zero: the routine takes the register number).
uint32_t fixed_insn(bool f64, bool to_fixed, bool is_unsigned, bool sx, int fbits) {
  unsigned field = static_cast<unsigned>((sx ? 32 : 16) - fbits);
  return 0xEEBA0A40u | to_fixed << 18 | is_unsigned << 16 | f64 << 8 | sx << 7 | (field & 1) << 5 | field >> 1;
}

using Fixed = void (*)(uint32_t, uint32_t);

// To fixed point the routine stores the entry FPSCR back: word 340 gets the
// flags that were raised before the call, in MXCSR layout with all masks,
// but not the Invalid this call raised, which only the live MXCSR shows.
TEST(Fixed, WritesBackTheEntryStateWithoutItsOwnInvalid) {
  ThreadRecordFixture rec;
  KeepMxcsr keep;
  for (bool f64 : {false, true}) {
    Fixed fn = library().entry<Fixed>(f64 ? kzo::word_vcvt_fixed_f64 : kzo::word_vcvt_fixed_f32);
    if (f64) rec.cpu_at<uint64_t>(CPU_VFP + 8 * 7) = 0x7FF8000000000000ull;  // NaN
    else rec.cpu_at(CPU_VFP + 4 * 7) = 0x7FC00000u;
    rec.cpu_at(CPU_FP_MXCSR_IMAGE) = 0xFFFFFFFFu;
    rec.cpu_at<uint8_t>(CPU_FP_NZCV) = 0x5;
    rec.cpu_at<uint16_t>(CPU_FP_QC) = 0;
    rec.cpu_at(CPU_FP_AHP) = 1;
    rec.cpu_at(CPU_FP_DN) = 0;
    // Round toward -inf, flush to zero, Overflow and Inexact already raised,
    // the Underflow trap enabled (its mask clear).
    uint32_t entry = (0x1F80u & ~0x0800u) | 0x2000u | 0x8000u | 0x08u | 0x20u;
    set_live_mxcsr(entry);
    fn(7, fixed_insn(f64, true, false, true, 16));
    uint32_t after = live_mxcsr();
    set_live_mxcsr(0x1F80);
    EXPECT_EQ(after, entry | 1u) << "f64 " << f64;
    // Masks all set, rounding and flush to zero (with denormals-are-zero),
    // the two flags of the entry state.
    EXPECT_EQ(rec.cpu_at(CPU_FP_MXCSR_IMAGE), 0x1F80u | 0x2000u | 0x8000u | 0x40u | 0x08u | 0x20u) << "f64 " << f64;
    EXPECT_EQ(rec.cpu_at<uint8_t>(CPU_FP_NZCV), 0x5);
    EXPECT_EQ(rec.cpu_at(CPU_FP_AHP), 1u);
    EXPECT_EQ(f64 ? rec.cpu_at<uint64_t>(CPU_VFP + 8 * 7) : uint64_t{rec.cpu_at(CPU_VFP + 4 * 7)}, 0u);
  }
}

TEST(Fixed, WrittenOutConversions) {
  struct Case {
    bool f64, to_fixed, is_unsigned, sx;
    int fbits;
    uint64_t in, out;
    uint32_t flags;
    uint32_t mxcsr;  // entry
  } cases[] = {
      {false, true, false, true, 16, __builtin_bit_cast(uint32_t, 1.5f), 98304, 0, 0x1F80},
      {false, true, true, false, 8, __builtin_bit_cast(uint32_t, 255.998f), 0xFFFF, 0, 0x1F80},
      {false, true, true, false, 8, __builtin_bit_cast(uint32_t, 256.0f), 0xFFFF, kIoc, 0x1F80},
      // 16-bit signed, one fraction bit: -1.5 * 2 = -3, sign-extended.
      {false, true, false, false, 1, __builtin_bit_cast(uint32_t, -1.5f), 0xFFFFFFFDu, 0, 0x1F80},
      {false, true, false, true, 1, __builtin_bit_cast(uint32_t, -1073741824.0f), 0x80000000u, kIoc, 0x1F80},
      {true, true, false, true, 1, __builtin_bit_cast(uint64_t, -3.7), 0xFFFFFFFFFFFFFFF9ull, 0, 0x1F80},
      // The limits by sign and size: -2^31 converts quietly from a double,
      // 2^32 - 1 is the top unsigned value, and -2^15 the bottom 16-bit one.
      {true, true, false, true, 1, __builtin_bit_cast(uint64_t, -1073741824.0), 0xFFFFFFFF80000000ull, 0, 0x1F80},
      {true, true, false, true, 1, __builtin_bit_cast(uint64_t, 1073741823.75), 0x7FFFFFFFull, 0, 0x1F80},
      {true, true, false, true, 1, __builtin_bit_cast(uint64_t, 1073741824.0), 0x7FFFFFFFull, kIoc, 0x1F80},
      {true, true, true, true, 1, __builtin_bit_cast(uint64_t, 2147483647.5), 0xFFFFFFFFull, 0, 0x1F80},
      {true, true, true, true, 1, __builtin_bit_cast(uint64_t, 2147483648.0), 0xFFFFFFFFull, kIoc, 0x1F80},
      {true, true, true, false, 1, __builtin_bit_cast(uint64_t, -0.4), 0, 0, 0x1F80},
      {true, true, true, false, 1, __builtin_bit_cast(uint64_t, -0.5), 0, kIoc, 0x1F80},
      {false, true, false, false, 1, __builtin_bit_cast(uint32_t, -16384.0f), 0xFFFF8000u, 0, 0x1F80},
      {false, true, false, false, 1, __builtin_bit_cast(uint32_t, -16384.5f), 0xFFFF8000u, kIoc, 0x1F80},
      {false, true, true, true, 1, __builtin_bit_cast(uint32_t, 2147483520.0f), 0xFFFFFF00u, 0, 0x1F80},
      {false, false, false, false, 4, 0xABCDFFF0u, __builtin_bit_cast(uint32_t, -1.0f), 0, 0x1F80},
      {false, false, true, false, 4, 0xABCDFFF0u, __builtin_bit_cast(uint32_t, 4095.0f), 0, 0x1F80},
      {false, false, false, true, 32, 0x80000000u, __builtin_bit_cast(uint32_t, -0.5f), 0, 0x1F80},
      // To nearest whatever the guest's mode: 16777217 * 2^-1 in single.
      {false, false, false, true, 1, 16777217u, __builtin_bit_cast(uint32_t, 8388608.0f), kIxc, 0x5F80},
      {true, false, false, true, 1, 0xDEADBEEF00000003ull, __builtin_bit_cast(uint64_t, 1.5), 0, 0x5F80},
      // A fraction-bit field above the 16-bit size (no valid encoding): F is
      // negative and both directions scale by 2^-F.
      {false, true, false, false, -4, __builtin_bit_cast(uint32_t, 100.0f), 6, 0, 0x1F80},
      {false, false, false, false, -4, 3, __builtin_bit_cast(uint32_t, 48.0f), 0, 0x1F80},
      {true, true, true, false, -15, __builtin_bit_cast(uint64_t, 65536.0), 2, 0, 0x1F80},
      {true, false, true, false, -15, 1, __builtin_bit_cast(uint64_t, 32768.0), 0, 0x1F80},
  };
  ThreadRecordFixture rec;
  KeepMxcsr keep;
  for (const Case& c : cases) {
    Fixed fn = library().entry<Fixed>(c.f64 ? kzo::word_vcvt_fixed_f64 : kzo::word_vcvt_fixed_f32);
    if (c.f64) rec.cpu_at<uint64_t>(CPU_VFP + 8 * 31) = c.in;
    else rec.cpu_at(CPU_VFP + 4 * 31) = static_cast<uint32_t>(c.in);
    set_live_mxcsr(c.mxcsr);
    fn(31, fixed_insn(c.f64, c.to_fixed, c.is_unsigned, c.sx, c.fbits));
    uint32_t after = live_mxcsr();
    set_live_mxcsr(0x1F80);
    uint64_t got = c.f64 ? rec.cpu_at<uint64_t>(CPU_VFP + 8 * 31) : rec.cpu_at(CPU_VFP + 4 * 31);
    EXPECT_EQ(got, c.out) << std::hex << c.in;
    EXPECT_EQ(after, c.mxcsr | mxcsr_flags(c.flags)) << std::hex << c.in;
  }
}

}  // namespace
}  // namespace vfp_test
