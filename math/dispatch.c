/* Processor dispatch of sine, cosine and the rounding-mode setter: each slot
 * starts at its resolver and is bound, on first use, to the candidate of the
 * processor's dispatch level. Every shared value is published once with a
 * compare-and-swap from its initial value; nothing is locked. */
#include "math/math_internal.h"

#ifndef KZO_CPU_VENDOR
#error "KZO_CPU_VENDOR (12-character CPUID vendor identification) must be defined"
#endif

void* cos_dispatch_slot = (void*)&cos_resolver;
void* sin_dispatch_slot = (void*)&sin_resolver;
void* round_mode_slot = (void*)&round_mode_resolver;
uint32_t math_dispatch_level = 0;
uint64_t cpu_feature_mask __attribute__((aligned(8))) = 0;
uint32_t cpu_indicator = 0;

/* One row per dispatch level: the feature bits that select the level (rows
 * are tested from level 12 down; the first whose bits are all set in
 * cpu_feature_mask wins) and what each slot binds to at that level. Row 0
 * holds the resolvers; row 1, the processor that matches no row (no x87
 * reported, or no CPUID), gets the x87 variant rather than an empty entry,
 * which would make the first call jump to address 0. */
#define ROW(level, low, high, cos, sin, round_mode) \
  [level] = {low, high, (void*)&cos, (void*)&sin, (void*)&round_mode}
const struct MathDispatchRow MathDispatchTable[13] = {
    ROW(0, 0, 0, cos_resolver, sin_resolver, round_mode_resolver),
    ROW(1, 0, 0, cos_x87, sin_x87, set_round_mode_x87),
    ROW(2, 0x00000003u, 0, cos_x87, sin_x87, set_round_mode_x87),                        /* x87 */
    ROW(3, 0x00000021u, 0, cos_x87, sin_x87, set_round_mode_x87_sse),                    /* SSE */
    ROW(4, 0x00000041u, 0, cos_sse2, sin_sse2, set_round_mode_x87_sse),                  /* SSE2 */
    ROW(5, 0x00000081u, 0, cos_sse2, sin_sse2, set_round_mode_x87_sse),                  /* SSE3 */
    ROW(6, 0x00000101u, 0, cos_ssse3, sin_ssse3, set_round_mode_x87_sse),                /* SSSE3 */
    ROW(7, 0x00000201u, 0, cos_sse41, sin_sse41, set_round_mode_x87_sse),                /* SSE4.1 */
    ROW(8, 0x00000401u, 0, cos_sse41, sin_sse41, set_round_mode_x87_sse),                /* SSE4.2 */
    ROW(9, 0x00010001u, 0, cos_sse41, sin_sse41, set_round_mode_x87_sse),                /* AVX */
    /* PCLMULQDQ, FMA, BMI1 and BMI2, LZCNT, AVX2 */
    ROW(10, 0x009C2001u, 0, cos_fma, sin_fma, set_round_mode_x87_sse),
    /* AVX512F, AVX512ER, AVX512PF, AVX512CD */
    ROW(11, 0x08000001u, 0x00000007u, cos_avx512, sin_avx512, set_round_mode_x87_sse),
    /* AVX512F, AVX512DQ, AVX512CD, AVX512BW, AVX512VL */
    ROW(12, 0x09000001u, 0x00000064u, cos_fma, sin_fma, set_round_mode_x87_sse),
};
#undef ROW

uint32_t math_level_from_mask(uint64_t mask) {
  uint32_t low = (uint32_t)mask, high = (uint32_t)(mask >> 32);
  for (uint32_t level = 12; level >= 2; level--) {
    const struct MathDispatchRow* row = &MathDispatchTable[level];
    if ((low & row->required_low) == row->required_low && (high & row->required_high) == row->required_high)
      return level;
  }
  return 1;
}

static inline int bit(uint32_t word, unsigned n) { return (word >> n) & 1u; }

uint64_t math_mask_from_cpuid(const struct cpuid_snapshot* s) {
  uint64_t m = 1;  /* computed */
  if (!s->has_cpuid || s->max_leaf < 1) return m;
  uint32_t c = s->leaf1_ecx, d = s->leaf1_edx, b7 = s->leaf7_ebx;
  int os_avx = bit(c, 27) && (s->xcr0 & 6u) == 6u;
  int os_avx512 = os_avx && (s->xcr0 & 0xE0u) == 0xE0u;
  int fxsr = bit(d, 24);
  if (bit(d, 0)) m |= 1ull << 1;
  if (fxsr && bit(d, 25)) m |= 1ull << 5;
  if (fxsr && bit(d, 26)) m |= 1ull << 6;
  if (fxsr && bit(c, 0)) m |= 1ull << 7;
  if (fxsr && bit(c, 9)) m |= 1ull << 8;
  if (fxsr && bit(c, 19)) m |= 1ull << 9;
  if (fxsr && bit(c, 20)) m |= 1ull << 10;
  if (fxsr && bit(c, 1)) m |= 1ull << 13;
  if (bit(c, 28) && os_avx) m |= 1ull << 16;
  if (bit(c, 12) && os_avx) m |= 1ull << 18;
  if (bit(c, 29) && os_avx) m |= 1ull << 29; /* F16C: the half-precision conversions of guest_ops */
  if (bit(b7, 3) && bit(b7, 8)) m |= 1ull << 19;
  if (bit(s->ext1_ecx, 5)) m |= 1ull << 20;
  if (bit(b7, 5) && os_avx) m |= 1ull << 23;
  if (bit(b7, 17) && os_avx512) m |= 1ull << 24;
  if (bit(b7, 16) && os_avx512) m |= 1ull << 27;
  if (bit(b7, 27) && os_avx512) m |= 1ull << 32;
  if (bit(b7, 26) && os_avx512) m |= 1ull << 33;
  if (bit(b7, 28) && os_avx512) m |= 1ull << 34;
  if (bit(b7, 30) && os_avx512) m |= 1ull << 37;
  if (bit(b7, 31) && os_avx512) m |= 1ull << 38;
  return m;
}

static inline void cpuid(uint32_t leaf, uint32_t sub, uint32_t r[4]) {
  __asm__ volatile("cpuid" : "=a"(r[0]), "=b"(r[1]), "=c"(r[2]), "=d"(r[3]) : "a"(leaf), "c"(sub));
}

static int cpuid_present(void) {
  uint32_t before, after;
  __asm__ volatile(
      "pushfl\n\t"
      "pushfl\n\t"
      "popl %0\n\t"
      "movl %0, %1\n\t"
      "xorl $0x200000, %1\n\t"
      "pushl %1\n\t"
      "popfl\n\t"
      "pushfl\n\t"
      "popl %1\n\t"
      "popfl"
      : "=&r"(before), "=&r"(after)
      :
      : "cc");
  return ((before ^ after) & 0x200000u) != 0;
}

void math_read_cpuid(struct cpuid_snapshot* s) {
  uint32_t r[4];
  for (unsigned i = 0; i < sizeof *s / 4; i++) ((uint32_t*)s)[i] = 0;
  s->has_cpuid = (uint32_t)cpuid_present();
  if (!s->has_cpuid) return;
  cpuid(0, 0, r);
  s->max_leaf = r[0];
  s->vendor[0] = r[1];
  s->vendor[1] = r[3];
  s->vendor[2] = r[2];
  if (s->max_leaf >= 1) {
    cpuid(1, 0, r);
    s->leaf1_eax = r[0];
    s->leaf1_ecx = r[2];
    s->leaf1_edx = r[3];
    if (bit(s->leaf1_ecx, 27)) {
      uint32_t lo, hi;
      __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
      s->xcr0 = lo;
    }
  }
  if (s->max_leaf >= 7) {
    cpuid(7, 0, r);
    s->leaf7_ebx = r[1];
  }
  cpuid(0x80000000u, 0, r);
  s->max_ext_leaf = r[0];
  if (s->max_ext_leaf >= 0x80000001u && s->max_ext_leaf < 0x8000FFFFu) {
    cpuid(0x80000001u, 0, r);
    s->ext1_ecx = r[2];
  }
}

void math_detect_features(void) {
  struct cpuid_snapshot s;
  math_read_cpuid(&s);
  uint64_t mask = math_mask_from_cpuid(&s);
  uint64_t expected = 0;
  __atomic_compare_exchange_n(&cpu_feature_mask, &expected, mask, 0, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

void math_compute_level(void) {
  if (__atomic_load_n(&math_dispatch_level, __ATOMIC_ACQUIRE) != 0) return;
  const uint32_t* words = (const uint32_t*)&cpu_feature_mask;  /* low word first */
  while (__atomic_load_n(&words[0], __ATOMIC_ACQUIRE) == 0) math_detect_features();
  uint64_t mask = (uint64_t)__atomic_load_n(&words[0], __ATOMIC_ACQUIRE) |
                  (uint64_t)__atomic_load_n(&words[1], __ATOMIC_ACQUIRE) << 32;
  uint32_t expected = 0;
  __atomic_compare_exchange_n(&math_dispatch_level, &expected, math_level_from_mask(mask), 0,
                              __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

void* math_bind_slot(void** slot, void* resolver, void* candidate) {
  void* expected = resolver;
  __atomic_compare_exchange_n(slot, &expected, candidate, 0, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
  return __atomic_load_n(slot, __ATOMIC_ACQUIRE);
}

static uint32_t current_level(void) {
  uint32_t level;
  while ((level = __atomic_load_n(&math_dispatch_level, __ATOMIC_ACQUIRE)) == 0) math_compute_level();
  return level;
}

double cos_resolver(double x) {
  trig_fn f = (trig_fn)math_bind_slot(&cos_dispatch_slot, (void*)&cos_resolver, MathDispatchTable[current_level()].cos);
  return f(x);
}

double sin_resolver(double x) {
  trig_fn f = (trig_fn)math_bind_slot(&sin_dispatch_slot, (void*)&sin_resolver, MathDispatchTable[current_level()].sin);
  return f(x);
}

int32_t round_mode_resolver(int32_t mode) {
  round_mode_fn f = (round_mode_fn)math_bind_slot(&round_mode_slot, (void*)&round_mode_resolver,
                                                  MathDispatchTable[current_level()].round_mode);
  return f(mode);
}

int32_t set_round_mode_x87(int32_t mode) {
  if ((uint32_t)mode & ~0xC00u) return 1;
  x87_set_cw((uint16_t)((x87_get_cw() & ~0xC00u) | (uint32_t)mode));
  return 0;
}

int32_t set_round_mode_x87_sse(int32_t mode) {
  if ((uint32_t)mode & ~0xC00u) return 1;
  x87_set_cw((uint16_t)((x87_get_cw() & ~0xC00u) | (uint32_t)mode));
  uint32_t csr;
  __asm__ volatile("stmxcsr %0" : "=m"(csr));
  csr = (csr & ~0x6000u) | ((uint32_t)mode << 3);
  __asm__ volatile("ldmxcsr %0" : : "m"(csr));
  return 0;
}

/* A single-bit processor class: 1 for another vendor or no CPUID, else by
 * family and features. Only "any bit above bit 8" is read (SSE2 usable). */
uint32_t math_indicator_from_cpuid(const struct cpuid_snapshot* s, const char* vendor12) {
  if (!s->has_cpuid) return 1;
  for (unsigned i = 0; i < 12; i++)
    if ((char)(s->vendor[i / 4] >> (8 * (i % 4))) != vendor12[i]) return 1;
  uint32_t family = (s->leaf1_eax >> 8) & 0xF, c = s->leaf1_ecx, d = s->leaf1_edx;
  if (family == 5) return bit(d, 23) ? 8 : 2;
  if (family == 15) return bit(c, 0) ? 0x800 : bit(d, 26) ? 0x200 : 1;
  if (family != 6) return 1;
  uint32_t v = 1;
  if (bit(d, 0)) v = 4;
  if (bit(d, 23)) v = 0x10;
  if (bit(d, 24)) v = 0x20;
  if (bit(d, 24) && bit(d, 25)) v = 0x80;
  if (bit(d, 26)) v = 0x400;
  if (bit(c, 0)) v = 0x800;
  if (bit(c, 9)) v = 0x1000;
  if (bit(c, 22)) v = 0x4000;
  if (bit(c, 19)) v = 0x2000;
  if (bit(c, 20) && bit(c, 23)) v = 0x8000;
  if (bit(c, 25) && bit(c, 1)) v = 0x10000;
  if (bit(c, 27) && (s->xcr0 & 6u) == 6u && bit(c, 28)) {
    v = 0x20000;
    if (bit(s->leaf7_ebx, 5) && bit(c, 12)) v = 0x40000;  /* with AVX2 and FMA */
  }
  return v;
}

void math_compute_indicator(void) {
  struct cpuid_snapshot s;
  math_read_cpuid(&s);
  uint32_t expected = 0;
  __atomic_compare_exchange_n(&cpu_indicator, &expected, math_indicator_from_cpuid(&s, KZO_CPU_VENDOR), 0,
                              __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}
