// Two threads running bridges at the same time: each call must find its own
// ThreadRecord and GuestCpuState, leave every other byte of them alone and
// never see the other thread's values.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testhost/host.h"
#include "tests/bridges/bridge_harness.h"

using namespace kzo::bridge_oracle;
namespace th = kzo::testhost;

namespace {

TEST(BridgeThreads, EachThreadTouchesOnlyItsOwnRecords) {
  th::reset();
  th::control().wrap = test_wrapper;
  arm_frames();   // read before the threads start
  const auto& t = table_kinds();
  // Thread 0 calls each kind through its first slot, thread 1 through its
  // last, so that the two never share a HostFunctionTable entry.
  std::vector<uint32_t> first(kKindCount, ~0u), last(kKindCount, ~0u);
  for (uint32_t i = 0; i < t.size(); ++i)
    if (t[i] >= 0) {
      if (first[t[i]] == ~0u) first[t[i]] = i;
      last[t[i]] = i;
    }
  std::vector<int> kinds;
  for (int k = 0; k < kKindCount; ++k)
    if (!kKinds[k].wrap_r0 && !kKinds[k].guard && first[k] != last[k]) kinds.push_back(k);
  ASSERT_GT(kinds.size(), 150u);

  std::atomic<int> ready{0};
  std::string failure[2];
  long calls[2] = {0, 0};
  auto run = [&](int who) {
    ready.fetch_add(1);
    while (ready.load() < 2) {}
    for (int round = 0; round < 40 && failure[who].empty(); ++round)
      for (int k : kinds) {
        std::string why = check_call(k, {who ? last[k] : first[k], (round + who) & 1, true});
        ++calls[who];
        if (!why.empty()) {
          failure[who] = std::string(kKinds[k].code) + ": " + why;
          break;
        }
      }
  };
  std::thread a(run, 0), b(run, 1);
  a.join();
  b.join();
  EXPECT_EQ(failure[0], "");
  EXPECT_EQ(failure[1], "");
  EXPECT_EQ(calls[0], calls[1]);
  th::reset();
}

}  // namespace
