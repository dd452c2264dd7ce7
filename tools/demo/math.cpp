// Sine and cosine: the first call of cos binds the dispatch slots; the
// report shows the processor's dispatch level, the variants bound and a few
// values through the exported cos and the in-place record words, next to
// the C library's sin and cos.
#include <dlfcn.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>

#include "demo/scenario.h"
#include "kzo/record_words.h"

namespace {

// Turns an address read from a dispatch slot into a name by comparing it with each listed internal
// symbol; an address that matches none is reported as unknown.
const char* variant_at(uintptr_t address) {
  static const char* const names[] = {"cos_x87",  "sin_x87",   "cos_sse2",   "sin_sse2",  "cos_ssse3",
                                      "sin_ssse3", "cos_sse41", "sin_sse41", "cos_fma",   "sin_fma",
                                      "cos_avx512", "sin_avx512", "cos_resolver", "sin_resolver",
                                      "set_round_mode_x87", "set_round_mode_x87_sse", "round_mode_resolver"};
  for (const char* n : names)
    if (kzo::testhost::internal_symbol(n) == address) return n;
  return "(unknown)";
}

// The symbol is the address of the slot variable, so one more load gives the routine bound at this
// moment. Each call reads it afresh, which lets the report show the slots before and after
// binding.
uintptr_t slot(const char* name) { return *reinterpret_cast<uintptr_t*>(kzo::testhost::internal_symbol(name)); }

}  // namespace

KZO_DEMO_SCENARIO(70, "Sine and cosine: processor dispatch") {
  using Trig = double (*)(double);
  using InPlace = void (*)(double*);
  auto exported_cos = reinterpret_cast<Trig>(dlsym(lib.handle, "cos"));
  if (!exported_cos) {
    printf("  the library does not export cos\n");
    return false;
  }
  // This has to stay ahead of the first exported_cos call, or the unbound state can no longer be
  // seen.
  printf("  before the first call: cos slot -> %s, sine slot -> %s\n", variant_at(slot("cos_dispatch_slot")),
         variant_at(slot("sin_dispatch_slot")));
  double first = exported_cos(0.5);
  auto sin_in_place = lib.entry<InPlace>(kzo::word_apply_sin_in_place);
  auto cos_in_place = lib.entry<InPlace>(kzo::word_apply_cos_in_place);
  double v = 0.5;
  sin_in_place(&v);
  auto set_round_mode = reinterpret_cast<int32_t (*)(int32_t)>(kzo::testhost::internal_symbol("set_round_mode"));
  // Called here so that the setter has run once before its slot is printed below.
  set_round_mode(0);
  uint32_t level = *reinterpret_cast<uint32_t*>(kzo::testhost::internal_symbol("math_dispatch_level"));
  uint64_t mask = *reinterpret_cast<uint64_t*>(kzo::testhost::internal_symbol("cpu_feature_mask"));
  printf("  processor feature mask %#010llx, dispatch level %u\n", (unsigned long long)mask, level);
  printf("  bound: cosine -> %s, sine -> %s, rounding-mode setter -> %s\n", variant_at(slot("cos_dispatch_slot")),
         variant_at(slot("sin_dispatch_slot")), variant_at(slot("round_mode_slot")));
  // The cosine must equal the C library's exactly, while the sine has some room: near sin(0.5),
  // about 0.479, doubles lie 2^-54 or about 5.6e-17 apart, so 1.2e-16 admits two steps.
  bool ok = level >= 1 && level <= 12 && first == cos(0.5) && fabs(v - sin(0.5)) <= 1.2e-16;
  printf("  %-24s %-24s %-24s %s\n", "x", "cos (library)", "sin (word 247)", "C library cos, sin");
  // M_PI is slightly less than pi, so its sine is about 1.2e-16 and not zero. The last value is
  // the largest finite double; the big ones exercise argument reduction.
  const double xs[] = {0.5, -1.25, M_PI, 1000.0, 90112.0, 1e22, 1.7976931348623157e308};
  for (double x : xs) {
    // The in-place routines overwrite their operand, so s and cc are copies and x stays intact for
    // the reference calls.
    double c = exported_cos(x), s = x;
    sin_in_place(&s);
    double cc = x;
    cos_in_place(&cc);
    // The exported and in-place cosines must agree exactly. The limit against the C library is
    // absolute: 2.3e-16 is just over two steps of 2^-53, the spacing of doubles between 0.5 and 1.
    ok = ok && c == cc && fabs(c - cos(x)) <= 2.3e-16 && fabs(s - sin(x)) <= 2.3e-16;
    printf("  %-24.17g %-24.17g %-24.17g %.17g, %.17g\n", x, c, s, cos(x), sin(x));
  }
  return ok;
}
