// The directed-rounding conversions beyond the comparison with ARM: cases
// written out on every path, and flags raised before the call.
#include "vfp_convert_support.h"

namespace vfp_test {
namespace {

using Scalar = void (*)(uint32_t, uint32_t);

uint32_t f32(float f) { return __builtin_bit_cast(uint32_t, f); }

// A few conversions written out, each with the flags it must raise, on
// every path; the comparison with ARM covers the rest.
TEST(Directed, WrittenOutCasesOnEveryPath) {
  struct Case {
    unsigned word;
    uint64_t x;  // single in the low word, or double
    uint32_t result, flags;
  } cases[] = {
      {kzo::word_vcvta_s32_f32, f32(2.5f), 3, kIxc},
      {kzo::word_vcvta_s32_f32, f32(-0.5f), 0xFFFFFFFFu, kIxc},
      {kzo::word_vcvta_s32_f32, f32(4194304.5f), 4194305, kIxc},  // the tie whose neighbour is an integer
      {kzo::word_vcvtn_s32_f32, f32(-2.5f), 0xFFFFFFFEu, kIxc},
      {kzo::word_vcvta_u32_f32, f32(-0.4f), 0, kIxc},
      {kzo::word_vcvta_u32_f32, f32(-0.5f), 0, kIxc | kIoc},
      {kzo::word_vcvtm_u32_f32, f32(-0.0f), 0, 0},
      {kzo::word_vcvtm_u32_f32, f32(-1.0e-30f), 0, kIxc | kIoc},
      {kzo::word_vcvtn_s32_f32, f32(-2147483648.0f), 0x80000000u, kIoc},
      // -0.49999999999999994 rounds to zero with ties away: no Invalid.
      {kzo::word_vcvta_u32_f64, 0xBFDFFFFFFFFFFFFFull, 0, kIxc},
      {kzo::word_vcvta_s32_f64, __builtin_bit_cast(uint64_t, 2147483647.5), 0x7FFFFFFFu, kIxc | kIoc},
      {kzo::word_vcvtp_s32_f64, __builtin_bit_cast(uint64_t, 2147483646.5), 0x7FFFFFFFu, kIxc},
      {kzo::word_vcvtn_u32_f64, __builtin_bit_cast(uint64_t, 4294967295.5), 0xFFFFFFFFu, kIxc | kIoc},
  };
  const Path paths[] = {{"RecordWord", "", 0}, {"Plain", "_plain", 0}, {"Sse41", "_sse41", 1u << 19}};
  ThreadRecordFixture rec;
  KeepMxcsr keep;
  for (const Path& p : paths) {
    if (!processor_has(p.cpuid_ecx)) continue;
    for (const Case& c : cases) {
      Call call;
      call.word = c.word;
      call.nargs = 2;
      bool f64 = (c.word - kzo::word_vcvta_u32_f32) & 1;
      call.args[0] = f64 ? 5 : 9;  // D5 or S9
      call.args[1] = 20;
      if (f64) rec.cpu_at<uint64_t>(CPU_VFP + 8 * 5) = c.x;
      else rec.cpu_at(CPU_VFP + 4 * 9) = static_cast<uint32_t>(c.x);
      uint32_t mx = call_with_mxcsr(routine_address(call, p), call, 0x1F80);
      EXPECT_EQ(rec.cpu_at(CPU_VFP + 4 * 20), c.result) << call.name() << p.suffix << " of " << std::hex << c.x;
      EXPECT_EQ(mx, 0x1F80 | mxcsr_flags(c.flags)) << call.name() << p.suffix << " of " << std::hex << c.x;
    }
  }
}

// No routine clears a flag: with every flag already raised, an exact
// conversion leaves them all, and so does one that raises Inexact.
TEST(Directed, FlagsAlreadyRaisedStayRaised) {
  ThreadRecordFixture rec;
  KeepMxcsr keep;
  for (const char* suffix : {"", "_plain", "_sse41"}) {
    if (*suffix == '_' && suffix[1] == 's' && !processor_has(1u << 19)) continue;
    for (uint32_t x : {f32(3.0f), f32(2.5f)}) {
      Call call;
      call.word = kzo::word_vcvtn_s32_f32;
      call.nargs = 2;
      call.args[0] = 1;
      call.args[1] = 2;
      rec.cpu_at(CPU_VFP + 4) = x;
      uint32_t mx = call_with_mxcsr(routine_address(call, Path{"", suffix, 0}), call, 0x1F80 | 0x3F);
      EXPECT_EQ(mx, 0x1F80u | 0x3F) << suffix;
    }
  }
}

}  // namespace
}  // namespace vfp_test
