// What the stand-in host prepares for a thread that runs 64-bit translated
// code, and the platform's thread layout that the glue reads through gs.
//
// Translated64Thread is a ThreadRecordFixture with a host stack (word 2336,
// 16-byte aligned), the host MXCSR (word 2324, 0x1f80), a shared lookup
// table of 16,384 two-way sets (word 2388, all entries zero) and a guest
// stack for the 64-bit code that a test runs through the gate.
//
// PlatformThreadArea gives the calling thread the thread-id layout of the
// platform's C library: a block whose word 0 is its own address and word 1
// the address of a thread record holding the kernel thread id at byte 8.
// It is a segment of its own in the process's local descriptor table; the
// C library's own gs is never changed. platform_gate() loads that segment
// into gs only around one call of a 64-bit routine (platform_tls_call,
// platform_tls.S): code run meanwhile, 32-bit code reached from the
// routine included, must not use the C library's thread-local storage. A
// signal handler that does (the signal storm's counts) finds scratch memory
// there: the segment reaches over the whole address space from the block
// on, and the C library's thread-locals, at negative offsets from gs, fall
// into 256 KiB left free below the block, and platform_gate() carries what
// a handler wrote there over to the real ones.
#pragma once
#include <stdint.h>

#include <initializer_list>
#include <memory>

#include "testhost/gate64.h"
#include "testhost/host.h"

namespace kzo::testhost {

inline constexpr uint32_t kHostMxcsr = 0x1f80;
inline constexpr uint32_t kSharedLookupSets = 16384;
inline constexpr uint32_t kThreadLookupSets = 512;

class Translated64Thread : public ThreadRecordFixture {
 public:
  Translated64Thread();
  ~Translated64Thread();

  uint32_t host_stack_top() const { return at(TR_HOST_ESP); }
  // A fresh 16-byte aligned guest stack pointer (room below it for signal frames).
  uint32_t guest_stack_top() const;
  // Shared table: set t, way w (8-byte entries: low word pc, high word code).
  uint64_t& shared_entry(uint32_t set, int way) const;
  // Per-thread cache inside the record.
  uint64_t& thread_entry(uint32_t set, int way) const;
  // Registers of 64-bit translated code for this thread: rbp = the record.
  Gate64Frame translated_registers() const;

 private:
  uint8_t* host_stack_;
  uint8_t* guest_stack_;
  uint64_t* shared_;
};

inline uint64_t lookup_entry(uint32_t pc, uint32_t code) { return uint64_t{code} << 32 | pc; }

class PlatformThreadArea {
 public:
  explicit PlatformThreadArea(uint32_t thread_id);  // thread_id 0: the caller's
  ~PlatformThreadArea();
  PlatformThreadArea(const PlatformThreadArea&) = delete;
  PlatformThreadArea& operator=(const PlatformThreadArea&) = delete;

  uint16_t selector() const { return selector_; }
  uint32_t thread_id() const { return thread_[2]; }
  void set_thread_id(uint32_t id) { thread_[2] = id; }
  uint8_t* scratch_end() const { return reinterpret_cast<uint8_t*>(block_); }

 private:
  uint8_t* mapping_;
  uint32_t* block_;    // gs:0
  uint32_t* thread_;   // the C library's thread record
  uint16_t selector_;
  int entry_;
};

// Calls the 64-bit routine `target` through the gate with gs = the area's
// segment; up to six WideEntry argument words; the registers come from c.in.
void platform_gate(Gate64Call& c, const PlatformThreadArea& area, uint32_t target,
                   std::initializer_list<uint32_t> args = {});

extern "C" {
void platform_tls_call(void);  // the 64-bit driver (platform_tls.S)
// Guest loops (translated_loops.S): r8d times an LDREX/STREX increment of
// the word at r9d through the routines at r10d and r11d; r12d = failed stores.
void excl_increment_loop(void);
}

}  // namespace kzo::testhost
