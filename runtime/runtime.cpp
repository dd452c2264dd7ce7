// Load-time registration, the thread-context globals and the image size.
#include <stdint.h>

#include "kzo/host_services.h"
#include "runtime/thread_context.h"

#pragma GCC visibility push(hidden)
extern "C" {
extern const uint32_t InterfaceRecord[];
// Both are defined by the linker: the ELF header at the load address, and
// the end of the zero-initialised data.
extern const char __ehdr_start[];
extern const char _end[];

ThreadContextGetter thread_context_getter;
uint32_t thread_context_key;

// Word 9. Plain stores: the host publishes them before guest code runs.
void set_thread_context(ThreadContextGetter getter, uint32_t key) {
  thread_context_getter = getter;
  thread_context_key = key;
}

// Word 8: bytes from the load address to the end of the zero-initialised
// data, rounded up to whole pages, computed afresh at every call.
uint32_t image_size(void) {
  uintptr_t end = reinterpret_cast<uintptr_t>(_end);
  uintptr_t base = reinterpret_cast<uintptr_t>(__ehdr_start);
  // Keep the compiler from folding the two link-time addresses together.
  __asm__("" : "+r"(end));
  return static_cast<uint32_t>((end + 4095 - base) & ~uintptr_t{4095});
}

// The library's only initialiser.
__attribute__((constructor)) static void register_with_host(void) {
  s_000001(InterfaceRecord);
}
}
#pragma GCC visibility pop
