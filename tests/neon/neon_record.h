/* One execution of a NEON instruction as the ARM reference program writes
 * it: the routine (its position in neon_routines.def), whether the
 * saturating shift rounded (VQRSHL), FPSCR after the instruction, the first
 * and second source registers (the counts and the values for the shifts;
 * D sources use the first 8 bytes) and the destination register. */
#pragma once
#include <stdint.h>

struct NeonRecord {
  uint16_t routine;
  uint8_t round, pad;
  uint32_t fpscr;
  uint8_t a[16], b[16], out[16];
};
