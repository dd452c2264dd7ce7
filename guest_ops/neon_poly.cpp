// NEON polynomial (carry-less) multiplies: VMUL.P8 on D and Q registers,
// VMULL.P8 and VMULL.P64. The byte forms run the shift-and-XOR product on
// all lanes at once in SSE2 registers; VMULL.P64 uses PCLMULQDQ when the
// processor has it and a four-bit window table otherwise.
//
// Every routine reads both sources in full before it stores the
// destination, so the destination may be one of the sources.
// SSE2 is assumed of every processor the library runs on; PCLMULQDQ is not.
#pragma GCC target("sse2")
#include <emmintrin.h>
#include <wmmintrin.h>

#include "guest_ops/guest_state.h"
#include "guest_ops/neon_features.h"

using namespace kzo::guest;

namespace {

// Carry-less products of the byte lanes of a and b, truncated to 8 bits.
// Horner's scheme from the top bit of each lane of a: shift the partial
// product left by one and add b where the bit is set.
inline __m128i poly_mul_bytes(__m128i a, __m128i b) {
  const __m128i zero = _mm_setzero_si128();
  __m128i acc = zero;
  for (int k = 0; k < 8; ++k) {
    acc = _mm_add_epi8(acc, acc);
    acc = _mm_xor_si128(acc, _mm_and_si128(b, _mm_cmpgt_epi8(zero, a)));
    a = _mm_add_epi8(a, a);
  }
  return acc;
}

// The full 15-bit products of the low 8 byte lanes of a and b, as 16-bit
// lanes. Each lane of a sits in the high byte of its halfword so that its
// top bit is the halfword's sign.
inline __m128i poly_mull_bytes(__m128i a, __m128i b) {
  const __m128i zero = _mm_setzero_si128();
  __m128i a16 = _mm_unpacklo_epi8(zero, a);
  __m128i b16 = _mm_unpacklo_epi8(b, zero);
  __m128i acc = zero;
  for (int k = 0; k < 8; ++k) {
    acc = _mm_add_epi16(acc, acc);
    acc = _mm_xor_si128(acc, _mm_and_si128(b16, _mm_srai_epi16(a16, 15)));
    a16 = _mm_add_epi16(a16, a16);
  }
  return acc;
}

inline __m128i load_d(const uint64_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
inline void store_d(uint8_t* p, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v); }
inline __m128i load_q(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void store_q(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

}  // namespace

extern "C" {

void vmul_p8_d(uint32_t a, uint32_t b, uint32_t d) {
  GuestCpu cpu = guest_cpu();
  store_d(cpu.d_bytes(d), poly_mul_bytes(load_d(cpu.d(a)), load_d(cpu.d(b))));
}

void vmul_p8_q(uint32_t a, uint32_t b, uint32_t d) {
  GuestCpu cpu = guest_cpu();
  store_q(cpu.q(d), poly_mul_bytes(load_q(cpu.q(a)), load_q(cpu.q(b))));
}

void vmull_p8(uint32_t a, uint32_t b, uint32_t d) {
  GuestCpu cpu = guest_cpu();
  store_q(cpu.q(d), poly_mull_bytes(load_d(cpu.d(a)), load_d(cpu.d(b))));
}

// The 127-bit product of D a and D b by PCLMULQDQ.
__attribute__((target("sse2,pclmul"))) void vmull_p64_pclmul(uint32_t a, uint32_t b, uint32_t d) {
  GuestCpu cpu = guest_cpu();
  store_q(cpu.q(d), _mm_clmulepi64_si128(load_d(cpu.d(a)), load_d(cpu.d(b)), 0));
}

// The same without PCLMULQDQ: the products of D b with every four-bit
// polynomial t (at most 67 bits) in a table, then one nibble of D a at a
// time from the top, shifting the accumulator by four between nibbles.
void vmull_p64_plain(uint32_t a, uint32_t b, uint32_t d) {
  GuestCpu cpu = guest_cpu();
  const uint64_t x = *cpu.d(a), y = *cpu.d(b);
  uint64_t lo[16], hi[16];
  lo[0] = hi[0] = 0;
  for (unsigned t = 1; t < 16; ++t) {
    unsigned k = 31 - __builtin_clz(t);  // top bit of t
    unsigned rest = t & ~(1u << k);
    lo[t] = lo[rest] ^ (y << k);
    hi[t] = hi[rest] ^ (k ? y >> (64 - k) : 0);
  }
  uint64_t rlo = 0, rhi = 0;
  for (int i = 15; i >= 0; --i) {
    rhi = rhi << 4 | rlo >> 60;
    rlo <<= 4;
    unsigned t = static_cast<unsigned>(x >> (4 * i)) & 15u;
    rlo ^= lo[t];
    rhi ^= hi[t];
  }
  cpu.set_q_value(d, QValue{rlo, rhi});
}

void vmull_p64(uint32_t a, uint32_t b, uint32_t d) {
  if (neon_has_feature(kNeonPclmul)) vmull_p64_pclmul(a, b, d);
  else vmull_p64_plain(a, b, d);
}

}  // extern "C"
