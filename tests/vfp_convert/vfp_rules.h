// What the conversion tests and the conversion fuzzer share, without the
// test framework: the routines as translated code reaches them (record
// words) or as one of their paths (internal symbols), the guest FPSCR as
// live MXCSR plus GuestCpuState pieces, and the state a routine must leave
// behind for an ARM reference record, with the rules where the routines
// deliberately differ from the instruction.
#pragma once
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "testhost/record_word_info.h"
#include "kzo/thread_record.h"
#include "testhost/fp_control.h"
#include "testhost/host.h"
#include "testhost/loader.h"
#include "tests/vfp_convert/vfp_reference.h"

namespace vfp_test {

using namespace kzo::testhost;

// FPSCR fields as the reference program sets them.
inline constexpr uint32_t kFpscrFz = 1u << 24, kFpscrDn = 1u << 25, kFpscrAhp = 1u << 26;
inline constexpr uint32_t kIoc = 1u << 0, kDzc = 1u << 1, kOfc = 1u << 2, kUfc = 1u << 3, kIxc = 1u << 4,
                          kIdc = 1u << 7;
inline uint32_t rmode(uint32_t fpscr) { return (fpscr >> 22) & 3; }

// The live MXCSR that stands for an FPSCR: all exceptions masked, the
// rounding mode, flush to zero as both FTZ and DAZ, no flags.
inline uint32_t mxcsr_for(uint32_t fpscr) {
  static const uint32_t kRc[4] = {0, 0x4000, 0x2000, 0x6000};
  return 0x1F80u | kRc[rmode(fpscr)] | ((fpscr & kFpscrFz) ? 0x8040u : 0);
}
// FPSCR cumulative bits in MXCSR positions.
inline uint32_t mxcsr_flags(uint32_t fpscr) {
  return (fpscr & kIoc ? 1u : 0) | (fpscr & kDzc ? 4u : 0) | (fpscr & kOfc ? 8u : 0) | (fpscr & kUfc ? 16u : 0) |
         (fpscr & kIxc ? 32u : 0) | (fpscr & kIdc ? 2u : 0);
}
// The MXCSR-layout image of word 340 for an FPSCR value.
inline uint32_t image_for(uint32_t fpscr) {
  uint32_t rc = ((fpscr >> 22) & 1) << 14 | ((fpscr >> 23) & 1) << 13;
  return 0x1F80u | rc | ((fpscr & kFpscrFz) ? 0x8040u : 0) | mxcsr_flags(fpscr);
}

// Which routine serves an instruction word, and with which arguments.
enum class Family { kDirectedScalar, kDirectedVector, kFixed, kHalfScalar, kHalfVector, kUnknown };
struct Call {
  Family family = Family::kUnknown;
  unsigned word = 0;
  uint32_t args[3] = {0, 0, 0};
  unsigned nargs = 0;
  const char* name() const { return kzo::record_word_info[word].symbol; }
};

inline unsigned field_sd(uint32_t i) { return ((i >> 12) & 15) << 1 | ((i >> 22) & 1); }
inline unsigned field_sm(uint32_t i) { return (i & 15) << 1 | ((i >> 5) & 1); }
inline unsigned field_dd(uint32_t i) { return ((i >> 12) & 15) | ((i >> 22) & 1) << 4; }
inline unsigned field_dm(uint32_t i) { return (i & 15) | ((i >> 5) & 1) << 4; }

inline Call decode(uint32_t insn) {
  Call c;
  if ((insn & 0xFFBC0E50u) == 0xFEBC0A40u) {
    // VCVT{A,N,P,M}.<U32|S32>.F<32|64> Sd, Sm|Dm: record word by mode, sign, size.
    unsigned rm = (insn >> 16) & 3, is_signed = (insn >> 7) & 1, f64 = (insn >> 8) & 1;
    c.family = Family::kDirectedScalar;
    c.word = kzo::word_vcvta_u32_f32 + 4 * rm + 2 * is_signed + f64;
    c.args[0] = f64 ? field_dm(insn) : field_sm(insn);
    c.args[1] = field_sd(insn);
    c.nargs = 2;
  } else if ((insn & 0xFFBF0C10u) == 0xF3BB0000u) {
    c.family = Family::kDirectedVector;
    c.word = kzo::word_vcvt_directed_vector;
    c.args[0] = insn;
    c.nargs = 1;
  } else if ((insn & 0xFFBA0E50u) == 0xEEBA0A40u) {
    bool f64 = (insn >> 8) & 1;
    c.family = Family::kFixed;
    c.word = f64 ? kzo::word_vcvt_fixed_f64 : kzo::word_vcvt_fixed_f32;
    c.args[0] = f64 ? field_dd(insn) : field_sd(insn);
    c.args[1] = insn;
    c.nargs = 2;
  } else if ((insn & 0xFFBE0F50u) == 0xEEB20A40u) {
    c.family = Family::kHalfScalar;
    c.word = (insn >> 16) & 1 ? kzo::word_vcvt_half_from_f32 : kzo::word_vcvt_f32_from_half;
    c.args[0] = field_sm(insn);
    c.args[1] = field_sd(insn);
    c.args[2] = (insn >> 7) & 1 ? 16 : 0;
    c.nargs = 3;
  } else if ((insn & 0xFFBF0ED0u) == 0xF3B60600u) {
    // Narrowing: m a Q number, d a D number; widening: m a D number, d a Q number.
    bool widen = (insn >> 8) & 1;
    c.family = Family::kHalfVector;
    c.word = kzo::word_vcvt_half_vector;
    c.args[0] = widen ? field_dm(insn) : field_dm(insn) / 2;
    c.args[1] = widen ? field_dd(insn) / 2 : field_dd(insn);
    c.args[2] = insn;
    c.nargs = 3;
  }
  return c;
}

// One way of reaching a routine: its record word, or one of its paths.
struct Path {
  const char* name;    // for test names
  const char* suffix;  // "" for the record word
  uint32_t cpuid_ecx;  // leaf 1 ECX bit the path needs, or 0
};

// CPUID leaf 1 ECX bit; F16C (bit 29) counts only with the AVX state
// enabled by the operating system, as the library's feature mask has it.
inline bool processor_has(uint32_t ecx_bit) {
  if (ecx_bit == 0) return true;
  uint32_t a, b, c, d;
  __asm__ volatile("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(1), "c"(0));
  if ((c & ecx_bit) == 0) return false;
  if (ecx_bit != 1u << 29) return true;
  if (!(c & 1u << 27)) return false;
  uint32_t lo, hi;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (lo & 6u) == 6u;
}

inline uintptr_t routine_address(const Call& c, const Path& p) {
  const LoadedLibrary& lib = library();
  if (!*p.suffix) return lib.word(c.word);
  return internal_symbol((std::string(c.name()) + p.suffix).c_str());
}

inline void invoke(uintptr_t fn, const Call& c) {
  switch (c.nargs) {
    case 1: reinterpret_cast<void (*)(uint32_t)>(fn)(c.args[0]); break;
    case 2: reinterpret_cast<void (*)(uint32_t, uint32_t)>(fn)(c.args[0], c.args[1]); break;
    default: reinterpret_cast<void (*)(uint32_t, uint32_t, uint32_t)>(fn)(c.args[0], c.args[1], c.args[2]); break;
  }
}

// Runs fn with the live MXCSR set to `mxcsr` and returns the MXCSR after.
inline uint32_t call_with_mxcsr(uintptr_t fn, const Call& c, uint32_t mxcsr) {
  set_live_mxcsr(mxcsr);
  invoke(fn, c);
  return live_mxcsr();
}

inline constexpr uint32_t kSentinel340 = 0x00005A5Au;  // bit 0 clear: an Invalid written there shows

inline uint64_t source_value(const VfpRecord& r, unsigned lane_bytes, unsigned lane) {
  uint64_t v = r.src[lane_bytes / 4 * lane];
  if (lane_bytes == 8) v |= uint64_t{r.src[2 * lane + 1]} << 32;
  return v;
}

// Flags of one directed conversion (scalar, or one lane of the vector form)
// from what the ARM instruction raised:
//  - an input whose exponent reaches the saturating range (|x| >= 2^31
//    signed, 2^32 unsigned, infinities, NaNs) raises Invalid and nothing
//    else, decided by the exponent alone: exactly -2^31, which the
//    instruction converts without a flag, raises Invalid too;
//  - the round-to-integral step comes before the range test, so a
//    non-integral input that then saturates (a negative one in an unsigned
//    conversion, a double just below 2^31 or 2^32 rounding up) raises
//    Inexact beside Invalid, where the instruction raises Invalid alone;
//  - a denormal input under flush to zero raises no Input Denormal: the
//    processor's denormals-are-zero treats it as zero without a flag.
inline uint32_t directed_flags(uint32_t arm, bool f64, uint64_t x, bool is_unsigned, bool fz) {
  unsigned mant = f64 ? 52 : 23, bias = f64 ? 1023 : 127;
  uint64_t mag = x & ~(uint64_t{1} << (f64 ? 63 : 31));
  unsigned e = static_cast<unsigned>(mag >> mant);
  if (e >= bias + (is_unsigned ? 32 : 31)) return kIoc;
  uint32_t f = arm & ~kIdc;
  bool integral = mag == 0 || (fz && e == 0) || e >= bias + mant ||
                  (e >= bias && (mag & ((uint64_t{1} << (bias + mant - e)) - 1)) == 0);
  if ((f & kIoc) && !integral) f |= kIxc;
  return f;
}

inline bool is_f32_denormal(uint32_t x) { return (x & 0x7F800000u) == 0 && (x & 0x7FFFFFu) != 0; }

// What the routine must leave behind for one record.
struct Expected {
  uint32_t dst[4];
  uint32_t flags;    // FPSCR cumulative bits
  bool write_back;   // FPSCR pieces rewritten from the entry state
  bool invalid_340;  // Invalid also ORed into word 340
};

inline Expected expected_for(const VfpRecord& r, const Call& c) {
  Expected e{};
  memcpy(e.dst, r.dst, sizeof e.dst);
  uint32_t arm = r.fpscr_out & 0x9F;
  bool fz = (r.fpscr_in & kFpscrFz) != 0;
  switch (c.family) {
    case Family::kDirectedScalar: {
      bool f64 = (r.insn >> 8) & 1, is_unsigned = !((r.insn >> 7) & 1);
      e.flags = directed_flags(arm, f64, source_value(r, f64 ? 8 : 4, 0), is_unsigned, fz);
      break;
    }
    case Family::kDirectedVector: {
      // The instruction runs under the standard FPSCR value (flush to zero
      // whatever the guest set); the routine applies the scalar rules with
      // the guest's setting to every lane. The reference therefore carries
      // each lane converted by the scalar instruction under the guest's
      // FPSCR, which is what the routine must match, lane by lane.
      bool is_unsigned = (r.insn >> 7) & 1;
      unsigned lanes = r.dst_len / 4;
      e.flags = 0;
      for (unsigned l = 0; l < lanes; ++l) {
        e.dst[l] = r.lane_value[l];
        e.flags |= directed_flags(r.lane_flags[l] & 0x9F, false, r.src[l], is_unsigned, fz);
      }
      break;
    }
    case Family::kFixed: {
      if (!((r.insn >> 18) & 1)) {
        e.flags = arm;  // from fixed point: as the instruction (Inexact from the narrowing)
        break;
      }
      // To fixed point:
      //  - a truncated fraction raises no Inexact, and a denormal input
      //    under flush to zero no Input Denormal;
      //  - a single whose scaled exponent is 31 in a signed 32-bit
      //    conversion takes the saturating path with Invalid: the one such
      //    value the instruction converts quietly is exactly -2^31;
      //  - the FPSCR pieces are stored back from the entry state, so word
      //    340 holds no Invalid although the instruction's FPSCR does.
      bool f64 = (r.insn >> 8) & 1, is_unsigned = (r.insn >> 16) & 1, sx = (r.insn >> 7) & 1;
      int fraction = (sx ? 32 : 16) - static_cast<int>(2 * (r.insn & 15) + ((r.insn >> 5) & 1));
      e.flags = arm & ~(kIxc | kIdc);
      if (!f64 && sx && !is_unsigned && fraction + static_cast<int>((r.src[0] >> 23) & 0xFF) == 158) e.flags |= kIoc;
      e.write_back = true;
      break;
    }
    case Family::kHalfScalar:
    case Family::kHalfVector: {
      // Narrowings raise Invalid and nothing else: no Overflow, Underflow,
      // Inexact or Input Denormal, which the instruction raises. Every
      // Invalid of a narrowing, and of the vector widening, is also noted
      // in word 340; the scalar widening reports it in the live MXCSR only.
      bool widening = c.family == Family::kHalfScalar ? !((r.insn >> 16) & 1) : ((r.insn >> 8) & 1);
      e.flags = widening ? arm : arm & kIoc;
      e.invalid_340 = !(widening && c.family == Family::kHalfScalar);
      break;
    }
    default: e.flags = arm; break;
  }
  return e;
}


// The FPSCR pieces of GuestCpuState for an FPSCR value, with junk in the
// bits that carry no field: word 340 holds a sentinel (bit 0 clear, so an
// Invalid written there shows), QC a nonzero halfword other than 1.
inline void set_fpscr_pieces(uint8_t* cpu, uint32_t fpscr) {
  uint32_t image = kSentinel340;
  memcpy(cpu + CPU_FP_MXCSR_IMAGE, &image, 4);
  cpu[CPU_FP_NZCV] = static_cast<uint8_t>(0xA0 | fpscr >> 28);
  uint16_t qc = (fpscr >> 27) & 1 ? 0x0100 : 0;
  memcpy(cpu + CPU_FP_QC, &qc, 2);
  cpu[CPU_FP_STRIDE] = 0xFC;
  cpu[CPU_FP_LEN] = 0xF8;
  uint32_t ahp = (fpscr & kFpscrAhp) ? 1 : 0, dn = (fpscr & kFpscrDn) ? 1 : 0;
  memcpy(cpu + CPU_FP_AHP, &ahp, 4);
  memcpy(cpu + CPU_FP_DN, &dn, 4);
}

inline constexpr unsigned kStateBytes = 512;  // GuestCpuState as far as it is compared

// What a routine must leave, and the live MXCSR it is entered with.
struct Outcome {
  uint8_t cpu[kStateBytes];
  uint32_t mxcsr;
};

// From GuestCpuState before the call (the record's bank and FPSCR pieces in
// place), the ARM record and the flags raised before the call (`preset`,
// FPSCR bits): the state and MXCSR the routine must leave; *entry gets the
// live MXCSR to call it with.
inline Outcome expected_outcome(const uint8_t* before, const VfpRecord& r, const Call& c, uint32_t preset,
                                uint32_t* entry) {
  Outcome o;
  memcpy(o.cpu, before, kStateBytes);
  Expected want = expected_for(r, c);
  memcpy(o.cpu + CPU_VFP + r.dst_off, want.dst, r.dst_len);
  *entry = mxcsr_for(r.fpscr_in) | mxcsr_flags(preset);
  if (want.write_back) {
    o.cpu[CPU_FP_NZCV] = static_cast<uint8_t>(r.fpscr_out >> 28);
    uint16_t qc = (r.fpscr_out >> 27) & 1;
    memcpy(o.cpu + CPU_FP_QC, &qc, 2);
    o.cpu[CPU_FP_STRIDE] = 0;
    o.cpu[CPU_FP_LEN] = 0;
    uint32_t image = image_for(r.fpscr_in | preset);
    memcpy(o.cpu + CPU_FP_MXCSR_IMAGE, &image, 4);
  }
  if (want.invalid_340 && (want.flags & kIoc)) o.cpu[CPU_FP_MXCSR_IMAGE] |= 1;
  o.mxcsr = *entry | mxcsr_flags(want.flags);
  return o;
}

inline std::string hex32(uint32_t v) {
  char b[16];
  snprintf(b, sizeof b, "%08x", v);
  return b;
}

// The words in which two outcomes differ, and the MXCSR; empty when equal.
inline std::string difference(const Outcome& got, const Outcome& want) {
  std::string diff;
  if (got.mxcsr != want.mxcsr) diff += " mxcsr " + hex32(got.mxcsr) + ", expected " + hex32(want.mxcsr);
  for (unsigned i = 0; i < kStateBytes; i += 4)
    if (memcmp(got.cpu + i, want.cpu + i, 4) != 0) {
      uint32_t g, e;
      memcpy(&g, got.cpu + i, 4);
      memcpy(&e, want.cpu + i, 4);
      diff += " [byte " + std::to_string(i) + ": " + hex32(g) + ", expected " + hex32(e) + "]";
    }
  return diff;
}

}  // namespace vfp_test
