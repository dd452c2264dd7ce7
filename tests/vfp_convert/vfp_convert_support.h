// Shared pieces of the conversion tests: the routines as translated code
// reaches them (record words) or as one of their paths (internal symbols),
// the guest FPSCR as live MXCSR plus GuestCpuState pieces, and replaying an
// ARM reference record through a routine.
#pragma once
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testhost/record_word_info.h"
#include "kzo/thread_record.h"
#include "testhost/host.h"
#include "testhost/fp_control.h"
#include "testhost/loader.h"
#include "vfp_reference.h"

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

std::vector<VfpRecord> load_reference();

}  // namespace vfp_test
