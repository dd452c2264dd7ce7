// Turns a fault of the code under test (SIGSEGV or SIGBUS, typically a read
// or write into an unmapped guard page) into a result the fuzzer can
// record as a failing case, instead of a crash that loses the case. Works
// for 64-bit code reached through the call gate too: the handler runs in
// 32-bit mode and jumps back to the caller's frame.
#pragma once
#include <setjmp.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>

namespace kzo::fuzz {

namespace guard_fault_detail {
inline sigjmp_buf g_jump;
inline volatile sig_atomic_t g_armed;
inline void* volatile g_address;
inline struct sigaction g_previous[2];

inline void on_fault(int sig, siginfo_t* info, void*) {
  if (g_armed) {
    g_armed = 0;
    g_address = info->si_addr;
    siglongjmp(g_jump, 1);
  }
  // Not ours: put the earlier handler back; the fault repeats into it.
  sigaction(sig, &g_previous[sig == SIGBUS], nullptr);
}
}  // namespace guard_fault_detail

// Runs fn(); false when it faulted, with the faulting address in *address.
template <class F>
bool without_fault(F&& fn, uintptr_t* address) {
  using namespace guard_fault_detail;
  static const bool installed = [] {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = on_fault;
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGSEGV, &sa, &g_previous[0]);
    sigaction(SIGBUS, &sa, &g_previous[1]);
    return true;
  }();
  (void)installed;
  if (sigsetjmp(g_jump, 1)) {
    *address = reinterpret_cast<uintptr_t>(g_address);
    return false;
  }
  g_armed = 1;
  fn();
  g_armed = 0;
  return true;
}

}  // namespace kzo::fuzz
