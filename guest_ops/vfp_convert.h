// Shared pieces of the VFP/NEON conversion routines: the two binary
// formats as bit fields, the processor features the fast paths need, and
// flag raising in the live MXCSR.
//
// The conversions work on bit patterns with integer operations wherever the
// result must not depend on the live MXCSR; the processor's own instructions
// are used only where they give exactly the wanted value and flags (round to
// integral with the mode in the immediate, the F16C conversions).
#pragma once
#include <stdint.h>

#include "guest_ops/guest_state.h"

#pragma GCC visibility push(hidden)

// The math dispatch's processor-feature mask (computed on first use).
extern "C" {
extern uint64_t cpu_feature_mask;
void math_detect_features(void);
}

namespace kzo::guest::vfp {

// Bits of the low word of cpu_feature_mask that the fast paths test.
inline constexpr uint32_t kFeatureSse41 = 1u << 9;
inline constexpr uint32_t kFeatureF16c = 1u << 29;

inline uint32_t processor_features() {
  const uint32_t* low = reinterpret_cast<const uint32_t*>(&cpu_feature_mask);
  uint32_t w = __atomic_load_n(low, __ATOMIC_ACQUIRE);
  while (w == 0) {
    math_detect_features();
    w = __atomic_load_n(low, __ATOMIC_ACQUIRE);
  }
  return w;
}
inline bool has_sse41() { return (processor_features() & kFeatureSse41) != 0; }
inline bool has_f16c() { return (processor_features() & kFeatureF16c) != 0; }

// IEEE single and double precision as bit fields.
struct F32 {
  using Bits = uint32_t;
  static constexpr unsigned kMantBits = 23;
  static constexpr unsigned kBias = 127;
  static constexpr unsigned kExpMax = 255;
};
struct F64 {
  using Bits = uint64_t;
  static constexpr unsigned kMantBits = 52;
  static constexpr unsigned kBias = 1023;
  static constexpr unsigned kExpMax = 2047;
};

template <class Fmt>
struct Fields {
  using Bits = typename Fmt::Bits;
  static constexpr unsigned kTop = sizeof(Bits) * 8 - 1;
  static constexpr Bits kSign = Bits{1} << kTop;
  static constexpr Bits kMantMask = (Bits{1} << Fmt::kMantBits) - 1;
  static constexpr Bits kHidden = Bits{1} << Fmt::kMantBits;

  static bool negative(Bits x) { return (x >> kTop) != 0; }
  static Bits magnitude(Bits x) { return x & ~kSign; }
  static unsigned exponent(Bits x) { return static_cast<unsigned>(magnitude(x) >> Fmt::kMantBits); }
  static bool is_nan(Bits x) { return magnitude(x) > (Bits{Fmt::kExpMax} << Fmt::kMantBits); }
  // The significand with its hidden bit (normal numbers).
  static Bits significand(Bits x) { return (x & kMantMask) | kHidden; }
};

// The MXCSR's Inexact mask (its trap disabled while set).
inline constexpr uint32_t kMxcsrInexactMask = 1u << 12;

// Flags in the live MXCSR. Read, OR, write back; nothing is ever cleared.
inline void raise_mxcsr(uint32_t flags) { write_mxcsr(read_mxcsr() | flags); }

}  // namespace kzo::guest::vfp

#pragma GCC visibility pop
