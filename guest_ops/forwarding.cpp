// The three routines that only forward their arguments to the host.
#include "kzo/host_services.h"

extern "C" {

// The host's result comes back in EDX:EAX as it came.
uint64_t host_call_forward(uint32_t a, uint32_t b, uint32_t c) { return s_000053(c, a, b); }

uint64_t host_call_value(uint32_t a, uint32_t b, uint32_t c) {
  volatile uint32_t value = a;
  return s_000053(c, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&value)), b);
}

uint64_t host_call_value_alt(uint32_t a, uint32_t b, uint32_t c) {
  volatile uint32_t value = a;
  return s_000060(c, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&value)), b);
}

}  // extern "C"
