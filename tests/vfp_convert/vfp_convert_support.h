// Shared pieces of the conversion tests: those of vfp_rules.h, with the
// test framework and the reference records.
#pragma once
#include <vector>

#include <gtest/gtest.h>

#include "vfp_rules.h"

namespace vfp_test {

std::vector<VfpRecord> load_reference();

}  // namespace vfp_test
