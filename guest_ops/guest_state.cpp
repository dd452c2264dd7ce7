// The guest FPSCR in and out of its pieces, and the C-named forms of the
// register-file helpers.
#include "guest_ops/guest_state.h"

namespace kzo::guest {

// Rounding, flush and exception bits come from mx alone; the stored MXCSR image is not consulted,
// so the caller decides which MXCSR value counts.
uint32_t assemble_fpscr(GuestCpu cpu, uint32_t mx) {
  uint32_t f = 0;
  f |= fpscr_bits(FpBitKind::FLAG, mx);
  // Trap enables are the inverted MXCSR masks.
  f |= fpscr_bits(FpBitKind::ENABLE, ~mx);
  // The masks keep stray high bits of the stored bytes out of neighbouring fields.
  f |= (uint32_t{cpu.fp_len()} & 7u) << kFpscrLenShift;
  f |= (uint32_t{cpu.fp_stride()} & 3u) << kFpscrStrideShift;
  f |= fpscr_bits(FpBitKind::CONTROL, mx);
  if (cpu.fp_dn() != 0) f |= kFpscrDn;
  if (cpu.fp_ahp() != 0) f |= kFpscrAhp;
  if (cpu.fp_qc() != 0) f |= kFpscrQc;
  f |= (uint32_t{cpu.fp_nzcv()} & 0xFu) << kFpscrNzcvShift;
  return f;
}

void write_back_fpscr(GuestCpu cpu, uint32_t f) {
  // The shift leaves four bits, so the cast loses nothing: 0x60000000 gives 6.
  cpu.fp_nzcv() = static_cast<uint8_t>(f >> kFpscrNzcvShift);
  // Unlike set_qc, this can also clear the flag, when bit 27 of f is 0.
  cpu.fp_qc() = static_cast<uint16_t>((f >> 27) & 1u);
  cpu.fp_stride() = static_cast<uint8_t>((f >> kFpscrStrideShift) & 3u);
  cpu.fp_len() = static_cast<uint8_t>((f >> kFpscrLenShift) & 7u);
  cpu.fp_ahp() = (f >> 26) & 1u;
  cpu.fp_dn() = (f >> 25) & 1u;
  // Every exception masked; trap enables are not kept.
  uint32_t image = kMxcsrAllMasks;
  // TO_MXCSR bits travel only this way; assemble_fpscr never reads them back.
  image |= mxcsr_bits(FpBitKind::CONTROL, f) | mxcsr_bits(FpBitKind::TO_MXCSR, f);
  image |= mxcsr_bits(FpBitKind::FLAG, f);
  // The whole word is replaced, so an Invalid flag noted there earlier survives only if f carries
  // it.
  cpu.fp_mxcsr_image() = image;
}

}  // namespace kzo::guest

using namespace kzo::guest;

extern "C" {

uint8_t* guest_cpu_state(void) { return guest_cpu().base; }
uint32_t* guest_s_register(uint32_t n) { return guest_cpu().s(n); }
uint64_t* guest_d_register(uint32_t n) { return guest_cpu().d(n); }
uint8_t* guest_q_register(uint32_t n) { return guest_cpu().q(n); }
void guest_q_store(uint32_t n, uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3) {
  // w0 is the least significant word: w1:w0 becomes D2n and w3:w2 becomes D2n+1.
  guest_cpu().set_q_value(n, QValue{uint64_t{w1} << 32 | w0, uint64_t{w3} << 32 | w2});
}
uint32_t guest_fpscr_assemble(uint32_t mxcsr) { return assemble_fpscr(guest_cpu(), mxcsr); }
uint32_t guest_fpscr_current(void) { return current_fpscr(guest_cpu()); }
void guest_fpscr_write_back(uint32_t fpscr) { write_back_fpscr(guest_cpu(), fpscr); }
void guest_raise_invalid(void) { raise_invalid(); }
void guest_record_saturation(void) { guest_cpu().set_qc(); }

}  // extern "C"
