// What a signal does to a 32-bit process that runs in the 64-bit code
// segment, on this kernel: the reason why the glue keeps no 64-bit value in
// rax..rdi across anything that can be interrupted, and what a signal
// handler's own system call does to r8..r15.
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "glue64_support.h"

extern "C" {
extern volatile uint32_t signal_seen;
void wait_for_signal();
}

namespace glue64_test {
namespace {

// What the handler does besides noting the signal.
enum class HandlerCall { kNone, kInt80, kCLibrary };
HandlerCall g_handler_call;

void note_signal(int) {
  signal_seen = 1;
  if (g_handler_call == HandlerCall::kInt80) {
    long rc;
    __asm__ volatile("int $0x80" : "=a"(rc) : "0"(SYS_getpid) : "memory");
  } else if (g_handler_call == HandlerCall::kCLibrary) {
    syscall(SYS_getpid);  // the C library's way: SYSCALL or SYSENTER through the vDSO
  }
}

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

const char* const kNames[16] = {"rax", "rbx", "rcx", "rdx", "rsi", "rdi", "rbp", "rsp",
                                "r8",  "r9",  "r10", "r11", "r12", "r13", "r14", "r15"};

// One signal taken while 64-bit code waits with every register but rsp
// holding a distinct 64-bit pattern; `in` and `out` are the registers before
// and after, and the xmm registers must survive.
void signal_in_64_bit_code(HandlerCall call, Gate64Call& c) {
  struct sigaction sa{}, old{};
  sa.sa_handler = note_signal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  g_handler_call = call;
  const int signo = SIGRTMIN + 6;  // not the signal storm's
  ASSERT_EQ(sigaction(signo, &sa, &old), 0);
  sigevent ev{};
  ev.sigev_notify = SIGEV_THREAD_ID;
  ev.sigev_signo = signo;
  ev._sigev_un._tid = static_cast<pid_t>(syscall(SYS_gettid));
  timer_t timer;
  ASSERT_EQ(timer_create(CLOCK_MONOTONIC, &ev, &timer), 0);

  Translated64Thread t;
  c = Gate64Call{};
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
  EXPECT_EQ(memcmp(xmm_in, xmm_out, sizeof xmm_in), 0) << "xmm0..xmm7 survive";
}

TEST(KernelSignals, UpperHalvesOfTheLegacyRegistersAreClearedOthersSurvive) {
  Gate64Call c;
  signal_in_64_bit_code(HandlerCall::kNone, c);
  if (HasFatalFailure()) return;
  const uint64_t *in = &c.in.rax, *out = &c.out.rax;
  for (int i = 0; i < 16; ++i) {
    if (i == 7) continue;
    if (i < 8)
      EXPECT_EQ(out[i], in[i] & 0xffffffffu) << kNames[i] << ": upper half cleared, lower half kept";
    else
      EXPECT_EQ(out[i], in[i]) << kNames[i] << " survives whole";
  }
}

// A host's own signal handler that makes a system call: through int 0x80
// the interrupted 64-bit code gets r8..r15 back whole. Through the C
// library (the vDSO's fast system call) the kernel does not keep them for a
// 32-bit process; what came back is printed, since it is the kernel's and
// the processor's choice, not this library's.
TEST(KernelSignals, HandlersSystemCallByInt80KeepsR8ToR15) {
  Gate64Call c;
  signal_in_64_bit_code(HandlerCall::kInt80, c);
  if (HasFatalFailure()) return;
  for (int i = 8; i < 16; ++i) EXPECT_EQ((&c.out.rax)[i], (&c.in.rax)[i]) << kNames[i] << " survives whole";

  signal_in_64_bit_code(HandlerCall::kCLibrary, c);
  if (HasFatalFailure()) return;
  std::string changed;
  for (int i = 8; i < 16; ++i)
    if ((&c.out.rax)[i] != (&c.in.rax)[i]) {
      char text[48];
      snprintf(text, sizeof text, " %s=%#llx", kNames[i], static_cast<unsigned long long>((&c.out.rax)[i]));
      changed += text;
    }
  printf("through the C library's system call: %s\n", changed.empty() ? "r8..r15 kept" : ("changed" + changed).c_str());
}

}  // namespace
}  // namespace glue64_test
