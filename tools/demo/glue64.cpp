// Glue for 64-bit translated code, run in the 64-bit code segment: a guest
// pc looked up through the shared table and then found in the per-thread
// cache, an exit into the host, and a guest mutex locked and unlocked by the
// stubs with the platform's thread id read through gs.
#include "demo/scenario.h"
#include "kzo/record_words.h"
#include "testhost/gate64.h"
#include "testhost/host.h"
#include "testhost/translated64.h"

KZO_DEMO_SCENARIO(50, "Glue for 64-bit translated code: lookup, exit, mutex") {
  using namespace kzo::testhost;
  auto addr = [](const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); };
  Translated64Thread t;
  bool ok = true;

  // The "translated code" of guest pc 0x00408000 is the gate's catch landing.
  const uint32_t pc = 0x00408000, code = addr(reinterpret_cast<const void*>(gate64_catch));
  t.shared_entry((pc >> 2) & 16383, 0) = lookup_entry(pc, code);
  for (const char* where : {"the shared table", "the per-thread cache"}) {
    Gate64Call c{};
    c.target = lib.word(kzo::word_lookup_from_ecx_64);
    c.in = t.translated_registers();
    c.in.rcx = pc;
    gate64_call(&c);
    bool cached = t.thread_entry((pc >> 2) & 511, 0) == lookup_entry(pc, code);
    printf("  lookup of guest pc 0x%08x through %s: %s translated code at 0x%08x; per-thread cache %s\n", pc, where,
           c.how == 1 ? "reached its" : "did NOT reach its", code, cached ? "holds it" : "does not hold it");
    ok &= c.how == 1 && cached;
  }

  // Host-bound exit 3 enters s_000023 on the host stack.
  Gate64Call c{};
  c.target = reinterpret_cast<const uint32_t*>(static_cast<uintptr_t>(lib.word(kzo::word_host_exit_table)))[3];
  c.in = t.translated_registers();
  c.in.r8 = 0x1234;
  t.run_state() = RUN_STATE_TRANSLATED;
  DispatchCatch d = run_catching_dispatch([&] { gate64_call(&c); });
  bool exit_ok = d.reached && d.code == 123 && d.esp == t.host_stack_top() && t.reg(0) == 0x1234 && t.run_state() == 0;
  printf("  host-bound exit 3: %s s_000023 on the host stack, guest r0 0x%x spilled, run_state %u\n",
         d.reached && d.code == 123 ? "entered" : "did NOT enter", t.reg(0), t.run_state());
  ok &= exit_ok;

  // Lock and unlock through the stubs.
  PlatformThreadArea area(0x0abc);
  alignas(4) static uint32_t mutex = 0;
  uint32_t after_lock = 0;
  for (unsigned w : {kzo::word_mutex_lock_stub_64, kzo::word_mutex_unlock_stub_64}) {
    Gate64Call m{};
    m.in = t.translated_registers();
    m.in.r8 = addr(&mutex);
    m.in.rcx = 0;  // no slow path: an uncontended mutex never needs it
    platform_gate(m, area, lib.word(w));
    if (w == kzo::word_mutex_lock_stub_64) after_lock = mutex;
    ok &= m.out.r8 == 0;
  }
  printf("  guest mutex: word 0x%x after mutex_lock_stub_64, 0x%x after mutex_unlock_stub_64\n", after_lock, mutex);
  ok &= after_lock == 1 && mutex == 0;
  return ok;
}
