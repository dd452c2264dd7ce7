// The 64-bit batch driver: many calls of one routine that takes the
// WideEntry form (argument words above an 8-byte return address), made in
// one visit to 64-bit mode through the call gate, for tests and benchmarks.
//
// Call i passes the nargs words at args + i * stride (stride 0: the same
// words every call); with `chain` = 1 + w, argument word w of every call but
// the first is eax of the call before (a register carried through a loop).
// With `check` set, the driver loads distinct patterns into every register
// the form preserves (rbx, rbp, rsi, rdi, r8-r15, xmm8-xmm15) before each
// call and checks them and the direction flag after it; a register of rbx,
// rbp, rsi, rdi whose upper half alone was cleared counts as kept when the
// thread took a signal in 64-bit code meanwhile (testhost/storm.h). Without
// `check`, `stride` and `results` the calls run in a bare loop, for timing.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "testhost/gate64.h"

extern "C" {
void wide_batch(void);
// 64-bit routine for the driver's own test (a, b, what): returns a + b
// after breaking `what` (1 rbx, 6 rbp's upper half, 15 r15, 16 DF, 40 xmm8,
// 47 xmm15; anything else: nothing).
void wide_batch_selftest_target(void);
}

struct WideBatchRun {
  uint32_t target;      // the routine
  uint32_t args;        // address of the first call's argument words
  uint32_t nargs;       // argument words per call, at most 8
  uint32_t stride;      // bytes from one call's words to the next; 0: the same words
  uint32_t count;       // calls
  uint32_t results;     // 0, or where rax of call i goes (8 bytes per call)
  uint32_t chain;       // 0, or 1 + the word that takes eax of the call before
  uint32_t check;       // nonzero: check the preserved registers around every call
  uint32_t bad;         // out: calls after which a preserved register or DF was wrong
  uint32_t first_bad;   // out: index of the first such call
  uint32_t what_bad;    // out: what broke there, see wide_batch_what()
  uint32_t last;        // out: eax after the last call
};
static_assert(sizeof(WideBatchRun) == 48 && offsetof(WideBatchRun, bad) == 32);

// Runs the batch in one visit to 64-bit mode.
inline void wide_batch_run(WideBatchRun& run) {
  gate64_wide(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(wide_batch)),
              {static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&run))});
}

// Names what_bad: a general register (Gate64Frame order), DF or xmm8-xmm15.
inline std::string wide_batch_what(uint32_t what) {
  static const char* const names[] = {"rax", "rbx", "rcx", "rdx", "rsi", "rdi", "rbp", "rsp",
                                      "r8",  "r9",  "r10", "r11", "r12", "r13", "r14", "r15"};
  if (what < 16) return names[what];
  if (what == 16) return "the direction flag";
  return "xmm" + std::to_string(what - 32);
}
