// The stand-in translator host (libbrevant.so) and its control interface.
//
// The stand-in exports every numbered service the library imports, records
// every call it receives (per thread, with the caller's run_state), and lets
// a test choose results. It owns per-thread ThreadRecords (ThreadRecordFixture)
// and the thread-context getter that it installs through record word 9.
#pragma once
#include <stdint.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "kzo/host_services.h"
#include "kzo/thread_record.h"

namespace kzo::testhost {

inline constexpr uint32_t kThreadContextKey = 0x6b7a6f4bu;
inline constexpr uint32_t kNoRunState = 0xffffffffu;

// One received service call. `service` is the number N of s_0000NN.
struct ServiceCall {
  uint32_t service;
  uint32_t args[4];
  uint32_t run_state;     // the caller's run_state at the call, or kNoRunState
  std::string text;       // s_000013: the signature string
  uint32_t frame = 0;     // s_000009, s_000016: the service's frame address (the stack it ran on)
};

// This thread's calls since the last clear.
std::vector<ServiceCall>& calls();
void clear_calls();
size_t count_calls(uint32_t service);

// Registration through s_000001.
const uint32_t* registered_record();
uint32_t registration_count();

// The thread-context getter the host installs (the library calls it with the key).
extern "C" uint8_t* testhost_thread_context(uint32_t key);
uint32_t getter_key_mismatches();

// A ThreadRecord laid out as the host lays it out: 16 KiB, 64-byte aligned,
// cpu = record + 64, host_thread = record + 512, env_block = record + 10592.
// Creating one makes it the calling thread's current record.
class ThreadRecordFixture {
 public:
  ThreadRecordFixture();
  ~ThreadRecordFixture();
  ThreadRecordFixture(const ThreadRecordFixture&) = delete;
  ThreadRecordFixture& operator=(const ThreadRecordFixture&) = delete;

  uint8_t* record() const { return bytes_; }
  uint8_t* cpu() const { return bytes_ + TR_CPU_OFFSET; }
  uint8_t* host_thread() const { return bytes_ + TR_HOST_THREAD_OFFSET; }
  uint8_t* env_block() const { return bytes_ + TR_ENV_BLOCK_OFFSET; }

  template <class T = uint32_t>
  T& at(size_t record_offset) const { return *reinterpret_cast<T*>(bytes_ + record_offset); }
  template <class T = uint32_t>
  T& cpu_at(size_t offset) const { return *reinterpret_cast<T*>(cpu() + offset); }
  uint32_t& reg(int i) const { return cpu_at(CPU_R(i)); }
  uint32_t& run_state() const { return at(TR_RUN_STATE); }
  void make_current() const;

 private:
  uint8_t* bytes_;
};

void set_current_thread_record(uint8_t* record);
uint8_t* current_thread_record();

// s_000009 never returns: it unwinds to the innermost armed catch on this
// thread. Host entries s_000020..s_000041 unwind there too (code 100 + N).
struct DispatchCatch {
  bool reached = false;   // false: fn returned normally
  uint32_t code = 0;      // exit code of s_000009, or 100 + N for host entry N
  uint32_t esp = 0;       // host entries: esp at entry
  uint32_t ebp = 0;       // host entries: ebp at entry
  uint32_t run_state = kNoRunState;
};
DispatchCatch run_catching_dispatch(const std::function<void()>& fn);

// Results and flags a test can set. All are process-wide; reset() restores defaults.
struct HostControl {
  bool record_calls = true;            // false: no call log (benchmarks)
  uint32_t owner_token_override = 0;   // 0: each thread gets its own token
  // s_000013: default returns guest_value ^ kWrapTag.
  std::function<uint32_t(uint32_t, const char*)> wrap;
  // s_000054: addresses the host reports as guest callbacks.
  std::vector<uint32_t> guest_callbacks;
  std::function<void()> on_pending_work;                 // s_000051
  std::function<uint64_t(uint32_t, uint32_t, uint32_t)> on_53, on_60;
  std::function<void()> on_lookup_miss;                   // s_000016; default returns
  std::function<void()> during_s_000004;
};
inline constexpr uint32_t kWrapTag = 0x5a000000u;
HostControl& control();
void reset();

// The host-wide words and the HostFunctionTable, as the library sees them.
inline volatile uint32_t& dispatch_epoch() { return s_000008; }
inline volatile uint32_t& host_state() { return s_000017; }
inline void set_native_function(uint32_t index, const void* fn) {
  s_000014[index][0] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(fn));
}

}  // namespace kzo::testhost
