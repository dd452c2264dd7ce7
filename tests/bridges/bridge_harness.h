// Carrying a reference ARM frame through a bridge and checking what the
// i386 native received and what came back into the guest registers.
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

#include "tests/bridges/oracle.h"

namespace kzo::bridge_oracle {

// One kind as the ARM caller saw it: two calls with different values.
struct ArmFrames {
  int kind = -1;
  std::string code;
  uint32_t frame[2][16] = {};          // r0-r3, then 12 words from the caller's sp
  std::vector<uint64_t> args[2];       // the values the caller passed
  bool has_result = false;
  uint32_t result[2] = {};             // r0, r1 as an ARM function leaves them
};

// The reference frames of every kind, in catalogue order (read once).
const std::vector<ArmFrames>& arm_frames();

// Slot index -> kind index into kKinds, -1 for a zero slot (read once from
// bridges/bridge_table.tsv).
const std::vector<int>& table_kinds();
int kind_index(const std::string& code);

// The library's BridgeTable (record word 2).
using Bridge = void (*)(uint32_t index);
const uint32_t* bridge_table();

// The wrapper the stand-in host hands out in these tests: depends on both the
// guest value and the signature text.
uint32_t test_wrapper(uint32_t value, const char* signature);

struct CallOptions {
  uint32_t slot = 0;            // NativeFunctionIndex to call
  int set = 0;                  // which of the two argument sets
  bool perturb_narrow = true;   // garbage above narrow stack arguments
};

// Calls a bridge with known values in ebx, esi, edi and ebp (sentinel_call.S).
extern "C" void sentinel_call(Bridge bridge, uint32_t index);
extern "C" thread_local uint32_t sentinel_after[5];   // ebx esi edi ebp, esp change

// Runs one call of kind `k` through BridgeTable[slot] on the calling thread
// (which must have a current ThreadRecordFixture) and returns "" when
// everything matched, else a description of the first mismatch.
std::string check_call(int k, const CallOptions& options);

}  // namespace kzo::bridge_oracle
