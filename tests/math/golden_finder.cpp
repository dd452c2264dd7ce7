// Writes tests/math/golden_values.inc: for each variant and each of its
// code paths, the arguments (two per function and path) whose exact sine or
// cosine lies nearest the midpoint between two doubles among those the
// variant rounds correctly today. A slip of a small fraction of an ulp on
// that path moves such a result to the other double. Run by hand:
//   build/tests/math/golden_finder > tests/math/golden_values.inc
#include <stdio.h>

#include <algorithm>

#include "tests/math/math_support.h"

using namespace kzo::mathtest;

namespace {

struct Path {
  const char* what;
  double lo, hi;  // |x| drawn log-uniformly from [lo, hi)
};

// The argument ranges at which some variant changes method.
const Path kPaths[] = {
    {"polynomial only (x87 below 0.1875)", 0x1p-12, 0.1875},
    {"below 0.35 (SSSE3 short polynomial)", 0.1875, 0.35},
    {"0.35 to pi/4 (SSSE3 long polynomial)", 0.35, 0.785},
    {"pi/4 to pi/2", 0.786, 1.57},
    {"pi/2 to 7.83 (x87 removes m*pi/2)", 1.58, 7.83},
    {"7.84 to 2^17", 7.84, 0x1p17},
    {"2^17 to 2^20 (SSSE3 double-double, SSE2 extended)", 0x1p17, 0x1p20},
    {"2^20 to 2^30 (FMA hands over to SSE2)", 0x1p20, 0x1p30},
    {"2^30 and above (chunks of 4/pi)", 0x1p30, 0x1p200},
};

}  // namespace

int main() {
  const int kPerPath = 2, kTries = 20000;
  printf("// Written by tests/math/golden_finder.cpp; do not edit.\n");
  printf("// {variant, cosine, argument, correctly rounded result, distance of the exact value from the midpoint in ulps}\n");
  for (const Variant& v : variants()) {
    if (!v.runnable) {
      printf("// %s: not run on the processor this was written on\n", v.name);
      continue;
    }
    for (int cosine = 1; cosine >= 0; cosine--) {
      TrigFn f = fn(cosine ? v.cos_symbol : v.sin_symbol);
      for (const Path& p : kPaths) {
        SplitMix g(0x601d + (uint64_t)(&p - kPaths));
        std::vector<std::pair<double, double>> found;  // (distance, x)
        Reference ref;
        for (int i = 0; i < kTries; i++) {
          double x = exp2(g.uniform(log2(p.lo), log2(p.hi)));
          if (g.next() & 1) x = -x;
          ref.set(x, cosine);
          double rn = ref.rounded();
          double d = 0.5 - ref.ulps(rn);
          if (d < 0.02 && bits(f(x)) == bits(rn)) found.push_back({d, x});
        }
        std::sort(found.begin(), found.end());
        for (int i = 0; i < kPerPath && i < (int)found.size(); i++) {
          double x = found[i].second;
          ref.set(x, cosine);
          printf("{\"%s\", %d, %a, %a, %.4f},  // %s\n", v.name, cosine, x, ref.rounded(), found[i].first, p.what);
        }
      }
    }
  }
  return 0;
}
