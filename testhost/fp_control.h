// The calling thread's live floating-point control registers, for tests
// that set them up or check what a routine left in them.
#pragma once
#include <stdint.h>

namespace kzo::testhost {

inline uint32_t live_mxcsr() {
  uint32_t v;
  __asm__ volatile("stmxcsr %0" : "=m"(v));
  return v;
}
inline void set_live_mxcsr(uint32_t v) { __asm__ volatile("ldmxcsr %0" : : "m"(v)); }

inline uint16_t live_x87_cw() {
  uint16_t cw;
  __asm__ volatile("fnstcw %0" : "=m"(cw));
  return cw;
}
inline void set_live_x87_cw(uint16_t cw) { __asm__ volatile("fldcw %0" : : "m"(cw)); }

// Restores the thread's MXCSR whatever a test leaves in it.
class KeepMxcsr {
 public:
  KeepMxcsr() : saved_(live_mxcsr()) {}
  ~KeepMxcsr() { set_live_mxcsr(saved_); }
  KeepMxcsr(const KeepMxcsr&) = delete;
  KeepMxcsr& operator=(const KeepMxcsr&) = delete;

 private:
  uint32_t saved_;
};

}  // namespace kzo::testhost
