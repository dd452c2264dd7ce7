// The stated accuracy of sine and cosine, per routine, in ulps: the maximum
// error the two long runs of tests/math/math_bounds measured
// (tests/math/bounds.md has them), rounded up with a margin. The accuracy
// test, the math fuzzer and math_bounds itself hold each routine to these
// figures.
#pragma once
#include <stdint.h>
#include <string.h>

namespace kzo::mathtest {

struct StatedBound {
  const char* routine;
  double cos_ulps, sin_ulps;  // the bounds
  // What the long runs measured: the maximum and the argument reaching it.
  double cos_max, cos_at, sin_max, sin_at;
};

// Arguments measured per routine and function by the two runs (1.3*10^9
// random ones and 433,333,332 near-midpoint ones).
constexpr uint64_t kBoundArguments = 1733333332;

// Each bound is the maximum plus 0.002, rounded up to a multiple of 0.005;
// the SSSE3 sine's is 0.770, 0.015 above its maximum (which still rose by
// 0.008 in the first run's second third and by 0.002 in the second run;
// its rounding errors allow more than was found).
constexpr StatedBound kStatedBounds[] = {
    {"x87", 0.540, 0.505, 0.535757, -0x1.7ffff8bef7a58p-3, 0.502298, 0x1.7fffaea18f5c8p-3},
    {"SSE2", 0.530, 0.530, 0.527097, 0x1.5fdd5d53dddabp+16, 0.526469, 0x1.588843498de0cp+16},
    {"SSSE3", 0.565, 0.770, 0.561211, -0x1.920eef9a62799p-1, 0.755131, -0x1.90e174fdf1e83p-1},
    {"SSE4.1", 0.530, 0.530, 0.527097, 0x1.5fdd5d53dddabp+16, 0.526469, 0x1.588843498de0cp+16},
    {"FMA", 0.505, 0.505, 0.501920, -0x1.442ddb17e6779p+16, 0.501908, 0x1.1fb5dc68ce5ffp+18},
    {"AVX-512", 0.505, 0.505, 0.501920, -0x1.442ddb17e6779p+16, 0.501908, 0x1.1fb5dc68ce5ffp+18},
    {"extended", 0.505, 0.505, 0.501140, -0x1.00ef971d6a48bp+21, 0.501037, 0x1.5ff0ba941966ap+21},
};

inline const StatedBound* stated_bound(const char* routine) {
  for (const StatedBound& b : kStatedBounds)
    if (!strcmp(b.routine, routine)) return &b;
  return nullptr;
}

}  // namespace kzo::mathtest
