/* The two large-argument reductions modulo pi/4.
 *
 * reduce_pi_over_4, in x87 extended precision (the extended path and the x87
 * variant): below 2^30 Cody-Waite, v - m*pi/4 with pi/4 in three doubles
 * (0x3FE921FB54442D00, 0x3CE8469898CC5180, 0xB9DFC8F8CBB5BF6C) below 2^17 and
 * five (0x3FE921FB54400000, 0x3DC0B4611A600000, 0x3B93198A2E000000,
 * 0x396B839A25200000, 0x37027044533E63A0) above, each product exact and each
 * difference's error kept; from 2^30 Payne-Hanek over the 32-bit chunks of
 * 4/pi (trig_four_over_pi_x87), the fraction then multiplied by pi/4 as
 * 0x3FE921FB54400000 + 0x3DC0B4611A626331. The reduced value is good to
 * 2^-60 of itself (ReducePiOver4MatchesMpfr), for the doubles nearest a
 * multiple of pi/2 as well.
 *
 * dd_reduce_pi_over_4, in double-double arithmetic on SSE2 (the SSSE3
 * variant from 2^17): Payne-Hanek over 24-bit integer pieces of 4/pi
 * (trig_four_over_pi_pieces), the products of the argument's two 26/27-bit
 * halves with the pieces exact and summed in three parts. It is compiled
 * here, in a file otherwise built for the x87, with SSE2 arithmetic of its
 * own (each operation rounded once to double, as the two-sums need), which
 * the SSSE3 variant's processor always has. */
#include "math/math_internal.h"

typedef long double ld;

/* Keeps the compiler from moving work on v across a control-word change. */
#define PIN(v) __asm__ volatile("" : "+m"(v))

union ld_bits {
  ld v;
  struct {
    uint64_t mant;
    uint16_t sign_exp;
  } p;
};

/* The head of v to 32 significant bits (Veltkamp's split, in registers). */
static inline ld split32(ld v) {
  ld c = v * 0x1.00000001p32L;
  return c - (c - v);
}

/* Integer part of 0 <= v < 2^63, from its bits. */
static inline uint64_t ld_int_part(ld v) {
  union ld_bits u;
  u.v = v;
  int e = (int)(u.p.sign_exp & 0x7FFF) - 16383;
  if (e < 0) return 0;
  return u.p.mant >> (63 - e);
}

/* An integer next to v (the nearest for |v| < 2^62, within 2 below 2^63),
 * in 64-bit precision with round to nearest. */
static inline ld ld_round(ld v) {
  const ld magic = 0x1.8p63L;
  return (v + magic) - magic;
}

static inline ld two_sum(ld a, ld b, ld* err) {
  ld s = a + b;
  ld bb = s - a;
  *err = (a - (s - bb)) + (b - bb);
  return s;
}

static const double F = 0x1.45f306dc9c883p+0; /* 4/pi */
static const double PI4_SHORT[3] = {0x1.921fb54442d00p-1, 0x1.8469898cc5180p-49, -0x1.fc8f8cbb5bf6cp-98};
static const double PI4_LONG[5] = {0x1.921fb54400000p-1, 0x1.0b4611a600000p-35, 0x1.3198a2e000000p-70,
                                   0x1.b839a25200000p-105, 0x1.27044533e63a0p-143};
static const double PI4_HEAD = 0x1.921fb54400000p-1, PI4_TAIL = 0x1.0b4611a626331p-35;

/* Writes head + tail of r (+ r_lo) as two doubles: the head rounded to
 * about 51 bits so that the tail holds the rest exactly enough. */
static void store_split(ld r, ld r_lo, double* out) {
  ld s = r + r_lo;
  ld s_lo = r_lo - (s - r);
  ld t = s * 6144.0L;
  ld u = s + t;
  PIN(u);
  ld head = u - t;
  out[0] = (double)head;
  out[1] = (double)((s - head) + s_lo);
}

/* Payne-Hanek: v * 4/pi modulo 8 from the chunks of 4/pi, for v >= 2^30.
 * Returns the count g = floor(v * 4/pi) mod 8 and leaves f = v*4/pi - m in
 * *hi + *lo, m the even integer nearest to v*4/pi (|f| <= 1). */
static inline int32_t chunk_reduce(ld v, int E, ld* hi_out, ld* lo_out) {
  /* v * 2^-217 in two parts of at most 32 bits (the head a multiple of
   * 2^(E-31-217)), so that every product with a chunk is exact. */
  ld vs = v * 0x1p-217L;
  ld vh = split32(vs), vl = vs - vh;
  /* Products of vh with entries below ih, and of vl below il, are whole
   * multiples of 8: they do not change the result. */
  int ih = E >= 33 ? (E - 33) / 32 + 1 : 1;
  int il = E >= 65 ? (E - 65) / 32 + 1 : 1;
  if (ih > 252) ih = 252;
  if (il > 252) il = 252;
  /* The lowest bit of vh * entry (ih + k) weighs 2^(E-30-32(ih+k)), that of
   * vl * entry (il + k) 2^(E-62-32(il+k)): the products are added pairwise
   * from the heaviest down with their rounding errors kept. The
   * first two pairs are taken less a multiple of 8 (exactly: p < 2^66, so
   * the rounded p/8 is an integer within 2 of it and the difference has few
   * bits) and the sum is brought to [-1, 1], less an even count, after
   * each, so that it keeps its fraction bits; later products are below 8. */
  ld hi = 0, lo = 0, err;
  ld count = 1024.0L; /* an even count, kept as a float (no conversions in the loop) */
  for (int k = 0; k < 2; k++) {
    ld ph = vh * trig_four_over_pi_x87[ih + k], pl = vl * trig_four_over_pi_x87[il + k];
    ph -= 8.0L * ld_round(ph * 0.125L);
    pl -= 8.0L * ld_round(pl * 0.125L);
    hi = two_sum(hi, ph, &err);
    lo += err;
    hi = two_sum(hi, pl, &err);
    lo += err;
    ld j = 2.0L * ld_round(hi * 0.5L);
    hi -= j;
    count += j;
  }
  for (int k = 2; k < 4; k++) {
    hi = two_sum(hi, vh * trig_four_over_pi_x87[ih + k], &err);
    lo += err;
    hi = two_sum(hi, vl * trig_four_over_pi_x87[il + k], &err);
    lo += err;
  }
  /* Pairs 4 to 6 (seven pairs reach 2^-150) are below 2^-62: a plain sum
   * of them is good to 2^-126. */
  ld rest = 0;
  for (int k = 4; k < 7; k++)
    rest += vh * trig_four_over_pi_x87[ih + k] + vl * trig_four_over_pi_x87[il + k];
  lo += rest;
  {
    ld j = 2.0L * ld_round(hi * 0.5L);
    hi -= j;
    count += j;
    ld s = hi + lo;
    lo = lo - (s - hi);
    hi = s;
  }
  if (hi > 1.0L) {
    hi -= 2.0L;
    count += 2.0L;
  } else if (hi < -1.0L) {
    hi += 2.0L;
    count -= 2.0L;
  }
  *hi_out = hi;
  *lo_out = lo;
  if (hi + lo < 0) count -= 1.0L;
  return (int32_t)(ld_int_part(count) & 7);
}

/* v * 4/pi reduced by Payne-Hanek and multiplied back by pi/4, as an
 * extended head and tail; returns the count. */
int32_t reduce_chunks_extended(ld v, int e, ld* r_out, ld* r_lo_out) {
  ld hi, lo;
  int32_t count = chunk_reduce(v, e - 16383, &hi, &lo);
  /* (hi + lo) * pi/4 with pi/4 = head + tail, the head products exact. */
  ld hh = split32(hi), hl = hi - hh, e1, e2, e3;
  ld r = two_sum(hh * (ld)PI4_HEAD, hl * (ld)PI4_HEAD, &e1);
  r = two_sum(r, hh * (ld)PI4_TAIL, &e2);
  r = two_sum(r, hl * (ld)PI4_TAIL + lo * ((ld)PI4_HEAD + (ld)PI4_TAIL), &e3);
  *r_out = r;
  *r_lo_out = e1 + e2 + e3;
  return count;
}

/* The reduction for a value whose biased extended exponent is e; the
 * control word is already the working one. */
static inline int32_t reduce_core(ld v, int e, double* out) {
  if (e < 16413) {
    ld q = v * (ld)F;
    uint64_t g = ld_int_part(q);
    ld m = (ld)((g + 1) & ~(uint64_t)1);
    const double* parts = e < 16383 + 17 ? PI4_SHORT : PI4_LONG;
    int n = e < 16383 + 17 ? 3 : 5;
    ld r = v - m * (ld)parts[0], r_lo = 0, err;
    for (int i = 1; i < n; i++) {
      r = two_sum(r, -(m * (ld)parts[i]), &err);
      r_lo += err;
    }
    store_split(r, r_lo, out);
    return (int32_t)g;
  }
  ld r, r_lo;
  int32_t count = reduce_chunks_extended(v, e, &r, &r_lo);
  store_split(r, r_lo, out);
  return count;
}

int32_t reduce_pi_over_4(ld v, int32_t bias, double* out) {
  uint16_t cw = x87_get_cw(), work = X87_WORK_CW(cw);
  if (cw != work) x87_set_cw(work);
  PIN(v);
  union ld_bits u;
  u.v = v;
  int32_t count = reduce_core(v, u.p.sign_exp & 0x7FFF, out);
  PIN(out[0]);
  PIN(out[1]);
  if (cw != work) x87_set_cw(cw);
  return count + bias;
}

/* Double-double functions: SSE2 arithmetic in an x87 file. */
#define DD_FUNCTION __attribute__((target("sse2,fpmath=sse")))
#define DD_INLINE static inline __attribute__((always_inline, target("sse2,fpmath=sse")))

DD_INLINE double dd_two_sum(double a, double b, double* err) {
  double s = a + b, bb = s - a;
  *err = (a - (s - bb)) + (b - bb);
  return s;
}

DD_INLINE void dd_split26(double a, double* hi, double* lo) {
  double c = 134217729.0 * a;
  *hi = c - (c - a);
  *lo = a - *hi;
}

DD_INLINE double dd_two_prod(double a, double b, double* err) {
  double p = a * b, ah, al, bh, bl;
  dd_split26(a, &ah, &al);
  dd_split26(b, &bh, &bl);
  *err = ((ah * bh - p) + ah * bl + al * bh) + al * bl;
  return p;
}

DD_INLINE double dd_round_int(double v) { /* |v| < 2^51 */
  return (v + 0x1.8p52) - 0x1.8p52;
}

/* 2^e, built from its bits (the generic from_bits would be an x87 call here). */
DD_INLINE double dd_pow2(int e) {
  union { uint64_t u; double d; } v = {(uint64_t)(e + 1023) << 52};
  return v.d;
}

DD_FUNCTION int32_t dd_reduce_pi_over_4(double ax, double* hi_out, double* lo_out) {
  uint64_t b = bits_of(ax);
  int e = (int)((b >> 52) & 0x7FF) - 1075;  /* ax = X * 2^e, X of 53 bits */
  uint64_t X = (b & 0xFFFFFFFFFFFFFull) | (1ull << 52);
  double xh = (double)(int64_t)(X >> 26), xl = (double)(int64_t)(X & 0x3FFFFFFull);
  /* xh * piece_i weighs 2^(e+3-24i), xl * piece_i 2^(e-23-24i): pieces below
   * these starts only add multiples of 8. */
  int ih = e >= 0 ? e / 24 + 1 : 0;
  int il = e >= 26 ? (e - 26) / 24 + 1 : 0;
  /* xh * piece_k and xl * piece_(il-ih+k) are added pairwise, the heaviest
   * first; the sum is kept in three parts (a cascade of exact two-sums), so
   * that nothing is lost before the leading bits cancel (down to 2^-62 for
   * some doubles). The first two pairs are taken less a multiple of 8 and
   * the sum is brought to [-1, 1] after each; later products are below 32. */
  double hi = 0, mid = 0, lo = 0, e1, e2;
  int32_t count = 0;
  double wh = dd_pow2(e + 3 - 24 * ih), wl = dd_pow2(e - 23 - 24 * il);  /* weights of the first pair */
  for (int k = 0; k < 9; k++, wh *= 0x1p-24, wl *= 0x1p-24) {
    double ph = xh * trig_four_over_pi_pieces[ih + k] * wh;
    double pl = xl * trig_four_over_pi_pieces[il + k] * wl;
    if (k < 2) {
      ph -= 8.0 * dd_round_int(ph * 0.125);
      pl -= 8.0 * dd_round_int(pl * 0.125);
    }
    hi = dd_two_sum(hi, ph, &e1);
    mid = dd_two_sum(mid, e1, &e2);
    lo += e2;
    hi = dd_two_sum(hi, pl, &e1);
    mid = dd_two_sum(mid, e1, &e2);
    lo += e2;
    if (k < 2) {
      double j = 2.0 * dd_round_int(hi * 0.5);
      hi -= j;
      count += (int32_t)j;
    }
  }
  {
    double j = 2.0 * dd_round_int(hi * 0.5);
    hi -= j;
    count += (int32_t)j;
    hi = dd_two_sum(hi, mid, &mid);
    mid = dd_two_sum(mid, lo, &lo);
    hi = dd_two_sum(hi, mid, &mid);
  }
  if (hi > 1.0) {
    hi -= 2.0;
    count += 2;
  } else if (hi < -1.0) {
    hi += 2.0;
    count -= 2;
  }
  hi = dd_two_sum(hi, mid, &e1);
  lo = e1 + lo;
  /* (hi + lo) * pi/4. */
  double p4h = 0.5 * trig_pi_over_2_parts[0], p4l = 0.5 * trig_pi_over_2_parts[1], err;
  double yh = dd_two_prod(hi, p4h, &err);
  err += hi * p4l + lo * p4h;
  double y = yh + err;
  *lo_out = err - (y - yh);
  *hi_out = y;
  return count;
}

