// Shared pieces of the guest-instruction routine tests: the routines as the
// translated code reaches them (record words), guest threads simulated on
// one real thread, and the monitor tables as the host sees them.
#pragma once
#include <stdint.h>
#include <sys/mman.h>

#include <gtest/gtest.h>

#include "kzo/interface_numbers.h"
#include "testhost/record_word_info.h"
#include "testhost/host.h"
#include "testhost/loader.h"

namespace guest_ops_test {

using namespace kzo::testhost;

using Load32 = uint32_t (*)(uint32_t);
using Load64 = uint64_t (*)(uint32_t);
using Store32 = uint32_t (*)(uint32_t, uint32_t);
using Store64 = uint32_t (*)(uint32_t, uint32_t, uint32_t);
using Atomic32 = uint32_t (*)(uint32_t, uint32_t);
using Atomic64 = uint64_t (*)(uint32_t, uint32_t, uint32_t);

inline uint32_t addr_of(const volatile void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

struct MonitorEntry {
  uint32_t reserved, valid, address, count, owner[2];
};
static_assert(sizeof(MonitorEntry) == KZO_MONITOR_ENTRY_BYTES);

// The two shared tables, reached through their record words as the host does.
inline uint32_t* lock_words() {
  return reinterpret_cast<uint32_t*>(static_cast<uintptr_t>(library().word(kzo::word_ExclusiveLockArray)));
}
inline MonitorEntry* monitor_table() {
  return reinterpret_cast<MonitorEntry*>(static_cast<uintptr_t>(library().word(kzo::word_ExclusiveMonitorTable)));
}
inline void clear_monitor() {
  for (int i = 0; i < KZO_MONITOR_ENTRIES; ++i) lock_words()[i] = 0;
  for (int i = 0; i < KZO_MONITOR_ENTRIES; ++i) monitor_table()[i] = MonitorEntry{};
}

// Entry index of an address, used only to pick colliding or distinct
// addresses for a test (the library's own mapping is checked separately
// against fixed addresses).
inline uint32_t entry_of(uint32_t a) { return ((a >> 2) ^ (a >> 10) ^ (a >> 18)) & (KZO_MONITOR_ENTRIES - 1); }

// A guest thread simulated on the calling real thread: its own ThreadRecord
// and its own owner token (set as the host's token override while it runs).
struct GuestThread {
  explicit GuestThread(uint32_t t) : token(t) {}
  ThreadRecordFixture record;
  uint32_t token;
  void enter() const {
    record.make_current();
    control().owner_token_override = token;
  }
  uint64_t& exclusive_value() const { return *reinterpret_cast<uint64_t*>(record.host_thread() + HT_EXCLUSIVE_VALUE); }
};

// Writable memory at a 64 MiB-aligned address. Address bits 26 and up do
// not take part in the monitor's entry hash, so an offset from base() has
// the same entry whichever base the address space allowed, and entry
// numbers can be written down as constants.
class FixedMemory {
 public:
  static constexpr uint32_t kSize = 2u << 20;
  FixedMemory() {
    for (uint32_t b = 0x40000000u; b < 0xC0000000u && !base_; b += 0x04000000u) {
      void* p = mmap(reinterpret_cast<void*>(static_cast<uintptr_t>(b)), kSize, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
      if (p == MAP_FAILED) continue;
      if (p != reinterpret_cast<void*>(static_cast<uintptr_t>(b))) munmap(p, kSize);  // an old kernel's hint
      else base_ = static_cast<uint8_t*>(p);
    }
  }
  ~FixedMemory() {
    if (base_) munmap(base_, kSize);
  }
  FixedMemory(const FixedMemory&) = delete;
  FixedMemory& operator=(const FixedMemory&) = delete;
  bool ok() const { return base_ != nullptr; }
  uint32_t base() const { return addr_of(base_); }
  template <class T = uint32_t>
  T& at(uint32_t address) const { return *reinterpret_cast<T*>(static_cast<uintptr_t>(address)); }

 private:
  uint8_t* base_ = nullptr;
};

}  // namespace guest_ops_test
