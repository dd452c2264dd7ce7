// NEON integer routines: one carry-less product (VMULL.P64, as CRC and GCM
// code uses it) and one saturating shift (VQSHL.S16) that saturates some
// lanes and sets the guest's QC flag, through the record as translated code
// calls them.
#include <string.h>

#include "demo/scenario.h"
#include "kzo/record_words.h"
#include "kzo/thread_record.h"
#include "testhost/host.h"

KZO_DEMO_SCENARIO(31, "Guest-instruction routines: NEON polynomial multiply and saturating shift") {
  using namespace kzo::testhost;
  using Call3 = void (*)(uint32_t, uint32_t, uint32_t);
  using Call4 = void (*)(uint32_t, uint32_t, uint32_t, uint32_t);
  ThreadRecordFixture record;
  uint8_t* bank = record.cpu() + CPU_VFP;

  // VMULL.P64 Q1, D0, D1: (x^63 + x + 1)(x^63 + 1) = x^126 + x^64 + x + 1 (the two x^63 cancel).
  const uint64_t a = 0x8000000000000003ull, b = 0x8000000000000001ull;
  memcpy(bank, &a, 8);
  memcpy(bank + 8, &b, 8);
  lib.entry<Call3>(kzo::word_vmull_p64)(0, 1, 1);
  uint64_t lo, hi;
  memcpy(&lo, bank + 16, 8);
  memcpy(&hi, bank + 24, 8);
  printf("vmull_p64: 0x%016llx x 0x%016llx = 0x%016llx%016llx\n", static_cast<unsigned long long>(a),
         static_cast<unsigned long long>(b), static_cast<unsigned long long>(hi), static_cast<unsigned long long>(lo));
  const bool product_ok = hi == 0x4000000000000001ull && lo == 0x3ull;

  // VQSHL.S16 Q4, Q3, Q2: the values of Q3 shifted by the counts of Q2.
  const int16_t values[8] = {0x1234, -0x1234, 0x0100, -1, 0x4000, 0x7FFF, 100, 0};
  const int8_t counts[8] = {2, 2, 7, 15, -3, -16, 9, 100};
  const int16_t expected[8] = {0x48D0, -0x48D0, 0x7FFF, -0x8000, 0x0800, 0, 0x7FFF, 0};
  for (int i = 0; i < 8; ++i) {
    memcpy(bank + 48 + 2 * i, &values[i], 2);
    bank[32 + 2 * i] = static_cast<uint8_t>(counts[i]);
    bank[32 + 2 * i + 1] = 0x5A;  // ignored: only the low byte of a count counts
  }
  record.cpu_at<uint16_t>(CPU_FP_QC) = 0;
  lib.entry<Call4>(kzo::word_vqshl_s16_q)(0, 2, 3, 4);
  bool shift_ok = true;
  printf("vqshl_s16_q (operation 0):\n");
  for (int i = 0; i < 8; ++i) {
    int16_t r;
    memcpy(&r, bank + 64 + 2 * i, 2);
    printf("  %7d shifted by %4d -> %7d%s\n", values[i], counts[i], r, r != expected[i] ? "  (wrong)" : "");
    shift_ok &= r == expected[i];
  }
  const uint16_t qc = record.cpu_at<uint16_t>(CPU_FP_QC);
  printf("QC after the saturating shift: %u (lanes 2 and 6 saturated; -1 << 15 still fits)\n", qc);
  return product_ok && shift_ok && qc == 1;
}
