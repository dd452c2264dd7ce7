/* Reference results of the floating-point conversions from real ARM
 * instructions, run under an ARM emulator at build time. Freestanding (no C
 * library): it builds every case itself from fixed seeds, executes each
 * instruction word from a small executable buffer with the whole register
 * bank and FPSCR set up, and writes one VfpRecord per case to stdout.
 *
 * Families: VCVTA/N/P/M scalar and Advanced SIMD; VCVT between floating
 * point and fixed point for every fraction-bit count; VCVTB/VCVTT in both
 * directions; the Advanced SIMD VCVT.F16.F32 and VCVT.F32.F16. Inputs: the
 * special values with their neighbours and both signs, NaNs of both kinds,
 * and seeded random values; FPSCR settings: rounding mode, flush to zero,
 * default NaN and alternative half precision, in all combinations where
 * the instruction reads them. */
#include "vfp_reference.h"
#include "../arm_system.h"
#include "../arm_run_insn.h"

typedef uint32_t u32;
typedef uint64_t u64;

static uint8_t bank[kVfpBankBytes] __attribute__((aligned(8)));

/* ---- output ---- */
static struct VfpRecord batch[256];
static u32 batched;
static void flush_batch(void) {
  arm_write_all(batch, batched * sizeof batch[0]);
  batched = 0;
}
static u32 seed_counter = 1;

/* Runs insn on a bank of filler with src at src_off; records dst. */
static struct VfpRecord* record(u32 insn, u32 fpscr, const u32* src, u32 src_off, u32 src_len, u32 dst_off,
                                u32 dst_len) {
  if (batched == sizeof batch / sizeof batch[0]) flush_batch();
  struct VfpRecord* r = &batch[batched++];
  for (u32 i = 0; i < sizeof *r / 4; i++) ((u32*)r)[i] = 0;
  r->insn = insn;
  r->fpscr_in = fpscr;
  r->seed = seed_counter++;
  r->src_off = (uint16_t)src_off;
  r->src_len = (uint16_t)src_len;
  r->dst_off = (uint16_t)dst_off;
  r->dst_len = (uint16_t)dst_len;
  for (u32 i = 0; i < (src_len + 3) / 4; i++) r->src[i] = src[i];
  vfp_fill_bank(bank, r);
  u32 f = fpscr;
  arm_execute(insn, bank, &f);
  r->fpscr_out = f;
  for (u32 i = 0; i < dst_len; i++) r->dst[i / 4] |= (u32)bank[dst_off + i] << (8 * (i % 4));
  r->bank_hash = vfp_bank_hash(bank);
  return r;
}

/* ---- random numbers ---- */
static u32 rng_state = 0x2545F491u;
static u32 rnd(void) {
  u32 x = rng_state;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return rng_state = x;
}
static u32 below(u32 n) { return (u32)(((u64)rnd() * n) >> 32); }

/* ---- FPSCR ---- */
enum { RMODE_SHIFT = 22, FZ = 1u << 24, DN = 1u << 25, AHP = 1u << 26 };
/* Random NZCV and QC, which no conversion changes. */
static u32 with_status(u32 fpscr) { return fpscr | (rnd() & 0xF8000000u); }

/* ---- special values ---- */
static u32 f32_bits(float f) {
  union { float f; u32 u; } v = {f};
  return v.u;
}
static u64 f64_bits(double d) {
  union { double d; u64 u; } v = {d};
  return v.u;
}

static const double kBases[] = {
    0.25, 0.5, 0.75, 1.0, 1.5, 1.8, 2.0, 2.4, 2.5, 3.5, 0.9, 1.2,
    8388608.0, 16777216.0, 16777217.0, 2147483648.0, 2147483647.5, 2147483646.5, 2147483647.0,
    4294967296.0, 4294967295.5, 4294967295.0, 65504.0, 65520.0, 131008.0, 131072.0,
    6.103515625e-05 /* 2^-14 */, 5.9604644775390625e-08 /* 2^-24 */, 2.98023223876953125e-08 /* 2^-25 */,
    4.470348358154296875e-08 /* 3*2^-26 */, 1.0e-30, 1.00048828125 /* 1+2^-11 */, 32768.0, 65536.0, 255.998,
    256.0, 40000.0, 3.0e9, 3.7};

static u32 f32_specials[512], n_f32_specials;
static u64 f64_specials[512], n_f64_specials;

static void add_f32(u32 v) {
  f32_specials[n_f32_specials++] = v;
  f32_specials[n_f32_specials++] = v ^ 0x80000000u;
}
static void add_f64(u64 v) {
  f64_specials[n_f64_specials++] = v;
  f64_specials[n_f64_specials++] = v ^ 0x8000000000000000ull;
}

static void make_specials(void) {
  static const u32 f32_fixed[] = {0, 1, 0x007FFFFF, 0x00800000, 0x7F7FFFFF, 0x7F800000, 0x7F800001,
                                  0x7FBFFFFF, 0x7FC00000, 0x7FC00001, 0x7FFFFFFF, 0x7FA00000};
  static const u64 f64_fixed[] = {0, 1, 0x000FFFFFFFFFFFFFull, 0x0010000000000000ull, 0x7FEFFFFFFFFFFFFFull,
                                  0x7FF0000000000000ull, 0x7FF0000000000001ull, 0x7FF7FFFFFFFFFFFFull,
                                  0x7FF8000000000000ull, 0x7FF8000000000001ull, 0x7FFFFFFFFFFFFFFFull};
  for (u32 i = 0; i < sizeof f32_fixed / 4; i++) add_f32(f32_fixed[i]);
  for (u32 i = 0; i < sizeof f64_fixed / 8; i++) add_f64(f64_fixed[i]);
  for (u32 i = 0; i < sizeof kBases / sizeof kBases[0]; i++) {
    u32 f = f32_bits((float)kBases[i]);
    add_f32(f - 1);
    add_f32(f);
    add_f32(f + 1);
    u64 d = f64_bits(kBases[i]);
    add_f64(d - 1);
    add_f64(d);
    add_f64(d + 1);
  }
}

/* Random values: a quarter any bit pattern, the rest with an exponent in
 * [bias + lo, bias + hi], some with the low fraction bits cleared so that
 * ties and integers come up often. */
static u32 random_f32(int lo, int hi) {
  u32 v = rnd();
  if (below(4) == 0) return v;
  u32 e = (u32)(127 + lo + (int)below((u32)(hi - lo + 1)));
  v = (v & 0x807FFFFFu) | e << 23;
  if (below(3) == 0) v &= ~((1u << below(23)) - 1);
  return v;
}
static u64 random_f64(int lo, int hi) {
  u64 v = (u64)rnd() << 32 | rnd();
  if (below(4) == 0) return v;
  u64 e = (u64)(1023 + lo + (int)below((u32)(hi - lo + 1)));
  v = (v & 0x800FFFFFFFFFFFFFull) | e << 52;
  if (below(3) == 0) v &= ~(((u64)1 << below(52)) - 1);
  return v;
}

/* ---- families ---- */
static const u32 kDirectedFpscr[] = {0u << RMODE_SHIFT, 1u << RMODE_SHIFT, 2u << RMODE_SHIFT, 3u << RMODE_SHIFT, FZ};

static void directed_scalar_case(u32 rm, u32 is_signed, u32 f64, u64 x, u32 fpscr) {
  u32 d = below(32), m = below(32);
  u32 src[2] = {(u32)x, (u32)(x >> 32)};
  record(vfp_directed_scalar(rm, is_signed, f64, d, m), with_status(fpscr), src, f64 ? 8 * m : 4 * m, f64 ? 8 : 4,
         4 * d, 4);
}

static void directed_scalars(void) {
  for (u32 rm = 0; rm < 4; rm++)
    for (u32 is_signed = 0; is_signed < 2; is_signed++)
      for (u32 f64 = 0; f64 < 2; f64++) {
        u32 n = f64 ? n_f64_specials : n_f32_specials;
        for (u32 i = 0; i < n; i++)
          for (u32 s = 0; s < sizeof kDirectedFpscr / 4; s++)
            directed_scalar_case(rm, is_signed, f64, f64 ? f64_specials[i] : f32_specials[i], kDirectedFpscr[s]);
        for (u32 i = 0; i < 2000; i++)
          directed_scalar_case(rm, is_signed, f64, f64 ? random_f64(-3, 34) : random_f32(-3, 34),
                               kDirectedFpscr[below(5)]);
      }
}

static void directed_vectors(void) {
  for (u32 rm = 0; rm < 4; rm++)
    for (u32 is_unsigned = 0; is_unsigned < 2; is_unsigned++)
      for (u32 q = 0; q < 2; q++)
        for (u32 i = 0; i < 400; i++) {
          u32 lanes = q ? 4 : 2, src[4];
          for (u32 l = 0; l < lanes; l++)
            src[l] = below(2) ? f32_specials[below(n_f32_specials)] : random_f32(-3, 34);
          u32 fpscr = with_status(kDirectedFpscr[below(5)]);
          /* The scalar instruction on each lane first (S0 <- S1). */
          u32 value[4] = {0}, flags[4] = {0};
          for (u32 l = 0; l < lanes; l++) {
            struct VfpRecord* lane = record(vfp_directed_scalar(rm, !is_unsigned, 0, 0, 1), fpscr, &src[l], 4, 4, 0, 4);
            value[l] = lane->dst[0];
            flags[l] = lane->fpscr_out & 0xFF;
            batched--; /* only the vector record is kept */
          }
          u32 m = q ? 2 * below(16) : below(32);
          u32 d = below(4) == 0 ? m : q ? 2 * below(16) : below(32);
          struct VfpRecord* r =
              record(vfp_directed_vector(rm, is_unsigned, q, d, m), fpscr, src, 8 * m, 4 * lanes, 8 * d, 4 * lanes);
          for (u32 l = 0; l < lanes; l++) {
            r->lane_value[l] = value[l];
            r->lane_flags[l] = (uint8_t)flags[l];
          }
        }
}


/* VCVT to and from fixed point: every form and fraction-bit count. Inputs
 * to fixed point are values y around the range limits (and zeros, halves,
 * ones) scaled by 2^-F, their neighbours, the specials and random values;
 * inputs from fixed point are boundary words and random ones. */
static double pow2(int n) {
  union { u64 u; double d; } v = {(u64)(1023 + n) << 52};
  return v.d;
}

static void fixed_case(u32 f64, u32 to_fixed, u32 is_unsigned, u32 sx, u32 fbits, u64 x) {
  u32 r = below(32);
  u32 src[2] = {(u32)x, (u32)(x >> 32)};
  u32 fpscr = with_status(below(4) << RMODE_SHIFT | (below(3) == 0 ? FZ : 0) | (below(2) ? DN : 0) |
                          (below(2) ? AHP : 0));
  /* From fixed point, a double register's operand is its low word. */
  u32 src_len = f64 ? (to_fixed ? 8 : 4) : 4;
  record(vfp_fixed(f64, to_fixed, is_unsigned, sx, fbits, r), fpscr, src, f64 ? 8 * r : 4 * r, src_len,
         f64 ? 8 * r : 4 * r, f64 ? 8 : 4);
}

static void fixed_points(void) {
  static const u32 words[] = {0, 1, 2, 0x7FFF, 0x8000, 0x8001, 0xFFFF, 0xFFF0, 0x10000, 0x7FFFFFFF, 0x80000000u,
                              0x80000001u, 0xFFFFFFFFu, 16777217, 0x01000001, 0x00FFFFFF, 0xFFFFFF01u, 0x12345678};
  for (u32 f64 = 0; f64 < 2; f64++)
    for (u32 is_unsigned = 0; is_unsigned < 2; is_unsigned++)
      for (u32 sx = 0; sx < 2; sx++) {
        u32 size = sx ? 32 : 16;
        for (u32 fbits = 1; fbits <= size; fbits++) {
          /* to fixed point */
          double half_range = pow2((int)size - 1), range = pow2((int)size);
          const double ys[] = {0.0, 0.5, 0.99, 1.0, 1.5, 3.7, half_range - 1, half_range - 0.5, half_range,
                               half_range + 1, range - 1, range - 0.002, range, range + 1,
                               2147483648.0, 4294967296.0, 9.2233720368547758e18, 3.0e9, 40000.0, 256.0};
          for (u32 i = 0; i < sizeof ys / sizeof ys[0]; i++)
            for (int sign = 0; sign < 2; sign++) {
              double y = (sign ? -ys[i] : ys[i]) * pow2(-(int)fbits);
              u64 bits = f64 ? f64_bits(y) : f32_bits((float)y);
              fixed_case(f64, 1, is_unsigned, sx, fbits, bits);
              if (below(2)) fixed_case(f64, 1, is_unsigned, sx, fbits, bits + 1);
              if (below(2)) fixed_case(f64, 1, is_unsigned, sx, fbits, bits - 1);
            }
          for (u32 i = 0; i < 6; i++)
            fixed_case(f64, 1, is_unsigned, sx, fbits,
                       f64 ? f64_specials[below(n_f64_specials)] : f32_specials[below(n_f32_specials)]);
          for (u32 i = 0; i < 12; i++)
            fixed_case(f64, 1, is_unsigned, sx, fbits,
                       f64 ? random_f64(-(int)fbits - 2, (int)size - (int)fbits + 2)
                           : random_f32(-(int)fbits - 2, (int)size - (int)fbits + 2));
          /* from fixed point */
          for (u32 i = 0; i < sizeof words / 4; i++) fixed_case(f64, 0, is_unsigned, sx, fbits, words[i] | (u64)rnd() << 32);
          for (u32 i = 0; i < 12; i++) fixed_case(f64, 0, is_unsigned, sx, fbits, (u64)rnd() << 32 | rnd());
        }
      }
}

/* VCVTB/VCVTT both ways and the Advanced SIMD half conversions. Every
 * halfword is widened once (settings taken in turn); the special halves and
 * singles go through all 32 settings of RMode, FZ, DN and AHP; random
 * values and registers fill the rest, with overlapping source and
 * destination registers both ways the vector encodings allow. */
static const u32 kHalfSpecials[] = {0, 0x0001, 0x0200, 0x03FF, 0x0400, 0x3555, 0x3C00, 0x7BFF,
                                    0x7C00, 0x7C01, 0x7DFF, 0x7E00, 0x7E01, 0x7FFF};

static u32 setting(u32 i) { return (i & 3) << RMODE_SHIFT | (i & 4 ? FZ : 0) | (i & 8 ? DN : 0) | (i & 16 ? AHP : 0); }

static void half_widen_case(u32 h, u32 fpscr) {
  u32 top = below(2), m = below(32), d = below(32);
  u32 src = top ? (rnd() & 0xFFFF) | h << 16 : (rnd() & 0xFFFF0000u) | h;
  record(vfp_half_scalar(0, top, d, m), with_status(fpscr), &src, 4 * m, 4, 4 * d, 4);
}
static void half_narrow_case(u32 x, u32 fpscr) {
  u32 top = below(2), m = below(32), d = below(32);
  record(vfp_half_scalar(1, top, d, m), with_status(fpscr), &x, 4 * m, 4, 4 * d, 4);
}
static u32 random_half(void) {
  return below(3) == 0 ? kHalfSpecials[below(sizeof kHalfSpecials / 4)] | (rnd() & 0x8000) : rnd() & 0xFFFF;
}

static void half_conversions(void) {
  for (u32 h = 0; h < 0x10000; h++) half_widen_case(h, setting(h * 7));
  for (u32 i = 0; i < sizeof kHalfSpecials / 4; i++)
    for (u32 st = 0; st < 32; st++) {
      half_widen_case(kHalfSpecials[i], setting(st));
      half_widen_case(kHalfSpecials[i] | 0x8000, setting(st));
    }
  for (u32 i = 0; i < n_f32_specials; i++)
    for (u32 st = 0; st < 32; st++) half_narrow_case(f32_specials[i], setting(st));
  for (u32 i = 0; i < 8000; i++) half_narrow_case(random_f32(-28, 18), setting(below(32)));

  for (u32 i = 0; i < 3000; i++) {
    /* VCVT.F16.F32 Dd, Qm */
    u32 src[4];
    for (u32 l = 0; l < 4; l++) src[l] = below(2) ? f32_specials[below(n_f32_specials)] : random_f32(-28, 18);
    u32 m = 2 * below(16), d = below(4) == 0 ? m + below(2) : below(32);
    record(vfp_half_vector(0, d, m), with_status(setting(below(32))), src, 8 * m, 16, 8 * d, 8);
    /* ... and with every lane in the normal half-precision range */
    for (u32 l = 0; l < 4; l++) src[l] = (random_f32(-14, 15) & 0x7FFFFFFFu) | (rnd() & 0x80000000u);
    record(vfp_half_vector(0, d, m), with_status(setting(below(32))), src, 8 * m, 16, 8 * d, 8);
    /* VCVT.F32.F16 Qd, Dm */
    u32 halves[2] = {random_half() | random_half() << 16, random_half() | random_half() << 16};
    u32 qd = 2 * below(16), dm = below(4) == 0 ? qd + below(2) : below(32);
    record(vfp_half_vector(1, qd, dm), with_status(setting(below(32))), halves, 8 * dm, 8, 8 * qd, 16);
  }
}

int main(void) {
  arm_exec_start();
  make_specials();
  directed_scalars();
  directed_vectors();
  fixed_points();
  half_conversions();
  flush_batch();
  return 0;
}

void _start(void) __attribute__((naked, noreturn));
void _start(void) {
  __asm__ volatile("bl main\n\tmov r7, #1\n\tsvc #0");
}
