/*
 * Interrupts the constructing thread with a periodic timer signal and counts where each signal
 * landed. The handler sorts signals by the interrupted code segment and program counter, then
 * scribbles over the stack below the interrupted code, so data kept there too low gets damaged.
 * The library counts stay at zero until find_library() has recorded the code range.
 */
#include "testhost/storm.h"

#include <link.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include "testhost/gate64.h"

namespace kzo::testhost {
namespace {

constexpr int kUserCode64 = 0x33;
constexpr size_t kHandlerStackBytes = 384;

// Words the handler alone writes; the thread reads each with one load.
thread_local volatile uint32_t t_signals, t_in_64bit, t_library32, t_library64;
// libkzo.so's executable segment, [g_code_lo, g_code_hi).
volatile uintptr_t g_code_lo = 0, g_code_hi = 0;

// A function rather than a constant, because SIGRTMIN is a run-time value in glibc.
int storm_signal() { return SIGRTMIN + 4; }

void on_signal(int, siginfo_t*, void* context) {
  auto* uc = static_cast<ucontext_t*>(context);
  const uintptr_t pc = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_EIP]);
  const bool wide = (uc->uc_mcontext.gregs[REG_CS] & 0xffff) == kUserCode64;
  const bool library = pc >= g_code_lo && pc < g_code_hi;
  t_signals = t_signals + 1;
  if (wide) {
    t_in_64bit = t_in_64bit + 1;
    gate64_signals = gate64_signals + 1;
  }
  if (library && wide) t_library64 = t_library64 + 1;
  if (library && !wide) t_library32 = t_library32 + 1;
  // Overwrite the stack right below the interrupted code's.
  volatile uint8_t scratch[kHandlerStackBytes];
  // The volatile writes cannot be optimised away, and mixing in the signal count changes the
  // pattern from one signal to the next.
  for (size_t i = 0; i < kHandlerStackBytes; ++i) scratch[i] = static_cast<uint8_t>(i ^ t_signals);
}

int find_code(struct dl_phdr_info* info, size_t, void*) {
  const char* name = info->dlpi_name;
  const char* slash = strrchr(name, '/');
  if (strcmp(slash ? slash + 1 : name, "libkzo.so") != 0) return 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X)) {
      g_code_lo = info->dlpi_addr + ph.p_vaddr;
      // The upper bound is written last: a signal arriving between the two stores still sees an
      // end of 0 and so an empty range.
      g_code_hi = info->dlpi_addr + ph.p_vaddr + ph.p_memsz;
      return 1;
    }
  }
  return 0;
}

}  // namespace

SignalStorm::SignalStorm(long period_ns) {
  struct sigaction sa {};
  sa.sa_sigaction = on_signal;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  struct sigevent ev {};
  ev.sigev_notify = SIGEV_THREAD_ID;
  ev.sigev_signo = storm_signal();
  // The timer targets the thread that runs this constructor, so the thread-local counts build up
  // there.
  ev._sigev_un._tid = static_cast<pid_t>(syscall(SYS_gettid));
  timer_t timer;
  if (sigaction(storm_signal(), &sa, nullptr) != 0 || timer_create(CLOCK_MONOTONIC, &ev, &timer) != 0) {
    perror("signal storm");
    abort();
  }
  struct itimerspec every {};
  every.it_interval.tv_nsec = period_ns;
  // The first expiry must be nonzero, or the timer stays disarmed. The period goes wholly into
  // tv_nsec, so it must stay below one second.
  every.it_value.tv_nsec = period_ns;
  timer_settime(timer, 0, &every, nullptr);
  timer_ = timer;
}

SignalStorm::~SignalStorm() { timer_delete(static_cast<timer_t>(timer_)); }

// The counts run on for the life of the calling thread and no storm resets them, so compare two
// readings to measure a stretch of code.
StormCounts SignalStorm::counts() {
  return {t_signals, t_in_64bit, t_library32, t_library64};
}

bool SignalStorm::find_library() {
  if (g_code_hi) return true;
  dl_iterate_phdr(find_code, nullptr);
  return g_code_hi != 0;
}

}  // namespace kzo::testhost
