// Fuzzer of the exclusive monitor and the atomics: the 32-bit routines
// (record words 205-212, 249-276, 320-327) and the exclusive-access
// routines of 64-bit translated code (words 40-59, run in the 64-bit
// segment), on real threads, each with a ThreadRecord of its own.
//
// Forced schedules: one thread at a time runs one whole routine call (the
// turn passes from thread to thread in a random order), on a few
// addresses that share a monitor entry, with plain stores, atomics and the
// host taking lock words or clearing entries in between. After every call
// the result, guest memory around every address, both monitor tables, the
// lock words, every thread's exclusive value, run_state and the pending
// work are compared with a model of the monitor's rules.
//
// Free-running cases: 2, 4 or 8 threads at once count through LDREX/STREX
// retry loops of every width on addresses of one entry, with plain stores
// of unchanged bytes and atomics in between; the totals must come out
// exact. The retries per increment are summed per thread count and printed
// when the fuzzer ends.
//
// Case text: family=32|64, and either threads= cells= ops= (forced; cells
// are offset/initial-value pairs, ops thread/kind/width/offset/value/flags
// with thread h for the host and flags g (guarded form), p (pending work
// flagged), s (a plain store of the value already there)), or mode=free
// threads= increments= seed=. Offsets are from a 64 MiB-aligned base,
// which neither entry function sees, so a case replays onto the same
// entries.
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sched.h>
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kzo/host_services.h"
#include "kzo/interface_numbers.h"
#include "kzo/record_words.h"
#include "kzo/thread_record.h"
#include "testhost/gate64.h"
#include "testhost/host.h"
#include "testhost/loader.h"
#include "testhost/translated64.h"
#include "tests/fuzz/fuzz.h"

extern "C" void fused_add_loop();  // tests/glue64/translated_code.S

namespace {

using namespace kzo::testhost;
using kzo::fuzz::hex64;
using kzo::fuzz::Report;
using kzo::fuzz::Rng;

constexpr int kMaxThreads = 8;
constexpr uint32_t kEntries = KZO_MONITOR_ENTRIES;
constexpr uint32_t kTableBytes = KZO_MONITOR_ENTRIES * KZO_MONITOR_ENTRY_BYTES;
constexpr uint32_t kRegion = 2u << 20;
constexpr uint32_t kGuard = 8;                  // bytes checked on either side of a cell
constexpr uint32_t kRunStateBefore = 0x5a5a0003;  // what a thread's run_state holds before a call

// Entry of an address for the 32-bit routines and bucket for the 64-bit ones.
uint32_t entry32(uint32_t a) { return ((a >> 2) ^ (a >> 10) ^ (a >> 18)) & 0xff; }
uint32_t bucket64(uint32_t a) { return ((a ^ a >> 8 ^ a >> 16) & 0x3fc) / 4; }
uint32_t index_of(int family, uint32_t a) { return family == 64 ? bucket64(a) : entry32(a); }

uint64_t mask_of(int width) { return width == 64 ? ~0ull : (1ull << width) - 1; }

// ---- the library and the shared memory ----

uint8_t* g_base;
// The record's words, read once: library() looks the library up at each call.
uint32_t g_word[KZO_RECORD_WORDS];
uint32_t word(unsigned n) { return g_word[n]; }
template <class F>
F entry(unsigned n) {
  return reinterpret_cast<F>(static_cast<uintptr_t>(g_word[n]));
}
uint32_t base() { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(g_base)); }
uint8_t* lock_bytes() { return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(word(kzo::word_ExclusiveLockArray))); }
uint8_t* table_bytes() {
  return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(word(kzo::word_ExclusiveMonitorTable)));
}
uint32_t* lock_words() { return reinterpret_cast<uint32_t*>(lock_bytes()); }

// 8-aligned cell offsets of the region, by 32-bit entry and 64-bit bucket.
std::vector<uint32_t> g_colliding[2][kEntries];

void map_region() {
  for (uint32_t b = 0x40000000u; b < 0xC0000000u && !g_base; b += 0x04000000u) {
    void* p = mmap(reinterpret_cast<void*>(static_cast<uintptr_t>(b)), kRegion, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (p == MAP_FAILED) continue;
    if (p != reinterpret_cast<void*>(static_cast<uintptr_t>(b))) munmap(p, kRegion);
    else g_base = static_cast<uint8_t*>(p);
  }
  if (!g_base) {
    fprintf(stderr, "fuzz_monitor: no 64 MiB-aligned room for the guest memory\n");
    exit(2);
  }
  for (uint32_t off = 0x1000; off < kRegion - 0x1000; off += 8) {
    g_colliding[0][entry32(base() + off)].push_back(off);
    g_colliding[1][bucket64(base() + off)].push_back(off);
  }
}

// ---- worker threads: one guest thread each, run one job at a time ----

thread_local uint32_t t_pending_calls, t_pending_run_state;

struct Worker {
  std::atomic<uint32_t> go{0}, done{0};
  std::atomic<bool> ready{false}, hot{false};
  std::function<void()> job;
  Translated64Thread* rec = nullptr;
  uint32_t token32 = 0, token64 = 0;
  uint32_t sequence = 0;  // the main thread's count of jobs handed over
};
Worker* g_workers[kMaxThreads];

// Set for the workers of a forced schedule while it runs (and for the main
// thread): they wait for their turn without sleeping, since a wake-up from
// the kernel costs far more than a call.
template <class Cond>
void wait_for(std::atomic<uint32_t>& w, const std::atomic<bool>& hot, Cond cond) {
  for (int spin = 0;; ++spin) {
    const uint32_t v = w.load(std::memory_order_acquire);
    if (cond(v)) return;
    if (spin < 2000) {
      __builtin_ia32_pause();
      continue;
    }
    if (hot.load(std::memory_order_relaxed)) {  // on a busy machine the thread whose turn it is may need this processor
      sched_yield();
      continue;
    }
    w.wait(v, std::memory_order_acquire);
    spin = 0;
  }
}

void worker_main(Worker* w, int index) {
  Translated64Thread t;  // the calling thread's current record from here on
  w->token64 = 0x64640000u + static_cast<uint32_t>(index);
  t.at(TR_THREAD_TOKEN) = w->token64;
  w->token32 = s_000012();
  w->rec = &t;
  w->ready.store(true, std::memory_order_release);
  uint32_t last = 0;
  for (;;) {
    wait_for(w->go, w->hot, [&](uint32_t v) { return v != last; });
    last = w->go.load(std::memory_order_acquire);
    w->job();
    w->done.store(last, std::memory_order_release);
    w->done.notify_one();
  }
}

void start(Worker& w, std::function<void()> job) {
  w.job = std::move(job);
  w.go.store(++w.sequence, std::memory_order_release);
  w.go.notify_one();
}
void finish(Worker& w) {
  const uint32_t s = w.sequence;
  wait_for(w.done, w.hot, [&](uint32_t v) { return v == s; });
}
void run_on(int k, std::function<void()> job) {
  start(*g_workers[k], std::move(job));
  finish(*g_workers[k]);
}

// ---- the routines ----

using Load32 = uint32_t (*)(uint32_t);
using Load64 = uint64_t (*)(uint32_t);
using Store32 = uint32_t (*)(uint32_t, uint32_t);
using Store64 = uint32_t (*)(uint32_t, uint32_t, uint32_t);
using Atomic32 = uint32_t (*)(uint32_t, uint32_t);
using Atomic64 = uint64_t (*)(uint32_t, uint32_t, uint32_t);

int width_index(int width) { return width == 8 ? 0 : width == 16 ? 1 : width == 32 ? 2 : 3; }

unsigned load_word32(int width, bool guarded) {
  static const unsigned direct[] = {kzo::word_excl_load8, kzo::word_excl_load16, kzo::word_excl_load32,
                                    kzo::word_excl_load64};
  static const unsigned wrapped[] = {kzo::word_excl_load8_guarded, kzo::word_excl_load16_guarded,
                                     kzo::word_excl_load32_guarded, kzo::word_excl_load64_guarded};
  return (guarded ? wrapped : direct)[width_index(width)];
}
unsigned store_word32(int width, bool guarded) {
  static const unsigned direct[] = {kzo::word_excl_store8, kzo::word_excl_store16, kzo::word_excl_store32,
                                    kzo::word_excl_store64};
  static const unsigned wrapped[] = {kzo::word_excl_store8_guarded, kzo::word_excl_store16_guarded,
                                     kzo::word_excl_store32_guarded, kzo::word_excl_store64_guarded};
  return (guarded ? wrapped : direct)[width_index(width)];
}
// The 64-bit routines' start words: load and store of each width, then the fused four.
unsigned load_word64(int width) { return 40 + (width == 32 ? 0 : width == 8 ? 4 : width == 16 ? 8 : 12); }
unsigned store_word64(int width) { return load_word64(width) + 2; }

uint64_t call_load32(int width, bool guarded, uint32_t a) {
  const unsigned w = load_word32(width, guarded);
  return width == 64 ? entry<Load64>(w)(a) : entry<Load32>(w)(a);
}
uint32_t call_store32(int width, bool guarded, uint32_t a, uint64_t x) {
  const unsigned w = store_word32(width, guarded);
  if (width == 64) return entry<Store64>(w)(a, static_cast<uint32_t>(x), static_cast<uint32_t>(x >> 32));
  return entry<Store32>(w)(a, static_cast<uint32_t>(x));
}

// The seven fetch-and-operate families, in record order from word 249.
const char* const kAtomicNames[] = {"smax", "umax", "smin", "umin", "or", "andnot", "xor"};
int atomic_family(const std::string& kind) {
  for (int i = 0; i < 7; ++i)
    if (kind == kAtomicNames[i]) return i;
  return -1;
}
uint64_t call_atomic(int family, int width, uint32_t a, uint64_t v) {
  const unsigned w = 249 + 4 * family + width_index(width);
  if (width == 64) return entry<Atomic64>(w)(a, static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32));
  return entry<Atomic32>(w)(a, static_cast<uint32_t>(v));
}

// ---- the model ----

struct Op {
  int thread;  // -1: the host
  std::string kind;
  int width;
  uint32_t off;
  uint64_t value;
  bool guarded, pending, same;
};

struct Cell {
  uint32_t off;
  uint64_t init;
};

struct Forced {
  int family, threads;
  std::vector<Cell> cells;
  std::vector<Op> ops;
};

// What one call gave back.
struct Got {
  uint64_t result = 0;  // eax, edx:eax for 64-bit results
  uint32_t arg0 = 0;    // the fused add and subtract: the first argument word afterwards
  uint32_t run_state = 0, pending_calls = 0, pending_run_state = 0;
  bool registers_kept = true;
  int bad_register = 0;  // rax, rbx, ... r15 order
  uint64_t bad_value = 0;
};

struct Model {
  int family;
  std::map<uint32_t, uint8_t> mem;  // offset -> byte: the cells and their guards
  uint8_t table[kTableBytes] = {};
  uint32_t lock[kEntries] = {};
  uint64_t excl[kMaxThreads] = {};

  uint32_t word(uint32_t entry, int field) const {
    uint32_t v;
    memcpy(&v, table + (family == 64 ? 16 : KZO_MONITOR_ENTRY_BYTES) * entry + 4 * field, 4);
    return v;
  }
  void set_word(uint32_t entry, int field, uint32_t v) {
    memcpy(table + (family == 64 ? 16 : KZO_MONITOR_ENTRY_BYTES) * entry + 4 * field, &v, 4);
  }
  uint64_t read(uint32_t off, int width) const {
    uint64_t v = 0;
    for (int i = width / 8 - 1; i >= 0; --i) v = v << 8 | mem.at(off + i);
    return v;
  }
  void write(uint32_t off, int width, uint64_t v) {
    for (int i = 0; i < width / 8; ++i) mem[off + i] = static_cast<uint8_t>(v >> 8 * i);
  }
  void keep_exclusive(int t, int width, uint64_t v) { excl[t] = (excl[t] & ~mask_of(width)) | (v & mask_of(width)); }
};

// 32-bit entries: valid (field 1), address (2), count (3), owner ring (4, 5).
bool is_owner32(const Model& m, uint32_t i, uint32_t token) {
  const uint32_t count = m.word(i, 3), n = count < 2 ? count : 2;
  return (n > 0 && m.word(i, 4) == token) || (n > 1 && m.word(i, 5) == token);
}

uint64_t atomic_model(int family, int width, uint64_t o, uint64_t v) {
  const uint64_t m = mask_of(width);
  o &= m, v &= m;
  const uint64_t sign = 1ull << (width - 1);
  const bool slt = (o ^ sign) < (v ^ sign);  // o < v, signed
  switch (family) {
    case 0: return slt ? v : o;
    case 1: return o < v ? v : o;
    case 2: return slt ? o : v;
    case 3: return o < v ? o : v;
    case 4: return o | v;
    case 5: return o & ~v;
    default: return o ^ v;
  }
}
// The old value as the routine returns it.
uint64_t atomic_result(int family, int width, uint64_t o) {
  if (width == 16 && (family == 0 || family == 2)) return static_cast<uint32_t>(static_cast<int16_t>(o));
  return o;
}

struct Want {
  uint64_t result = 0;
  bool has_result = true;
  uint32_t arg0 = 0;
  bool has_arg0 = false;
};

// Applies op to the model and says what the call returns.
Want model_step(Model& m, const Op& op, const uint32_t* tokens) {
  Want w;
  const uint32_t a = base() + op.off;
  const uint32_t i = index_of(m.family, a);
  const int t = op.thread;
  if (op.thread < 0) {
    w.has_result = false;
    if (op.kind == "lock") m.lock[i] = 1;
    else if (op.kind == "unlock") m.lock[i] = 0;
    else if (m.family == 64) m.set_word(i, 1, 0);  // clear: valid 0
    else m.set_word(i, 1, 0), m.set_word(i, 3, 0);  // clear: valid 0, count 0
    return w;
  }
  const int af = atomic_family(op.kind);
  if (op.kind == "store") {
    w.has_result = false;
    if (!op.same) m.write(op.off, op.width, op.value);
    return w;
  }
  if (af >= 0) {
    const uint64_t o = m.read(op.off, op.width);
    m.write(op.off, op.width, atomic_model(af, op.width, o, op.value));
    w.result = atomic_result(af, op.width, o);
    return w;
  }
  const uint32_t token = tokens[t];
  const bool busy = m.lock[i] != 0;
  if (m.family == 32) {
    if (op.kind == "ldrex") {
      if (!busy) {
        if (!is_owner32(m, i, token)) {
          const uint32_t count = m.word(i, 3);
          m.set_word(i, 4 + (count & 1), token);
          m.set_word(i, 3, count + 1);
        }
        m.set_word(i, 1, 1);
        m.set_word(i, 2, a);
        m.keep_exclusive(t, op.width, m.read(op.off, op.width));
      }
      w.result = m.read(op.off, op.width);
    } else {  // strex
      w.result = 1;
      if (busy || !is_owner32(m, i, token) || m.word(i, 1) == 0 || m.word(i, 2) != a) return w;
      if (m.read(op.off, op.width) == (m.excl[t] & mask_of(op.width))) {
        m.write(op.off, op.width, op.value);
        w.result = 0;
      }
      m.set_word(i, 1, 0);
      m.set_word(i, 3, 0);
    }
    return w;
  }
  // The 64-bit routines: entries are owner (field 0), valid (1), address (2).
  auto reserve = [&] {
    m.set_word(i, 0, token);
    m.set_word(i, 1, 1);
    m.set_word(i, 2, a);
  };
  const uint32_t x = static_cast<uint32_t>(op.value);
  if (op.kind == "ldrex") {
    if (!busy) {
      reserve();
      m.keep_exclusive(t, op.width, m.read(op.off, op.width));
    }
    w.result = m.read(op.off, op.width);
  } else if (op.kind == "strex") {
    w.result = 1;
    if (busy || m.word(i, 0) != token) return w;
    if (m.word(i, 1) == 1 && m.word(i, 2) == a && m.read(op.off, op.width) == (m.excl[t] & mask_of(op.width))) {
      m.write(op.off, op.width, op.value);
      w.result = 0;
    }
    m.set_word(i, 1, 0);
  } else if (op.kind == "add" || op.kind == "sub") {
    const bool add = op.kind == "add";
    w.has_arg0 = true;
    const uint32_t old = static_cast<uint32_t>(m.read(op.off, 32));
    const uint32_t next = add ? old + x : old - x;
    w.result = uint64_t{next} << 32 | old;
    w.arg0 = busy ? 1 : 0;
    if (!busy) {
      reserve();
      m.keep_exclusive(t, 32, old);
      m.write(op.off, 32, next);
      m.set_word(i, 1, 0);
    }
  } else if (op.kind == "swap") {
    const uint32_t old = static_cast<uint32_t>(m.read(op.off, 32));
    w.result = busy ? (uint64_t{1} << 32 | old) : old;
    if (!busy) {
      reserve();
      m.keep_exclusive(t, 32, old);
      m.write(op.off, 32, x);
      m.set_word(i, 1, 0);
    }
  } else {  // cas: value = expected << 32 | new
    const uint32_t old = static_cast<uint32_t>(m.read(op.off, 32)), expected = static_cast<uint32_t>(op.value >> 32);
    w.result = uint64_t{1} << 32 | old;
    if (!busy) {
      reserve();
      m.keep_exclusive(t, 32, old);
      if (old == expected) {
        m.write(op.off, 32, x);
        m.set_word(i, 1, 0);
        w.result = old;
      }
    }
  }
  return w;
}

// ---- running an op for real, on its thread ----

Got run_op(int family, const Op& op) {
  Got g;
  const uint32_t a = base() + op.off;
  Worker& w = *g_workers[op.thread];
  run_on(op.thread, [&] {
    Translated64Thread& t = *w.rec;
    t.at(TR_PENDING_FLAG) = op.pending;
    t.run_state() = kRunStateBefore;
    t_pending_calls = 0;
    t_pending_run_state = 0;
    const int af = atomic_family(op.kind);
    if (op.kind == "store") {
      volatile uint8_t* p = g_base + op.off;
      uint64_t v = op.value;
      if (op.same) {
        v = 0;
        for (int i = op.width / 8 - 1; i >= 0; --i) v = v << 8 | p[i];
      }
      switch (op.width) {
        case 8: *p = static_cast<uint8_t>(v); break;
        case 16: *reinterpret_cast<volatile uint16_t*>(p) = static_cast<uint16_t>(v); break;
        case 32: *reinterpret_cast<volatile uint32_t*>(p) = static_cast<uint32_t>(v); break;
        default: *reinterpret_cast<volatile uint64_t*>(p) = v; break;
      }
    } else if (af >= 0) {
      g.result = call_atomic(af, op.width, a, op.value);
    } else if (family == 32) {
      g.result = op.kind == "ldrex" ? call_load32(op.width, op.guarded, a)
                                    : call_store32(op.width, op.guarded, a, op.value);
    } else {
      Gate64Call c{};
      unsigned routine;
      if (op.kind == "ldrex") routine = load_word64(op.width);
      else if (op.kind == "strex") routine = store_word64(op.width);
      else routine = op.kind == "add" ? 56 : op.kind == "sub" ? 57 : op.kind == "swap" ? 58 : 59;
      c.target = word(routine);
      c.in = t.translated_registers();
      Rng regs(op.off * 0x9e3779b9ull + op.value);
      for (uint64_t* r : {&c.in.rax, &c.in.rbx, &c.in.rcx, &c.in.rdx, &c.in.rsi, &c.in.rdi}) *r = regs.next();
      for (int r = 0; r < 8; ++r) {
        (&c.in.r8)[r] = regs.next();
        t.reg(r) = static_cast<uint32_t>((&c.in.r8)[r]);  // a pending event reloads r8..r15 from here
      }
      c.args[c.nargs++] = a;
      if (op.kind == "cas") {
        c.args[c.nargs++] = static_cast<uint32_t>(op.value >> 32);
        c.args[c.nargs++] = static_cast<uint32_t>(op.value);
      } else {
        c.args[c.nargs++] = static_cast<uint32_t>(op.value);
        c.args[c.nargs++] = static_cast<uint32_t>(op.value >> 32);
      }
      gate64_call(&c);
      g.result = static_cast<uint32_t>(c.out.rax);
      if (op.kind != "ldrex" && op.kind != "strex") g.result |= c.out.rdx << 32;
      else if (op.width == 64 && op.kind == "ldrex") g.result |= c.out.rdx << 32;
      g.arg0 = *reinterpret_cast<const uint32_t*>(static_cast<uintptr_t>(c.in.rsp + 8));
      // Kept: rbx, rcx, rsi, rdi, rbp, r8-r15. Serving a pending event goes
      // through 32-bit code, which reloads r8d-r15d, esi and edi (the guest
      // registers) from their home slots: those come back as 32-bit values.
      for (int r : {1, 2, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14, 15}) {
        const uint64_t in = (&c.in.rax)[r], out = (&c.out.rax)[r];
        const bool reloaded = op.pending && (r >= 8 || r == 4 || r == 5);
        const bool kept = reloaded ? out == static_cast<uint32_t>(in) : out == in;
        if (!kept && g.registers_kept) g.registers_kept = false, g.bad_register = r, g.bad_value = out;
      }
      g.registers_kept = g.registers_kept && c.out.rsp == c.in.rsp + 8 && c.how == 0;
    }
    g.run_state = t.run_state();
    g.pending_calls = t_pending_calls;
    g.pending_run_state = t_pending_run_state;
    t.at(TR_PENDING_FLAG) = 0;
  });
  return g;
}

void host_op(int family, const Op& op) {
  const uint32_t a = base() + op.off, i = index_of(family, a);
  if (op.kind == "lock") lock_words()[i] = 1;
  else if (op.kind == "unlock") lock_words()[i] = 0;
  else if (family == 64) {
    reinterpret_cast<uint32_t*>(table_bytes() + 16 * i)[1] = 0;  // valid
  } else {
    uint32_t* e = reinterpret_cast<uint32_t*>(table_bytes() + KZO_MONITOR_ENTRY_BYTES * i);
    e[1] = 0;  // valid
    e[3] = 0;  // count
  }
}

// ---- case text ----

std::string op_text(const Op& op) {
  char b[128];
  std::string flags = std::string(op.guarded ? "g" : "") + (op.pending ? "p" : "") + (op.same ? "s" : "");
  if (flags.empty()) flags = "-";
  if (op.thread < 0) snprintf(b, sizeof b, "h/%s/0/0x%x/0/-", op.kind.c_str(), op.off);
  else
    snprintf(b, sizeof b, "%d/%s/%d/0x%x/0x%llx/%s", op.thread, op.kind.c_str(), op.width, op.off,
             static_cast<unsigned long long>(op.value), flags.c_str());
  return b;
}

std::string forced_text(const Forced& c) {
  std::ostringstream o;
  o << "family=" << c.family << "\nthreads=" << c.threads << "\ncells=";
  for (size_t i = 0; i < c.cells.size(); ++i) {
    char b[48];
    snprintf(b, sizeof b, "%s0x%x/0x%016llx", i ? " " : "", c.cells[i].off, static_cast<unsigned long long>(c.cells[i].init));
    o << b;
  }
  o << "\nops=";
  for (size_t i = 0; i < c.ops.size(); ++i) o << (i ? " " : "") << op_text(c.ops[i]);
  o << "\n";
  return o.str();
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char ch : s) {
    if (ch == sep) out.push_back(cur), cur.clear();
    else cur += ch;
  }
  out.push_back(cur);
  return out;
}

bool valid_kind(const std::string& k, int family) {
  if (k == "ldrex" || k == "strex" || k == "store" || atomic_family(k) >= 0) return true;
  return family == 64 && (k == "add" || k == "sub" || k == "swap" || k == "cas");
}

bool parse_forced(const std::string& text, Forced& c) {
  c.family = static_cast<int>(kzo::fuzz::field_u64(text, "family"));
  c.threads = static_cast<int>(kzo::fuzz::field_u64(text, "threads"));
  if ((c.family != 32 && c.family != 64) || c.threads < 1 || c.threads > kMaxThreads) return false;
  std::istringstream cells(kzo::fuzz::field(text, "cells")), ops(kzo::fuzz::field(text, "ops"));
  std::string tok;
  while (cells >> tok) {
    auto p = split(tok, '/');
    if (p.size() != 2) return false;
    Cell cell{static_cast<uint32_t>(strtoul(p[0].c_str(), nullptr, 0)), strtoull(p[1].c_str(), nullptr, 0)};
    if (cell.off % 8 || cell.off < 0x1000 || cell.off >= kRegion - 0x1000) return false;
    c.cells.push_back(cell);
  }
  while (ops >> tok) {
    auto p = split(tok, '/');
    if (p.size() != 6) return false;
    Op op{};
    op.thread = p[0] == "h" ? -1 : atoi(p[0].c_str());
    op.kind = p[1];
    op.width = atoi(p[2].c_str());
    op.off = static_cast<uint32_t>(strtoul(p[3].c_str(), nullptr, 0));
    op.value = strtoull(p[4].c_str(), nullptr, 0);
    op.guarded = p[5].find('g') != std::string::npos;
    op.pending = p[5].find('p') != std::string::npos;
    op.same = p[5].find('s') != std::string::npos;
    if (op.thread >= c.threads) return false;
    if (op.thread < 0 ? (op.kind != "lock" && op.kind != "unlock" && op.kind != "clear") : !valid_kind(op.kind, c.family))
      return false;
    if (op.thread >= 0) {
      if (op.width != 8 && op.width != 16 && op.width != 32 && op.width != 64) return false;
      if (op.off % (op.width / 8)) return false;
    }
    // Every access stays inside a cell.
    bool inside = false;
    for (const Cell& cell : c.cells) inside |= op.off >= cell.off && op.off + (op.thread < 0 ? 1 : op.width / 8) <= cell.off + 8;
    if (!inside) return false;
    c.ops.push_back(op);
  }
  return !c.ops.empty();
}

// ---- a forced schedule ----

const uint64_t kExclusiveBefore = 0xe0e0e0e0e0e0e0e0ull;

std::string run_forced(const Forced& c) {
  const int family = c.family;
  memset(table_bytes(), 0, kTableBytes);
  memset(lock_bytes(), 0, kEntries * 4);
  Model m;
  m.family = family;
  for (const Cell& cell : c.cells)
    for (uint32_t off = cell.off - kGuard; off < cell.off + 8 + kGuard; ++off) m.mem[off] = 0xa5;
  for (const Cell& cell : c.cells) m.write(cell.off, 64, cell.init);
  for (auto [off, v] : m.mem) g_base[off] = v;
  uint32_t tokens[kMaxThreads];
  for (int t = 0; t < c.threads; ++t) {
    tokens[t] = family == 64 ? g_workers[t]->token64 : g_workers[t]->token32;
    m.excl[t] = kExclusiveBefore ^ static_cast<uint64_t>(t);
    g_workers[t]->rec->at<uint64_t>(TR_EXCLUSIVE_VALUE) = m.excl[t];
  }
  for (int t = 0; t < c.threads; ++t) g_workers[t]->hot.store(true);
  std::string why;
  for (size_t n = 0; n < c.ops.size() && why.empty(); ++n) {
    const Op& op = c.ops[n];
    const Want want = model_step(m, op, tokens);
    Got got;
    if (op.thread < 0) host_op(family, op);
    else got = run_op(family, op);
    char b[160];
    auto fail = [&](const char* fmt, unsigned long long x, unsigned long long y) {
      int k = snprintf(b, sizeof b, "op %zu (%s): ", n, op_text(op).c_str());
      snprintf(b + k, sizeof b - k, fmt, x, y);
      why = b;
    };
    if (want.has_result && got.result != want.result) fail("returned 0x%llx, the model says 0x%llx", got.result, want.result);
    else if (want.has_arg0 && got.arg0 != want.arg0) fail("left %llu in the first argument word, the model says %llu", got.arg0, want.arg0);
    else if (!got.registers_kept) fail("changed register %llu (rax, rbx, ... r15 order) to 0x%llx", got.bad_register, got.bad_value);
    else if (op.thread >= 0) {
      const bool wrapped = family == 64 ? (op.kind != "store" && atomic_family(op.kind) < 0)
                                        : op.guarded && (op.kind == "ldrex" || op.kind == "strex");
      const uint32_t state_after = family == 64 && wrapped ? uint32_t{RUN_STATE_TRANSLATED} : kRunStateBefore;
      const uint32_t calls = wrapped && op.pending ? 1 : 0;
      if (got.run_state != state_after) fail("left run_state 0x%llx, expected 0x%llx", got.run_state, state_after);
      else if (got.pending_calls != calls) fail("called s_000051 %llu times, expected %llu", got.pending_calls, calls);
      else if (calls && got.pending_run_state != state_after)
        fail("s_000051 ran with run_state 0x%llx, expected 0x%llx", got.pending_run_state, state_after);
    }
    if (!why.empty()) break;
    for (auto [off, v] : m.mem)
      if (g_base[off] != v) {
        fail("memory at offset 0x%llx holds 0x%02llx", off, g_base[off]);
        snprintf(b, sizeof b, ", the model says 0x%02x", v);
        why += b;
        break;
      }
    if (!why.empty()) break;
    if (memcmp(table_bytes(), m.table, kTableBytes) != 0) {
      for (uint32_t k = 0; k < kTableBytes; k += 4)
        if (memcmp(table_bytes() + k, m.table + k, 4)) {
          uint32_t have, model;
          memcpy(&have, table_bytes() + k, 4);
          memcpy(&model, m.table + k, 4);
          const uint32_t size = family == 64 ? 16 : KZO_MONITOR_ENTRY_BYTES;
          fail("monitor table: entry %llu, byte %llu", k / size, k % size);
          snprintf(b, sizeof b, " holds 0x%x, the model says 0x%x", have, model);
          why += b;
          break;
        }
      break;
    }
    for (uint32_t i = 0; i < kEntries; ++i)
      if (lock_words()[i] != m.lock[i]) {
        fail("lock word %llu holds %llu", i, lock_words()[i]);
        break;
      }
    for (int t = 0; t < c.threads && why.empty(); ++t)
      if (g_workers[t]->rec->at<uint64_t>(TR_EXCLUSIVE_VALUE) != m.excl[t]) {
        fail("thread %llu's exclusive value is 0x%llx", t, g_workers[t]->rec->at<uint64_t>(TR_EXCLUSIVE_VALUE));
        snprintf(b, sizeof b, ", the model says 0x%llx", static_cast<unsigned long long>(m.excl[t]));
        why += b;
      }
  }
  for (int t = 0; t < c.threads; ++t) g_workers[t]->hot.store(false);
  for (auto [off, v] : m.mem) g_base[off] = 0;
  memset(lock_bytes(), 0, kEntries * 4);
  return why;
}

// Cell offsets: some sharing one entry (or bucket), perhaps one elsewhere.
std::vector<Cell> draw_cells(Rng& r, int family, int shared) {
  const auto& list = g_colliding[family == 64][r.below(kEntries)];
  std::vector<Cell> cells;
  auto add = [&](uint32_t off) {
    for (const Cell& c : cells)
      if (off + 8 + 2 * kGuard > c.off && c.off + 8 + 2 * kGuard > off) return;
    uint64_t init = r.one_in(3) ? r.edgy_int(64) : r.next();
    if (r.one_in(4)) init = 0;
    cells.push_back({off, init});
  };
  for (int n = 0; n < shared; ++n) add(list[r.below(list.size())]);
  if (r.one_in(2)) add(static_cast<uint32_t>(0x1000 + 8 * r.below((kRegion - 0x2000) / 8)));
  return cells;
}

Forced draw_forced(Rng& r) {
  Forced c;
  c.family = r.one_in(2) ? 32 : 64;
  c.threads = static_cast<int>(r.range(2, 4));
  c.cells = draw_cells(r, c.family, static_cast<int>(r.range(1, 3)));
  struct Last {
    uint32_t off = 0;
    int width = 0;
  } last[kMaxThreads];
  static const int kWidths[] = {8, 16, 32, 64};
  int thread = 0;
  const int n = static_cast<int>(r.range(4, 40));
  for (int k = 0; k < n; ++k) {
    Op op{};
    const Cell& cell = r.pick(c.cells);
    if (r.one_in(14)) {
      static const char* const kHost[] = {"lock", "unlock", "clear", "clear"};
      op.thread = -1;
      op.kind = kHost[r.below(4)];
      op.off = cell.off + static_cast<uint32_t>(r.below(2) * 4);
      c.ops.push_back(op);
      continue;
    }
    if (!r.one_in(3)) thread = static_cast<int>(r.below(c.threads));
    op.thread = thread;
    const uint64_t pick = r.below(100);
    if (c.family == 32) op.kind = pick < 33 ? "ldrex" : pick < 70 ? "strex" : pick < 82 ? "store" : kAtomicNames[r.below(7)];
    else if (pick < 30) op.kind = "ldrex";
    else if (pick < 62) op.kind = "strex";
    else if (pick < 72) op.kind = "store";
    else if (pick < 80) op.kind = kAtomicNames[r.below(7)];
    else {
      static const char* const kFused[] = {"add", "sub", "swap", "cas"};
      op.kind = kFused[r.below(4)];
    }
    const bool fused = c.family == 64 && (op.kind == "add" || op.kind == "sub" || op.kind == "swap" || op.kind == "cas");
    op.width = fused ? 32 : kWidths[r.below(4)];
    op.off = cell.off + static_cast<uint32_t>(r.below(8 / (op.width / 8)) * (op.width / 8));
    if (op.kind == "strex" && last[thread].width && !r.one_in(4)) {
      op.off = last[thread].off;
      op.width = last[thread].width;
      if (r.one_in(5)) {  // same entry, another address or width
        op.width = kWidths[r.below(3)];
        op.off = (op.off & ~7u) + static_cast<uint32_t>(r.below(4 / (op.width / 8)) * (op.width / 8));
      }
    }
    if (op.kind == "ldrex") last[thread] = {op.off, op.width};
    op.value = r.one_in(2) ? r.edgy_int(op.width) : r.next() & mask_of(op.width);
    if (op.kind == "cas") {
      // Expected: often the cell's initial word, which may well still be there.
      const uint32_t expected = r.one_in(2) ? static_cast<uint32_t>(cell.init >> (8 * (op.off - cell.off)))
                                            : static_cast<uint32_t>(r.edgy_int(32));
      op.value = uint64_t{expected} << 32 | static_cast<uint32_t>(op.value);
    }
    op.guarded = c.family == 32 && (op.kind == "ldrex" || op.kind == "strex") && r.one_in(2);
    op.pending = r.one_in(8);
    op.same = op.kind == "store" && r.one_in(3);
    c.ops.push_back(op);
  }
  return c;
}

// ---- free-running cases ----

// layout: every LDREX/STREX increment on one word (layout=word), or on
// several addresses of one entry (layout=entry), where each load takes the
// entry over from the other addresses.
struct Free {
  int family, threads;
  uint32_t increments;
  uint64_t seed;
  bool one_word;
};

std::string free_text(const Free& f) {
  return "mode=free\nfamily=" + std::to_string(f.family) + "\nthreads=" + std::to_string(f.threads) +
         "\nincrements=" + std::to_string(f.increments) + "\nseed=" + hex64(f.seed) +
         "\nlayout=" + (f.one_word ? "word" : "entry") + "\n";
}

struct RetryStats {
  uint64_t increments = 0, retries = 0;
};
RetryStats g_retries[2][2][kMaxThreads + 1];  // [64-bit][one word][threads]
uint64_t g_forced_cases, g_free_cases;
double g_forced_seconds, g_free_seconds;

// Per thread, what it added where (counts and accumulated operands).
struct Tally {
  uint64_t count[8] = {};
  uint64_t xor_sum[4] = {};
  uint32_t umax = 0, smin = 0x7fffffff;
  uint64_t retries = 0, increments = 0;
};

std::string run_free(const Free& f) {
  memset(lock_bytes(), 0, kEntries * 4);
  memset(table_bytes(), 0, kTableBytes);
  const auto& list = g_colliding[f.family == 64][Rng(f.seed).below(kEntries)];
  // Cells of one entry (or bucket), spread out.
  const uint32_t c0 = list[1], c1 = list[list.size() / 3], c2 = list[2 * list.size() / 3], c3 = list.back();
  auto at = [](uint32_t off) { return g_base + off; };
  for (uint32_t off : {c0, c1, c2, c3}) memset(at(off), 0, 8);
  Tally tally[kMaxThreads];
  std::atomic<int> ready{0};
  std::string why;
  if (f.family == 32) {
    // c0: u16 at +0, u8 at +2, u8 at +3, u32 at +4; c1: u64; c2: u32 whose top
    // byte (0x12) others store plainly; c3: xor of u8 at +0, u16 at +2, u32
    // at +4 and, in c3's neighbour cell, umax32 and smin32.
    *reinterpret_cast<uint32_t*>(at(c2)) = 0x12000000;
    const uint32_t c4 = c3 - 8;
    memset(at(c4), 0, 8);
    memset(at(c3 - 16), 0, 8);
    *reinterpret_cast<int32_t*>(at(c4 + 4)) = 0x7fffffff;
    struct Counter {
      uint32_t off;
      int width;
    } counters[6] = {{c0, 16}, {c0 + 2, 8}, {c0 + 3, 8}, {c0 + 4, 32}, {c1, 64}, {c2, 32}};
    for (int k = 0; k < f.threads; ++k)
      start(*g_workers[k], [&, k] {
        Rng r(f.seed + 0x1000 * (k + 1));
        Tally& t = tally[k];
        ready.fetch_add(1);
        while (ready.load() < f.threads) __builtin_ia32_pause();
        for (uint32_t n = 0; n < f.increments; ++n) {
          uint64_t pick = r.below(10);
          const bool guarded = r.one_in(2);
          if (pick < 6) {
            if (f.one_word) pick = 3;
            const Counter& c = counters[pick];
            const uint32_t a = base() + c.off;
            for (;;) {
              const uint64_t old = call_load32(c.width, guarded, a);
              if (pick == 5) *reinterpret_cast<volatile uint8_t*>(at(c2 + 3)) = 0x12;  // the same value
              if (call_store32(c.width, guarded, a, old + 1) == 0) break;
              ++t.retries;
            }
            ++t.count[pick];
            ++t.increments;
          } else if (pick < 9) {
            static const int kXorWidth[] = {8, 16, 32, 64};
            static const uint32_t kXorOff[] = {0, 2, 4, 0};
            const int wi = static_cast<int>(r.below(4));
            const uint64_t v = r.next() & mask_of(kXorWidth[wi]);
            call_atomic(6, kXorWidth[wi], base() + (wi == 3 ? c3 - 16 : c3) + kXorOff[wi], v);
            t.xor_sum[wi] ^= v;
          } else {
            const uint32_t v = r.u32();
            entry<Atomic32>(kzo::word_atomic_fetch_umax32)(base() + c4, v);
            entry<Atomic32>(kzo::word_atomic_fetch_smin32)(base() + c4 + 4, v);
            if (v > t.umax) t.umax = v;
            if (static_cast<int32_t>(v) < static_cast<int32_t>(t.smin)) t.smin = v;
          }
        }
      });
    for (int k = 0; k < f.threads; ++k) finish(*g_workers[k]);
    Tally sum;
    for (int k = 0; k < f.threads; ++k) {
      for (int i = 0; i < 6; ++i) sum.count[i] += tally[k].count[i];
      for (int i = 0; i < 4; ++i) sum.xor_sum[i] ^= tally[k].xor_sum[i];
      if (tally[k].umax > sum.umax) sum.umax = tally[k].umax;
      if (static_cast<int32_t>(tally[k].smin) < static_cast<int32_t>(sum.smin)) sum.smin = tally[k].smin;
      sum.retries += tally[k].retries;
      sum.increments += tally[k].increments;
    }
    auto check = [&](const char* what, uint64_t have, uint64_t want) {
      if (why.empty() && have != want) {
        char b[160];
        snprintf(b, sizeof b, "%s ends at 0x%llx, the exact total is 0x%llx", what, static_cast<unsigned long long>(have),
                 static_cast<unsigned long long>(want));
        why = b;
      }
    };
    check("16-bit counter", *reinterpret_cast<uint16_t*>(at(c0)), sum.count[0] & 0xffff);
    check("8-bit counter at +2", *at(c0 + 2), sum.count[1] & 0xff);
    check("8-bit counter at +3", *at(c0 + 3), sum.count[2] & 0xff);
    check("32-bit counter", *reinterpret_cast<uint32_t*>(at(c0 + 4)), sum.count[3] & 0xffffffff);
    check("64-bit counter", *reinterpret_cast<uint64_t*>(at(c1)), sum.count[4]);
    check("32-bit counter under plain stores", *reinterpret_cast<uint32_t*>(at(c2)), 0x12000000 + sum.count[5]);
    check("8-bit xor", *at(c3), sum.xor_sum[0]);
    check("16-bit xor", *reinterpret_cast<uint16_t*>(at(c3 + 2)), sum.xor_sum[1]);
    check("32-bit xor", *reinterpret_cast<uint32_t*>(at(c3 + 4)), sum.xor_sum[2]);
    check("64-bit xor", *reinterpret_cast<uint64_t*>(at(c3 - 16)), sum.xor_sum[3]);
    check("unsigned maximum", *reinterpret_cast<uint32_t*>(at(c4)), sum.umax);
    check("signed minimum", *reinterpret_cast<uint32_t*>(at(c4 + 4)), sum.smin);
    g_retries[0][f.one_word][f.threads].increments += sum.increments;
    g_retries[0][f.one_word][f.threads].retries += sum.retries;
    for (uint32_t off : {c3 - 16, c4}) memset(at(off), 0, 8);
  } else {
    // Four words of one bucket: LDREX/STREX loops of 32, 8 and 16 bits and
    // the fused add, in chunks, each thread in its own order.
    const uint32_t words[4] = {c0, c1, c2, c3};
    static const int kWidth[3] = {32, 8, 16};
    for (int k = 0; k < f.threads; ++k)
      start(*g_workers[k], [&, k] {
        Rng r(f.seed + 0x1000 * (k + 1));
        Tally& t = tally[k];
        Translated64Thread& rec = *g_workers[k]->rec;
        ready.fetch_add(1);
        while (ready.load() < f.threads) __builtin_ia32_pause();
        for (uint32_t left = f.increments; left;) {
          const uint32_t chunk = std::min<uint32_t>(left, static_cast<uint32_t>(r.range(1, 256)));
          int kind = static_cast<int>(r.below(4));
          if (f.one_word && kind) kind = kind == 3 ? 3 : 0;
          Gate64Call c{};
          c.in = rec.translated_registers();
          c.in.r8 = chunk;
          c.in.r9 = base() + words[f.one_word ? 0 : kind];
          if (kind < 3) {
            c.target = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(excl_increment_loop));
            c.in.r10 = word(load_word64(kWidth[kind]));
            c.in.r11 = word(store_word64(kWidth[kind]));
          } else {
            c.target = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(fused_add_loop));
            c.in.r10 = word(56);
          }
          gate64_call(&c);
          if (kind < 3) {
            t.retries += static_cast<uint32_t>(c.out.r12);
            t.increments += chunk;
          }
          t.count[kind] += chunk;
          left -= chunk;
        }
      });
    for (int k = 0; k < f.threads; ++k) finish(*g_workers[k]);
    Tally sum;
    for (int k = 0; k < f.threads; ++k) {
      for (int i = 0; i < 4; ++i) sum.count[i] += tally[k].count[i];
      sum.retries += tally[k].retries;
      sum.increments += tally[k].increments;
    }
    if (f.one_word) sum.count[0] += sum.count[3], sum.count[3] = 0;  // the fused adds went to word 0 too
    const uint64_t have[4] = {*reinterpret_cast<uint32_t*>(at(words[0])), *at(words[1]),
                              *reinterpret_cast<uint16_t*>(at(words[2])), *reinterpret_cast<uint32_t*>(at(words[3]))};
    const uint64_t want[4] = {sum.count[0] & 0xffffffff, sum.count[1] & 0xff, sum.count[2] & 0xffff,
                              sum.count[3] & 0xffffffff};
    static const char* const kWhat[4] = {"32-bit LDREX/STREX counter", "8-bit LDREX/STREX counter",
                                         "16-bit LDREX/STREX counter", "fused-add counter"};
    for (int i = 0; i < 4 && why.empty(); ++i)
      if (have[i] != want[i]) {
        char b[160];
        snprintf(b, sizeof b, "%s ends at %llu, the exact total is %llu", kWhat[i], static_cast<unsigned long long>(have[i]),
                 static_cast<unsigned long long>(want[i]));
        why = b;
      }
    g_retries[1][f.one_word][f.threads].increments += sum.increments;
    g_retries[1][f.one_word][f.threads].retries += sum.retries;
  }
  for (uint32_t i = 0; i < kEntries && why.empty(); ++i)
    if (lock_words()[i] != 0) why = "lock word " + std::to_string(i) + " left taken";
  for (uint32_t off : {c0, c1, c2, c3}) memset(at(off), 0, 8);
  return why;
}

Free draw_free(Rng& r) {
  static const int kThreads[] = {2, 4, 8};
  Free f;
  f.family = r.one_in(2) ? 32 : 64;
  f.threads = kThreads[r.below(3)];
  f.increments = static_cast<uint32_t>(r.range(500, 5000));
  f.seed = r.next();
  f.one_word = r.one_in(2);
  return f;
}

void print_summary() {
  if (!g_forced_cases && !g_free_cases) return;
  printf("fuzz_monitor: %llu forced schedules (%.0f per second), %llu free-running cases (%.1f per second)\n",
         static_cast<unsigned long long>(g_forced_cases), g_forced_seconds > 0 ? g_forced_cases / g_forced_seconds : 0,
         static_cast<unsigned long long>(g_free_cases), g_free_seconds > 0 ? g_free_cases / g_free_seconds : 0);
  for (int fam = 0; fam < 2; ++fam)
    for (int one : {1, 0})
      for (int n : {2, 4, 8})
        if (const RetryStats& s = g_retries[fam][one][n]; s.increments)
          printf("  %s routines, %d threads on %s: %.3f failed stores per LDREX/STREX increment (%llu increments)\n",
                 fam ? "64-bit" : "32-bit", n, one ? "one word" : "addresses of one entry",
                 double(s.retries) / s.increments, static_cast<unsigned long long>(s.increments));
  fflush(stdout);
}

void setup() {
  for (unsigned n = 0; n < KZO_RECORD_WORDS; ++n) g_word[n] = library().word(n);
  reset();
  control().record_calls = false;
  control().on_pending_work = [] {
    ++t_pending_calls;
    t_pending_run_state = current_thread_record() ? *reinterpret_cast<uint32_t*>(current_thread_record() + TR_RUN_STATE) : 0;
  };
  map_region();
  for (int k = 0; k < kMaxThreads; ++k) {
    g_workers[k] = new Worker;  // kept to the end of the process, like their threads
    std::thread(worker_main, g_workers[k], k).detach();
  }
  for (Worker* w : g_workers)
    while (!w->ready.load(std::memory_order_acquire)) std::this_thread::yield();
  atexit(print_summary);
}

size_t batch(Rng& rng, Report& report) {
  using Clock = std::chrono::steady_clock;
  constexpr size_t kForced = 100;
  auto t0 = Clock::now();
  for (size_t n = 0; n < kForced; ++n) {
    const Forced c = draw_forced(rng);
    const std::string why = run_forced(c);
    if (!why.empty()) report.fail(why, forced_text(c));
  }
  auto t1 = Clock::now();
  const Free f = draw_free(rng);
  const std::string why = run_free(f);
  if (!why.empty()) report.fail(why, free_text(f));
  auto t2 = Clock::now();
  g_forced_cases += kForced;
  g_free_cases += 1;
  g_forced_seconds += std::chrono::duration<double>(t1 - t0).count();
  g_free_seconds += std::chrono::duration<double>(t2 - t1).count();
  return kForced + 1;
}

std::string replay(const std::string& text) {
  if (kzo::fuzz::field(text, "mode") == "free") {
    Free f{static_cast<int>(kzo::fuzz::field_u64(text, "family")), static_cast<int>(kzo::fuzz::field_u64(text, "threads")),
           static_cast<uint32_t>(kzo::fuzz::field_u64(text, "increments")), kzo::fuzz::field_u64(text, "seed"),
           kzo::fuzz::field(text, "layout") == "word"};
    if ((f.family != 32 && f.family != 64) || f.threads < 1 || f.threads > kMaxThreads) return "not a monitor case";
    return run_free(f);
  }
  Forced c;
  if (!parse_forced(text, c)) return "not a monitor case";
  return run_forced(c);
}

}  // namespace

const kzo::fuzz::Fuzzer kzo::fuzz::kFuzzer{
    "monitor",
    "exclusive monitor and atomics, 32-bit routines and those of 64-bit code: forced thread schedules against a "
    "model of the monitor's rules, free-running threads against exact totals",
    setup, batch, replay};
