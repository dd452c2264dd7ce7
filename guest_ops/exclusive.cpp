// Load-exclusive and store-exclusive of 8, 16, 32 and 64 bits.
//
// A lock word is taken with one compare-and-exchange and never waited on:
// a load that finds it busy degrades to a plain load without reservation,
// a store that finds it busy fails. The write of a store-exclusive is one
// locked compare-and-exchange of its width against the value the thread's
// load-exclusive returned, so a plain store by another thread in between
// makes it fail unless that store wrote the same value.
#include "guest_ops/exclusive.h"

#include "kzo/host_services.h"
#include "kzo/thread_record.h"
#include "runtime/thread_context.h"

namespace {

template <class T>
T* at_address(uint32_t a) {
  return reinterpret_cast<T*>(static_cast<uintptr_t>(a));
}

// The thread's exclusive value, in the host thread record.
uint8_t* exclusive_value_slot() {
  uint8_t* record = kzo::current_thread_record();
  uint32_t host_thread = *reinterpret_cast<uint32_t*>(record + TR_HOST_THREAD);
  return at_address<uint8_t>(host_thread + HT_EXCLUSIVE_VALUE);
}

bool try_lock(uint32_t i) {
  uint32_t expected = 0;
  return __atomic_compare_exchange_n(&ExclusiveLockArray[i], &expected, 1u, false, __ATOMIC_ACQUIRE,
                                     __ATOMIC_RELAXED);
}
void unlock(uint32_t i) { __atomic_store_n(&ExclusiveLockArray[i], 0u, __ATOMIC_RELEASE); }

// One plain access of the location's full width (a single 8-byte load for
// doublewords, so that a reservation never sees a torn value).
template <class T>
T plain_load(uint32_t a) {
  return *at_address<volatile T>(a);
}
template <>
__attribute__((target("sse2"))) uint64_t plain_load<uint64_t>(uint32_t a) {
  uint64_t v;
  __asm__ volatile("movq %1, %%xmm0\n\tmovq %%xmm0, %0" : "=m"(v) : "m"(*at_address<const uint64_t>(a)) : "xmm0");
  return v;
}

bool is_owner(const MonitorEntry& e, uint32_t token) {
  uint32_t n = e.count < 2 ? e.count : 2;
  return (n > 0 && e.owner[0] == token) || (n > 1 && e.owner[1] == token);
}

template <class T>
T load_exclusive(uint32_t a) {
  uint32_t token = s_000012();
  uint8_t* slot = exclusive_value_slot();
  uint32_t i = monitor_entry_index(a);
  if (!try_lock(i)) return plain_load<T>(a);
  MonitorEntry& e = ExclusiveMonitorTable[i];
  if (!is_owner(e, token)) {
    e.owner[e.count & 1] = token;
    e.count = e.count + 1;
  }
  e.valid = 1;
  e.address = a;
  T v = plain_load<T>(a);
  __builtin_memcpy(slot, &v, sizeof v);
  unlock(i);
  return v;
}

template <class T>
uint32_t store_exclusive(uint32_t a, T x) {
  uint32_t token = s_000012();
  T seen;
  __builtin_memcpy(&seen, exclusive_value_slot(), sizeof seen);
  uint32_t i = monitor_entry_index(a);
  if (!try_lock(i)) return 1;
  MonitorEntry& e = ExclusiveMonitorTable[i];
  if (!is_owner(e, token) || e.valid == 0 || e.address != a) {
    unlock(i);
    return 1;
  }
  bool stored = __atomic_compare_exchange_n(at_address<T>(a), &seen, x, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  // Every owner's reservation on the entry ends with this attempt.
  e.valid = 0;
  e.count = 0;
  unlock(i);
  return stored ? 0 : 1;
}

}  // namespace

extern "C" {

uint32_t excl_load8(uint32_t a) { return load_exclusive<uint8_t>(a); }
uint32_t excl_load16(uint32_t a) { return load_exclusive<uint16_t>(a); }
uint32_t excl_load32(uint32_t a) { return load_exclusive<uint32_t>(a); }
uint64_t excl_load64(uint32_t a) { return load_exclusive<uint64_t>(a); }

uint32_t excl_store8(uint32_t a, uint32_t x) { return store_exclusive<uint8_t>(a, static_cast<uint8_t>(x)); }
uint32_t excl_store16(uint32_t a, uint32_t x) { return store_exclusive<uint16_t>(a, static_cast<uint16_t>(x)); }
uint32_t excl_store32(uint32_t a, uint32_t x) { return store_exclusive<uint32_t>(a, x); }
uint32_t excl_store64(uint32_t a, uint32_t lo, uint32_t hi) {
  return store_exclusive<uint64_t>(a, uint64_t{hi} << 32 | lo);
}

}  // extern "C"
