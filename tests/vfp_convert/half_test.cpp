// Half-precision conversions beyond the comparison with ARM: the half
// selector's other values, the vector form under a guest MXCSR with
// exceptions unmasked, and the rounding rule on doubles.
#include "vfp_convert_support.h"

namespace vfp_test {
namespace {

using Half = void (*)(uint32_t, uint32_t, uint32_t);

// Any selector but 16 means the bottom half.
TEST(Half, SelectorOtherThan16IsTheBottomHalf) {
  ThreadRecordFixture rec;
  KeepMxcsr keep;
  set_live_mxcsr(0x1F80);
  Half narrow = library().entry<Half>(kzo::word_vcvt_half_from_f32);
  Half widen = library().entry<Half>(kzo::word_vcvt_f32_from_half);
  for (uint32_t sel : {0u, 1u, 8u, 15u, 17u, 32u}) {
    rec.cpu_at(CPU_VFP + 4 * 3) = 0x3F800000u;  // 1.0
    rec.cpu_at(CPU_VFP + 4 * 4) = 0xAAAA5555u;
    narrow(3, 4, sel);
    EXPECT_EQ(rec.cpu_at(CPU_VFP + 4 * 4), 0xAAAA3C00u) << sel;
    rec.cpu_at(CPU_VFP + 4 * 5) = 0x40003C00u;  // 2.0 on top, 1.0 below
    widen(5, 6, sel);
    EXPECT_EQ(rec.cpu_at(CPU_VFP + 4 * 6), 0x3F800000u) << sel;
  }
}

// Inexact, overflowing, underflowing and denormal lanes raise nothing, and
// with every exception unmasked nothing traps: the MXCSR after the call is
// the guest's, with only the Invalid of a signaling NaN added.
TEST(Half, VectorLeavesTheGuestMxcsrAsItWasWithUnmaskedExceptions) {
  ThreadRecordFixture rec;
  KeepMxcsr keep;
  const Path paths[] = {{"RecordWord", "", 0}, {"Plain", "_plain", 0}, {"F16c", "_f16c", 1u << 29}};
  for (const Path& p : paths) {
    if (!processor_has(p.cpuid_ecx)) continue;
    for (uint32_t entry : {0x0000u, 0x0000u | 0x6000u | 0x8040u, 0x1F80u | 0x3Eu}) {
      Call narrow{Family::kHalfVector, kzo::word_vcvt_half_vector, {2, 9, 0xF3B60600u}, 3};
      // 1/3 (inexact), 1e10 (overflow), 1e-10 (underflow), a denormal.
      uint32_t in[4] = {0x3EAAAAABu, 0x501502F9u, 0x2EDBE6FFu, 0x00000010u};
      memcpy(rec.cpu() + CPU_VFP + 16 * 2, in, 16);
      uint32_t after = call_with_mxcsr(routine_address(narrow, p), narrow, entry);
      set_live_mxcsr(0x1F80);
      EXPECT_EQ(after, entry) << p.name << " narrowing, entry " << std::hex << entry;
      EXPECT_EQ(rec.cpu_at<uint64_t>(CPU_VFP + 8 * 9), 0x00000000'7C003555ull) << p.name;

      Call widen{Family::kHalfVector, kzo::word_vcvt_half_vector, {9, 3, 0xF3B60700u}, 3};
      rec.cpu_at<uint64_t>(CPU_VFP + 8 * 9) = 0x7D00'0001'3C00'8000ull;  // -0, 1, 2^-24, signaling NaN
      after = call_with_mxcsr(routine_address(widen, p), widen, entry);
      set_live_mxcsr(0x1F80);
      EXPECT_EQ(after, entry | 1u) << p.name << " widening, entry " << std::hex << entry;
      uint32_t out[4];
      memcpy(out, rec.cpu() + CPU_VFP + 16 * 3, 16);
      EXPECT_EQ(out[0], 0x80000000u);
      EXPECT_EQ(out[1], 0x3F800000u);
      EXPECT_EQ(out[2], 0x33800000u);
      EXPECT_EQ(out[3], 0x7FC00000u);
    }
  }
}

// The narrowing rule on doubles that no single holds: bits far below the
// half-precision fraction still decide ties and directed rounding.
TEST(Half, RoundFromDoubleUsesEveryBitOfTheDouble) {
  library();
  auto round = reinterpret_cast<uint32_t (*)(uint64_t, uint32_t)>(internal_symbol("fp16_round_from_double"));
  ASSERT_NE(round, nullptr);
  auto bits = [](double d) { return __builtin_bit_cast(uint64_t, d); };
  constexpr uint32_t kUp = 1u << 22, kDown = 2u << 22, kZero = 3u << 22, kAhp = 1u << 26;
  const double tiny = 0x1p-40;  // below every single-precision bit at 1.0
  struct {
    double x;
    uint32_t fpscr, result;
  } cases[] = {
      {1.0 + 0x1p-11, 0, 0x3C00},             // a tie: to even
      {1.0 + 0x1p-11 + tiny, 0, 0x3C01},      // just above it
      {1.0 + tiny, kUp, 0x3C01},
      {-(1.0 + tiny), kDown, 0xBC01},
      {-(1.0 + tiny), kUp, 0xBC00},
      {0x1p-25, 0, 0x0000},                   // half the smallest denormal: to even
      {0x1p-25 + 0x1p-60, 0, 0x0001},
      {0x1p-14 - 0x1p-40, 0, 0x0400},         // rounds up into the smallest normal
      {65520.0 - 0x1p-20, 0, 0x7BFF},
      {65520.0, kZero, 0x7BFF},
      {131072.0 - 0x1p-30, kAhp | kZero, 0x7FFF},
      {131072.0 - 0x1p-30, kAhp, 0x7FFF | 1u << 16},  // rounds to 2^17: Invalid
  };
  for (const auto& c : cases) EXPECT_EQ(round(bits(c.x), c.fpscr), c.result) << c.x << " fpscr " << std::hex << c.fpscr;
}

}  // namespace
}  // namespace vfp_test
