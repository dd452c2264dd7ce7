// The x86 side of the fuzzers' ARM reference: one long-lived
// `qemu-arm -cpu max arm_executor` fed batches of ArmCase through pipes, so
// that qemu starts once per fuzzer run rather than once per batch.
#pragma once
#include <vector>

#include "tests/fuzz/arm/arm_case.h"

namespace kzo::fuzz {

// Runs the cases' instructions on ARM, in place (at most kArmBatchMax per
// call is not required: longer lists go in several batches). Starts the
// executor on first use; exits the fuzzer with a message naming
// tools/setup.sh where the ARM tools are missing, and with the reason where
// the executor fails.
void run_on_arm(std::vector<ArmCase>& cases);

}  // namespace kzo::fuzz
