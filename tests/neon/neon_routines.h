// The NEON integer routines as the x86 tests and the fuzzer see them: the
// routines of neon_routines.def with their record words and register sizes,
// calling one on register numbers, and what the routine must leave in
// GuestCpuState given what ARM computed.
#pragma once
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "kzo/record_words.h"

namespace kzo::neon_test {

enum Family { kPoly, kVshl, kVrshl, kVqshl };

struct Routine {
  const char* name;
  unsigned word;
  Family family;
  unsigned a_bytes, d_bytes;  // register sizes of the sources and of the destination
  unsigned bits;              // lane width of the shifts (0 for the multiplies)
  bool is_signed;
};

// Register sizes of the polynomial multiplies: sources, destination.
constexpr unsigned kA_vmul_p8_d = 8, kD_vmul_p8_d = 8, kA_vmul_p8_q = 16, kD_vmul_p8_q = 16;
constexpr unsigned kA_vmull_p8 = 8, kD_vmull_p8 = 16, kA_vmull_p64 = 8, kD_vmull_p64 = 16;
constexpr Family k_vshl = kVshl, k_vrshl = kVrshl, k_vqshl = kVqshl;

#define KZO_NEON_POLY(name) {#name, kzo::word_##name, kPoly, kA_##name, kD_##name, 0, false},
#define KZO_NEON_SHIFT(family, sign, bits, reg)                                                     \
  {#family "_" #sign #bits "_" #reg,  kzo::word_##family##_##sign##bits##_##reg, k_##family,         \
   #reg[0] == 'q' ? 16u : 8u,         #reg[0] == 'q' ? 16u : 8u,                    bits, #sign[0] == 's'},
constexpr Routine kRoutines[] = {
#include "guest_ops/neon_routines.def"
};
#undef KZO_NEON_POLY
#undef KZO_NEON_SHIFT
constexpr unsigned kRoutineCount = sizeof kRoutines / sizeof kRoutines[0];

constexpr unsigned kCheckedBytes = 448;  // the register file and what follows it up to the host's next record
constexpr unsigned kBank = 64;           // D0 in GuestCpuState
constexpr unsigned kQc = 346;

// VQSHL / VQRSHL: the identifiers that select rounding.
constexpr uint32_t kRoundingOps[] = {487, 1069};
// Identifiers next to them and far from them, which must select truncation.
constexpr uint32_t kTruncatingOps[] = {0, 486, 488, 1068, 1070, 0xFFFFFFFFu, 487u + 0x10000u, 1069u | 0x80000000u};

// Calls the routine at `entry` on register numbers a (the counts, for the
// shifts), b (the values) and d; op goes first for the saturating shifts.
inline void call_routine(uintptr_t entry, const Routine& t, uint32_t op, unsigned a, unsigned b, unsigned d) {
  if (t.family == kVqshl) reinterpret_cast<void (*)(uint32_t, uint32_t, uint32_t, uint32_t)>(entry)(op, a, b, d);
  else reinterpret_cast<void (*)(uint32_t, uint32_t, uint32_t)>(entry)(a, b, d);
}

// QC as the routine leaves it: 1 where ARM saturated, otherwise the preset
// halfword untouched.
inline void expect_qc(uint8_t* want, bool arm_saturated) {
  if (arm_saturated) want[kQc] = 1, want[kQc + 1] = 0;
}

// Bytes p[n-1] ... p[0]: a register as a number.
inline std::string hex(const uint8_t* p, unsigned n) {
  std::string s;
  char b[4];
  for (unsigned i = n; i-- > 0;) snprintf(b, sizeof b, "%02x", p[i]), s += b;
  return s;
}

}  // namespace kzo::neon_test
