// The helpers every guest-instruction routine shares: register-file
// addressing by S, D and Q numbers, the FPSCR assembled from the live MXCSR
// and the GuestCpuState pieces, its write-back, and the flag helpers.
#include <string.h>

#include "guest_ops_support.h"
#include "testhost/fp_control.h"

namespace guest_ops_test {
namespace {

// Calls the library's internal guest-register and FPSCR routines through raw symbol addresses and
// compares their effects with bytes at fixed offsets in the guest CPU state. Every test builds a
// ThreadRecordFixture, because the routines find that state through the current thread record.
// Register S, D and Q numbers are views of one 256-byte bank starting at byte 64. FPSCR is tested
// in both directions: assembly combines an MXCSR value with the fields after byte 340, and
// write-back splits an FPSCR into those fields plus an MXCSR-layout image at 340.
template <class F>
F internal(const char* name) {
  // The result is discarded; the call matters only for what it does before the symbol lookup.
  library();
  uintptr_t a = internal_symbol(name);
  // gtest's fatal ASSERT macros need a void function, so a missing symbol is recorded by name and
  // a null pointer is still returned.
  EXPECT_NE(a, 0u) << name;
  return reinterpret_cast<F>(a);
}

TEST(RegisterFile, SDAndQNumbersScaleBy4_8And16FromByte64) {
  ThreadRecordFixture rec;
  auto s = internal<uint32_t* (*)(uint32_t)>("guest_s_register");
  auto d = internal<uint64_t* (*)(uint32_t)>("guest_d_register");
  auto q = internal<uint8_t* (*)(uint32_t)>("guest_q_register");
  // Includes both ends of the range. S31 sits at 64 + 124 = 188, so S numbers reach only the first
  // half of the bank, while D31 sits at 312 and ends at 320.
  for (uint32_t n : {0u, 1u, 17u, 31u}) {
    EXPECT_EQ(reinterpret_cast<uint8_t*>(s(n)), rec.cpu() + 64 + 4 * n) << "S" << n;
    EXPECT_EQ(reinterpret_cast<uint8_t*>(d(n)), rec.cpu() + 64 + 8 * n) << "D" << n;
  }
  // There are 16 Q numbers rather than 32: 16 * 16 bytes cover the same 256 bytes as 32 D
  // registers.
  for (uint32_t n : {0u, 1u, 9u, 15u}) EXPECT_EQ(q(n), rec.cpu() + 64 + 16 * n) << "Q" << n;
}

TEST(RegisterFile, FollowsTheCurrentRecordAndItsCpuFieldOnEveryCall) {
  auto d = internal<uint64_t* (*)(uint32_t)>("guest_d_register");
  ThreadRecordFixture a, b;
  // The function pointer is looked up once, so the differing results below can come only from the
  // routine rereading the current record.
  a.make_current();
  EXPECT_EQ(reinterpret_cast<uint8_t*>(d(3)), a.cpu() + 64 + 24);
  b.make_current();
  EXPECT_EQ(reinterpret_cast<uint8_t*>(d(3)), b.cpu() + 64 + 24);
  // The register file is wherever the record's cpu field says.
  alignas(16) static uint8_t elsewhere[512];
  // b stays current and only its pointer changes, so a routine that remembered the state address
  // per record would still return b.cpu() + 88 and fail.
  b.at(TR_CPU) = addr_of(elsewhere);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(d(3)), elsewhere + 64 + 24);
}

TEST(RegisterFile, Q15IsD30AndD31AndTouchesNothingFromByte320) {
  ThreadRecordFixture rec;
  auto store = internal<void (*)(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t)>("guest_q_store");
  // The filler differs from all the stored bytes, 0 to 15, so a stray write shows up.
  memset(rec.cpu(), 0xEE, 512);
  // Words go in lowest first and each is little-endian, so byte 304 + i must hold the value i.
  store(15, 0x03020100, 0x07060504, 0x0B0A0908, 0x0F0E0D0C);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(rec.cpu()[304 + i], i) << "byte " << 304 + i;
  // ASSERT stops at the first stray byte instead of reporting hundreds.
  for (int i = 0; i < 304; ++i) ASSERT_EQ(rec.cpu()[i], 0xEE) << "byte " << i;
  for (int i = 320; i < 512; ++i) ASSERT_EQ(rec.cpu()[i], 0xEE) << "byte " << i;
  EXPECT_EQ(rec.cpu_at<uint64_t>(64 + 8 * 30), 0x0706050403020100ull);  // D30, the low half
  EXPECT_EQ(rec.cpu_at<uint64_t>(64 + 8 * 31), 0x0F0E0D0C0B0A0908ull);  // D31, the high half
}

TEST(RegisterFile, QnHalvesAreD2nAndD2nPlus1AndS4nUpward) {
  ThreadRecordFixture rec;
  auto store = internal<void (*)(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t)>("guest_q_store");
  auto s = internal<uint32_t* (*)(uint32_t)>("guest_s_register");
  auto d = internal<uint64_t* (*)(uint32_t)>("guest_d_register");
  // Q7 starts at 64 + 112 = 176, which is also D14 and S28. It is the last Q register that S
  // numbers can reach.
  store(7, 0x11111111, 0x22222222, 0x33333333, 0x44444444);
  EXPECT_EQ(*d(14), 0x2222222211111111ull);
  EXPECT_EQ(*d(15), 0x4444444433333333ull);
  EXPECT_EQ(*s(28), 0x11111111u);
  EXPECT_EQ(*s(31), 0x44444444u);
  // The neighbours on both sides were never written here, so these checks rely on the fixture
  // starting with zeroed registers.
  EXPECT_EQ(*d(13), 0u);
  EXPECT_EQ(*d(16), 0u);
}

// FPSCR built from an MXCSR value and the current record's pieces.
uint32_t assembled(uint32_t mxcsr) {
  // MXCSR arrives as an argument, so the live register need not change, but the remaining fields
  // still come from the current record.
  return internal<uint32_t (*)(uint32_t)>("guest_fpscr_assemble")(mxcsr);
}

TEST(FpscrAssembly, RoundingControlMapsToRMode) {
  ThreadRecordFixture rec;
  struct Case {
    uint32_t rc;     // MXCSR bits 13-14
    uint32_t rmode;  // FPSCR bits 22-23
    const char* what;
  };
  const Case cases[] = {
      {0, 0, "nearest"},
      {1, 2, "MXCSR round down is RMode toward minus infinity"},
      {2, 1, "MXCSR round up is RMode toward plus infinity"},
      {3, 3, "toward zero"},
  };
  for (const Case& c : cases) {
    // 0x1F80 sets all six exception masks, which keeps the trap enables at zero. For rc 1 the
    // argument is 0x3F80 and the result 2 << 22.
    uint32_t f = assembled(0x1F80 | c.rc << 13);
    EXPECT_EQ((f >> 22) & 3, c.rmode) << c.what;
    EXPECT_EQ(f & ~(3u << 22), 0u) << c.what;
  }
}

TEST(FpscrAssembly, EachMxcsrBitLandsOnItsFpscrBit) {
  ThreadRecordFixture rec;
  struct Case {
    uint32_t mxcsr_bit;
    int fpscr_bit;  // -1: no FPSCR bit
  };
  // MXCSR keeps its denormal flag at bit 1 and FPSCR at bit 7, so the flags above it move down one
  // place. Bit 6, denormals-are-zero, has no counterpart.
  const Case flags[] = {{0, 0}, {2, 1}, {3, 2}, {4, 3}, {5, 4}, {1, 7}, {15, 24}, {6, -1}};
  for (const Case& c : flags) {
    uint32_t f = assembled(0x1F80 | 1u << c.mxcsr_bit);
    EXPECT_EQ(f, c.fpscr_bit < 0 ? 0u : 1u << c.fpscr_bit) << "MXCSR bit " << c.mxcsr_bit;
  }
  // Trap enables are the masks inverted: clearing one mask raises one enable.
  const Case masks[] = {{7, 8}, {9, 9}, {10, 10}, {11, 11}, {12, 12}, {8, 15}};
  for (const Case& c : masks) {
    uint32_t f = assembled(0x1F80 & ~(1u << c.mxcsr_bit));
    EXPECT_EQ(f, 1u << c.fpscr_bit) << "MXCSR mask bit " << c.mxcsr_bit;
  }
  // Five enables at bits 8 to 12 give 0x1F00, and the denormal enable at bit 15 adds 0x8000.
  EXPECT_EQ(assembled(0), 0x9F00u) << "all unmasked";
}

TEST(FpscrAssembly, GuestCpuStatePiecesLandOnTheirFields) {
  ThreadRecordFixture rec;
  struct Case {
    unsigned offset, width;
    uint32_t value, fpscr;
  };
  // Width matters: the QC value 0x100 has a zero low byte, so a routine reading one byte would
  // miss it.
  const Case cases[] = {
      {CPU_FP_NZCV, 1, 0xF, 0xF0000000}, {CPU_FP_NZCV, 1, 0x5, 0x50000000},
      {CPU_FP_QC, 2, 1, 1u << 27},       {CPU_FP_QC, 2, 0x100, 1u << 27},  // any nonzero halfword
      {CPU_FP_STRIDE, 1, 3, 3u << 20},   {CPU_FP_LEN, 1, 7, 7u << 16},
      {CPU_FP_LEN, 1, 5, 5u << 16},      {CPU_FP_AHP, 4, 1, 1u << 26},
      {CPU_FP_DN, 4, 1, 1u << 25},
      // The MXCSR-layout image at 340 is not where the flags come from.
      {CPU_FP_MXCSR_IMAGE, 4, 0x3F, 0},
  };
  for (const Case& c : cases) {
    // Clears bytes 340 to 359 so that a field from the previous row cannot leak into this result.
    memset(rec.cpu() + 340, 0, 20);
    memcpy(rec.cpu() + c.offset, &c.value, c.width);
    EXPECT_EQ(assembled(0x1F80), c.fpscr) << "offset " << c.offset << " value " << c.value;
  }
}

TEST(FpscrAssembly, CurrentFpscrReadsTheLiveMxcsr) {
  ThreadRecordFixture rec;
  KeepMxcsr keep;
  auto current = internal<uint32_t (*)()>("guest_fpscr_current");
  rec.cpu_at<uint8_t>(CPU_FP_NZCV) = 0x2;
  set_live_mxcsr(0x1F80 | 1u << 13 | 1u << 15 | 0x21);  // round down, FZ, Invalid, Inexact
  // Invalid stays at bit 0 while Inexact moves from bit 5 to bit 4, so 0x21 becomes 0x11. The NZCV
  // nibble 2 becomes 0x20000000.
  EXPECT_EQ(current(), 0x20000000u | 2u << 22 | 1u << 24 | 0x11);
  set_live_mxcsr(0x1F80);
  // The flags, rounding and FZ vanish with the live register, while NZCV remains because it comes
  // from the record.
  EXPECT_EQ(current(), 0x20000000u);
}

// Snapshot of the fields after a write-back. Member order must match the braced return in
// write_back and the rows of the expected table.
struct WrittenBack {
  uint32_t image;
  uint8_t nzcv;
  uint16_t qc;
  uint8_t stride, len;
  uint32_t ahp, dn;
};
WrittenBack write_back(const ThreadRecordFixture& rec, uint32_t f) {
  // Prefilling with 0xA5 means an expected zero proves the field was written, not merely left
  // alone. The record passed in must be the current one.
  memset(rec.cpu() + 340, 0xA5, 20);
  internal<void (*)(uint32_t)>("guest_fpscr_write_back")(f);
  return {rec.cpu_at<uint32_t>(340), rec.cpu_at<uint8_t>(344), rec.cpu_at<uint16_t>(346),
          rec.cpu_at<uint8_t>(348), rec.cpu_at<uint8_t>(349), rec.cpu_at<uint32_t>(352), rec.cpu_at<uint32_t>(356)};
}

TEST(FpscrWriteBack, EachFieldAndTheMaskedImage) {
  ThreadRecordFixture rec;
  KeepMxcsr keep;
  uint32_t mx_before = live_mxcsr();
  struct Case {
    uint32_t fpscr;
    WrittenBack want;
  };
  // The image keeps all exceptions masked whatever the input. FZ alone gives 0x1F80 | 0x8000 |
  // 0x40 = 0x9FC0.
  const Case cases[] = {
      {0, {0x1F80, 0, 0, 0, 0, 0, 0}},
      {0xF0000000, {0x1F80, 0xF, 0, 0, 0, 0, 0}},
      {1u << 27, {0x1F80, 0, 1, 0, 0, 0, 0}},
      {3u << 20, {0x1F80, 0, 0, 3, 0, 0, 0}},
      {7u << 16, {0x1F80, 0, 0, 0, 7, 0, 0}},
      {1u << 26, {0x1F80, 0, 0, 0, 0, 1, 0}},
      {1u << 25, {0x1F80, 0, 0, 0, 0, 0, 1}},
      {1u << 22, {0x1F80 | 1u << 14, 0, 0, 0, 0, 0, 0}},  // toward plus infinity: MXCSR round up
      {2u << 22, {0x1F80 | 1u << 13, 0, 0, 0, 0, 0, 0}},  // toward minus infinity: MXCSR round down
      {3u << 22, {0x1F80 | 3u << 13, 0, 0, 0, 0, 0, 0}},
      {1u << 24, {0x1F80 | 1u << 15 | 1u << 6, 0, 0, 0, 0, 0, 0}},  // FZ sets flush-to-zero and DAZ
      {0x1, {0x1F81, 0, 0, 0, 0, 0, 0}},
      {0x2, {0x1F84, 0, 0, 0, 0, 0, 0}},
      {0x4, {0x1F88, 0, 0, 0, 0, 0, 0}},
      {0x8, {0x1F90, 0, 0, 0, 0, 0, 0}},
      {0x10, {0x1FA0, 0, 0, 0, 0, 0, 0}},
      {0x80, {0x1F82, 0, 0, 0, 0, 0, 0}},
      // Trap enables and the unused bits have nowhere to go.
      {0x9F00 | 1u << 19 | 0x60, {0x1F80, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    WrittenBack got = write_back(rec, c.fpscr);
    SCOPED_TRACE(testing::Message() << "FPSCR 0x" << std::hex << c.fpscr);
    EXPECT_EQ(got.image, c.want.image);
    EXPECT_EQ(got.nzcv, c.want.nzcv);
    EXPECT_EQ(got.qc, c.want.qc);
    EXPECT_EQ(got.stride, c.want.stride);
    EXPECT_EQ(got.len, c.want.len);
    EXPECT_EQ(got.ahp, c.want.ahp);
    EXPECT_EQ(got.dn, c.want.dn);
  }
  EXPECT_EQ(live_mxcsr(), mx_before) << "the live MXCSR is not written";
}

// Trap enables are left out of the inputs because write-back always masks exceptions, so they
// would come back as zero.
TEST(FpscrWriteBack, AssemblingTheWrittenImageGivesTheValueBack) {
  ThreadRecordFixture rec;
  // Every bit that has a home, each rounding mode, with and without flags.
  const uint32_t homed = 0xF0000000 | 1u << 27 | 1u << 26 | 1u << 25 | 1u << 24 | 3u << 20 | 7u << 16 | 0x9F;
  for (uint32_t rmode = 0; rmode < 4; ++rmode) {
    for (uint32_t f : {0u, homed, 0x50000000u | 0x81u, 1u << 27 | 5u << 16}) {
      f |= rmode << 22;
      // Only the effect on the record is needed. The image then goes in as the argument while
      // assembly picks up the other fields from the record, and the DAZ bit added for FZ drops out
      // again.
      write_back(rec, f);
      EXPECT_EQ(assembled(rec.cpu_at<uint32_t>(340)), f) << std::hex << f;
    }
  }
}

TEST(FlagHelpers, InvalidIsOredIntoTheLiveMxcsrAndSaturationIntoQc) {
  ThreadRecordFixture rec;
  KeepMxcsr keep;
  // Starts with Inexact and round-toward-zero set, so overwriting the register instead of ORing
  // into it would lose them.
  set_live_mxcsr(0x1F80 | 3u << 13 | 0x20);
  internal<void (*)()>("guest_raise_invalid")();
  EXPECT_EQ(live_mxcsr(), 0x1F80u | 3u << 13 | 0x21);
  // Raising it again must change nothing, since the flag is sticky.
  internal<void (*)()>("guest_raise_invalid")();
  EXPECT_EQ(live_mxcsr(), 0x1F80u | 3u << 13 | 0x21);

  memset(rec.cpu() + 340, 0, 20);
  rec.cpu_at<uint8_t>(CPU_FP_NZCV) = 0x9;
  internal<void (*)()>("guest_record_saturation")();
  EXPECT_EQ(rec.cpu_at<uint16_t>(CPU_FP_QC), 1u);
  EXPECT_EQ(rec.cpu_at<uint8_t>(CPU_FP_NZCV), 0x9u);
  // One 32-bit read covers stride, len and the two bytes after them.
  EXPECT_EQ(rec.cpu_at<uint32_t>(348), 0u);
  EXPECT_EQ(rec.cpu_at<uint32_t>(340), 0u);
}

}  // namespace
}  // namespace guest_ops_test
