// What the NEON shift routines share: register addressing by kind, the
// lane types of the routine names, the operation identifiers of the
// saturating forms, and the entry points generated from neon_routines.def.
//
// The entry points are split between two files: neon_shift_sse.cpp does the
// Q registers and all 64-bit lanes in SSE registers with SSSE3, and hands a
// call over to <routine>_lanes of neon_shift.cpp on processors without it;
// neon_shift.cpp does the D registers of 8-, 16- and 32-bit lanes, and the
// _lanes forms, one lane at a time. Each file defines
// shift_routine<T, R, Round> and saturating_routine<T, R> (file-local), and
// KZO_NEON_IN_SSE(x) and KZO_NEON_IN_LANES(x) as x or nothing: which of the
// two sets of routines below it defines.
#pragma once
#include <stdint.h>

#include "guest_ops/guest_state.h"

#pragma GCC visibility push(hidden)

namespace kzo::guest::neon {

enum class Reg { d, q };
template <Reg R>
inline constexpr unsigned kRegBytes = R == Reg::d ? 8 : 16;
template <Reg R>
inline uint8_t* reg_bytes(GuestCpu cpu, uint32_t n) {
  if constexpr (R == Reg::d) return cpu.d_bytes(n);
  else return cpu.q(n);
}

// VQSHL / VQRSHL: the operation identifiers 487 and 1069 select rounding.
inline bool rounding_op(uint32_t op) { return op == 487 || op == 1069; }

namespace lane_type {
using s8 = int8_t;
using s16 = int16_t;
using s32 = int32_t;
using s64 = int64_t;
using u8 = uint8_t;
using u16 = uint16_t;
using u32 = uint32_t;
using u64 = uint64_t;
}  // namespace lane_type

}  // namespace kzo::guest::neon

#pragma GCC visibility pop

#define KZO_NEON_POLY(name)
#define KZO_NEON_SHIFT(family, sign, bits, reg)         \
  KZO_NEON_SET_##reg##bits(KZO_NEON_IN_SSE, KZO_NEON_IN_LANES)( \
      KZO_NEON_ENTRY_##family(family##_##sign##bits##_##reg, lane_type::sign##bits, Reg::reg))
// The routines done in SSE registers (the Q registers and the 64-bit lanes
// of D registers), and those done lane by lane on every processor.
#define KZO_NEON_SET_d8(sse, lanes) lanes
#define KZO_NEON_SET_d16(sse, lanes) lanes
#define KZO_NEON_SET_d32(sse, lanes) lanes
#define KZO_NEON_SET_d64(sse, lanes) sse
#define KZO_NEON_SET_q8(sse, lanes) sse
#define KZO_NEON_SET_q16(sse, lanes) sse
#define KZO_NEON_SET_q32(sse, lanes) sse
#define KZO_NEON_SET_q64(sse, lanes) sse
#define KZO_NEON_ENTRY_vshl(name, T, R) \
  extern "C" void name(uint32_t c, uint32_t v, uint32_t d) { shift_routine<T, R, false>(c, v, d); }
#define KZO_NEON_ENTRY_vrshl(name, T, R) \
  extern "C" void name(uint32_t c, uint32_t v, uint32_t d) { shift_routine<T, R, true>(c, v, d); }
#define KZO_NEON_ENTRY_vqshl(name, T, R) \
  extern "C" void name(uint32_t op, uint32_t c, uint32_t v, uint32_t d) { saturating_routine<T, R>(op, c, v, d); }
