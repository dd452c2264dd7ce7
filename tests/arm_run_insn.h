/* One ARM instruction word run on a whole register bank, for the
 * freestanding ARM reference programs: arm_exec_start maps a small
 * executable buffer, arm_execute writes the word into it (flushing the
 * instruction cache only when the word changes), loads D0-D31 and FPSCR,
 * runs the word, and stores both back. Include once, after arm_system.h. */
#ifndef KZO_TESTS_ARM_RUN_INSN_H
#define KZO_TESTS_ARM_RUN_INSN_H

#include <stdint.h>

enum { kArmBankBytes = 256 };

/* run_insn(bank, &fpscr, code): loads D0-D31 from bank and FPSCR from
 * *fpscr, calls code (the instruction, then bx lr), stores both back. */
__asm__(
    ".text\n"
    ".fpu neon-fp-armv8\n"
    ".global run_insn\n"
    ".type run_insn, %function\n"
    "run_insn:\n"
    "  push {r4, r5, r6, lr}\n"
    "  vpush {d8-d15}\n"
    "  mov r4, r0\n"
    "  mov r5, r1\n"
    "  ldr r3, [r5]\n"
    "  vmsr fpscr, r3\n"
    "  vldmia r4, {d0-d15}\n"
    "  add r3, r4, #128\n"
    "  vldmia r3, {d16-d31}\n"
    "  blx r2\n"
    "  vstmia r4, {d0-d15}\n"
    "  add r3, r4, #128\n"
    "  vstmia r3, {d16-d31}\n"
    "  vmrs r3, fpscr\n"
    "  str r3, [r5]\n"
    "  mov r3, #0\n"
    "  vmsr fpscr, r3\n"
    "  vpop {d8-d15}\n"
    "  pop {r4, r5, r6, pc}\n");
void run_insn(uint8_t* bank, uint32_t* fpscr, volatile uint32_t* code);

static volatile uint32_t* arm_code;

/* Maps the code buffer: the instruction slot, then bx lr. */
static void arm_exec_start(void) {
  arm_code = (volatile uint32_t*)arm_syscall(192 /* mmap2 */, 0, 4096, 7 /* rwx */, 0x22 /* private, anonymous */,
                                             -1, 0);
  if ((long)arm_code < 0 && (long)arm_code > -4096) arm_exit(3);
  arm_code[0] = 0;
  arm_code[1] = 0xE12FFF1Eu; /* bx lr */
}

static void arm_execute(uint32_t insn, uint8_t* bank, uint32_t* fpscr) {
  if (arm_code[0] != insn) {
    arm_code[0] = insn;
    arm_syscall(0xF0002, (long)arm_code, (long)(arm_code + 2), 0, 0, 0, 0); /* cacheflush */
  }
  run_insn(bank, fpscr, arm_code);
}

#endif
