/* Internal declarations of the sine and cosine routines and their dispatch.
 * Every name here is a hidden symbol of the library (C linkage). */
#pragma once

/* Everything declared here is inside the library: reach it without the GOT. */
#pragma GCC visibility push(hidden)
#include <stdint.h>

#include "math/trig_tables.h"

typedef double (*trig_fn)(double);
typedef int32_t (*round_mode_fn)(int32_t);

/* Dispatch state (dispatch.c). */
extern void* cos_dispatch_slot;
extern void* sin_dispatch_slot;
extern void* round_mode_slot;
extern uint32_t math_dispatch_level;
extern uint64_t cpu_feature_mask;
extern uint32_t cpu_indicator;
/* A dispatch level's row: the feature bits that select it (low and high
 * word of cpu_feature_mask; unused in rows 0 and 1) and the candidates of the
 * three slots. Indexed by level (dispatch.c). */
struct MathDispatchRow {
  uint32_t required_low, required_high;
  void* cos;
  void* sin;
  void* round_mode;
};
extern const struct MathDispatchRow MathDispatchTable[13];

/* What feature detection reads from the processor. */
struct cpuid_snapshot {
  uint32_t has_cpuid;     /* EFLAGS bit 21 can be toggled */
  uint32_t max_leaf;      /* leaf 0 EAX */
  uint32_t vendor[3];     /* leaf 0 EBX, EDX, ECX */
  uint32_t leaf1_eax, leaf1_ecx, leaf1_edx;
  uint32_t leaf7_ebx;     /* 0 when leaf 7 is absent */
  uint32_t xcr0;          /* low word of XCR0; 0 unless leaf 1 ECX bit 27 */
  uint32_t max_ext_leaf;  /* leaf 0x80000000 EAX */
  uint32_t ext1_ecx;      /* leaf 0x80000001 ECX; 0 when absent */
};

void math_read_cpuid(struct cpuid_snapshot* s);
uint64_t math_mask_from_cpuid(const struct cpuid_snapshot* s);
uint32_t math_level_from_mask(uint64_t mask);
uint32_t math_indicator_from_cpuid(const struct cpuid_snapshot* s, const char* vendor12);
void math_detect_features(void);
void math_compute_level(void);
void math_compute_indicator(void);
/* Binds *slot (still holding `resolver`) to `candidate`; returns what the slot holds. */
void* math_bind_slot(void** slot, void* resolver, void* candidate);

double cos_resolver(double x);
double sin_resolver(double x);
int32_t round_mode_resolver(int32_t mode);

/* Entries (entries.S). */
double cos_entry(double x);
double sin_entry(double x);
int32_t set_round_mode(int32_t mode);
int32_t get_x87_round_mode(void);
/* truncate_to_int32 takes its value in st0 (left there) and returns in eax. */

int32_t set_round_mode_x87(int32_t mode);
int32_t set_round_mode_x87_sse(int32_t mode);

/* The six variants. */
double cos_x87(double x);
double sin_x87(double x);
double cos_sse2(double x);
double sin_sse2(double x);
double cos_ssse3(double x);
double sin_ssse3(double x);
double cos_sse41(double x);
double sin_sse41(double x);
double cos_fma(double x);
double sin_fma(double x);
double cos_avx512(double x);
double sin_avx512(double x);

/* Extended-precision path (extended.c). */
void sincos_extended(double x, double* out, int32_t selector);
/* Shared by sincos_extended and the x87 variant: sine (selector 2) or
 * cosine (1) of x in extended precision, control word already set. */
long double trig_extended_kernel(double x, int32_t selector);

/* Large-argument reductions (reduction.c). */
int32_t reduce_pi_over_4(long double v, int32_t bias, double* out);
/* The Payne-Hanek part of reduce_pi_over_4 for v >= 2^30 (biased extended
 * exponent e), with the control word already set: v = (count + 1 rounded
 * down to even)*pi/4 + r + r_lo, r and r_lo kept in extended precision. */
int32_t reduce_chunks_extended(long double v, int e, long double* r, long double* r_lo);
/* Double-double reduction of the SSSE3 variant: x = m*pi/4 + hi + lo with m
 * even, |hi + lo| <= pi/4; returns m. Takes |x| >= 1. */
int32_t dd_reduce_pi_over_4(double ax, double* hi, double* lo);

/* Bit access. */
static inline uint64_t bits_of(double x) {
  union { double d; uint64_t u; } v = {x};
  return v.u;
}
static inline double from_bits(uint64_t u) {
  union { uint64_t u; double d; } v = {u};
  return v.d;
}
static inline uint32_t upper_of(double x) { return (uint32_t)(bits_of(x) >> 32); }

/* The argument words of a double passed on the stack. Callers commonly
 * store an argument as two 32-bit words; reading it back as two words (not
 * one 8-byte load) keeps the store-to-load forwarding of the processor. */
#define ARG_WORDS(x, lo, hi)                                   \
  do {                                                         \
    const volatile uint32_t* arg_words_ = (const volatile uint32_t*)&(x); \
    (lo) = arg_words_[0];                                      \
    (hi) = arg_words_[1];                                      \
  } while (0)

/* The double of two argument words, built in an SSE register (SSE2). */
#define WORDS_TO_XMM(x, lo, hi)                                                        \
  do {                                                                                 \
    double words_tmp_;                                                                 \
    __asm__("movd %2, %0\n\tmovd %3, %1\n\tpunpckldq %1, %0"                          \
            : "=&x"(x), "=&x"(words_tmp_)                                              \
            : "r"(lo), "r"(hi));                                                       \
  } while (0)

/* x87 control word access. */
static inline uint16_t x87_get_cw(void) {
  uint16_t cw;
  __asm__ volatile("fnstcw %0" : "=m"(cw));
  return cw;
}
static inline void x87_set_cw(uint16_t cw) { __asm__ volatile("fldcw %0" : : "m"(cw)); }

/* Extended precision with round to nearest: what the x87 routines compute in. */
#define X87_WORK_CW(cw) ((uint16_t)(((cw) & ~0xF00u) | 0x300u))

#pragma GCC visibility pop
