// The processor features the NEON routines choose their code by, read from
// the feature mask of the math dispatch (computed there on first use).
#pragma once
#include <stdint.h>

#pragma GCC visibility push(hidden)
extern "C" {
extern uint64_t cpu_feature_mask;
void math_detect_features(void);
}

namespace kzo::guest {

// Bits of the mask's low word.
inline constexpr uint32_t kNeonSsse3 = 1u << 8;
inline constexpr uint32_t kNeonPclmul = 1u << 13;

// True when the processor has every feature of `bits`. The mask is
// published once, as a whole, by compare-and-swap; every bit read here is in
// its low word, so one 32-bit load of that word is enough.
inline bool neon_has_feature(uint32_t bits) {
  const volatile uint32_t* low = reinterpret_cast<const volatile uint32_t*>(&cpu_feature_mask);
  uint32_t m = *low;
  if (m == 0) {
    math_detect_features();
    m = *low;
  }
  return (m & bits) == bits;
}

}  // namespace kzo::guest
#pragma GCC visibility pop
