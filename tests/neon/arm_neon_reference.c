/* Reference results of the NEON integer instructions from a real ARM
 * processor (run under an ARM emulator at build time). Freestanding: it
 * makes its own cases from fixed tables and a seeded generator, executes
 * the instruction on them, and writes one record per execution to stdout:
 * the routine, the two source registers, the destination and FPSCR after
 * the instruction (QC cleared before it).
 *
 * Cases:
 *   8-bit polynomial forms: every pair of bytes;
 *   VMULL.P64: pairs of edge values, and random pairs of random lengths;
 *   shifts: every edge value of the lane type with every count from -N-2 to
 *   N+2 and the far counts +-40, +-127, -128; values 2^k, 2^k-1, -2^k and
 *   -2^k-1 around the count where they stop fitting; seeded random lanes
 *   (random lengths and signs) with counts mostly in -N-1 .. N+1; single
 *   lanes at the edge of fitting among lanes shifted right (for QC); a few
 *   registers used as their own counts. Counts of lanes wider than 8 bits
 *   carry random junk above their low byte in half the lanes.
 */
#include "tests/neon/neon_record.h"
#include "../arm_system.h"

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;

/* The compiler calls these for structure copies; bytes through volatile
 * pointers so that the loops are not turned back into calls. */
void* memcpy(void* d, const void* s, unsigned n) {
  volatile u8* o = d;
  const volatile u8* i = s;
  while (n--) *o++ = *i++;
  return d;
}
void* memset(void* d, int c, unsigned n) {
  volatile u8* o = d;
  while (n--) *o++ = (u8)c;
  return d;
}

static u8 out_buf[1 << 16];
static u32 out_len;
static void flush(void) {
  arm_write_all(out_buf, out_len);
  out_len = 0;
}
static void emit(const struct NeonRecord* r) {
  if (out_len + sizeof *r > sizeof out_buf) flush();
  __builtin_memcpy(out_buf + out_len, r, sizeof *r);
  out_len += sizeof *r;
}

static u64 rng_state = 0x9E3779B97F4A7C15ull;
static u64 rng(void) {
  u64 x = rng_state;
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  rng_state = x;
  return x * 0x2545F4914F6CDD1Dull;
}

/* One instruction on D0/D1 (or Q0/Q1) into D2 (or Q2). For the shifts D0/Q0
 * holds the counts and D1/Q1 the values. */
#define KZO_QC_CLEAR "vmrs r3, fpscr\n\tbic r3, r3, #0x08000000\n\tvmsr fpscr, r3\n\t"
#define KZO_QC_READ "\n\tvmrs r3, fpscr\n\tstr r3, [%3]"
#define KZO_ARM_D(insn)                                                                                  \
  __asm__ volatile(KZO_QC_CLEAR "vld1.8 {d0}, [%1]\n\tvld1.8 {d1}, [%2]\n\t" insn "\n\tvst1.8 {d2}, [%0]" \
                   KZO_QC_READ : : "r"(r->out), "r"(r->a), "r"(r->b), "r"(&r->fpscr)                   \
                   : "r3", "d0", "d1", "d2", "memory")
#define KZO_ARM_Q(insn)                                                                   \
  __asm__ volatile(KZO_QC_CLEAR "vld1.8 {d0-d1}, [%1]\n\tvld1.8 {d2-d3}, [%2]\n\t" insn \
                   "\n\tvst1.8 {d4-d5}, [%0]" KZO_QC_READ                               \
                   : : "r"(r->out), "r"(r->a), "r"(r->b), "r"(&r->fpscr)               \
                   : "r3", "d0", "d1", "d2", "d3", "d4", "d5", "memory")
#define KZO_ARM_L(insn)                                                                                     \
  __asm__ volatile(KZO_QC_CLEAR "vld1.8 {d0}, [%1]\n\tvld1.8 {d1}, [%2]\n\t" insn "\n\tvst1.8 {d4-d5}, [%0]" \
                   KZO_QC_READ : : "r"(r->out), "r"(r->a), "r"(r->b), "r"(&r->fpscr)                      \
                   : "r3", "d0", "d1", "d4", "d5", "memory")

static void exec_vmul_p8_d(struct NeonRecord* r) { KZO_ARM_D("vmul.p8 d2, d0, d1"); }
static void exec_vmul_p8_q(struct NeonRecord* r) { KZO_ARM_Q("vmul.p8 q2, q0, q1"); }
static void exec_vmull_p8(struct NeonRecord* r) { KZO_ARM_L("vmull.p8 q2, d0, d1"); }
static void exec_vmull_p64(struct NeonRecord* r) { KZO_ARM_L("vmull.p64 q2, d0, d1"); }

/* The shifts: VQSHL and VQRSHL share a routine; r->round picks VQRSHL. */
#define KZO_ARM_SHIFT_d(m, dt) KZO_ARM_D(m "." dt " d2, d1, d0")
#define KZO_ARM_SHIFT_q(m, dt) KZO_ARM_Q(m "." dt " q2, q1, q0")
#define KZO_NEON_POLY(name)
#define KZO_NEON_SHIFT(family, sign, bits, reg)                              \
  static void exec_##family##_##sign##bits##_##reg(struct NeonRecord* r) { \
    if (r->round) KZO_ARM_SHIFT_##reg(KZO_ARM_R_##family, #sign #bits);    \
    else KZO_ARM_SHIFT_##reg(#family, #sign #bits);                          \
  }
#define KZO_ARM_R_vshl "vshl"
#define KZO_ARM_R_vrshl "vrshl"
#define KZO_ARM_R_vqshl "vqrshl"
#include "guest_ops/neon_routines.def"
#undef KZO_NEON_POLY
#undef KZO_NEON_SHIFT

struct Routine {
  void (*exec)(struct NeonRecord*);
  int bits, is_signed, bytes, saturating;
};
#define KZO_NEON_POLY(name) {exec_##name, 0, 0, 0, 0},
#define KZO_NEON_SHIFT(family, sign, bits, reg) \
  {exec_##family##_##sign##bits##_##reg, bits, #sign[0] == 's', #reg[0] == 'q' ? 16 : 8, #family[1] == 'q'},
static const struct Routine routines[] = {
#include "guest_ops/neon_routines.def"
};
#undef KZO_NEON_POLY
#undef KZO_NEON_SHIFT

static void run(u32 index, u32 round, const u8* a, const u8* b) {
  struct NeonRecord r;
  __builtin_memset(&r, 0, sizeof r);
  r.routine = (u16)index;
  r.round = (u8)round;
  __builtin_memcpy(r.a, a, 16);
  __builtin_memcpy(r.b, b, 16);
  routines[index].exec(&r);
  emit(&r);
}

static void put_lane(u8* reg, int bits, int i, u64 v) {
  for (int k = 0; k < bits / 8; ++k) reg[i * bits / 8 + k] = (u8)(v >> (8 * k));
}
static u64 mask_of(int bits) { return bits == 64 ? ~0ull : (1ull << bits) - 1; }

/* Lanes of one shift routine, gathered into registers of counts and values. */
static u8 lane_counts[16], lane_values[16];
static int lanes_used;
static void flush_lanes(u32 index, u32 round) {
  if (lanes_used == 0) return;
  run(index, round, lane_counts, lane_values);
  lanes_used = 0;
  for (int i = 0; i < 16; ++i) lane_counts[i] = lane_values[i] = (u8)rng();
}
static void add_lane(u32 index, u32 round, u64 value, int count) {
  const struct Routine* t = &routines[index];
  int lanes = t->bytes * 8 / t->bits;
  u64 c = (u8)count;
  if (t->bits > 8 && (rng() & 1)) c |= rng() << 8;  /* junk above the count byte */
  put_lane(lane_counts, t->bits, lanes_used, c & mask_of(t->bits));
  put_lane(lane_values, t->bits, lanes_used, value & mask_of(t->bits));
  if (++lanes_used == lanes) flush_lanes(index, round);
}

static void shift_cases(u32 index, u32 round) {
  const struct Routine* t = &routines[index];
  const int n = t->bits;
  const u64 m = mask_of(n), top = 1ull << (n - 1);
  const u64 edges[] = {0, 1, 2, 3, top - 1, top, top + 1, m, m - 1, top >> 1, m ^ (top >> 1),
                       0x5555555555555555ull & m, 0xAAAAAAAAAAAAAAAAull & m, (1ull << (n / 2)) - 1};
  static const int far[] = {40, -40, 127, -127, -128};
  lanes_used = 0;
  for (unsigned e = 0; e < sizeof edges / sizeof edges[0]; ++e) {
    for (int s = -n - 2; s <= n + 2; ++s) add_lane(index, round, edges[e], s);
    for (unsigned f = 0; f < sizeof far / sizeof far[0]; ++f) add_lane(index, round, edges[e], far[f]);
  }
  /* Where 2^k, 2^k-1 and their negatives stop fitting under a left shift. */
  for (int k = 0; k < n; ++k) {
    const u64 p = 1ull << k;
    const u64 v[4] = {p, p - 1, (0 - p) & m, (0 - p - 1) & m};
    for (int i = 0; i < 4; ++i)
      for (int s = n - k - 2; s <= n - k + 1; ++s) add_lane(index, round, v[i], s);
  }
  for (int i = 0; i < 3000; ++i) {
    u64 x = rng() & m;
    int shift = (int)((u32)rng() % (u32)n);
    if (t->is_signed && (rng() & 1)) x = (u64)(((long long)(x << (64 - n)) >> (64 - n)) >> shift) & m;
    else x >>= shift;
    int s = ((u32)rng() % 5u) ? (int)((u32)rng() % (u32)(2 * n + 3)) - n - 1 : (int)(signed char)rng();
    add_lane(index, round, x, s);
  }
  flush_lanes(index, round);
  /* One lane at the edge of fitting, every other lane shifted right (which
   * never saturates), so that QC tells about that one lane alone. */
  const int lanes = t->bytes * 8 / n;
  const int ks[3] = {0, n / 2, n - 1};
  for (int j = 0; j < lanes; ++j)
    for (int ki = 0; ki < 3; ++ki)
      for (int delta = -1; delta <= 1; ++delta) {
        for (int i = 0; i < lanes; ++i) {
          u64 x = rng() & m;
          int count = -1 - (int)((u32)rng() % (u32)(n + 2));
          if (i == j) x = (1ull << ks[ki]) * ((rng() & 1) && t->is_signed ? m : 1), count = n - 1 - ks[ki] + delta;
          add_lane(index, round, x, count);
        }
      }
  /* A register as its own counts. */
  for (int i = 0; i < 8; ++i) {
    u8 reg[16];
    for (int k = 0; k < 16; ++k) reg[k] = (u8)rng();
    for (int k = 0; k < 16; k += n / 8) reg[k] = (u8)((int)((u32)rng() % (u32)(2 * n + 3)) - n - 1);
    run(index, round, reg, reg);
  }
}

static void poly_cases(void) {
  u8 a[16], b[16];
  /* Every byte pair: pair p has a = p / 256, b = p % 256. */
  for (u32 routine = 0; routine < 3; ++routine) {
    u32 lanes = routine == 1 ? 16 : 8;
    for (u32 p = 0; p < 65536; p += lanes) {
      for (u32 i = 0; i < 16; ++i) {
        u32 q = p + i;
        a[i] = i < lanes ? (u8)(q >> 8) : (u8)rng();
        b[i] = i < lanes ? (u8)q : (u8)rng();
      }
      run(routine, 0, a, b);
    }
  }
  const u64 edges[] = {0, 1, 2, 3, 1ull << 63, ~0ull, (1ull << 63) | 1, 0x5555555555555555ull,
                       0xAAAAAAAAAAAAAAAAull, 0xFFFFFFFFull, 1ull << 32, 0x8000000080000000ull, 0x0123456789ABCDEFull};
  const unsigned ne = sizeof edges / sizeof edges[0];
  for (unsigned i = 0; i < ne; ++i)
    for (unsigned j = 0; j < ne; ++j) {
      for (int k = 0; k < 16; ++k) a[k] = b[k] = (u8)rng();
      put_lane(a, 64, 0, edges[i]);
      put_lane(b, 64, 0, edges[j]);
      run(3, 0, a, b);
    }
  for (int i = 0; i < 3000; ++i) {
    for (int k = 0; k < 16; ++k) a[k] = b[k] = (u8)rng();
    put_lane(a, 64, 0, rng() >> ((u32)rng() % 64u));
    put_lane(b, 64, 0, rng() >> ((u32)rng() % 64u));
    run(3, 0, a, b);
  }
}

void _start(void) {
  poly_cases();
  for (u32 i = 4; i < sizeof routines / sizeof routines[0]; ++i) {
    shift_cases(i, 0);
    if (routines[i].saturating) shift_cases(i, 1);
  }
  flush();
  arm_exit(0);
}
