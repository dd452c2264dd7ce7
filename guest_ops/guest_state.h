// What every guest-instruction routine shares: finding the calling thread's
// guest register file, addressing its VFP/NEON bank by S, D and Q numbers,
// and reading and updating the guest floating-point status.
//
// The register file is found afresh on every routine call: a routine takes
// `GuestCpu cpu = guest_cpu();` once at its start and works through it. The
// result is never kept across calls (the host may move a thread's record).
//
// The guest FPSCR lives in two places: the live MXCSR (rounding, flush to
// zero, cumulative exception flags, exception masks) and the pieces kept in
// GuestCpuState (NZCV, QC, Stride, Len, AHP, DN and an MXCSR-layout image).
#pragma once
#include <stdint.h>

#include "kzo/thread_record.h"
#include "runtime/thread_context.h"

#pragma GCC visibility push(hidden)

namespace kzo::guest {

// MXCSR bits.
inline constexpr uint32_t kMxcsrInvalid = 1u << 0;
inline constexpr uint32_t kMxcsrDenormal = 1u << 1;
inline constexpr uint32_t kMxcsrDivZero = 1u << 2;
inline constexpr uint32_t kMxcsrOverflow = 1u << 3;
inline constexpr uint32_t kMxcsrUnderflow = 1u << 4;
inline constexpr uint32_t kMxcsrInexact = 1u << 5;
inline constexpr uint32_t kMxcsrDenormalsAreZero = 1u << 6;
inline constexpr uint32_t kMxcsrAllMasks = 0x1F80u;  // bits 7-12
inline constexpr uint32_t kMxcsrRoundDown = 1u << 13;
inline constexpr uint32_t kMxcsrRoundUp = 1u << 14;
inline constexpr uint32_t kMxcsrFlushToZero = 1u << 15;

// FPSCR bits and fields.
inline constexpr uint32_t kFpscrIoc = 1u << 0;
inline constexpr uint32_t kFpscrDzc = 1u << 1;
inline constexpr uint32_t kFpscrOfc = 1u << 2;
inline constexpr uint32_t kFpscrUfc = 1u << 3;
inline constexpr uint32_t kFpscrIxc = 1u << 4;
inline constexpr uint32_t kFpscrIdc = 1u << 7;
inline constexpr uint32_t kFpscrLenShift = 16;    // 3 bits
inline constexpr uint32_t kFpscrStrideShift = 20; // 2 bits
inline constexpr uint32_t kFpscrRModeShift = 22;  // 2 bits
inline constexpr uint32_t kFpscrFz = 1u << 24;
inline constexpr uint32_t kFpscrDn = 1u << 25;
inline constexpr uint32_t kFpscrAhp = 1u << 26;
inline constexpr uint32_t kFpscrQc = 1u << 27;
inline constexpr uint32_t kFpscrNzcvShift = 28;

// Guest rounding modes (FPSCR RMode).
enum RoundingMode : uint32_t {
  kRoundNearest = 0,
  kRoundTowardPlus = 1,
  kRoundTowardMinus = 2,
  kRoundTowardZero = 3,
};

// One 128-bit Q register: D2n in lo, D2n+1 in hi.
struct QValue {
  uint64_t lo, hi;
};

// The calling thread's GuestCpuState. Plain accesses: while a routine runs,
// the state belongs to the calling thread alone.
struct GuestCpu {
  uint8_t* base;

  uint32_t& r(unsigned n) const { return *reinterpret_cast<uint32_t*>(base + CPU_R(n)); }

  // S n: 32-bit word at 64 + 4n (n 0-31).
  uint32_t* s(unsigned n) const { return reinterpret_cast<uint32_t*>(base + CPU_VFP + 4 * n); }
  // D n: 64-bit value at 64 + 8n (n 0-31).
  uint64_t* d(unsigned n) const { return reinterpret_cast<uint64_t*>(base + CPU_VFP + 8 * n); }
  // Q n: 16 bytes at 64 + 16n (n 0-15).
  uint8_t* q(unsigned n) const { return base + CPU_VFP + 16 * n; }
  // D n as bytes, for lane access.
  uint8_t* d_bytes(unsigned n) const { return base + CPU_VFP + 8 * n; }

  float s_float(unsigned n) const { return __builtin_bit_cast(float, *s(n)); }
  void set_s_float(unsigned n, float v) const { *s(n) = __builtin_bit_cast(uint32_t, v); }
  double d_double(unsigned n) const { return __builtin_bit_cast(double, *d(n)); }
  void set_d_double(unsigned n, double v) const { *d(n) = __builtin_bit_cast(uint64_t, v); }
  QValue q_value(unsigned n) const { return QValue{*d(2 * n), *d(2 * n + 1)}; }
  void set_q_value(unsigned n, QValue v) const {
    *d(2 * n) = v.lo;
    *d(2 * n + 1) = v.hi;
  }

  // The FPSCR pieces.
  uint32_t& fp_mxcsr_image() const { return *reinterpret_cast<uint32_t*>(base + CPU_FP_MXCSR_IMAGE); }
  uint8_t& fp_nzcv() const { return base[CPU_FP_NZCV]; }
  uint16_t& fp_qc() const { return *reinterpret_cast<uint16_t*>(base + CPU_FP_QC); }
  uint8_t& fp_stride() const { return base[CPU_FP_STRIDE]; }
  uint8_t& fp_len() const { return base[CPU_FP_LEN]; }
  uint32_t& fp_ahp() const { return *reinterpret_cast<uint32_t*>(base + CPU_FP_AHP); }
  uint32_t& fp_dn() const { return *reinterpret_cast<uint32_t*>(base + CPU_FP_DN); }

  // Records saturation (the guest's cumulative QC flag). Never cleared here.
  void set_qc() const { fp_qc() = 1; }
  // Invalid Operation noted in the MXCSR-layout image as well as the live
  // MXCSR (for the conversions that keep both).
  void raise_invalid_in_image() const { fp_mxcsr_image() |= kMxcsrInvalid; }
  bool default_nan() const { return fp_dn() != 0; }
  bool alternative_half() const { return fp_ahp() != 0; }
};

// Lane i of a D or Q register holding elements of type T: bits
// i*8*sizeof(T) upward, counted from the low end across the whole register.
template <class T>
inline T lane(const uint8_t* reg, unsigned i) {
  T v;
  __builtin_memcpy(&v, reg + i * sizeof(T), sizeof(T));
  return v;
}
template <class T>
inline void set_lane(uint8_t* reg, unsigned i, T v) {
  __builtin_memcpy(reg + i * sizeof(T), &v, sizeof(T));
}

// Fetches the calling thread's ThreadRecord through the getter and returns
// its register file.
inline GuestCpu guest_cpu() {
  uint8_t* record = current_thread_record();
  return GuestCpu{reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(*reinterpret_cast<uint32_t*>(record + TR_CPU)))};
}

// The live MXCSR.
inline uint32_t read_mxcsr() {
  uint32_t v;
  __asm__ volatile("stmxcsr %0" : "=m"(v));
  return v;
}
inline void write_mxcsr(uint32_t v) { __asm__ volatile("ldmxcsr %0" : : "m"(v)); }

// Raises Invalid Operation in the live MXCSR.
inline void raise_invalid() { write_mxcsr(read_mxcsr() | kMxcsrInvalid); }

// The guest FPSCR built from an MXCSR value and the GuestCpuState pieces.
uint32_t assemble_fpscr(GuestCpu cpu, uint32_t mxcsr);
// The same from the live MXCSR.
inline uint32_t current_fpscr(GuestCpu cpu) { return assemble_fpscr(cpu, read_mxcsr()); }
// Stores an assembled FPSCR value back into the GuestCpuState pieces (word 340
// included). The live MXCSR is left alone.
void write_back_fpscr(GuestCpu cpu, uint32_t fpscr);

// Where each FPSCR bit the MXCSR holds lives there (kzo/fpscr_mxcsr.def),
// by kind of bit.
enum class FpBitKind { FLAG, ENABLE, CONTROL, TO_MXCSR };
inline constexpr uint32_t move_bit(uint32_t v, unsigned from, unsigned to) { return ((v >> from) & 1u) << to; }

// The FPSCR bits of one kind, from a value in the MXCSR layout.
inline constexpr uint32_t fpscr_bits(FpBitKind which, uint32_t mx) {
  return 0u
#define KZO_FP_BIT(name, fpscr, mxcsr, kind) | (FpBitKind::kind == which ? move_bit(mx, mxcsr, fpscr) : 0u)
#include "kzo/fpscr_mxcsr.def"
#undef KZO_FP_BIT
      ;
}

// The MXCSR-layout bits of one kind, from an FPSCR value.
inline constexpr uint32_t mxcsr_bits(FpBitKind which, uint32_t f) {
  return 0u
#define KZO_FP_BIT(name, fpscr, mxcsr, kind) | (FpBitKind::kind == which ? move_bit(f, fpscr, mxcsr) : 0u)
#include "kzo/fpscr_mxcsr.def"
#undef KZO_FP_BIT
      ;
}

// FPSCR RMode of an MXCSR value, and the MXCSR rounding control of an RMode.
inline constexpr RoundingMode rounding_mode(uint32_t mxcsr) {
  return static_cast<RoundingMode>((fpscr_bits(FpBitKind::CONTROL, mxcsr) >> kFpscrRModeShift) & 3u);
}
inline constexpr uint32_t mxcsr_rounding_bits(RoundingMode m) {
  return mxcsr_bits(FpBitKind::CONTROL, (uint32_t{m} & 3u) << kFpscrRModeShift);
}
static_assert(mxcsr_rounding_bits(kRoundTowardPlus) == kMxcsrRoundUp);
static_assert(mxcsr_rounding_bits(kRoundTowardMinus) == kMxcsrRoundDown);
static_assert(rounding_mode(kMxcsrRoundDown | kMxcsrRoundUp | kMxcsrFlushToZero) == kRoundTowardZero);
static_assert(rounding_mode(mxcsr_rounding_bits(kRoundNearest)) == kRoundNearest &&
              rounding_mode(mxcsr_rounding_bits(kRoundTowardPlus)) == kRoundTowardPlus &&
              rounding_mode(mxcsr_rounding_bits(kRoundTowardMinus)) == kRoundTowardMinus &&
              rounding_mode(mxcsr_rounding_bits(kRoundTowardZero)) == kRoundTowardZero);

}  // namespace kzo::guest

// Out-of-line forms with C names, for routines written in assembler and for
// the tests (which reach them as internal symbols of the library).
extern "C" {
uint8_t* guest_cpu_state(void);
uint32_t* guest_s_register(uint32_t n);
uint64_t* guest_d_register(uint32_t n);
uint8_t* guest_q_register(uint32_t n);
void guest_q_store(uint32_t n, uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3);
uint32_t guest_fpscr_assemble(uint32_t mxcsr);
uint32_t guest_fpscr_current(void);
void guest_fpscr_write_back(uint32_t fpscr);
void guest_raise_invalid(void);
void guest_record_saturation(void);
}

#pragma GCC visibility pop
