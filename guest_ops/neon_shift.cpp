// NEON shifts by register: VSHL, VRSHL and the saturating VQSHL / VQRSHL,
// for signed and unsigned lanes of 8 to 64 bits on D and Q registers.
//
// Each family has one per-element rule below; the entry points (listed in
// neon_routines.def) instantiate it by lane type and register size. The Q
// registers with 8-, 16- and 32-bit lanes do all their lanes at once in SSE
// registers with the same rule written for vectors; the D registers and the
// 64-bit lanes go lane by lane.
//
// The count of a lane is the low byte of the count register's lane, signed:
// zero or positive shifts left, negative shifts right. Both sources are read
// in full before the destination is stored, so any of the three register
// numbers may be equal.
// SSSE3 is assumed of every processor the library runs on (PSHUFB here).
#pragma GCC target("ssse3")
#include <emmintrin.h>
#include <tmmintrin.h>

#include <limits>
#include <type_traits>

#include "guest_ops/guest_state.h"

using namespace kzo::guest;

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

// Register bytes of a D or Q number.
enum class Reg { d, q };
template <Reg R>
inline constexpr unsigned kRegBytes = R == Reg::d ? 8 : 16;
template <Reg R>
inline uint8_t* reg_bytes(GuestCpu cpu, uint32_t n) {
  if constexpr (R == Reg::d) return cpu.d_bytes(n);
  else return cpu.q(n);
}

// Lane by lane: element i of d from element i of v and the count in the
// low byte of element i of c.
template <class T, Reg R, class Rule>
inline void per_lane(GuestCpu cpu, uint32_t c, uint32_t v, uint32_t d, Rule rule) {
  constexpr unsigned B = kRegBytes<R>;
  uint8_t counts[B], values[B], out[B];
  __builtin_memcpy(counts, reg_bytes<R>(cpu, c), B);
  __builtin_memcpy(values, reg_bytes<R>(cpu, v), B);
  for (unsigned i = 0; i < B / sizeof(T); ++i)
    set_lane<T>(out, i, rule(lane<T>(values, i), static_cast<int8_t>(counts[i * sizeof(T)])));
  __builtin_memcpy(reg_bytes<R>(cpu, d), out, B);
}

// ---- The same rules on whole SSE registers ------------------------------
//
// A lane of N bits sits in a container of W bits (W = N for 16 and 32; the
// 8-bit lanes are widened to 16-bit containers, sign- or zero-extended).
// Every shift is a multiplication by a power of two, P = 2^(s mod W) for
// counts -W <= s < W and 0 beyond:
//   left (s >= 0): the low half of z * P is x << s, the high half holds the
//     bits shifted out (what saturation looks at);
//   right (s = -n): P = 2^(W-n), so the high half of z * P is z >> n and the
//     top bit of the low half is bit n-1 of z (the rounding bit).
// Signed right shifts work on z = ~x for negative x and complement the
// result, so that only unsigned products are needed.

struct Lanes16 {
  static constexpr int W = 16;
  static __m128i set1(int v) { return _mm_set1_epi16(static_cast<short>(v)); }
  static __m128i add(__m128i a, __m128i b) { return _mm_add_epi16(a, b); }
  static __m128i sub(__m128i a, __m128i b) { return _mm_sub_epi16(a, b); }
  static __m128i cmpgt(__m128i a, __m128i b) { return _mm_cmpgt_epi16(a, b); }
  static __m128i cmpeq(__m128i a, __m128i b) { return _mm_cmpeq_epi16(a, b); }
  static __m128i sra(__m128i a, int k) { return _mm_srai_epi16(a, k); }
  static __m128i srl(__m128i a, int k) { return _mm_srli_epi16(a, k); }
  // 2^k for k 0-15: byte lookups in [1, 2, 4, ..., 128, 0 x 8], the low
  // byte of a lane indexed by k, the high byte by k ^ 8.
  static __m128i pow2(__m128i k) {
    const __m128i table = _mm_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 0, 0, 0, 0, 0, 0, 0, 0);
    __m128i index = _mm_xor_si128(_mm_or_si128(k, _mm_slli_epi16(k, 8)), _mm_set1_epi16(0x0800));
    return _mm_shuffle_epi8(table, index);
  }
  static void mul(__m128i z, __m128i p, __m128i* lo, __m128i* hi) {
    *lo = _mm_mullo_epi16(z, p);
    *hi = _mm_mulhi_epu16(z, p);
  }
};

struct Lanes32 {
  static constexpr int W = 32;
  static __m128i set1(int v) { return _mm_set1_epi32(v); }
  static __m128i add(__m128i a, __m128i b) { return _mm_add_epi32(a, b); }
  static __m128i sub(__m128i a, __m128i b) { return _mm_sub_epi32(a, b); }
  static __m128i cmpgt(__m128i a, __m128i b) { return _mm_cmpgt_epi32(a, b); }
  static __m128i cmpeq(__m128i a, __m128i b) { return _mm_cmpeq_epi32(a, b); }
  static __m128i sra(__m128i a, int k) { return _mm_srai_epi32(a, k); }
  static __m128i srl(__m128i a, int k) { return _mm_srli_epi32(a, k); }
  // 2^k for k 0-31: the float with exponent k converted to an integer.
  // 2^31 would overflow the conversion and raise Invalid in the guest's
  // live MXCSR, so it is made as 2^30 doubled.
  static __m128i pow2(__m128i k) {
    const __m128i top = _mm_cmpeq_epi32(k, _mm_set1_epi32(31));
    __m128i bits = _mm_slli_epi32(_mm_add_epi32(_mm_add_epi32(k, top), _mm_set1_epi32(127)), 23);
    __m128i p = _mm_cvttps_epi32(_mm_castsi128_ps(bits));
    return _mm_add_epi32(p, _mm_and_si128(p, top));
  }
  // Full 64-bit products: lanes 0 and 2, then 1 and 3, regrouped into the
  // low and the high halves.
  static void mul(__m128i z, __m128i p, __m128i* lo, __m128i* hi) {
    __m128i even = _mm_mul_epu32(z, p);
    __m128i odd = _mm_mul_epu32(_mm_srli_epi64(z, 32), _mm_srli_epi64(p, 32));
    __m128i a = _mm_unpacklo_epi32(even, odd);  // lo0 lo1 hi0 hi1
    __m128i b = _mm_unpackhi_epi32(even, odd);  // lo2 lo3 hi2 hi3
    *lo = _mm_unpacklo_epi64(a, b);
    *hi = _mm_unpackhi_epi64(a, b);
  }
};

enum Mode : unsigned { kPlain = 0, kRound = 1, kSaturate = 2 };

// One vector of containers: x the extended lanes, s the counts (signed,
// one per container). For saturating modes *sat receives the lanes that
// saturated.
template <class L, int N, bool Signed, unsigned M>
inline __m128i shift_vector(__m128i x, __m128i s, __m128i* sat) {
  constexpr int W = L::W;
  const __m128i ones = _mm_set1_epi32(-1);
  const __m128i left = L::cmpgt(s, ones);
  const __m128i in_range = _mm_and_si128(L::cmpgt(s, L::set1(-W - 1)), L::cmpgt(L::set1(W), s));
  const __m128i p = _mm_and_si128(L::pow2(_mm_and_si128(s, L::set1(W - 1))), in_range);
  const __m128i sign = Signed ? L::sra(x, W - 1) : _mm_setzero_si128();
  const __m128i flip = _mm_andnot_si128(left, sign);  // negative lanes shifted right
  __m128i lo, hi;
  L::mul(_mm_xor_si128(x, flip), p, &lo, &hi);
  __m128i r = _mm_or_si128(_mm_and_si128(left, lo), _mm_andnot_si128(left, _mm_xor_si128(hi, flip)));
  if (M & kRound) r = L::add(r, _mm_andnot_si128(left, L::srl(_mm_xor_si128(lo, flip), W - 1)));
  if (M & kSaturate) {
    // Left shifts of x != 0 that lose bits: a count of N or more, or bits
    // shifted out that are not copies of the sign (zeros for unsigned).
    __m128i lost;
    if constexpr (N == W) {
      lost = Signed ? _mm_or_si128(_mm_xor_si128(hi, _mm_and_si128(sign, L::sub(p, L::set1(1)))),
                                   _mm_xor_si128(L::sra(lo, W - 1), sign))
                    : hi;
    } else {  // 8-bit lanes: below a count of 8 the product fits its container
      lost = Signed ? _mm_xor_si128(L::sra(lo, N - 1), sign) : L::srl(lo, N);
    }
    const __m128i big = L::cmpgt(s, L::set1(N - 1));
    const __m128i any_lost = _mm_or_si128(big, _mm_andnot_si128(L::cmpeq(lost, _mm_setzero_si128()), ones));
    *sat = _mm_andnot_si128(L::cmpeq(x, _mm_setzero_si128()), _mm_and_si128(left, any_lost));
    const __m128i largest = Signed ? _mm_xor_si128(L::set1(int((1u << (N - 1)) - 1)), sign) : ones;
    r = _mm_or_si128(_mm_andnot_si128(*sat, r), _mm_and_si128(*sat, largest));
  }
  return r;
}

inline __m128i load_q(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void store_q(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// A Q register of 8-, 16- or 32-bit lanes; returns the saturation mask.
template <class T, unsigned M>
inline __m128i shift_q_sse(GuestCpu cpu, uint32_t c, uint32_t v, uint32_t d) {
  constexpr bool S = std::is_signed_v<T>;
  const __m128i counts = load_q(cpu.q(c));
  const __m128i values = load_q(cpu.q(v));
  __m128i sat = _mm_setzero_si128();
  __m128i r;
  if constexpr (sizeof(T) == 1) {
    // Widen to halfwords, one half at a time.
    const __m128i zero = _mm_setzero_si128();
    __m128i s_lo = _mm_srai_epi16(_mm_unpacklo_epi8(counts, counts), 8);
    __m128i s_hi = _mm_srai_epi16(_mm_unpackhi_epi8(counts, counts), 8);
    __m128i x_lo = S ? _mm_srai_epi16(_mm_unpacklo_epi8(values, values), 8) : _mm_unpacklo_epi8(values, zero);
    __m128i x_hi = S ? _mm_srai_epi16(_mm_unpackhi_epi8(values, values), 8) : _mm_unpackhi_epi8(values, zero);
    __m128i sat_lo, sat_hi;
    __m128i r_lo = shift_vector<Lanes16, 8, S, M>(x_lo, s_lo, &sat_lo);
    __m128i r_hi = shift_vector<Lanes16, 8, S, M>(x_hi, s_hi, &sat_hi);
    const __m128i low_bytes = _mm_set1_epi16(0x00FF);
    r = _mm_packus_epi16(_mm_and_si128(r_lo, low_bytes), _mm_and_si128(r_hi, low_bytes));
    if (M & kSaturate) sat = _mm_or_si128(sat_lo, sat_hi);
  } else if constexpr (sizeof(T) == 2) {
    __m128i s = _mm_srai_epi16(_mm_slli_epi16(counts, 8), 8);
    r = shift_vector<Lanes16, 16, S, M>(values, s, &sat);
  } else {
    __m128i s = _mm_srai_epi32(_mm_slli_epi32(counts, 24), 24);
    r = shift_vector<Lanes32, 32, S, M>(values, s, &sat);
  }
  store_q(cpu.q(d), r);
  return sat;
}

template <class T, Reg R>
inline constexpr bool kVectorised = R == Reg::q && sizeof(T) < 8;

// VSHL and VRSHL.
template <class T, Reg R, bool Round>
inline void shift_routine(uint32_t c, uint32_t v, uint32_t d) {
  GuestCpu cpu = guest_cpu();
  if constexpr (kVectorised<T, R>) {
    shift_q_sse<T, Round ? kRound : kPlain>(cpu, c, v, d);
  } else {
    per_lane<T, R>(cpu, c, v, d, [](T x, int s) { return shift_element<T>(x, s, Round); });
  }
}

// VQSHL and VQRSHL; the operation identifiers 487 and 1069 select rounding.
inline bool rounding_op(uint32_t op) { return op == 487 || op == 1069; }

template <class T, Reg R, bool Round>
inline void saturating_routine_as(GuestCpu cpu, uint32_t c, uint32_t v, uint32_t d) {
  if constexpr (kVectorised<T, R>) {
    __m128i sat = shift_q_sse<T, kSaturate | (Round ? kRound : kPlain)>(cpu, c, v, d);
    if (_mm_movemask_epi8(sat) != 0) cpu.set_qc();
  } else {
    bool saturated = false;
    per_lane<T, R>(cpu, c, v, d,
                   [&saturated](T x, int s) { return saturating_shift_element<T>(x, s, Round, &saturated); });
    if (saturated) cpu.set_qc();
  }
}

template <class T, Reg R>
inline void saturating_routine(uint32_t op, uint32_t c, uint32_t v, uint32_t d) {
  GuestCpu cpu = guest_cpu();
  if (rounding_op(op)) saturating_routine_as<T, R, true>(cpu, c, v, d);
  else saturating_routine_as<T, R, false>(cpu, c, v, d);
}

namespace lane_type {
using s8 = int8_t;
using s16 = int16_t;
using s32 = int32_t;
using s64 = int64_t;
using u8 = uint8_t;
using u16 = uint16_t;
using u32 = uint32_t;
using u64 = uint64_t;
}  // namespace lane_type

}  // namespace

#define KZO_NEON_POLY(name)
#define KZO_NEON_SHIFT(family, sign, bits, reg) KZO_NEON_ENTRY_##family(family##_##sign##bits##_##reg, lane_type::sign##bits, Reg::reg)
#define KZO_NEON_ENTRY_vshl(name, T, R) \
  extern "C" void name(uint32_t c, uint32_t v, uint32_t d) { shift_routine<T, R, false>(c, v, d); }
#define KZO_NEON_ENTRY_vrshl(name, T, R) \
  extern "C" void name(uint32_t c, uint32_t v, uint32_t d) { shift_routine<T, R, true>(c, v, d); }
#define KZO_NEON_ENTRY_vqshl(name, T, R) \
  extern "C" void name(uint32_t op, uint32_t c, uint32_t v, uint32_t d) { saturating_routine<T, R>(op, c, v, d); }
#include "guest_ops/neon_routines.def"
