// The 64-bit call gate: runs 64-bit code from a 32-bit test.
//
// gate64_call() switches the calling thread into the 64-bit code segment,
// loads the registers of `in`, lays out a near-call frame at in.rsp (the
// gate's return address at [rsp], the argument words at [rsp+8], [rsp+12],
// ...), and jumps to `target`. Control comes back to the gate either by a
// near return into that frame (how = 0) or by a jump to gate64_catch (how =
// 1), from any stack. Either way every general register and the flags are
// captured in `out`, the direction flag is cleared, and the thread returns
// to 32-bit mode on the stack it called from. in.rsp = 0 picks a frame 4 KiB
// below the caller's stack, 16-byte aligned above the return address.
//
// Code that leaves 64-bit mode another way (an exit into the host) is caught
// by the stand-in host, which unwinds to the test (testhost/host.h).
// The gate keeps its state per thread and nests.
//
// Signals: a signal taken while a 32-bit process runs in the 64-bit segment
// returns with the upper halves of rax, rcx, rdx, rbx, rsp, rbp, rsi and rdi
// cleared (r8-r15 and the vector registers survive). `signals` tells how many
// such signals the call took (counted by the signal storm, testhost/storm.h),
// and gate64_kept() tells a register the code under test kept from one that
// only the kernel changed.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <initializer_list>

struct Gate64Frame {
  uint64_t rax, rbx, rcx, rdx, rsi, rdi, rbp, rsp;
  uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
  uint64_t rflags;  // on entry only CF PF AF ZF SF DF OF are taken
};

struct Gate64Call {
  uint32_t target;      // 64-bit code address to jump to
  uint32_t how;         // out: 0 = near return, 1 = reached gate64_catch
  uint32_t nargs;       // argument words to place above the return address
  uint32_t saved_esp;   // internal
  uint32_t args[16];
  Gate64Frame in;
  Gate64Frame out;
  uint32_t signals;     // out: signals taken in the 64-bit segment meanwhile
};

static_assert(offsetof(Gate64Call, in) == 80 && offsetof(Gate64Call, out) == 216 &&
              offsetof(Gate64Call, signals) == 352);

extern "C" {
// This thread's count of signals taken in the 64-bit segment.
extern __thread uint32_t gate64_signals __attribute__((tls_model("initial-exec")));
void gate64_call(Gate64Call* call);
// 64-bit landing that captures the registers of whoever jumps to it.
void gate64_catch(void);
// 64-bit code the gate's own test runs: adds 1 to every register it can,
// sets CF and returns (test only).
void gate64_selftest_target(void);
}

// Whether this process can enter the 64-bit code segment. A runner that
// knows it cannot (qemu-i386 has no 64-bit segment) sets KZO_NO_SEGMENT64;
// tests then leave out what runs 64-bit code and check the rest.
inline bool segment64_present() {
  const char* e = getenv("KZO_NO_SEGMENT64");
  return !e || !*e;
}

// Convenience: call a WideEntry routine with up to 16 argument words and
// return eax; registers other than the arguments come from `regs` if given.
inline uint32_t gate64_wide(uint32_t target, std::initializer_list<uint32_t> args,
                            Gate64Call* keep = nullptr) {
  Gate64Call local{};
  Gate64Call& c = keep ? *keep : local;
  c.target = target;
  c.nargs = 0;
  for (uint32_t a : args) c.args[c.nargs++] = a;
  gate64_call(&c);
  return static_cast<uint32_t>(c.out.rax);
}

// Register i of Gate64Frame (rax, rbx, ... r15 order) came back as it went
// in, or differs only by an upper half the kernel cleared during a signal.
inline bool gate64_kept(const Gate64Call& c, int i) {
  const uint64_t in = (&c.in.rax)[i], out = (&c.out.rax)[i];
  return out == in || (c.signals && i < 8 && out == static_cast<uint32_t>(in));
}
