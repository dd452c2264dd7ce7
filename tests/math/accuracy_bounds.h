// The stated accuracy of sine and cosine, per routine, in ulps: the maximum
// error the long run of tests/math/math_bounds measured (tests/math/bounds.md
// has the run), rounded up with a margin. The accuracy test, the math fuzzer
// and math_bounds itself hold each routine to these figures.
#pragma once
#include <stdint.h>
#include <string.h>

namespace kzo::mathtest {

struct StatedBound {
  const char* routine;
  double cos_ulps, sin_ulps;  // the bounds
  // What the long run measured: the maximum and the argument reaching it.
  double cos_max, cos_at, sin_max, sin_at;
};

// Arguments measured per routine and function by that run (10^9 random
// ones and 333,333,330 near-midpoint ones).
constexpr uint64_t kBoundArguments = 1333333330;

// Each bound is the maximum plus 0.002, rounded up to a multiple of 0.005;
// the SSSE3 sine's has 0.012 more (its maximum still rose by 0.008 in the
// run's second third, and its rounding errors allow more than was found).
constexpr StatedBound kStatedBounds[] = {
    {"x87", 0.540, 0.505, 0.535756, 0x1.7fffc7115c192p-3, 0.502298, 0x1.7fffaea18f5c8p-3},
    {"SSE2", 0.530, 0.530, 0.527097, 0x1.5fdd5d53dddabp+16, 0.526469, 0x1.588843498de0cp+16},
    {"SSSE3", 0.565, 0.765, 0.561211, -0x1.920eef9a62799p-1, 0.753312, -0x1.8bdf72903ef61p-1},
    {"SSE4.1", 0.530, 0.530, 0.527097, 0x1.5fdd5d53dddabp+16, 0.526469, 0x1.588843498de0cp+16},
    {"FMA", 0.505, 0.505, 0.501920, -0x1.442ddb17e6779p+16, 0.501875, -0x1.a3ecb30a661fap-6},
    {"AVX-512", 0.505, 0.505, 0.501920, -0x1.442ddb17e6779p+16, 0.501875, -0x1.a3ecb30a661fap-6},
    {"extended", 0.505, 0.505, 0.501140, -0x1.00ef971d6a48bp+21, 0.501027, -0x1.e27563e97930cp+18},
};

inline const StatedBound* stated_bound(const char* routine) {
  for (const StatedBound& b : kStatedBounds)
    if (!strcmp(b.routine, routine)) return &b;
  return nullptr;
}

}  // namespace kzo::mathtest
