#include "testhost/translated64.h"

#include <asm/ldt.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace kzo::testhost {
namespace {

constexpr size_t kHostStackBytes = 256 * 1024;
constexpr size_t kGuestStackBytes = 256 * 1024;

uint32_t address(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// Entries of the local descriptor table handed out to thread areas; entry
// 0 is left alone.
std::atomic<int> g_next_ldt_entry{1};

}  // namespace

Translated64Thread::Translated64Thread()
    : host_stack_(static_cast<uint8_t*>(aligned_alloc(64, kHostStackBytes))),
      guest_stack_(static_cast<uint8_t*>(aligned_alloc(64, kGuestStackBytes))),
      shared_(static_cast<uint64_t*>(aligned_alloc(64, kSharedLookupSets * 16))) {
  memset(shared_, 0, kSharedLookupSets * 16);
  at(TR_HOST_ESP) = address(host_stack_ + kHostStackBytes - 64);
  at(TR_HOST_MXCSR) = kHostMxcsr;
  at(TR_SHARED_LOOKUP) = address(shared_);
}

Translated64Thread::~Translated64Thread() {
  free(host_stack_);
  free(guest_stack_);
  free(shared_);
}

uint32_t Translated64Thread::guest_stack_top() const { return address(guest_stack_ + kGuestStackBytes - 256); }

uint64_t& Translated64Thread::shared_entry(uint32_t set, int way) const { return shared_[2 * set + way]; }

uint64_t& Translated64Thread::thread_entry(uint32_t set, int way) const {
  return at<uint64_t>(TR_LOOKUP_CACHE + 16 * set + 8 * way);
}

Gate64Frame Translated64Thread::translated_registers() const {
  Gate64Frame f{};
  f.rbp = address(record());
  f.rsp = guest_stack_top() - 8;  // as after a near call: [rsp] is the return address
  return f;
}

PlatformThreadArea::PlatformThreadArea(uint32_t thread_id) : block_{}, thread_{} {
  block_[0] = address(block_);
  block_[1] = address(thread_);
  thread_[2] = thread_id ? thread_id : static_cast<uint32_t>(syscall(SYS_gettid));
  entry_ = g_next_ldt_entry.fetch_add(1);
  user_desc d{};
  d.entry_number = static_cast<unsigned>(entry_);
  d.base_addr = address(block_);
  d.limit = sizeof block_ - 1;
  d.seg_32bit = 1;
  d.useable = 1;
  if (syscall(SYS_modify_ldt, 1, &d, sizeof d) != 0) {
    perror("stand-in platform: modify_ldt");
    abort();
  }
  selector_ = static_cast<uint16_t>(entry_ << 3 | 7);  // local table, privilege 3
}

PlatformThreadArea::~PlatformThreadArea() {
  user_desc d{};
  d.entry_number = static_cast<unsigned>(entry_);
  d.read_exec_only = 1;
  d.seg_not_present = 1;
  syscall(SYS_modify_ldt, 1, &d, sizeof d);  // an empty descriptor
}

void platform_gate(Gate64Call& c, const PlatformThreadArea& area, uint32_t target,
                   std::initializer_list<uint32_t> args) {
  if (args.size() > 6) abort();
  c.target = address(reinterpret_cast<const void*>(&platform_tls_call));
  c.nargs = 10;
  memset(c.args, 0, sizeof c.args);
  c.args[0] = target;
  c.args[2] = area.selector();
  uint32_t i = 4;
  for (uint32_t a : args) c.args[i++] = a;
  gate64_call(&c);
}

}  // namespace kzo::testhost
