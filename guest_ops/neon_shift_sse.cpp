// NEON shifts by register in SSE registers: VSHL, VRSHL and the saturating
// VQSHL / VQRSHL on Q registers of every lane width and on D registers of
// 64-bit lanes. The rules are those of the lane-by-lane routines
// (neon_shift.cpp), written for whole vectors, with SSSE3 (PSHUFB,
// PMULHRSW). On a processor without SSSE3 each entry point hands its call
// over to <routine>_lanes of neon_shift.cpp before it does anything else:
// one load and test of the feature mask, and a tail call on the rare side.
#pragma GCC target("ssse3")
#include <emmintrin.h>
#include <tmmintrin.h>

#include <type_traits>

#include "guest_ops/neon_features.h"
#include "guest_ops/neon_shift.h"

using namespace kzo::guest;
using namespace kzo::guest::neon;

namespace {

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
  static __m128i cmpeq(__m128i a, __m128i b) { return _mm_cmpeq_epi16(a, b); }
  static __m128i cmpgt(__m128i a, __m128i b) { return _mm_cmpgt_epi16(a, b); }
  static __m128i sra(__m128i a, int k) { return _mm_srai_epi16(a, k); }
  static __m128i srl(__m128i a, int k) { return _mm_srli_epi16(a, k); }
  static __m128i mullo(__m128i a, __m128i b) { return _mm_mullo_epi16(a, b); }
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
  static __m128i cmpeq(__m128i a, __m128i b) { return _mm_cmpeq_epi32(a, b); }
  static __m128i cmpgt(__m128i a, __m128i b) { return _mm_cmpgt_epi32(a, b); }
  static __m128i sra(__m128i a, int k) { return _mm_srai_epi32(a, k); }
  static __m128i srl(__m128i a, int k) { return _mm_srli_epi32(a, k); }
  // Low halves of the products, without SSE4.1's PMULLD.
  static __m128i mullo(__m128i a, __m128i b) {
    __m128i lo, hi;
    mul(a, b, &lo, &hi);
    return lo;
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

// What a vector of counts says about each container: all ones where the
// shift goes right, the power of two P, and all ones where it goes left by
// N or more (needed only for saturation).
struct Counts {
  __m128i right, p, big;
};

// Byte lookups of 2^k for 16-bit containers. Each count byte c becomes the
// index (c + 16) & 15 = c mod 16, with bit 7 set (a zero lookup) unless
// -16 <= c < 16; a halfword takes its low byte from [1, 2, ..., 128, 0 x 8]
// at that index and its high byte at the index ^ 8.
inline __m128i pow2_index_bytes(__m128i counts) {
  return _mm_adds_epu8(_mm_add_epi8(counts, _mm_set1_epi8(16)), _mm_set1_epi8(0x60));
}
inline __m128i pow2_lookup(__m128i index_pairs) {
  const __m128i table = _mm_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 0, 0, 0, 0, 0, 0, 0, 0);
  return _mm_shuffle_epi8(table, index_pairs);
}

enum Mode : unsigned { kPlain = 0, kRound = 1, kSaturate = 2 };

// One vector of containers: x the extended lanes. For saturating modes
// *sat receives the lanes that saturated.
template <class L, int N, bool Signed, unsigned M>
inline __m128i shift_vector(__m128i x, const Counts& k, __m128i* sat) {
  constexpr int W = L::W;
  constexpr bool kSat = M & kSaturate;
  const __m128i ones = _mm_set1_epi32(-1);
  const __m128i zero = _mm_setzero_si128();
  const __m128i sign = Signed ? L::sra(x, W - 1) : zero;
  // Saturating signed shifts complement negative lanes whichever way they
  // shift, so that the bits a left shift loses are simply the high ones of
  // the product; the left result itself is then the low half of x * P.
  // Otherwise only the lanes shifted right are complemented.
  const __m128i flip = Signed && kSat ? sign : _mm_and_si128(k.right, sign);
  __m128i lo, hi;
  L::mul(_mm_xor_si128(x, flip), k.p, &lo, &hi);
  const __m128i left_result = Signed && kSat ? L::mullo(x, k.p) : lo;
  __m128i r = _mm_or_si128(_mm_andnot_si128(k.right, left_result), _mm_and_si128(k.right, _mm_xor_si128(hi, flip)));
  if (M & kRound) r = L::add(r, _mm_and_si128(k.right, L::srl(_mm_xor_si128(lo, flip), W - 1)));
  if (kSat) {
    // Left shifts that lose bits: by N or more (of x != 0), or with bits
    // shifted out (for signed lanes: into the sign bit or beyond).
    const __m128i big_lost = _mm_andnot_si128(L::cmpeq(x, zero), k.big);
    // All ones where bits were lost. The products are far from overflowing
    // a signed container: z < 2^(W-1) for signed lanes, and 8-bit lanes
    // below a count of 8 fit their halfword.
    __m128i lost;
    if constexpr (N != W) lost = L::cmpgt(lo, L::set1(Signed ? 127 : 255));
    else if constexpr (Signed) lost = _mm_or_si128(L::cmpgt(hi, zero), L::cmpgt(zero, lo));
    else lost = _mm_andnot_si128(L::cmpeq(hi, zero), ones);
    *sat = _mm_or_si128(_mm_andnot_si128(k.right, lost), big_lost);
    const __m128i largest = Signed ? _mm_xor_si128(L::set1(int((1u << (N - 1)) - 1)), sign) : ones;
    r = _mm_or_si128(_mm_andnot_si128(*sat, r), _mm_and_si128(*sat, largest));
  }
  return r;
}

// Signed 16-bit lanes, saturating: the results of shift_vector in about
// two thirds of its operations.
//   left: the low half of x * P. The shift keeps x's value iff
//     w * 2^s < 2^16 with w = (x << 1) ^ sign (0, 1, 2, ... for x = 0, -1,
//     1, ...), so the high half of w * P is zero; from s = 16 on P = 0 and
//     only w = 0 (x = 0) keeps;
//   right, rounding: PMULHRSW by 2^(15-n) = P/2 is (x + 2^(n-1)) >> n
//     exactly for 1 <= n <= 15, and 0 from n = 16 on (P/2 = 0);
//   right, truncating: the high half of z * P as in shift_vector.
// With P cleared in the lanes of the other direction, each product is 0
// there, so the rounding results are simply ORed and the saturation test
// passes the right shifts by itself. Returns all ones in the lanes that did
// not saturate.
template <bool Round>
inline __m128i saturating_s16_vector(__m128i counts, __m128i x, const __m128i p, __m128i* r) {
  const __m128i high = _mm_slli_epi16(counts, 8);
  const __m128i right = _mm_srai_epi16(high, 15);
  const __m128i sign = _mm_srai_epi16(x, 15);
  const __m128i p_left = _mm_andnot_si128(right, p);
  __m128i shifted;
  if constexpr (Round) {
    const __m128i half_p_right = _mm_srli_epi16(_mm_and_si128(right, p), 1);
    shifted = _mm_or_si128(_mm_mullo_epi16(x, p_left), _mm_mulhrs_epi16(x, half_p_right));
  } else {
    const __m128i left = _mm_mullo_epi16(x, p);
    const __m128i right_result = _mm_xor_si128(_mm_mulhi_epu16(_mm_xor_si128(x, sign), p), sign);
    shifted = _mm_xor_si128(left, _mm_and_si128(_mm_xor_si128(left, right_result), right));
  }
  const __m128i w = _mm_xor_si128(_mm_add_epi16(x, x), sign);
  const __m128i big = _mm_cmpgt_epi16(high, _mm_set1_epi16(15 * 256 + 255));
  const __m128i lost = _mm_or_si128(_mm_mulhi_epu16(w, p_left), _mm_and_si128(w, big));
  const __m128i kept = _mm_cmpeq_epi16(lost, _mm_setzero_si128());
  const __m128i largest = _mm_xor_si128(_mm_set1_epi16(0x7FFF), sign);
  *r = _mm_xor_si128(largest, _mm_and_si128(_mm_xor_si128(largest, shifted), kept));
  return kept;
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
    // Widened to halfwords, one half of the register at a time.
    const __m128i index = pow2_index_bytes(counts);
    const __m128i index_high = _mm_xor_si128(index, _mm_set1_epi8(8));
    const __m128i zero = _mm_setzero_si128();
    const __m128i right = _mm_cmpgt_epi8(zero, counts);
    const __m128i big = _mm_cmpgt_epi8(counts, _mm_set1_epi8(7));
    const Counts k_lo{_mm_unpacklo_epi8(right, right), pow2_lookup(_mm_unpacklo_epi8(index, index_high)),
                      _mm_unpacklo_epi8(big, big)};
    const Counts k_hi{_mm_unpackhi_epi8(right, right), pow2_lookup(_mm_unpackhi_epi8(index, index_high)),
                      _mm_unpackhi_epi8(big, big)};
    __m128i x_lo = S ? _mm_srai_epi16(_mm_unpacklo_epi8(values, values), 8) : _mm_unpacklo_epi8(values, zero);
    __m128i x_hi = S ? _mm_srai_epi16(_mm_unpackhi_epi8(values, values), 8) : _mm_unpackhi_epi8(values, zero);
    __m128i sat_lo, sat_hi;
    __m128i r_lo = shift_vector<Lanes16, 8, S, M>(x_lo, k_lo, &sat_lo);
    __m128i r_hi = shift_vector<Lanes16, 8, S, M>(x_hi, k_hi, &sat_hi);
    const __m128i low_bytes = _mm_set1_epi16(0x00FF);
    r = _mm_packus_epi16(_mm_and_si128(r_lo, low_bytes), _mm_and_si128(r_hi, low_bytes));
    if (M & kSaturate) sat = _mm_or_si128(sat_lo, sat_hi);
  } else if constexpr (sizeof(T) == 2) {
    // The count byte of each halfword is its low byte; moved to the high
    // byte it gives the halfword the count's sign.
    const __m128i spread = _mm_setr_epi8(0, 0, 2, 2, 4, 4, 6, 6, 8, 8, 10, 10, 12, 12, 14, 14);
    const __m128i index = _mm_shuffle_epi8(pow2_index_bytes(counts), spread);
    const __m128i high = _mm_slli_epi16(counts, 8);
    const __m128i p = pow2_lookup(_mm_xor_si128(index, _mm_set1_epi16(0x0800)));
    if constexpr (S && (M & kSaturate)) {
      sat = _mm_andnot_si128(saturating_s16_vector<(M & kRound) != 0>(counts, values, p, &r), _mm_set1_epi32(-1));
    } else {
      const Counts k{_mm_srai_epi16(high, 15), p, _mm_cmpgt_epi16(high, _mm_set1_epi16(15 * 256 + 255))};
      r = shift_vector<Lanes16, 16, S, M>(values, k, &sat);
    }
  } else {
    // 2^(s mod 32) as the float with that exponent converted to an integer.
    // 2^31 would overflow the conversion and raise Invalid in the guest's
    // live MXCSR, so it is made as 2^30 doubled.
    const __m128i s = _mm_srai_epi32(_mm_slli_epi32(counts, 24), 24);
    const __m128i in_range = _mm_and_si128(_mm_cmpgt_epi32(s, _mm_set1_epi32(-33)), _mm_cmpgt_epi32(_mm_set1_epi32(32), s));
    const __m128i e = _mm_and_si128(s, _mm_set1_epi32(31));
    const __m128i top = _mm_cmpeq_epi32(e, _mm_set1_epi32(31));
    const __m128i bits = _mm_slli_epi32(_mm_add_epi32(_mm_add_epi32(e, top), _mm_set1_epi32(127)), 23);
    __m128i p = _mm_cvttps_epi32(_mm_castsi128_ps(bits));
    p = _mm_and_si128(_mm_add_epi32(p, _mm_and_si128(p, top)), in_range);
    const Counts k{_mm_srai_epi32(s, 31), p, _mm_cmpgt_epi32(s, _mm_set1_epi32(31))};
    r = shift_vector<Lanes32, 32, S, M>(values, k, &sat);
  }
  store_q(cpu.q(d), r);
  return sat;
}

// ---- 64-bit lanes ----------------------------------------------------------
//
// One lane at a time in the low half of an SSE register, where the 64-bit
// shifts take their count from a register and give 0 for counts of 64 or
// more. Signed right shifts again work on ~x for negative x.

inline __m128i broadcast_sign64(__m128i x) {
  return _mm_shuffle_epi32(_mm_srai_epi32(x, 31), _MM_SHUFFLE(1, 1, 1, 1));
}
inline bool equal64(__m128i a, __m128i b) { return (_mm_movemask_epi8(_mm_cmpeq_epi32(a, b)) & 0xFF) == 0xFF; }

template <bool Signed, unsigned M>
inline __m128i shift_lane64(__m128i x, int s, bool round, bool* saturated) {
  const __m128i sign = Signed ? broadcast_sign64(x) : _mm_setzero_si128();
  if (s >= 0) {
    const __m128i count = _mm_cvtsi32_si128(s);
    __m128i y = _mm_sll_epi64(x, count);
    if (M & kSaturate) {
      // The shift lost bits unless shifting back gives x again.
      const __m128i y_sign = Signed ? broadcast_sign64(y) : _mm_setzero_si128();
      const __m128i back = _mm_xor_si128(_mm_srl_epi64(_mm_xor_si128(y, y_sign), count), y_sign);
      if (!equal64(back, x)) {
        *saturated = true;
        // All ones, or 2^63 - 1 complemented for negative x. Made in a
        // register (the compiler would load a folded constant) so that the
        // routine needs no PIC register after the getter call.
        __m128i ones;
        __asm__("pcmpeqd %0, %0" : "=x"(ones));
        y = Signed ? _mm_xor_si128(_mm_srli_epi64(ones, 1), sign) : ones;
      }
    }
    return y;
  }
  const __m128i z = _mm_xor_si128(x, sign);
  // n = -s negated in the SSE register, n - 1 = ~s in the integer one: no
  // integer register is needed beyond the one holding s.
  const __m128i n = _mm_sub_epi32(_mm_setzero_si128(), _mm_cvtsi32_si128(s));
  __m128i q = _mm_xor_si128(_mm_srl_epi64(z, n), sign);
  if (round) {
    // Bit n-1 of x: of z, complemented for negative x.
    __m128i bit = _mm_xor_si128(_mm_srl_epi64(z, _mm_cvtsi32_si128(~s)), sign);
    q = _mm_add_epi64(q, _mm_srli_epi64(_mm_slli_epi64(bit, 63), 63));
  }
  return q;
}

inline __m128i load_d(const uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
inline void store_d(uint8_t* p, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v); }

template <class T, Reg R, unsigned M>
inline bool shift_64(GuestCpu cpu, uint32_t c, uint32_t v, uint32_t d, bool round) {
  constexpr bool S = std::is_signed_v<T>;
  bool saturated = false;
  const uint8_t* counts = reg_bytes<R>(cpu, c);
  const uint8_t* values = reg_bytes<R>(cpu, v);
  if constexpr (R == Reg::d) {
    store_d(cpu.d_bytes(d), shift_lane64<S, M>(load_d(values), static_cast<int8_t>(counts[0]), round, &saturated));
  } else {
    const int s0 = static_cast<int8_t>(counts[0]), s1 = static_cast<int8_t>(counts[8]);
    const __m128i x = load_q(values);
    const __m128i r0 = shift_lane64<S, M>(x, s0, round, &saturated);
    const __m128i r1 = shift_lane64<S, M>(_mm_unpackhi_epi64(x, x), s1, round, &saturated);
    store_q(cpu.q(d), _mm_unpacklo_epi64(r0, r1));
  }
  return saturated;
}

// VSHL and VRSHL.
template <class T, Reg R, bool Round>
inline void shift_routine(uint32_t c, uint32_t v, uint32_t d) {
  if constexpr (sizeof(T) == 8) shift_64<T, R, kPlain>(guest_cpu(), c, v, d, Round);
  else shift_q_sse<T, Round ? kRound : kPlain>(guest_cpu(), c, v, d);
}

// VQSHL and VQRSHL.
template <class T, bool Round>
inline void saturating_routine_as(GuestCpu cpu, uint32_t c, uint32_t v, uint32_t d) {
  __m128i sat = shift_q_sse<T, kSaturate | (Round ? kRound : kPlain)>(cpu, c, v, d);
  if (_mm_movemask_epi8(sat) != 0) cpu.set_qc();
}

template <class T, Reg R>
inline void saturating_routine(uint32_t op, uint32_t c, uint32_t v, uint32_t d) {
  GuestCpu cpu = guest_cpu();
  if constexpr (sizeof(T) == 8) {
    if (shift_64<T, R, kSaturate>(cpu, c, v, d, rounding_op(op))) cpu.set_qc();
  } else {
    if (rounding_op(op)) saturating_routine_as<T, true>(cpu, c, v, d);
    else saturating_routine_as<T, false>(cpu, c, v, d);
  }
}

}  // namespace

#define KZO_NEON_IN_SSE(x) x
#define KZO_NEON_IN_LANES(x)
#undef KZO_NEON_ENTRY_vshl
#undef KZO_NEON_ENTRY_vrshl
#undef KZO_NEON_ENTRY_vqshl
#define KZO_NEON_LANES(name, ...) \
  (__builtin_expect(!neon_has_feature(kNeonSsse3), 0)) return name##_lanes(__VA_ARGS__)
#define KZO_NEON_ENTRY_vshl(name, T, R)                                                        \
  extern "C" __attribute__((visibility("hidden"))) void name##_lanes(uint32_t, uint32_t, uint32_t); \
  extern "C" void name(uint32_t c, uint32_t v, uint32_t d) {                                   \
    if KZO_NEON_LANES(name, c, v, d);                                                          \
    shift_routine<T, R, false>(c, v, d);                                                       \
  }
#define KZO_NEON_ENTRY_vrshl(name, T, R)                                                       \
  extern "C" __attribute__((visibility("hidden"))) void name##_lanes(uint32_t, uint32_t, uint32_t); \
  extern "C" void name(uint32_t c, uint32_t v, uint32_t d) {                                   \
    if KZO_NEON_LANES(name, c, v, d);                                                          \
    shift_routine<T, R, true>(c, v, d);                                                        \
  }
#define KZO_NEON_ENTRY_vqshl(name, T, R)                                                                 \
  extern "C" __attribute__((visibility("hidden"))) void name##_lanes(uint32_t, uint32_t, uint32_t, uint32_t); \
  extern "C" void name(uint32_t op, uint32_t c, uint32_t v, uint32_t d) {                                \
    if KZO_NEON_LANES(name, op, c, v, d);                                                                \
    saturating_routine<T, R>(op, c, v, d);                                                               \
  }
#include "guest_ops/neon_routines.def"
