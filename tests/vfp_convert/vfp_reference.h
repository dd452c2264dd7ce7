/* The reference records of the conversion tests: what the ARM reference
 * program (arm_vfp_reference.c, run under qemu-arm) writes and the x86
 * test reads. Shared by both, so it is plain C.
 *
 * One record is one executed instruction. The register bank (D0-D31, 256
 * bytes) before the instruction is the filler of `seed` with the source
 * bytes `src` placed at `src_off`; after it, `dst_len` bytes at `dst_off`
 * are `dst` and the whole bank hashes to `bank_hash`. */
#ifndef KZO_VFP_REFERENCE_H
#define KZO_VFP_REFERENCE_H

#include <stdint.h>

enum { kVfpBankBytes = 256 };

struct VfpRecord {
  uint32_t insn;       /* the instruction word */
  uint32_t fpscr_in;   /* FPSCR before (cumulative flags clear) */
  uint32_t fpscr_out;  /* FPSCR after */
  uint32_t bank_hash;  /* vfp_bank_hash of the bank after */
  uint32_t seed;       /* filler of the bank before */
  uint16_t src_off, src_len, dst_off, dst_len;
  uint32_t src[4];
  uint32_t dst[4];
  /* Advanced SIMD directed conversions only: each lane converted by the
   * scalar instruction of the same mode under fpscr_in, and the cumulative
   * FPSCR bits (0-7) that run raised. */
  uint32_t lane_value[4];
  uint8_t lane_flags[4];
  uint32_t pad[4];
};

static inline uint32_t vfp_filler(uint32_t seed, uint32_t word) {
  uint32_t h = seed * 0x9E3779B1u + word * 0x85EBCA77u + 0x165667B1u;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  h *= 0x297A2D39u;
  h ^= h >> 15;
  return h;
}

static inline void vfp_fill_bank(uint8_t* bank, const struct VfpRecord* r) {
  for (uint32_t i = 0; i < kVfpBankBytes / 4; i++) {
    uint32_t v = vfp_filler(r->seed, i);
    for (int b = 0; b < 4; b++) bank[4 * i + b] = (uint8_t)(v >> (8 * b));
  }
  for (uint32_t i = 0; i < r->src_len; i++) bank[r->src_off + i] = (uint8_t)(r->src[i / 4] >> (8 * (i % 4)));
}

/* FNV-1a over the bank. */
static inline uint32_t vfp_bank_hash(const uint8_t* bank) {
  uint32_t h = 2166136261u;
  for (int i = 0; i < kVfpBankBytes; i++) h = (h ^ bank[i]) * 16777619u;
  return h;
}

/* Instruction words. S register n in the Vd:D or Vm:M fields; D register n
 * in D:Vd or M:Vm. */
static inline uint32_t vfp_sd(uint32_t n) { return (n >> 1) << 12 | (n & 1) << 22; }
static inline uint32_t vfp_sm(uint32_t n) { return (n >> 1) | (n & 1) << 5; }
static inline uint32_t vfp_dd(uint32_t n) { return (n & 15) << 12 | (n >> 4) << 22; }
static inline uint32_t vfp_dm(uint32_t n) { return (n & 15) | (n >> 4) << 5; }

/* VCVT{A,N,P,M}.{U,S}32.F{32,64} Sd, Sm/Dm */
static inline uint32_t vfp_directed_scalar(uint32_t rm, uint32_t is_signed, uint32_t f64, uint32_t d, uint32_t m) {
  return 0xFEBC0A40u | rm << 16 | f64 << 8 | is_signed << 7 | vfp_sd(d) | (f64 ? vfp_dm(m) : vfp_sm(m));
}
/* VCVT{A,N,P,M}.{S,U}32.F32 Dd/Qd, Dm/Qm (D numbers) */
static inline uint32_t vfp_directed_vector(uint32_t rm, uint32_t is_unsigned, uint32_t q, uint32_t d, uint32_t m) {
  return 0xF3BB0000u | rm << 8 | is_unsigned << 7 | q << 6 | vfp_dd(d) | vfp_dm(m);
}
/* VCVT between F32/F64 and fixed point, in place on Sd/Dd. */
static inline uint32_t vfp_fixed(uint32_t f64, uint32_t to_fixed, uint32_t is_unsigned, uint32_t sx, uint32_t fbits,
                                 uint32_t r) {
  uint32_t size = sx ? 32 : 16, field = size - fbits;
  return 0xEEBA0A40u | to_fixed << 18 | is_unsigned << 16 | f64 << 8 | sx << 7 | (field & 1) << 5 | field >> 1 |
         (f64 ? vfp_dd(r) : vfp_sd(r));
}
/* VCVTB/VCVTT: op 0 F32 from F16, 1 F16 from F32. */
static inline uint32_t vfp_half_scalar(uint32_t op, uint32_t top, uint32_t d, uint32_t m) {
  return 0xEEB20A40u | op << 16 | top << 7 | vfp_sd(d) | vfp_sm(m);
}
/* VCVT.F16.F32 Dd, Qm (op 0) and VCVT.F32.F16 Qd, Dm (op 1); D numbers. */
static inline uint32_t vfp_half_vector(uint32_t op, uint32_t d, uint32_t m) {
  return 0xF3B60600u | op << 8 | vfp_dd(d) | vfp_dm(m);
}

#endif
