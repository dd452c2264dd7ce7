// The conversion routines against real ARM instructions: every record of
// the reference program (arm_vfp_reference.c under qemu-arm -cpu max) is
// replayed through the routine that serves its instruction word, reached
// through its record word and through each of its paths. Compared: the
// whole register bank (destination and neighbours), the live MXCSR (flags
// as the instruction raised them, control bits as they were), word 340 and
// the other FPSCR pieces of GuestCpuState, and the rest of GuestCpuState.
//
// Where the routines deliberately differ from the instruction, the expected
// value is computed for exactly those cases (vfp_rules.h, expected_for, which
// the conversion fuzzer shares); each such rule says why.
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
  uint8_t before[kStateBytes], changed[kStateBytes];
  for (const VfpRecord& r : records) {
    Call c = decode(r.insn);
    if (c.family != p.family) continue;
    ++cases;
    uintptr_t fn = routine_address(c, p.path);
    ASSERT_NE(fn, 0u) << c.name() << p.path.suffix;

    // GuestCpuState: junk around the bank, the bank of the record, and the
    // FPSCR pieces.
    for (unsigned i = 0; i < kStateBytes; ++i) cpu[i] = static_cast<uint8_t>(0xC3 ^ i);
    vfp_fill_bank(cpu + CPU_VFP, &r);
    set_fpscr_pieces(cpu, r.fpscr_in);
    memcpy(before, cpu, sizeof before);

    // The reference itself: the instruction changed its destination only.
    memcpy(changed, before, sizeof changed);
    memcpy(changed + CPU_VFP + r.dst_off, r.dst, r.dst_len);
    ASSERT_EQ(vfp_bank_hash(changed + CPU_VFP), r.bank_hash)
        << "reference record " << hex32(r.insn) << " changed more than its destination";

    uint32_t entry;
    const Outcome want = expected_outcome(before, r, c, p.preset, &entry);
    Outcome got;
    got.mxcsr = call_with_mxcsr(fn, c, entry);
    memcpy(got.cpu, cpu, kStateBytes);
    const std::string diff = difference(got, want);
    if (!diff.empty() && ++failures <= 12)
      ADD_FAILURE() << c.name() << p.path.suffix << " insn " << hex32(r.insn) << " fpscr " << hex32(r.fpscr_in)
                    << " src " << hex32(r.src[0]) << " " << hex32(r.src[1]) << " " << hex32(r.src[2]) << " "
                    << hex32(r.src[3]) << " (ARM fpscr " << hex32(r.fpscr_out) << "):" << diff;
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
        ASSERT_EQ(r.dst[l], r.lane_value[l]) << hex32(r.insn) << " lane " << l << " input " << hex32(r.src[l]);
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
