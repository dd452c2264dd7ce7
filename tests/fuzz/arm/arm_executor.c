/* The ARM side of the NEON and conversion fuzzers, run under qemu-arm -cpu
 * max. Freestanding: reads a batch (a count, then that many ArmCase
 * requests) from stdin, runs each instruction word on its register bank
 * under its FPSCR, and writes the cases back with the bank and FPSCR as
 * the instruction left them; then the next batch, until the input ends. */
#include "tests/fuzz/arm/arm_case.h"
#include "tests/arm_system.h"
#include "tests/arm_run_insn.h"

static struct ArmCase cases[kArmBatchMax] __attribute__((aligned(8)));

void serve(void) __attribute__((noreturn, used));
void serve(void) {
  arm_exec_start();
  uint32_t count;
  while (arm_read_all(&count, sizeof count)) {
    if (count > kArmBatchMax || !arm_read_all(cases, count * sizeof cases[0])) arm_exit(4);
    for (uint32_t i = 0; i < count; i++) arm_execute(cases[i].insn, cases[i].bank, &cases[i].fpscr);
    arm_write_all(cases, count * sizeof cases[0]);
  }
  arm_exit(0);
}

void _start(void) __attribute__((noreturn, naked));
void _start(void) { __asm__ volatile("mov fp, #0\n\tbic sp, sp, #7\n\tbl serve"); }
