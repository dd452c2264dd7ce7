// Signal storm: a POSIX timer signals one thread every few microseconds.
//
// Code that keeps state where the kernel's signal delivery does not keep it
// gives wrong results under a storm: a 64-bit value in the lower eight
// registers of 64-bit code (whose upper halves a signal clears in a 32-bit
// process), or data below the stack pointer (the handler writes a few
// hundred bytes of its own stack, right below the interrupted one).
//
// The handler counts, for its thread, every signal, those taken in the
// 64-bit code segment (also in gate64_signals, which the call gate and the
// batch driver read), and those whose interrupted pc lies in libkzo.so's
// code, in 32-bit and in 64-bit code.
//
// Test programs built with kzo_add_test run every test under a storm when
// KZO_SIGNAL_STORM is set to the period in microseconds (testhost/test_main.cpp).
#pragma once
#include <stdint.h>

namespace kzo::testhost {

struct StormCounts {
  uint32_t signals = 0;    // every signal this thread took
  uint32_t in_64bit = 0;   // of them, in the 64-bit code segment
  uint32_t library32 = 0;  // pc in libkzo.so, 32-bit code
  uint32_t library64 = 0;  // pc in libkzo.so, 64-bit code

  StormCounts operator-(const StormCounts& o) const {
    return {signals - o.signals, in_64bit - o.in_64bit, library32 - o.library32, library64 - o.library64};
  }
  StormCounts& operator+=(const StormCounts& o) {
    signals += o.signals, in_64bit += o.in_64bit, library32 += o.library32, library64 += o.library64;
    return *this;
  }
};

class SignalStorm {
 public:
  // Starts signalling the calling thread every period_ns nanoseconds; aborts
  // when the timer cannot be made. One storm per thread at a time.
  explicit SignalStorm(long period_ns);
  ~SignalStorm();
  SignalStorm(const SignalStorm&) = delete;
  SignalStorm& operator=(const SignalStorm&) = delete;

  // The calling thread's counts so far (they keep growing across storms).
  static StormCounts counts();
  // Looks up libkzo.so's code among the loaded objects, so that later
  // signals can tell it apart; false while the library is not loaded.
  static bool find_library();

 private:
  void* timer_;
};

}  // namespace kzo::testhost
