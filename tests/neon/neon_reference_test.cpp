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

namespace {

using namespace kzo::testhost;

enum Family { kPoly, kVshl, kVrshl, kVqshl };

struct Routine {
  const char* name;
  unsigned word;
  Family family;
  unsigned a_bytes, d_bytes;  // register sizes of the sources and of the destination
};

// Register sizes of the polynomial multiplies: sources, destination.
constexpr unsigned kA_vmul_p8_d = 8, kD_vmul_p8_d = 8, kA_vmul_p8_q = 16, kD_vmul_p8_q = 16;
constexpr unsigned kA_vmull_p8 = 8, kD_vmull_p8 = 16, kA_vmull_p64 = 8, kD_vmull_p64 = 16;
constexpr Family k_vshl = kVshl, k_vrshl = kVrshl, k_vqshl = kVqshl;

#define KZO_NEON_POLY(name) {#name, kzo::word_##name, kPoly, kA_##name, kD_##name},
#define KZO_NEON_SHIFT(family, sign, bits, reg)                                                                  \
  {#family "_" #sign #bits "_" #reg, kzo::word_##family##_##sign##bits##_##reg, k_##family, #reg[0] == 'q' ? 16u : 8u, \
   #reg[0] == 'q' ? 16u : 8u},
constexpr Routine routines[] = {
#include "guest_ops/neon_routines.def"
};
#undef KZO_NEON_POLY
#undef KZO_NEON_SHIFT
constexpr unsigned kRoutines = sizeof routines / sizeof routines[0];

const std::vector<NeonRecord>& records() {
  static std::vector<NeonRecord> all = kzo::testhost::read_records<NeonRecord>(KZO_NEON_RECORDS);
  return all;
}

using Call3 = void (*)(uint32_t, uint32_t, uint32_t);
using Call4 = void (*)(uint32_t, uint32_t, uint32_t, uint32_t);

// Identifiers other than 487 and 1069 that must select truncation.
constexpr uint32_t kTruncatingOps[] = {0, 486, 488, 1068, 1070, 0xFFFFFFFFu, 487u + 0x10000u, 1069u | 0x80000000u};

constexpr unsigned kCheckedBytes = 448;  // the register file and what follows it up to the host's next record
constexpr unsigned kQc = 346;

std::string hex(const uint8_t* p, unsigned n) {
  std::string s;
  char b[4];
  for (unsigned i = n; i-- > 0;) snprintf(b, sizeof b, "%02x", p[i]), s += b;
  return s;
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
    const Routine& t = routines[r.routine];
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
    if (arm_saturated) want[kQc] = 1, want[kQc + 1] = 0;

    const uintptr_t entry = call ? call : library().word(t.word);
    // The live MXCSR holds the guest's cumulative floating-point flags; no
    // integer routine may change them.
    const uint32_t mxcsr = live_mxcsr() & ~0x3Fu;
    set_live_mxcsr(mxcsr);
    uint32_t op = 0;
    if (t.family == kVqshl) {
      op = r.round ? (n & 1 ? 487 : 1069) : kTruncatingOps[n % (sizeof kTruncatingOps / sizeof kTruncatingOps[0])];
      reinterpret_cast<Call4>(entry)(op, a, b, d);
    } else {
      reinterpret_cast<Call3>(entry)(a, b, d);
    }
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
      if (pick(routines[records()[n].routine])) {
        ++done;
        if (!replay(n)) ++failures;
      }
    EXPECT_GT(done, 0u);
  }

  ThreadRecordFixture rec_;
};

TEST_F(NeonReference, EveryRoutineHasReferenceRecordsAndIsBuilt) {
  std::vector<size_t> count(kRoutines), rounded(kRoutines);
  for (const NeonRecord& r : records()) {
    ASSERT_LT(r.routine, kRoutines);
    ++count[r.routine];
    if (r.round) ++rounded[r.routine];
  }
  for (unsigned i = 0; i < kRoutines; ++i) {
    EXPECT_GT(count[i], 100u) << routines[i].name;
    if (routines[i].family == kVqshl) EXPECT_GT(rounded[i], 100u) << routines[i].name << " (VQRSHL)";
    EXPECT_FALSE(is_trap(library().word(routines[i].word), routines[i].word)) << routines[i].name;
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
    if (strcmp(routines[records()[n].routine].name, "vmull_p64") != 0) continue;
    ++done;
    ASSERT_TRUE(replay(n, plain)) << "plain path";
    if (have_pclmul) ASSERT_TRUE(replay(n, pclmul)) << "PCLMULQDQ path";
  }
  EXPECT_GT(done, 1000u);
  if (!have_pclmul) GTEST_SKIP() << "this processor has no PCLMULQDQ: only the plain path was checked";
}

}  // namespace
