// The exclusive monitor shared by every guest thread: one spin-lock word and
// one reservation entry per monitor entry (record words 6 and 7, shared with
// the host).
#pragma once
#include <stdint.h>

#include "kzo/interface_numbers.h"

#pragma GCC visibility push(hidden)
extern "C" {

struct MonitorEntry {
  uint32_t reserved;   // not used by the library
  uint32_t valid;      // 1 while a reservation is held
  uint32_t address;    // guest address of the latest load-exclusive
  uint32_t count;      // owner tokens recorded since the entry was cleared
  uint32_t owner[2];   // a two-slot ring of owner tokens
};
static_assert(sizeof(MonitorEntry) == KZO_MONITOR_ENTRY_BYTES);

inline constexpr uint32_t kMonitorEntries = KZO_MONITOR_ENTRIES;
static_assert(sizeof(uint32_t) == KZO_MONITOR_LOCK_BYTES);
extern uint32_t ExclusiveLockArray[kMonitorEntries];
extern MonitorEntry ExclusiveMonitorTable[kMonitorEntries];

uint32_t excl_load8(uint32_t address);
uint32_t excl_load16(uint32_t address);
uint32_t excl_load32(uint32_t address);
uint64_t excl_load64(uint32_t address);
uint32_t excl_store8(uint32_t address, uint32_t value);
uint32_t excl_store16(uint32_t address, uint32_t value);
uint32_t excl_store32(uint32_t address, uint32_t value);
uint32_t excl_store64(uint32_t address, uint32_t low, uint32_t high);
}

// Entry of an address: addresses that differ only in their two low bits share it.
inline constexpr uint32_t monitor_entry_index(uint32_t a) {
  static_assert((kMonitorEntries & (kMonitorEntries - 1)) == 0);
  return ((a >> 2) ^ (a >> 10) ^ (a >> 18)) & (kMonitorEntries - 1);
}
#pragma GCC visibility pop
