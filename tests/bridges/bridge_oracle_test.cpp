// Every bridge kind against a real ARM caller: the frames come from a guest
// program built with the ARM cross compiler and run under qemu-arm; the
// natives are i386 functions with the kind's C signature.
#include <gtest/gtest.h>

#include <set>

#include "testhost/host.h"
#include "tests/bridges/bridge_harness.h"

using namespace kzo::bridge_oracle;
namespace th = kzo::testhost;

namespace {

class ArmCaller : public ::testing::Test {
 protected:
  void SetUp() override {
    th::reset();
    th::control().wrap = test_wrapper;
  }
  void TearDown() override { th::reset(); }
};

// The first slot of each kind, from the committed table.
std::vector<uint32_t> first_slots() {
  std::vector<uint32_t> first(kKindCount, 0xffffffffu);
  const auto& t = table_kinds();
  for (uint32_t i = t.size(); i-- > 0;)
    if (t[i] >= 0) first[t[i]] = i;
  return first;
}

TEST_F(ArmCaller, EveryKindCarriesBothArgumentSets) {
  auto first = first_slots();
  int failures = 0;
  for (int k = 0; k < kKindCount && failures < 20; ++k) {
    ASSERT_NE(first[k], 0xffffffffu) << kKinds[k].code << " has no slot";
    for (int s = 0; s < 2; ++s) {
      std::string why = check_call(k, {first[k], s, true});
      EXPECT_EQ(why, "") << kKinds[k].code << ", argument set " << s + 1;
      failures += !why.empty();
    }
  }
}

TEST_F(ArmCaller, NarrowArgumentsAsTheCallerLeftThem) {
  // Without added garbage: the words exactly as the ARM compiler stored them.
  auto first = first_slots();
  int narrow_kinds = 0;
  for (int k = 0; k < kKindCount; ++k) {
    bool has = false;
    for (int p = 0; p < kKinds[k].nargs; ++p) has |= kKinds[k].args[p][0] == 'u' || kKinds[k].args[p][1] == '8' ||
                                                     !strcmp(kKinds[k].args[p], "i16");
    if (!has) continue;
    ++narrow_kinds;
    EXPECT_EQ(check_call(k, {first[k], 1, false}), "") << kKinds[k].code;
  }
  EXPECT_GT(narrow_kinds, 0);
}

TEST_F(ArmCaller, EveryNonZeroSlotCallsANativeOfItsKind) {
  const auto& t = table_kinds();
  ASSERT_EQ(t.size(), size_t{KZO_NATIVE_FUNCTION_COUNT});
  size_t covered = 0;
  std::set<int> kinds;
  int failures = 0;
  for (uint32_t i = 0; i < t.size() && failures < 20; ++i) {
    if (t[i] < 0) {
      EXPECT_EQ(bridge_table()[i], 0u) << "slot " << i;
      continue;
    }
    std::string why = check_call(t[i], {i, static_cast<int>(i & 1), true});
    EXPECT_EQ(why, "") << "slot " << i << " (" << kKinds[t[i]].code << ")";
    failures += !why.empty();
    covered += why.empty();
    kinds.insert(t[i]);
  }
  EXPECT_EQ(covered, 14144u);
  EXPECT_EQ(kinds.size(), 404u);
}

}  // namespace
