#include "testhost/translated64.h"

#include <asm/ldt.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <bitset>
#include <mutex>
#include <vector>

// The dynamic loader's size of the static thread-local block, which on i386
// lies right below the thread pointer.
extern "C" void _dl_get_tls_static_info(size_t* size, size_t* align);

namespace kzo::testhost {
namespace {

constexpr size_t kHostStackBytes = 256 * 1024;
constexpr size_t kGuestStackBytes = 256 * 1024;
constexpr size_t kScratchBelowBlock = 256 * 1024;

uint32_t address(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// Entries of the local descriptor table handed out to thread areas and
// given back when an area goes, so that any number of areas may come and
// go (the table has LDT_ENTRIES of them); entry 0 is left alone.
std::mutex g_ldt_mutex;
std::bitset<LDT_ENTRIES> g_ldt_used{1};

int take_ldt_entry() {
  std::lock_guard<std::mutex> hold(g_ldt_mutex);
  for (int e = 1; e < LDT_ENTRIES; ++e)
    if (!g_ldt_used[e]) {
      g_ldt_used[e] = true;
      return e;
    }
  fprintf(stderr, "stand-in platform: all %d local descriptor entries in use\n", LDT_ENTRIES);
  abort();
}

void give_back_ldt_entry(int e) {
  std::lock_guard<std::mutex> hold(g_ldt_mutex);
  g_ldt_used[e] = false;
}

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

PlatformThreadArea::PlatformThreadArea(uint32_t thread_id) {
  mapping_ = static_cast<uint8_t*>(
      mmap(nullptr, kScratchBelowBlock + 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (mapping_ == MAP_FAILED) abort();
  block_ = reinterpret_cast<uint32_t*>(mapping_ + kScratchBelowBlock);
  thread_ = block_ + 64;
  block_[0] = address(block_);
  block_[1] = address(thread_);
  thread_[2] = thread_id ? thread_id : static_cast<uint32_t>(syscall(SYS_gettid));
  entry_ = take_ldt_entry();
  user_desc d{};
  d.entry_number = static_cast<unsigned>(entry_);
  d.base_addr = address(block_);
  d.limit = 0xfffff;  // 4 GiB: offsets wrap around to below the block
  d.limit_in_pages = 1;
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
  give_back_ldt_entry(entry_);
  munmap(mapping_, kScratchBelowBlock + 4096);
}

// A signal handler that runs while gs holds the platform segment reaches the
// C library's thread-locals at the same offsets below the block instead of
// below the thread pointer. The scratch there starts as a copy of the real
// block, and whatever differs afterwards (the handler's writes; the thread
// itself runs no C code meanwhile) is carried over.
void platform_gate(Gate64Call& c, const PlatformThreadArea& area, uint32_t target,
                   std::initializer_list<uint32_t> args) {
  if (args.size() > 6) abort();
  static thread_local std::vector<uint8_t> snapshot;
  size_t size = 0, align = 0;
  _dl_get_tls_static_info(&size, &align);
  if (size > kScratchBelowBlock) size = kScratchBelowBlock;
  uint8_t* tp;
  __asm__("movl %%gs:0, %0" : "=r"(tp));
  uint8_t* real = tp - size;
  uint8_t* scratch = area.scratch_end() - size;
  snapshot.assign(real, real + size);
  memcpy(scratch, real, size);
  c.target = address(reinterpret_cast<const void*>(&platform_tls_call));
  c.nargs = 10;
  memset(c.args, 0, sizeof c.args);
  c.args[0] = target;
  c.args[2] = area.selector();
  uint32_t i = 4;
  for (uint32_t a : args) c.args[i++] = a;
  gate64_call(&c);
  for (size_t k = 0; k < size; ++k)
    if (scratch[k] != snapshot[k]) real[k] = scratch[k];
}

}  // namespace kzo::testhost
