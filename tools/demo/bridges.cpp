// Native-call bridges: what the BridgeTable of record word 2 holds, and one
// guest call of a native function carried through it (the guest passes two
// doubles in r0:r1 and r2:r3 by the soft-float convention and reads the
// double result from r0:r1).
#include <math.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <vector>

#include "demo/scenario.h"
#include "kzo/host_services.h"
#include "kzo/record_words.h"
#include "testhost/host.h"

namespace {
double native_hypot(double x, double y) { return hypot(x, y); }
// A double is split into words through memcpy of its bit pattern, low word here and high word in
// hi(). For 3.0, whose bits are 0x4008000000000000, lo() gives 0 and hi() gives 0x40080000.
uint32_t lo(double d) { uint64_t b; memcpy(&b, &d, 8); return static_cast<uint32_t>(b); }
uint32_t hi(double d) { uint64_t b; memcpy(&b, &d, 8); return static_cast<uint32_t>(b >> 32); }
}  // namespace

KZO_DEMO_SCENARIO(20, "Native-call bridges: the BridgeTable and one guest call") {
  using namespace kzo::testhost;
  const auto* table = reinterpret_cast<const uint32_t*>(static_cast<uintptr_t>(lib.word(kzo::word_BridgeTable)));
  const uint32_t n = KZO_NATIVE_FUNCTION_COUNT;

  // Statistics of the table as the host sees it.
  std::map<uint32_t, uint32_t> per_routine;
  uint32_t zero = 0, runs = 0, zero_below = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (table[i]) {
      // Keyed by routine address, so slots that share a bridge fall together and the map's size is
      // the number of distinct bridges.
      per_routine[table[i]]++;
      continue;
    }
    ++zero;
    zero_below += i < 9457;
    // A run begins at an empty slot that is the first one or follows a filled one, so neighbouring
    // empty slots count once. Testing i == 0 first keeps table[i - 1] from reading in front of the
    // table.
    runs += i == 0 || table[i - 1] != 0;
  }
  std::vector<uint32_t> uses;
  for (auto& [a, c] : per_routine) uses.push_back(c);
  // Sorting through reverse iterators puts the largest count first, which is why uses[0] below is
  // the busiest bridge.
  std::sort(uses.rbegin(), uses.rend());
  uint32_t single = static_cast<uint32_t>(std::count(uses.begin(), uses.end(), 1u));
  printf("BridgeTable at 0x%08x: %u slots, %u with a bridge, %u empty\n", lib.word(kzo::word_BridgeTable), n,
         n - zero, zero);
  printf("  empty slots: %u runs, %u below index 9457 and %u from there on\n", runs, zero_below, zero - zero_below);
  printf("  %zu bridge routines (one per kind); the busiest serves %u slots, %u serve a single slot\n",
         per_routine.size(), uses.empty() ? 0 : uses[0], single);
  printf("  slot 0 -> 0x%08x, slot 1 -> 0x%08x, slot %u -> 0x%08x\n", table[0], table[1], n - 1, table[n - 1]);

  // One guest call: f64(i64,i64), found through the library's own symbol.
  uintptr_t routine = internal_symbol("bridge_f64__i64_i64");
  // The value n stands for "not found", and the loop stops at the first slot that holds the
  // routine. A zero routine would match the first empty slot, so the test below checks routine as
  // well as slot.
  uint32_t slot = n;
  for (uint32_t i = 0; i < n && slot == n; ++i)
    if (table[i] == routine) slot = i;
  if (!routine || slot == n) {
    printf("  no f64(i64,i64) bridge in the table\n");
    return false;
  }
  reset();
  ThreadRecordFixture rec;
  // The same slot number registers the native function, picks the bridge from the table and is
  // passed to the bridge as its argument; the three must agree.
  set_native_function(slot, reinterpret_cast<const void*>(&native_hypot));
  rec.reg(0) = lo(3.0), rec.reg(1) = hi(3.0);
  rec.reg(2) = lo(4.0), rec.reg(3) = hi(4.0);
  rec.reg(14) = 0x00010abcu;
  printf("\nGuest call of native function %u (kind f64(i64,i64)) through slot %u:\n", slot, slot);
  printf("  before: r1:r0 = %08x:%08x (3.0)  r3:r2 = %08x:%08x (4.0)\n", rec.reg(1), rec.reg(0), rec.reg(3),
         rec.reg(2));
  auto bridge = reinterpret_cast<void (*)(uint32_t)>(static_cast<uintptr_t>(table[slot]));
  DispatchCatch d = run_catching_dispatch([&] { bridge(slot); });
  // r1 is the high half, as on the way in: 5.0 comes back as 0x40140000 in r1 and 0 in r0.
  uint64_t bits = uint64_t{rec.reg(1)} << 32 | rec.reg(0);
  double result;
  memcpy(&result, &bits, 8);
  printf("  after:  r1:r0 = %08x:%08x (%g)  run_state %u, %s\n", rec.reg(1), rec.reg(0), result,
         rec.run_state(), d.reached ? "handed to the dispatcher" : "returned to the host");
  // Unregister the function again so that the slot does not keep pointing to native_hypot when
  // later scenarios run.
  set_native_function(slot, nullptr);
  reset();
  // The sides 3, 4 and 5 are exact in a double, so the result is compared without a tolerance. The
  // two counts together also require 14283 slots, so a table of another make-up fails the scenario
  // even when the call worked.
  return !d.reached && result == 5.0 && rec.run_state() == RUN_STATE_TRANSLATED && zero == 139 && n - zero == 14144;
}
