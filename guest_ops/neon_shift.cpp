// NEON shifts by register one lane at a time: VSHL, VRSHL and the
// saturating VQSHL / VQRSHL. Each family has one per-element rule; the
// entry points (neon_routines.def) instantiate it by lane type. The Q
// registers and the 64-bit lanes are done in SSE registers, with SSSE3, by
// neon_shift_sse.cpp, whose entry points hand over to the lane rule here
// (<routine>_lanes) on processors without SSSE3.
//
// The count of a lane is the low byte of the count register's lane, signed:
// zero or positive shifts left, negative shifts right. Both sources are read
// in full before the destination is stored, so any of the three register
// numbers may be equal.
#include <limits>
#include <type_traits>

#include "guest_ops/neon_shift.h"

using namespace kzo::guest;
using namespace kzo::guest::neon;

namespace {

template <class T>
inline constexpr int kBits = 8 * sizeof(T);

template <class T>
inline bool negative(T x) {
  if constexpr (std::is_signed_v<T>) return x < 0;
  else return false;
}

// x / 2^n rounded down (n >= 1), plus bit n-1 of x when rounding, which
// makes it (x + 2^(n-1)) / 2^n rounded down without ever needing a wider
// sum. x counts as extended past its N bits (by its sign for signed lanes,
// by zeros otherwise), so n >= N gives the sign fill and a rounding bit
// equal to the sign.
template <class T>
inline T shift_right(T x, int n, bool round) {
  constexpr int N = kBits<T>;
  const T fill = negative(x) ? T(-1) : T(0);
  T q = n >= N ? fill : T(x >> n);
  if (!round) return q;
  T bit = n > N ? T(fill & 1) : T((x >> (n - 1)) & 1);
  return T(q + bit);
}

// VSHL and VRSHL.
template <class T>
inline T shift_element(T x, int s, bool round) {
  using U = std::make_unsigned_t<T>;
  if (s >= 0) return s >= kBits<T> ? T(0) : T(U(x) << s);
  return shift_right(x, -s, round);
}

// VQSHL and VQRSHL: a left shift whose exact result does not fit the lane
// gives the lane's largest value of x's sign and sets *saturated; right
// shifts are those of VSHL / VRSHL.
template <class T>
inline T saturating_shift_element(T x, int s, bool round, bool* saturated) {
  using U = std::make_unsigned_t<T>;
  if (s < 0) return shift_right(x, -s, round);
  if (x == 0) return 0;
  if (s < kBits<T>) {
    T y = T(U(x) << s);
    if (T(y >> s) == x) return y;
  }
  *saturated = true;
  return negative(x) ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
}

// Lane by lane: element i of d from element i of v and the count in the
// low byte of element i of c. All lanes are read before any is stored.
template <class T, Reg R, class Rule>
inline void per_lane(GuestCpu cpu, uint32_t c, uint32_t v, uint32_t d, Rule rule) {
  constexpr unsigned L = kRegBytes<R> / sizeof(T);
  const uint8_t* counts = reg_bytes<R>(cpu, c);
  const uint8_t* values = reg_bytes<R>(cpu, v);
  T x[L];
  int8_t s[L];
  for (unsigned i = 0; i < L; ++i) {
    x[i] = lane<T>(values, i);
    s[i] = static_cast<int8_t>(counts[i * sizeof(T)]);
  }
  uint8_t* out = reg_bytes<R>(cpu, d);
  for (unsigned i = 0; i < L; ++i) set_lane<T>(out, i, rule(x[i], s[i]));
}

// VSHL and VRSHL.
template <class T, Reg R, bool Round>
inline void shift_routine(uint32_t c, uint32_t v, uint32_t d) {
  per_lane<T, R>(guest_cpu(), c, v, d, [](T x, int s) { return shift_element<T>(x, s, Round); });
}

// VQSHL and VQRSHL.
template <class T, Reg R>
inline void saturating_routine(uint32_t op, uint32_t c, uint32_t v, uint32_t d) {
  GuestCpu cpu = guest_cpu();
  const bool round = rounding_op(op);
  bool saturated = false;
  per_lane<T, R>(cpu, c, v, d, [round, &saturated](T x, int s) {
    return saturating_shift_element<T>(x, s, round, &saturated);
  });
  if (saturated) cpu.set_qc();
}

}  // namespace

// The D registers of 8-, 16- and 32-bit lanes: lane by lane always.
#define KZO_NEON_IN_SSE(x)
#define KZO_NEON_IN_LANES(x) x
#include "guest_ops/neon_routines.def"

// The rest, as <routine>_lanes: what the entry points of neon_shift_sse.cpp
// hand over to on processors without SSSE3.
#undef KZO_NEON_IN_SSE
#undef KZO_NEON_IN_LANES
#define KZO_NEON_IN_SSE(x) x
#define KZO_NEON_IN_LANES(x)
#undef KZO_NEON_ENTRY_vshl
#undef KZO_NEON_ENTRY_vrshl
#undef KZO_NEON_ENTRY_vqshl
#define KZO_NEON_ENTRY_vshl(name, T, R) \
  extern "C" void name##_lanes(uint32_t c, uint32_t v, uint32_t d) { shift_routine<T, R, false>(c, v, d); }
#define KZO_NEON_ENTRY_vrshl(name, T, R) \
  extern "C" void name##_lanes(uint32_t c, uint32_t v, uint32_t d) { shift_routine<T, R, true>(c, v, d); }
#define KZO_NEON_ENTRY_vqshl(name, T, R)                                             \
  extern "C" void name##_lanes(uint32_t op, uint32_t c, uint32_t v, uint32_t d) { \
    saturating_routine<T, R>(op, c, v, d);                                          \
  }
#include "guest_ops/neon_routines.def"
