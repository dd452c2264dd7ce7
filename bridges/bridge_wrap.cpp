// In-place wrapping of the callbacks a guest structure holds, and the guard
// of the guarded bridge. Both run at the start of their bridges, before the
// native function is looked up.
#include <stdint.h>

#include "kzo/host_services.h"

#pragma GCC visibility push(hidden)
extern "C" {
// Signature strings of the two structure fields (generated with the others).
extern const char bridge_sig_LLII[];
extern const char bridge_sig_VLL[];

static inline volatile uint32_t* guest_word(uint32_t address) {
  return reinterpret_cast<volatile uint32_t*>(static_cast<uintptr_t>(address));
}

static void wrap_field(uint32_t field, const char* signature) {
  uint32_t v = *guest_word(field);
  if (s_000054(v) == 0) return;
  s_000004(field & ~uint32_t{4095}, 4096, 3);
  *guest_word(field) = s_000013(v, signature);
}

// The structure at p holds a callback at +32 ("LLII") and one at +36 ("VLL").
// A zero address means no structure: nothing is read or written.
void bridge_wrap_in_place(uint32_t p) {
  if (p == 0) return;
  wrap_field(p + 32, bridge_sig_LLII);
  wrap_field(p + 36, bridge_sig_VLL);
}

// Nonzero when the call must be refused: the word at r3 + 36 is a guest
// callback that native code must not hold. With r3 = 0 there is no
// structure to look at, so the call goes ahead instead of faulting on
// address 36.
uint32_t bridge_guard_refuses(uint32_t r3) {
  if (r3 == 0) return 0;
  return s_000054(*guest_word(r3 + 36)) != 0;
}
}
#pragma GCC visibility pop
