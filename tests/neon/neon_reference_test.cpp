// The NEON integer routines against the real ARM instructions. Every record
// of the ARM reference program (arm_neon_reference.c, run under qemu-arm at
// build time) is replayed through the routine's record word on a stand-in
// GuestCpuState: the sources go into registers that change from record to
// record (the destination is now a separate register, now one of the
// sources, now D31 or Q15 at the end of the bank), and afterwards every byte
// of the register file up to byte 447 must be what ARM gives: the
// destination as ARM computed it, everything else as it was, and QC set to
// 1 exactly where ARM saturated, otherwise left as preset; the live MXCSR
// stays as it was.
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kzo/record_words.h"
#include "testhost/fp_control.h"
#include "testhost/host.h"
#include "testhost/loader.h"
#include "testhost/records.h"
#include "tests/neon/neon_record.h"
#include "tests/neon/neon_routines.h"

namespace {

using namespace kzo::testhost;
using namespace kzo::neon_test;

const std::vector<NeonRecord>& records() {
  static std::vector<NeonRecord> all = kzo::testhost::read_records<NeonRecord>(KZO_NEON_RECORDS);
  return all;
}

class NeonReference : public testing::Test {
 protected:
  void SetUp() override {
    library();
    ASSERT_FALSE(records().empty()) << "no reference records in " << KZO_NEON_RECORDS;
  }

  // Replays record n; `call` overrides the routine's record word (for the
  // internal paths of one routine). Returns false on the first difference.
  bool replay(size_t n, uintptr_t call = 0) {
    const NeonRecord& r = records()[n];
    const Routine& t = kRoutines[r.routine];
    const unsigned a_count = t.a_bytes == 8 ? 32 : 16, d_count = t.d_bytes == 8 ? 32 : 16;
    const bool same = memcmp(r.a, r.b, t.a_bytes) == 0;
    const unsigned a = (n * 5) % a_count;
    const unsigned b = same ? a : (a + 1 + n % (a_count - 1)) % a_count;
    unsigned d;
    switch (n % 4) {
      case 0: d = d_count - 1; break;                                   // D31 or Q15
      case 1: d = a * t.a_bytes / t.d_bytes; break;                     // over the first source
      case 2: d = b * t.a_bytes / t.d_bytes; break;                     // over the second source
      default: d = (n * 11) % d_count; break;
    }
    uint8_t* cpu = rec_.cpu();
    for (unsigned i = 0; i < kCheckedBytes; ++i) cpu[i] = static_cast<uint8_t>(i * 131 + n * 7 + 0x5B);
    const uint16_t preset = n % 3 == 0 ? 0 : n % 3 == 1 ? 1 : 0x8000;
    memcpy(cpu + kQc, &preset, 2);
    memcpy(cpu + 64 + a * t.a_bytes, r.a, t.a_bytes);
    memcpy(cpu + 64 + b * t.a_bytes, r.b, t.a_bytes);

    uint8_t want[kCheckedBytes];
    memcpy(want, cpu, kCheckedBytes);
    memcpy(want + 64 + d * t.d_bytes, r.out, t.d_bytes);
    const bool arm_saturated = (r.fpscr >> 27) & 1;
    expect_qc(want, arm_saturated);

    const uintptr_t entry = call ? call : library().word(t.word);
    // The live MXCSR holds the guest's cumulative floating-point flags; no
    // integer routine may change them.
    const uint32_t mxcsr = live_mxcsr() & ~0x3Fu;
    set_live_mxcsr(mxcsr);
    uint32_t op = 0;
    if (t.family == kVqshl)
      op = r.round ? kRoundingOps[n & 1 ? 0 : 1] : kTruncatingOps[n % (sizeof kTruncatingOps / sizeof kTruncatingOps[0])];
    call_routine(entry, t, op, a, b, d);
    const uint32_t mxcsr_after = live_mxcsr();
    set_live_mxcsr(mxcsr);
    if (mxcsr_after != mxcsr) {
      ADD_FAILURE() << t.name << ", record " << n << ": MXCSR 0x" << std::hex << mxcsr << " became 0x" << mxcsr_after;
      return false;
    }
    if (memcmp(cpu, want, kCheckedBytes) == 0) return true;

    unsigned first = 0;
    while (cpu[first] == want[first]) ++first;
    const unsigned dest = 64 + d * t.d_bytes;
    ADD_FAILURE() << t.name << (t.family == kVqshl ? " op " + std::to_string(op) : std::string()) << ", record "
                  << n << ": registers " << a << ", " << b << " -> " << d << "\n  first   " << hex(r.a, t.a_bytes)
                  << "\n  second  " << hex(r.b, t.a_bytes) << "\n  ARM     " << hex(want + dest, t.d_bytes)
                  << "\n  routine " << hex(cpu + dest, t.d_bytes) << "\n  ARM QC " << arm_saturated << ", preset "
                  << preset << ", now " << (cpu[kQc] | cpu[kQc + 1] << 8) << "\n  first differing byte " << first;
    return false;
  }

  // Replays every record of the routines `pick` accepts; at most a few
  // failures are reported.
  template <class Pick>
  void replay_all(Pick pick) {
    size_t done = 0;
    int failures = 0;
    for (size_t n = 0; n < records().size() && failures < 8; ++n)
      if (pick(kRoutines[records()[n].routine])) {
        ++done;
        if (!replay(n)) ++failures;
      }
    EXPECT_GT(done, 0u);
  }

  ThreadRecordFixture rec_;
};

TEST_F(NeonReference, EveryRoutineHasReferenceRecordsAndIsBuilt) {
  std::vector<size_t> count(kRoutineCount), rounded(kRoutineCount);
  for (const NeonRecord& r : records()) {
    ASSERT_LT(r.routine, kRoutineCount);
    ++count[r.routine];
    if (r.round) ++rounded[r.routine];
  }
  for (unsigned i = 0; i < kRoutineCount; ++i) {
    EXPECT_GT(count[i], 100u) << kRoutines[i].name;
    if (kRoutines[i].family == kVqshl) EXPECT_GT(rounded[i], 100u) << kRoutines[i].name << " (VQRSHL)";
    EXPECT_FALSE(is_trap(library().word(kRoutines[i].word), kRoutines[i].word)) << kRoutines[i].name;
  }
}

TEST_F(NeonReference, PolynomialMultipliesMatchArm) {
  replay_all([](const Routine& t) { return t.family == kPoly; });
}

TEST_F(NeonReference, ShiftsMatchArm) {
  replay_all([](const Routine& t) { return t.family == kVshl; });
}

TEST_F(NeonReference, RoundingShiftsMatchArm) {
  replay_all([](const Routine& t) { return t.family == kVrshl; });
}

TEST_F(NeonReference, SaturatingShiftsMatchArmWithQc) {
  replay_all([](const Routine& t) { return t.family == kVqshl; });
}

// VMULL.P64 has a PCLMULQDQ path and a plain one; the record word takes the
// one the processor allows, and both are checked here on their own.
TEST_F(NeonReference, BothPathsOfVmullP64MatchArm) {
  const uintptr_t plain = internal_symbol("vmull_p64_plain");
  const uintptr_t pclmul = internal_symbol("vmull_p64_pclmul");
  ASSERT_NE(plain, 0u);
  ASSERT_NE(pclmul, 0u);
  const bool have_pclmul = __builtin_cpu_supports("pclmul");
  size_t done = 0;
  for (size_t n = 0; n < records().size(); ++n) {
    if (strcmp(kRoutines[records()[n].routine].name, "vmull_p64") != 0) continue;
    ++done;
    ASSERT_TRUE(replay(n, plain)) << "plain path";
    if (have_pclmul) ASSERT_TRUE(replay(n, pclmul)) << "PCLMULQDQ path";
  }
  EXPECT_GT(done, 1000u);
  if (!have_pclmul) GTEST_SKIP() << "this processor has no PCLMULQDQ: only the plain path was checked";
}

}  // namespace
