// The 64-bit call gate: 64-bit code sees the registers and stack it is given,
// and what it leaves behind comes back to the 32-bit test.
#include <sys/mman.h>

#include <gtest/gtest.h>

#include "testhost/gate64.h"
#include "testhost/wide_batch.h"

namespace {

uint32_t addr(void (*fn)()) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(fn)); }

Gate64Frame patterned() {
  Gate64Frame f{};
  uint64_t* r = &f.rax;
  for (int i = 0; i < 16; ++i) r[i] = 0x0123456789abcdefull * (i + 1) ^ (uint64_t{0xa5a5a5a5} << 32);
  f.rsp = 0;
  return f;
}

TEST(Gate64, RoutineSeesItsRegistersAndArgumentsAndChangesComeBack) {
  Gate64Call c{};
  c.target = addr(gate64_selftest_target);
  c.in = patterned();
  c.nargs = 2;
  c.args[0] = 40;
  c.args[1] = 2;
  gate64_call(&c);
  EXPECT_EQ(c.how, 0u);
  EXPECT_EQ(static_cast<uint32_t>(c.out.rax), 42u);
  const uint64_t* in = &c.in.rax;
  const uint64_t* out = &c.out.rax;
  for (int i = 1; i < 16; ++i) {
    if (i == 7) continue;  // rsp
    EXPECT_EQ(out[i], ~in[i]) << "register " << i;
  }
  EXPECT_TRUE(c.out.rflags & 1) << "carry set by the routine";
  EXPECT_FALSE(c.out.rflags & 0x400) << "direction flag";
}

TEST(Gate64, CatchLandingCapturesExactlyWhatWasLoaded) {
  Gate64Call c{};
  c.target = addr(gate64_catch);
  c.in = patterned();
  c.in.rflags = 0x8d5;  // CF PF AF ZF SF OF, DF clear
  gate64_call(&c);
  EXPECT_EQ(c.how, 1u);
  const uint64_t* in = &c.in.rax;
  const uint64_t* out = &c.out.rax;
  for (int i = 0; i < 16; ++i)
    if (i != 7) EXPECT_EQ(out[i], in[i]) << "register " << i;
  EXPECT_EQ(c.out.rflags & 0xcd5, 0x8d5u);
  // The target was entered with [rsp] = the gate's return address.
  EXPECT_EQ(c.out.rsp % 16, 8u);
}

TEST(Gate64, StackMayLieAnywhereInTheLowFourGiB) {
  // One stack near the top of the 32-bit address space, one wherever mmap likes.
  for (uintptr_t hint : {uintptr_t{0xfff00000u} - 0x100000u, uintptr_t{0}}) {
    void* p = mmap(reinterpret_cast<void*>(hint), 65536, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    Gate64Call c{};
    c.target = addr(gate64_selftest_target);
    c.in.rsp = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)) + 65536 - 64 - 8;
    c.nargs = 2;
    c.args[0] = 0x7fffffff;
    c.args[1] = 0x7fffffff;
    gate64_call(&c);
    EXPECT_EQ(c.out.rax, 0xfffffffeu) << std::hex << c.in.rsp;
    EXPECT_EQ(c.out.rsp, c.in.rsp + 8) << "the near return popped 8 bytes";
    munmap(p, 65536);
  }
}

// The batch driver reports the first call that broke a preserved register
// or left DF set, and what it broke; calls that keep everything pass.
TEST(WideBatch, ReportsTheFirstBrokenCallAndWhatItBroke) {
  for (uint32_t what : {0u, 1u, 6u, 15u, 16u, 40u, 47u}) {
    struct Words {
      uint32_t a, b, what;
    } calls[5];
    for (uint32_t i = 0; i < 5; ++i) calls[i] = {100 * i, 7, i >= 3 ? what : 0};
    uint64_t results[5] = {};
    WideBatchRun r{};
    r.target = addr(wide_batch_selftest_target);
    r.args = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(calls));
    r.nargs = 3;
    r.stride = sizeof(Words);
    r.count = 5;
    r.results = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(results));
    r.check = 1;
    wide_batch_run(r);
    for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(results[i], 100 * i + 7) << "call " << i;
    EXPECT_EQ(r.last, 407u);
    if (what == 0) {
      EXPECT_EQ(r.bad, 0u);
    } else {
      EXPECT_EQ(r.bad, 2u) << wide_batch_what(what);
      EXPECT_EQ(r.first_bad, 3u) << wide_batch_what(what);
      EXPECT_EQ(r.what_bad, what) << "reported " << wide_batch_what(r.what_bad);
    }
  }
}

// Without checks the same words go to every call, and a chained word takes
// the result of the call before.
TEST(WideBatch, BareLoopsRepeatAndChain) {
  uint32_t words[3] = {5, 3, 0};
  WideBatchRun r{};
  r.target = addr(wide_batch_selftest_target);
  r.args = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(words));
  r.nargs = 3;
  r.count = 10;
  wide_batch_run(r);
  EXPECT_EQ(r.last, 8u);
  r.chain = 1;  // word 0
  wide_batch_run(r);
  EXPECT_EQ(r.last, 5u + 3 * 10);
  r.chain = 2;  // word 1
  wide_batch_run(r);
  EXPECT_EQ(r.last, 5u * 10 + 3);
  r.chain = 1;
  r.check = 1;  // the checked loop chains the same way
  wide_batch_run(r);
  EXPECT_EQ(r.last, 5u + 3 * 10);
  EXPECT_EQ(r.bad, 0u);
}

}  // namespace
