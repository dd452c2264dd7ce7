// The stand-in translator host: the numbered services and their recording.
#include "testhost/host.h"

#include <setjmp.h>
#include <stdlib.h>
#include <sys/mman.h>

#include <atomic>
#include <mutex>

namespace kzo::testhost {
namespace {

// The call log, the current record and the owner token belong to each thread, so services noting
// calls on several threads need no lock. A token of 0 means that s_000012 has not yet given this
// thread one.
thread_local std::vector<ServiceCall> t_calls;
thread_local uint8_t* t_record = nullptr;
thread_local uint32_t t_token = 0;
std::atomic<uint32_t> g_next_token{0x1000};
std::atomic<uint32_t> g_key_mismatches{0};
const uint32_t* g_record = nullptr;
std::atomic<uint32_t> g_registrations{0};
HostControl g_control;

// Lives on the stack of run_catching_dispatch and links to the frame armed before it, so nested
// catches form a list with the innermost first.
struct CatchFrame {
  jmp_buf env;
  DispatchCatch* result;
  CatchFrame* outer;
};
thread_local CatchFrame* t_catch = nullptr;

uint32_t caller_run_state() {
  return t_record ? *reinterpret_cast<uint32_t*>(t_record + TR_RUN_STATE) : kNoRunState;
}

// The log entry has four argument slots, so pass at most four; the unused ones stay 0. A null text
// becomes an empty string, because std::string must not be built from a null pointer.
void note(uint32_t service, std::initializer_list<uint32_t> args, const char* text = nullptr) {
  if (!g_control.record_calls) return;
  ServiceCall c{service, {0, 0, 0, 0}, caller_run_state(), text ? text : ""};
  size_t i = 0;
  for (uint32_t a : args) c.args[i++] = a;
  t_calls.push_back(std::move(c));
}

// Notes on the latest call which stack the service runs on.
void note_frame(const void* frame) {
  // Writes into the newest entry, so a service must call note() first. With recording off it
  // leaves older entries alone.
  if (g_control.record_calls && !t_calls.empty())
    t_calls.back().frame = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(frame));
}

// Fills the result of the innermost catch before jumping, because longjmp abandons the frames in
// between and runs none of their destructors. With no catch armed there is nowhere to land, so it
// aborts.
[[noreturn]] void unwind(uint32_t code, uint32_t esp, uint32_t ebp) {
  CatchFrame* f = t_catch;
  if (!f) {
    fprintf(stderr, "stand-in host: dispatcher entered (code %u) with no catch armed\n", code);
    abort();
  }
  f->result->reached = true;
  f->result->code = code;
  f->result->esp = esp;
  f->result->ebp = ebp;
  f->result->run_state = caller_run_state();
  longjmp(f->env, 1);
}

}  // namespace

std::vector<ServiceCall>& calls() { return t_calls; }
void clear_calls() { t_calls.clear(); }
size_t count_calls(uint32_t service) {
  size_t n = 0;
  for (const auto& c : t_calls) n += c.service == service;
  return n;
}
const uint32_t* registered_record() { return g_record; }
uint32_t registration_count() { return g_registrations.load(); }
uint32_t getter_key_mismatches() { return g_key_mismatches.load(); }
HostControl& control() { return g_control; }
// Clears the log of the calling thread alone. The registration count, the key mismatches and the
// tokens already given out survive.
void reset() {
  g_control = HostControl{};
  s_000008 = 0;
  s_000017 = 0;
  memset(s_000014, 0, sizeof s_000014);
  t_calls.clear();
}

void set_current_thread_record(uint8_t* record) { t_record = record; }
uint8_t* current_thread_record() { return t_record; }

ThreadRecordFixture::ThreadRecordFixture()
    : bytes_(static_cast<uint8_t*>(aligned_alloc(TR_ALIGNMENT, TR_MIN_SIZE))) {
  // Zeroing comes first, since the three pointers stored next lie inside the block. They are
  // stored as 32-bit addresses.
  memset(bytes_, 0, TR_MIN_SIZE);
  at(TR_CPU) = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(cpu()));
  at(TR_HOST_THREAD) = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(host_thread()));
  at(TR_ENV_BLOCK) = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(env_block()));
  make_current();
}
ThreadRecordFixture::~ThreadRecordFixture() {
  // Clears the current record only if it is still this one, so a fixture made current later stays
  // in place.
  if (t_record == bytes_) t_record = nullptr;
  free(bytes_);
}
void ThreadRecordFixture::make_current() const { t_record = bytes_; }

DispatchCatch run_catching_dispatch(const std::function<void()>& fn) {
  DispatchCatch result;
  CatchFrame frame;
  frame.result = &result;
  frame.outer = t_catch;
  t_catch = &frame;
  // setjmp returns 0 on the first pass and runs fn. After an unwind it returns 1 and skips fn, so
  // both paths meet at the line that restores the outer catch.
  if (setjmp(frame.env) == 0) fn();
  t_catch = frame.outer;
  return result;
}

extern "C" uint8_t* testhost_thread_context(uint32_t key) {
  // A wrong key is counted but still gets the record, so a test finds the mismatch through the
  // counter.
  if (key != kThreadContextKey) g_key_mismatches.fetch_add(1);
  return t_record;
}

// Reached from the assembler host entries s_000020..s_000041.
extern "C" [[noreturn]] __attribute__((visibility("hidden"))) void testhost_host_entry(uint32_t number, uint32_t esp, uint32_t ebp) {
  note(number, {esp, ebp});
  // The offset keeps host entries apart in the result: entry 20 arrives as code 120.
  unwind(100 + number, esp, ebp);
}

}  // namespace kzo::testhost

using namespace kzo::testhost;

extern "C" {

volatile uint32_t s_000008 = 0;
volatile uint32_t s_000017 = 0;
uint32_t s_000014[KZO_NATIVE_FUNCTION_COUNT][2];

void s_000001(const uint32_t* record) {
  note(1, {static_cast<uint32_t>(reinterpret_cast<uintptr_t>(record))});
  g_record = record;
  g_registrations.fetch_add(1);
}

int s_000004(uint32_t page, uint32_t length, uint32_t protection) {
  note(4, {page, length, protection});
  // The hook runs before the page changes, so a test can act while the old protection holds. The
  // requested protection is only logged; the page is asked to become readable and writable
  // whatever it says.
  if (g_control.during_s_000004) g_control.during_s_000004();
  mprotect(reinterpret_cast<void*>(page), length, PROT_READ | PROT_WRITE);
  return 0;
}

void s_000009(uint32_t exit_code) {
  note(9, {exit_code});
  note_frame(__builtin_frame_address(0));
  unwind(exit_code, 0, 0);
}

uint32_t s_000012(void) {
  note(12, {});
  // The override is checked first and uses up no token. Otherwise the first call on a thread draws
  // the next number, starting at 0x1000, and later calls repeat it.
  if (g_control.owner_token_override) return g_control.owner_token_override;
  if (!t_token) t_token = g_next_token.fetch_add(1);
  return t_token;
}

uint32_t s_000013(uint32_t guest_value, const char* signature) {
  note(13, {guest_value, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(signature))}, signature);
  // The default is its own inverse: 0x1234 becomes 0x5a001234, and a second XOR gives 0x1234 back.
  return g_control.wrap ? g_control.wrap(guest_value, signature) : (guest_value ^ kWrapTag);
}

void s_000016(void) {
  note(16, {});
  note_frame(__builtin_frame_address(0));
  if (g_control.on_lookup_miss) g_control.on_lookup_miss();
}

void s_000051(void) {
  note(51, {});
  if (g_control.on_pending_work) g_control.on_pending_work();
}

uint64_t s_000053(uint32_t a, uint32_t b, uint32_t c) {
  note(53, {a, b, c});
  // By default c forms the high word and a ^ b the low one: 6, 3, 1 gives 0x100000005. s_000060
  // has b high and a ^ c low, so the same arguments give 0x300000007 there.
  return g_control.on_53 ? g_control.on_53(a, b, c) : (uint64_t{c} << 32 | (a ^ b));
}

uint64_t s_000060(uint32_t a, uint32_t b, uint32_t c) {
  note(60, {a, b, c});
  return g_control.on_60 ? g_control.on_60(a, b, c) : (uint64_t{b} << 32 | (a ^ c));
}

uint32_t s_000054(uint32_t address) {
  note(54, {address});
  for (uint32_t a : g_control.guest_callbacks)
    if (a == address) return 1;
  return 0;
}

}  // extern "C"

// Every service of the list must be defined here: this table fails to link otherwise.
#define KZO_SERVICE_FN(n) reinterpret_cast<const void*>(&n),
// A static_cast cannot drop volatile, so the address first becomes const volatile void* and
// const_cast then removes the qualifier.
#define KZO_SERVICE_WORD(n) const_cast<const void*>(static_cast<const volatile void*>(&n)),
#define KZO_SERVICE_TABLE(n, count) static_cast<const void*>(&n),
extern "C" const void* const testhost_all_services[] = {
#include "kzo/host_services.def"
};
