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

// Arguments measured per routine and function by that run.
constexpr uint64_t kBoundArguments = 0;

constexpr StatedBound kStatedBounds[] = {
    {"x87", 0.535, 0.505, 0, 0, 0, 0},
    {"SSE2", 0.520, 0.520, 0, 0, 0, 0},
    {"SSSE3", 0.550, 0.720, 0, 0, 0, 0},
    {"SSE4.1", 0.520, 0.520, 0, 0, 0, 0},
    {"FMA", 0.505, 0.505, 0, 0, 0, 0},
    {"AVX-512", 0.505, 0.505, 0, 0, 0, 0},
    {"extended", 0.505, 0.505, 0, 0, 0, 0},
};

inline const StatedBound* stated_bound(const char* routine) {
  for (const StatedBound& b : kStatedBounds)
    if (!strcmp(b.routine, routine)) return &b;
  return nullptr;
}

}  // namespace kzo::mathtest
