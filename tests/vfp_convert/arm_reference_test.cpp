// The conversion routines against real ARM instructions: every record of
// the reference program (arm_vfp_reference.c under qemu-arm -cpu max) is
// replayed through the routine that serves its instruction word, reached
// through its record word and through each of its paths. Compared: the
// whole register bank (destination and neighbours), the live MXCSR (flags
// as the instruction raised them, control bits as they were), word 340 and
// the other FPSCR pieces of GuestCpuState, and the rest of GuestCpuState.
//
// Where the routines deliberately differ from the instruction, the expected
// value is computed here for exactly those cases; each such rule says why.
#include <stdio.h>

#include "testhost/records.h"
#include "vfp_convert_support.h"

namespace vfp_test {

std::vector<VfpRecord> load_reference() { return kzo::testhost::read_records<VfpRecord>(KZO_VFP_REFERENCE); }

namespace {

static_assert(sizeof(VfpRecord) == 96);

const std::vector<VfpRecord>& reference() {
  static const std::vector<VfpRecord> records = load_reference();
  return records;
}

constexpr uint32_t kSentinel340 = 0x00005A5Au;  // bit 0 clear: an Invalid written there shows

uint64_t source_value(const VfpRecord& r, unsigned lane_bytes, unsigned lane) {
  uint64_t v = r.src[lane_bytes / 4 * lane];
  if (lane_bytes == 8) v |= uint64_t{r.src[2 * lane + 1]} << 32;
  return v;
}

// Flags of one directed conversion (scalar, or one lane of the vector form)
// from what the ARM instruction raised:
//  - an input whose exponent reaches the saturating range (|x| >= 2^31
//    signed, 2^32 unsigned, infinities, NaNs) raises Invalid and nothing
//    else, decided by the exponent alone: exactly -2^31, which the
//    instruction converts without a flag, raises Invalid too;
//  - the round-to-integral step comes before the range test, so a
//    non-integral input that then saturates (a negative one in an unsigned
//    conversion, a double just below 2^31 or 2^32 rounding up) raises
//    Inexact beside Invalid, where the instruction raises Invalid alone;
//  - a denormal input under flush to zero raises no Input Denormal: the
//    processor's denormals-are-zero treats it as zero without a flag.
uint32_t directed_flags(uint32_t arm, bool f64, uint64_t x, bool is_unsigned, bool fz) {
  unsigned mant = f64 ? 52 : 23, bias = f64 ? 1023 : 127;
  uint64_t mag = x & ~(uint64_t{1} << (f64 ? 63 : 31));
  unsigned e = static_cast<unsigned>(mag >> mant);
  if (e >= bias + (is_unsigned ? 32 : 31)) return kIoc;
  uint32_t f = arm & ~kIdc;
  bool integral = mag == 0 || (fz && e == 0) || e >= bias + mant ||
                  (e >= bias && (mag & ((uint64_t{1} << (bias + mant - e)) - 1)) == 0);
  if ((f & kIoc) && !integral) f |= kIxc;
  return f;
}

bool is_f32_denormal(uint32_t x) { return (x & 0x7F800000u) == 0 && (x & 0x7FFFFFu) != 0; }

// What the routine must leave behind for one record.
struct Expected {
  uint32_t dst[4];
  uint32_t flags;    // FPSCR cumulative bits
  bool write_back;   // FPSCR pieces rewritten from the entry state
  bool invalid_340;  // Invalid also ORed into word 340
};

Expected expected_for(const VfpRecord& r, const Call& c) {
  Expected e{};
  memcpy(e.dst, r.dst, sizeof e.dst);
  uint32_t arm = r.fpscr_out & 0x9F;
  bool fz = (r.fpscr_in & kFpscrFz) != 0;
  switch (c.family) {
    case Family::kDirectedScalar: {
      bool f64 = (r.insn >> 8) & 1, is_unsigned = !((r.insn >> 7) & 1);
      e.flags = directed_flags(arm, f64, source_value(r, f64 ? 8 : 4, 0), is_unsigned, fz);
      break;
    }
    case Family::kDirectedVector: {
      // The instruction runs under the standard FPSCR value (flush to zero
      // whatever the guest set); the routine applies the scalar rules with
      // the guest's setting to every lane. The reference therefore carries
      // each lane converted by the scalar instruction under the guest's
      // FPSCR, which is what the routine must match, lane by lane.
      bool is_unsigned = (r.insn >> 7) & 1;
      unsigned lanes = r.dst_len / 4;
      e.flags = 0;
      for (unsigned l = 0; l < lanes; ++l) {
        e.dst[l] = r.lane_value[l];
        e.flags |= directed_flags(r.lane_flags[l] & 0x9F, false, r.src[l], is_unsigned, fz);
      }
      break;
    }
    case Family::kFixed: {
      if (!((r.insn >> 18) & 1)) {
        e.flags = arm;  // from fixed point: as the instruction (Inexact from the narrowing)
        break;
      }
      // To fixed point:
      //  - a truncated fraction raises no Inexact, and a denormal input
      //    under flush to zero no Input Denormal;
      //  - a single whose scaled exponent is 31 in a signed 32-bit
      //    conversion takes the saturating path with Invalid: the one such
      //    value the instruction converts quietly is exactly -2^31;
      //  - the FPSCR pieces are stored back from the entry state, so word
      //    340 holds no Invalid although the instruction's FPSCR does.
      bool f64 = (r.insn >> 8) & 1, is_unsigned = (r.insn >> 16) & 1, sx = (r.insn >> 7) & 1;
      int fraction = (sx ? 32 : 16) - static_cast<int>(2 * (r.insn & 15) + ((r.insn >> 5) & 1));
      e.flags = arm & ~(kIxc | kIdc);
      if (!f64 && sx && !is_unsigned && fraction + static_cast<int>((r.src[0] >> 23) & 0xFF) == 158) e.flags |= kIoc;
      e.write_back = true;
      break;
    }
    case Family::kHalfScalar:
    case Family::kHalfVector: {
      // Narrowings raise Invalid and nothing else: no Overflow, Underflow,
      // Inexact or Input Denormal, which the instruction raises. Every
      // Invalid of a narrowing, and of the vector widening, is also noted
      // in word 340; the scalar widening reports it in the live MXCSR only.
      bool widening = c.family == Family::kHalfScalar ? !((r.insn >> 16) & 1) : ((r.insn >> 8) & 1);
      e.flags = widening ? arm : arm & kIoc;
      e.invalid_340 = !(widening && c.family == Family::kHalfScalar);
      break;
    }
    default: e.flags = arm; break;
  }
  return e;
}

const Path kRecordWord{"RecordWord", "", 0};
// Inexact and Overflow raised before the call: they stay raised, and word
// 340 of the fixed-point write-back shows them.
constexpr uint32_t kRaised = kIxc | kOfc;
const Path kPlain{"Plain", "_plain", 0};
const Path kSse41{"Sse41", "_sse41", 1u << 19};

struct Replay {
  Family family;
  Path path;
  uint32_t preset = 0;  // FPSCR flags already raised at entry
};
std::string family_name(Family f) {
  static const char* kFamilies[] = {"DirectedScalar", "DirectedVector", "Fixed", "HalfScalar", "HalfVector"};
  return kFamilies[static_cast<int>(f)];
}
std::string replay_name(const testing::TestParamInfo<Replay>& info) {
  return family_name(info.param.family) + "_" + info.param.path.name + (info.param.preset ? "_FlagsRaised" : "");
}
void PrintTo(const Replay& r, std::ostream* os) {
  *os << family_name(r.family) << " through " << r.path.name << (r.preset ? ", flags raised at entry" : "");
}

std::string hex(uint32_t v) {
  char b[16];
  snprintf(b, sizeof b, "%08x", v);
  return b;
}

class ArmReference : public testing::TestWithParam<Replay> {};

TEST_P(ArmReference, MatchesTheInstruction) {
  const Replay& p = GetParam();
  if (!processor_has(p.path.cpuid_ecx)) GTEST_SKIP() << "this processor lacks the instructions of the " << p.path.name << " path";
  const std::vector<VfpRecord>& records = reference();
  ASSERT_FALSE(records.empty()) << "no reference records in " << KZO_VFP_REFERENCE;
  library();
  ThreadRecordFixture rec;
  KeepMxcsr keep;
  uint8_t* cpu = rec.cpu();
  size_t cases = 0, failures = 0;
  uint8_t before[512], expect[512];
  for (const VfpRecord& r : records) {
    Call c = decode(r.insn);
    if (c.family != p.family) continue;
    ++cases;
    uintptr_t fn = routine_address(c, p.path);
    ASSERT_NE(fn, 0u) << c.name() << p.path.suffix;

    // GuestCpuState: junk around the bank, the bank of the record, and the
    // FPSCR pieces with junk in the bits that carry no field.
    for (int i = 0; i < 512; ++i) cpu[i] = static_cast<uint8_t>(0xC3 ^ i);
    vfp_fill_bank(cpu + CPU_VFP, &r);
    rec.cpu_at(CPU_FP_MXCSR_IMAGE) = kSentinel340;
    rec.cpu_at<uint8_t>(CPU_FP_NZCV) = static_cast<uint8_t>(0xA0 | r.fpscr_in >> 28);
    rec.cpu_at<uint16_t>(CPU_FP_QC) = (r.fpscr_in >> 27) & 1 ? 0x0100 : 0;
    rec.cpu_at<uint8_t>(CPU_FP_STRIDE) = 0xFC;
    rec.cpu_at<uint8_t>(CPU_FP_LEN) = 0xF8;
    rec.cpu_at(CPU_FP_AHP) = (r.fpscr_in & kFpscrAhp) ? 1 : 0;
    rec.cpu_at(CPU_FP_DN) = (r.fpscr_in & kFpscrDn) ? 1 : 0;
    memcpy(before, cpu, sizeof before);

    // The reference itself: the instruction changed its destination only.
    memcpy(expect, before, sizeof expect);
    memcpy(expect + CPU_VFP + r.dst_off, r.dst, r.dst_len);
    ASSERT_EQ(vfp_bank_hash(expect + CPU_VFP), r.bank_hash) << "reference record " << hex(r.insn) << " changed more than its destination";

    Expected want = expected_for(r, c);
    memcpy(expect + CPU_VFP + r.dst_off, want.dst, r.dst_len);
    uint32_t entry = mxcsr_for(r.fpscr_in) | mxcsr_flags(p.preset);
    if (want.write_back) {
      expect[CPU_FP_NZCV] = static_cast<uint8_t>(r.fpscr_out >> 28);
      uint16_t qc = (r.fpscr_out >> 27) & 1;
      memcpy(expect + CPU_FP_QC, &qc, 2);
      expect[CPU_FP_STRIDE] = 0;
      expect[CPU_FP_LEN] = 0;
      uint32_t image = image_for(r.fpscr_in | p.preset);
      memcpy(expect + CPU_FP_MXCSR_IMAGE, &image, 4);
    }
    if (want.invalid_340 && (want.flags & kIoc)) expect[CPU_FP_MXCSR_IMAGE] |= 1;

    uint32_t mxcsr = call_with_mxcsr(fn, c, entry);
    uint32_t want_mxcsr = entry | mxcsr_flags(want.flags);
    bool bank_ok = memcmp(cpu, expect, sizeof expect) == 0;
    if ((mxcsr != want_mxcsr || !bank_ok) && ++failures <= 12) {
      std::string diff;
      for (int i = 0; i < 512; i += 4)
        if (memcmp(cpu + i, expect + i, 4) != 0) {
          uint32_t got, exp;
          memcpy(&got, cpu + i, 4);
          memcpy(&exp, expect + i, 4);
          diff += " [byte " + std::to_string(i) + ": " + hex(got) + ", expected " + hex(exp) + "]";
        }
      ADD_FAILURE() << c.name() << p.path.suffix << " insn " << hex(r.insn) << " fpscr " << hex(r.fpscr_in)
                    << " src " << hex(r.src[0]) << " " << hex(r.src[1]) << " " << hex(r.src[2]) << " "
                    << hex(r.src[3]) << ": mxcsr " << hex(mxcsr) << ", expected " << hex(want_mxcsr)
                    << " (ARM fpscr " << hex(r.fpscr_out) << ")" << diff;
    }
  }
  EXPECT_EQ(failures, 0u) << "of " << cases << " cases";
  EXPECT_GT(cases, 100u);
}

// The reference itself: the vector instruction agrees with the scalar one
// lane by lane, except for denormal lanes when the guest does not flush
// (the instruction always does).
TEST(ArmReferenceData, VectorDirectedLanesAgreeWithTheScalarInstruction) {
  size_t cases = 0;
  for (const VfpRecord& r : reference()) {
    if (decode(r.insn).family != Family::kDirectedVector) continue;
    ++cases;
    for (unsigned l = 0; l < r.dst_len / 4u; ++l)
      if (!is_f32_denormal(r.src[l]) || (r.fpscr_in & kFpscrFz))
        ASSERT_EQ(r.dst[l], r.lane_value[l]) << hex(r.insn) << " lane " << l << " input " << hex(r.src[l]);
  }
  EXPECT_GT(cases, 100u);
}

INSTANTIATE_TEST_SUITE_P(Directed, ArmReference,
                         testing::Values(Replay{Family::kDirectedScalar, kRecordWord},
                                         Replay{Family::kDirectedScalar, kPlain},
                                         Replay{Family::kDirectedScalar, kSse41},
                                         Replay{Family::kDirectedVector, kRecordWord},
                                         Replay{Family::kDirectedVector, kPlain},
                                         Replay{Family::kDirectedVector, kSse41},
                                         Replay{Family::kDirectedScalar, kRecordWord, kRaised}),
                         replay_name);
INSTANTIATE_TEST_SUITE_P(Fixed, ArmReference,
                         testing::Values(Replay{Family::kFixed, kRecordWord}, Replay{Family::kFixed, kRecordWord, kRaised}),
                         replay_name);
const Path kF16c{"F16c", "_f16c", 1u << 29};
INSTANTIATE_TEST_SUITE_P(Half, ArmReference,
                         testing::Values(Replay{Family::kHalfScalar, kRecordWord},
                                         Replay{Family::kHalfVector, kRecordWord},
                                         Replay{Family::kHalfVector, kPlain},
                                         Replay{Family::kHalfVector, kF16c},
                                         // With Inexact already raised the F16C path converts
                                         // inexact lanes itself.
                                         Replay{Family::kHalfVector, kRecordWord, kRaised},
                                         Replay{Family::kHalfVector, kF16c, kRaised}),
                         replay_name);

}  // namespace
}  // namespace vfp_test
