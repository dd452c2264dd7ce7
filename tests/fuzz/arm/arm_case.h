/* One request to the fuzzers' ARM executor (arm_executor.c) and its answer:
 * the instruction word, FPSCR and the bank D0-D31 before, overwritten with
 * FPSCR and the bank after. Plain C: both sides include it. */
#ifndef KZO_FUZZ_ARM_CASE_H
#define KZO_FUZZ_ARM_CASE_H

#include <stdint.h>

enum { kArmBatchMax = 8192 };

struct ArmCase {
  uint32_t insn;
  uint32_t fpscr;
  uint8_t bank[256];
};

#endif
