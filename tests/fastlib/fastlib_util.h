// Shared pieces of the memory and string routine tests: fastlib_harness.h
// (the routines of both forms, guarded memory, batched wide calls) with the
// batch's register check reported as a test failure.
#pragma once
#include <gtest/gtest.h>

#include "tests/fastlib/fastlib_harness.h"

namespace fltest {

class WideBatch : public WideCalls {
 public:
  using WideCalls::WideCalls;
  // Runs every call; fails the test when any call broke the register
  // contract or left DF set.
  void run() {
    const WideBatchRun r = WideCalls::run();
    if (!r.count) return;
    const WideCall& first = call(r.first_bad);
    EXPECT_EQ(r.bad, 0u) << "calls that changed a preserved register or left DF set; the first, call "
                         << r.first_bad << " (" << first.a0 << ", " << first.a1 << ", " << first.a2
                         << "), changed " << wide_batch_what(r.what_bad);
  }
};

// The wide forms run only where the 64-bit code segment is (not under
// qemu-i386); without it each test checks the narrow forms alone.
inline bool wide_forms() { return segment64_present(); }

}  // namespace fltest
