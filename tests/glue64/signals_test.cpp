// What a signal does to a 32-bit process that runs in the 64-bit code
// segment, on this kernel: the reason why the glue keeps no 64-bit value in
// rax..rdi across anything that can be interrupted.
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "glue64_support.h"

extern "C" {
extern volatile uint32_t signal_seen;
void wait_for_signal();
}

namespace glue64_test {
namespace {

void note_signal(int) { signal_seen = 1; }

__attribute__((target("sse2"))) void run_waiting(Gate64Call& c, const uint8_t* xmm_in, uint8_t* xmm_out);

// xmm0..xmm7 set, the gate called, xmm0..xmm7 read back, in one piece.
__attribute__((target("sse2"))) void run_waiting(Gate64Call& c, const uint8_t* xmm_in, uint8_t* xmm_out) {
  __asm__ volatile(
      "movdqa 0(%%esi), %%xmm0\n\tmovdqa 16(%%esi), %%xmm1\n\tmovdqa 32(%%esi), %%xmm2\n\t"
      "movdqa 48(%%esi), %%xmm3\n\tmovdqa 64(%%esi), %%xmm4\n\tmovdqa 80(%%esi), %%xmm5\n\t"
      "movdqa 96(%%esi), %%xmm6\n\tmovdqa 112(%%esi), %%xmm7\n\t"
      "subl $12, %%esp\n\tpushl %%ebx\n\tcall gate64_call\n\taddl $16, %%esp\n\t"
      "movdqa %%xmm0, 0(%%edi)\n\tmovdqa %%xmm1, 16(%%edi)\n\tmovdqa %%xmm2, 32(%%edi)\n\t"
      "movdqa %%xmm3, 48(%%edi)\n\tmovdqa %%xmm4, 64(%%edi)\n\tmovdqa %%xmm5, 80(%%edi)\n\t"
      "movdqa %%xmm6, 96(%%edi)\n\tmovdqa %%xmm7, 112(%%edi)"
      :
      : "b"(&c), "S"(xmm_in), "D"(xmm_out)
      : "eax", "ecx", "edx", "memory", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7");
}

TEST(KernelSignals, UpperHalvesOfTheLegacyRegistersAreClearedOthersSurvive) {
  struct sigaction sa{}, old{};
  sa.sa_handler = note_signal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  const int signo = SIGRTMIN + 6;  // not the signal storm's
  ASSERT_EQ(sigaction(signo, &sa, &old), 0);
  sigevent ev{};
  ev.sigev_notify = SIGEV_THREAD_ID;
  ev.sigev_signo = signo;
  ev._sigev_un._tid = static_cast<pid_t>(syscall(SYS_gettid));
  timer_t timer;
  ASSERT_EQ(timer_create(CLOCK_MONOTONIC, &ev, &timer), 0);

  Translated64Thread t;
  Gate64Call c{};
  c.target = fn_addr(wait_for_signal);
  c.in.rsp = t.guest_stack_top() - 8;
  uint64_t* r = &c.in.rax;
  for (int i = 0; i < 16; ++i)
    if (i != 7) r[i] = (uint64_t{0x0a0b0c00u + i} << 32) | (0x01020300u + i);
  signal_seen = 0;
  itimerspec its{};
  its.it_value.tv_nsec = 2'000'000;  // one signal, 2 ms after the 64-bit code starts waiting
  timer_settime(timer, 0, &its, nullptr);
  alignas(16) uint8_t xmm_in[128], xmm_out[128];
  for (int i = 0; i < 128; ++i) xmm_in[i] = static_cast<uint8_t>(0x40 + i);
  run_waiting(c, xmm_in, xmm_out);
  timer_delete(timer);
  sigaction(signo, &old, nullptr);
  ASSERT_EQ(signal_seen, 1u);

  const char* names[16] = {"rax", "rbx", "rcx", "rdx", "rsi", "rdi", "rbp", "rsp",
                           "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15"};
  const uint64_t* out = &c.out.rax;
  for (int i = 0; i < 16; ++i) {
    if (i == 7) continue;
    if (i < 8)
      EXPECT_EQ(out[i], r[i] & 0xffffffffu) << names[i] << ": upper half cleared, lower half kept";
    else
      EXPECT_EQ(out[i], r[i]) << names[i] << " survives whole";
  }
  EXPECT_EQ(memcmp(xmm_in, xmm_out, sizeof xmm_in), 0) << "xmm0..xmm7 survive";
}

}  // namespace
}  // namespace glue64_test
