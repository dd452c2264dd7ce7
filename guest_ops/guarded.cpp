// The exclusive routines run with the thread's run_state cleared, followed
// by the pending-work check.
#include "guest_ops/exclusive.h"
#include "kzo/host_services.h"
#include "kzo/thread_record.h"
#include "runtime/thread_context.h"

namespace {

volatile uint32_t& run_state_of(uint8_t* record) {
  return *reinterpret_cast<volatile uint32_t*>(record + TR_RUN_STATE);
}

uint32_t pending_flag(uint8_t* record) {
  uint32_t env = *reinterpret_cast<volatile uint32_t*>(record + TR_ENV_BLOCK);
  return *reinterpret_cast<volatile uint32_t*>(static_cast<uintptr_t>(env) + ENV_PENDING_FLAG);
}

// The ThreadRecord is fetched afresh at each step: the wrapped routine and
// the host's pending work run in between.
template <class Routine>
auto guarded(Routine routine) {
  uint8_t* record = kzo::current_thread_record();
  uint32_t saved = run_state_of(record);
  run_state_of(record) = RUN_STATE_HOST;
  auto result = routine();
  run_state_of(kzo::current_thread_record()) = saved;
  if (pending_flag(kzo::current_thread_record()) != 0) s_000051();
  return result;
}

}  // namespace

extern "C" {

uint32_t excl_load32_guarded(uint32_t a) { return guarded([=] { return excl_load32(a); }); }
uint32_t excl_load8_guarded(uint32_t a) { return guarded([=] { return excl_load8(a); }); }
uint32_t excl_load16_guarded(uint32_t a) { return guarded([=] { return excl_load16(a); }); }
uint64_t excl_load64_guarded(uint32_t a) { return guarded([=] { return excl_load64(a); }); }
uint32_t excl_store32_guarded(uint32_t a, uint32_t x) { return guarded([=] { return excl_store32(a, x); }); }
uint32_t excl_store8_guarded(uint32_t a, uint32_t x) { return guarded([=] { return excl_store8(a, x); }); }
uint32_t excl_store16_guarded(uint32_t a, uint32_t x) { return guarded([=] { return excl_store16(a, x); }); }
uint32_t excl_store64_guarded(uint32_t a, uint32_t lo, uint32_t hi) {
  return guarded([=] { return excl_store64(a, lo, hi); });
}

}  // extern "C"
