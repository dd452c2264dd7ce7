// Fuzzer of the guest-pc lookup of 64-bit translated code (record words 30
// and 31), run for real in the 64-bit segment: random pcs with every index
// bit in play, per-thread and shared sets filled with hits in either way,
// entries of other pcs of the same set, zero code addresses and decoys for
// the same pc in the sets a wrong index would pick. A model of the
// two-level probe says where each lookup goes and what the per-thread
// cache holds afterwards.
//
// Case text: `thread=` and `shared=` list the initial entries as
// set/way/pc/target tokens (target: the number of a landing point 1..8, or
// 0 for no code), `lookups=` the lookups in order as home:pc or ecx:pc.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "kzo/record_words.h"
#include "kzo/thread_record.h"
#include "testhost/gate64.h"
#include "testhost/host.h"
#include "testhost/loader.h"
#include "testhost/translated64.h"
#include "tests/fuzz/fuzz.h"

extern "C" {
extern volatile uint32_t lookup_reached;
void lookup_target_1();
void lookup_target_2();
void lookup_target_3();
void lookup_target_4();
void lookup_target_5();
void lookup_target_6();
void lookup_target_7();
void lookup_target_8();
}

namespace {

using namespace kzo::testhost;
using kzo::fuzz::Report;
using kzo::fuzz::Rng;

constexpr uint32_t kThreadSets = kThreadLookupSets, kSharedSets = kSharedLookupSets;
constexpr uint32_t kSentinelPc = 0x5eedf00d;

uint32_t thread_set(uint32_t pc) { return (pc >> 2) & (kThreadSets - 1); }
uint32_t shared_set(uint32_t pc) { return (pc >> 2) & (kSharedSets - 1); }

uint32_t target_address(uint32_t n) {
  static const uint32_t t[9] = {
      0,
      static_cast<uint32_t>(reinterpret_cast<uintptr_t>(lookup_target_1)),
      static_cast<uint32_t>(reinterpret_cast<uintptr_t>(lookup_target_2)),
      static_cast<uint32_t>(reinterpret_cast<uintptr_t>(lookup_target_3)),
      static_cast<uint32_t>(reinterpret_cast<uintptr_t>(lookup_target_4)),
      static_cast<uint32_t>(reinterpret_cast<uintptr_t>(lookup_target_5)),
      static_cast<uint32_t>(reinterpret_cast<uintptr_t>(lookup_target_6)),
      static_cast<uint32_t>(reinterpret_cast<uintptr_t>(lookup_target_7)),
      static_cast<uint32_t>(reinterpret_cast<uintptr_t>(lookup_target_8)),
  };
  return t[n];
}

// An entry as the model keeps it: pc and the number of its landing point.
struct Entry {
  uint32_t pc = 0, target = 0;
  bool operator==(const Entry& o) const { return pc == o.pc && target == o.target; }
};
struct Slot {
  uint32_t set;
  int way;
  Entry e;
};
struct Lookup {
  bool ecx;  // word 31 (pc in ecx), else word 30 (pc in its home slot)
  uint32_t pc;
};
struct Case {
  std::vector<Slot> thread, shared;
  std::vector<Lookup> lookups;
};

// ---- the model: the two tables as maps from 2 * set + way ----

struct Tables {
  std::map<uint32_t, Entry> thread, shared;
  static Entry get(const std::map<uint32_t, Entry>& m, uint32_t set, int way) {
    auto it = m.find(2 * set + way);
    return it == m.end() ? Entry{} : it->second;
  }
};

// What one lookup does: the landing point reached (0 for the miss path),
// and whether the per-thread probe found it.
struct Outcome {
  uint32_t target;
  bool thread_hit;
};

// How often each path of the probe was taken, printed at the end.
enum Path { kThreadWay0, kThreadWay1, kSharedWay0, kSharedWay1, kSharedZero, kMiss, kPaths };
uint64_t g_paths[kPaths];

Outcome model_lookup(Tables& m, uint32_t pc) {
  const uint32_t s = thread_set(pc), t = shared_set(pc);
  // The per-thread probe passes over an entry without code.
  for (int way : {0, 1}) {
    Entry e = Tables::get(m.thread, s, way);
    if (e.pc == pc && e.target) {
      ++g_paths[way == 0 ? kThreadWay0 : kThreadWay1];
      return {e.target, true};
    }
  }
  Entry w0 = Tables::get(m.shared, t, 0), w1 = Tables::get(m.shared, t, 1);
  if (w0.pc == pc) {
    m.thread[2 * s] = w0;
    ++g_paths[w0.target ? kSharedWay0 : kSharedZero];
    return {w0.target, false};  // no code: the miss path, after the copy
  }
  if (w1.pc == pc) {
    m.thread[2 * s + 1] = Tables::get(m.thread, s, 0);
    m.thread[2 * s] = w1;
    ++g_paths[w1.target ? kSharedWay1 : kSharedZero];
    return {w1.target, false};
  }
  ++g_paths[kMiss];
  return {0, false};
}

// ---- case text ----

std::string slots_text(const std::vector<Slot>& v) {
  std::string out;
  char b[64];
  for (const Slot& s : v) {
    snprintf(b, sizeof b, "%s0x%x/%d/0x%08x/%u", out.empty() ? "" : " ", s.set, s.way, s.e.pc, s.e.target);
    out += b;
  }
  return out;
}

std::string case_text(const Case& c) {
  std::string out = "thread=" + slots_text(c.thread) + "\nshared=" + slots_text(c.shared) + "\nlookups=";
  char b[32];
  for (size_t i = 0; i < c.lookups.size(); ++i) {
    snprintf(b, sizeof b, "%s%s:0x%08x", i ? " " : "", c.lookups[i].ecx ? "ecx" : "home", c.lookups[i].pc);
    out += b;
  }
  return out + "\n";
}

bool parse_slots(const std::string& text, uint32_t sets, std::vector<Slot>& out) {
  std::istringstream in(text);
  std::string tok;
  while (in >> tok) {
    unsigned long set, way, pc, target;
    char* p = &tok[0];
    set = strtoul(p, &p, 0);
    if (*p++ != '/') return false;
    way = strtoul(p, &p, 0);
    if (*p++ != '/') return false;
    pc = strtoul(p, &p, 0);
    if (*p++ != '/') return false;
    target = strtoul(p, &p, 0);
    if (*p || set >= sets || way > 1 || target > 8) return false;
    out.push_back({static_cast<uint32_t>(set), static_cast<int>(way), {static_cast<uint32_t>(pc), static_cast<uint32_t>(target)}});
  }
  return true;
}

bool parse_case(const std::string& text, Case& c) {
  if (!parse_slots(kzo::fuzz::field(text, "thread"), kThreadSets, c.thread)) return false;
  if (!parse_slots(kzo::fuzz::field(text, "shared"), kSharedSets, c.shared)) return false;
  std::istringstream in(kzo::fuzz::field(text, "lookups"));
  std::string tok;
  while (in >> tok) {
    const size_t colon = tok.find(':');
    if (colon == std::string::npos) return false;
    const std::string kind = tok.substr(0, colon);
    if (kind != "ecx" && kind != "home") return false;
    c.lookups.push_back({kind == "ecx", static_cast<uint32_t>(strtoul(tok.c_str() + colon + 1, nullptr, 0))});
  }
  return !c.lookups.empty();
}

// ---- drawing cases ----

uint32_t draw_pc(Rng& r) {
  switch (r.below(5)) {
    case 0: return r.u32();
    case 1: {  // one index bit and its neighbouring words
      const uint32_t pc = 0x00400000u | 1u << r.range(2, 15);
      static const int32_t kNear[] = {0, 0, -4, 4, 2, 1, -2};
      return pc + kNear[r.below(7)];
    }
    case 2: return 0x00400000u | (r.u32() & 0xffff);
    case 3: return static_cast<uint32_t>(r.edgy_int(32));
    default: return r.u32() & 0x00ffffffu;
  }
}

// Another pc of the same per-thread set: differs in bit 0 or 1, or above
// bit 10 (then possibly in another shared set).
uint32_t draw_mate(Rng& r, uint32_t pc) {
  switch (r.below(4)) {
    case 0: return pc ^ static_cast<uint32_t>(r.range(1, 3));
    case 1: return pc ^ (static_cast<uint32_t>(r.range(1, 31)) << 11);   // bits 11..15
    case 2: return pc ^ (r.u32() & 0xffff0000u) ^ 0x10000u;             // bits 16..31, same shared set
    default: return pc ^ (r.u32() & 0xfffff800u) ^ (1u << r.range(11, 31));
  }
}

uint32_t draw_target(Rng& r) { return r.one_in(5) ? 0 : static_cast<uint32_t>(r.range(1, 6)); }

Entry draw_entry(Rng& r, const std::vector<uint32_t>& group) {
  switch (r.below(6)) {
    case 0: return {};
    case 1: return {r.u32(), static_cast<uint32_t>(r.range(1, 6))};  // somebody else's
    default: return {r.pick(group), draw_target(r)};
  }
}

Case draw_case(Rng& r) {
  Case c;
  const uint32_t p0 = draw_pc(r);
  std::vector<uint32_t> group{p0};
  for (int n = static_cast<int>(r.below(4)); n > 0; --n) group.push_back(draw_mate(r, r.pick(group)));
  for (int way : {0, 1}) c.thread.push_back({thread_set(p0), way, draw_entry(r, group)});
  for (uint32_t pc : group)
    for (int way : {0, 1})
      if (!r.one_in(3)) c.shared.push_back({shared_set(pc), way, draw_entry(r, group)});
  // Decoys: the pc with code in a set that differs from its own in one
  // index bit, where a mask that loses that bit would look.
  for (int n = static_cast<int>(r.below(4)); n > 0; --n) {
    const uint32_t pc = r.pick(group);
    const int bit = static_cast<int>(r.range(0, 13));
    if (bit < 9) c.thread.push_back({thread_set(pc) ^ (1u << bit), static_cast<int>(r.below(2)), {pc, 7}});
    c.shared.push_back({shared_set(pc) ^ (1u << bit), static_cast<int>(r.below(2)), {pc, 8}});
  }
  for (int n = static_cast<int>(r.range(1, 4)); n > 0; --n) c.lookups.push_back({r.one_in(2), r.pick(group)});
  return c;
}

// ---- running a case for real ----

Translated64Thread* g_thread;
std::vector<uint32_t> g_dirty_shared;  // shared sets a case filled
const std::string* g_current;          // the case running, for the crash report
struct sigaction g_previous[32];

void on_fatal(int sig) {
  if (g_current) {
    static const char head[] = "\nfuzz_lookup: the case that was running:\n";
    (void)!write(2, head, sizeof head - 1);
    (void)!write(2, g_current->data(), g_current->size());
  }
  sigaction(sig, &g_previous[sig], nullptr);
  raise(sig);
}

uint64_t real_entry(const Entry& e) { return lookup_entry(e.pc, target_address(e.target)); }

struct MissSeen {
  uint32_t calls, home_pc;
} g_miss;

// Runs the case; returns "" when every lookup did what the model says.
std::string run_case(const Case& c, uint64_t register_seed) {
  Translated64Thread& t = *g_thread;
  for (uint32_t set : g_dirty_shared) t.shared_entry(set, 0) = t.shared_entry(set, 1) = 0;
  g_dirty_shared.clear();
  memset(t.record() + TR_LOOKUP_CACHE, 0, 16 * kThreadSets);
  Tables m;
  for (const Slot& s : c.thread) {
    m.thread[2 * s.set + s.way] = s.e;
    t.thread_entry(s.set, s.way) = real_entry(s.e);
  }
  for (const Slot& s : c.shared) {
    m.shared[2 * s.set + s.way] = s.e;
    t.shared_entry(s.set, s.way) = real_entry(s.e);
    g_dirty_shared.push_back(s.set);
  }
  Rng regs(register_seed);
  std::ostringstream why;
  for (size_t i = 0; i < c.lookups.size(); ++i) {
    const Lookup& l = c.lookups[i];
    const Outcome want = model_lookup(m, l.pc);
    Gate64Call g{};
    g.target = library().word(l.ecx ? kzo::word_lookup_from_ecx_64 : kzo::word_lookup_from_home_slot_64);
    g.in = t.translated_registers();
    for (uint64_t* r : {&g.in.rax, &g.in.rbx, &g.in.rdx, &g.in.rsi, &g.in.rdi}) *r = regs.next();
    for (uint64_t* r = &g.in.r8; r <= &g.in.r15; ++r) *r = regs.next();
    g.in.rcx = l.ecx ? (regs.next() << 32 | l.pc) : regs.next();
    t.at(TR_HOME_PC) = l.ecx ? kSentinelPc : l.pc;
    lookup_reached = 0;
    g_miss = {};
    const DispatchCatch d = run_catching_dispatch([&] { gate64_call(&g); });
    const uint32_t got = d.reached ? 0 : lookup_reached;
    auto fail = [&](const std::string& what) {
      char b[96];
      snprintf(b, sizeof b, "lookup %zu (%s:0x%08x): ", i, l.ecx ? "ecx" : "home", l.pc);
      why << b << what;
    };
    if (got != want.target) {
      fail("reached " + (got ? "target " + std::to_string(got) : std::string("the miss path")) + ", the model says " +
           (want.target ? "target " + std::to_string(want.target) : std::string("the miss path")));
      break;
    }
    if (d.reached && (d.code != 1 || g_miss.calls != 1 || g_miss.home_pc != l.pc)) {
      fail("the miss path did not reach s_000016 once with the pc in its home slot, then leave with code 1");
      break;
    }
    const uint32_t home_want = l.ecx && want.thread_hit ? kSentinelPc : l.pc;
    if (t.at(TR_HOME_PC) != home_want) {
      fail("home pc slot holds " + kzo::fuzz::hex64(t.at(TR_HOME_PC)));
      break;
    }
    if (!d.reached) {
      bool kept = g.out.rax == g.in.rax && g.out.rsi == g.in.rsi && g.out.rdi == g.in.rdi &&
                  g.out.rbp == g.in.rbp && g.out.rsp == g.in.rsp;
      for (int r = 0; r < 8; ++r) kept = kept && (&g.out.r8)[r] == (&g.in.r8)[r];
      if (!kept) {
        fail("a register other than rbx, rcx, rdx changed on the way to the target");
        break;
      }
    } else {
      bool spilled = t.at(TR_HOME_SLOT(11)) == static_cast<uint32_t>(g.in.rsi) &&
                     t.at(TR_HOME_LR) == static_cast<uint32_t>(g.in.rdi);
      for (int r = 0; r < 8; ++r) spilled = spilled && t.at(TR_HOME_SLOT(r)) == static_cast<uint32_t>((&g.in.r8)[r]);
      if (!spilled) {
        fail("the miss path did not spill r8d..r15d, esi, edi into their home slots");
        break;
      }
    }
    for (uint32_t set = 0; set < kThreadSets; ++set)
      for (int way : {0, 1}) {
        const uint64_t have = t.thread_entry(set, way), expect = real_entry(Tables::get(m.thread, set, way));
        if (have != expect) {
          char b[128];
          snprintf(b, sizeof b, "per-thread set 0x%x way %d holds 0x%016llx, the model says 0x%016llx", set, way,
                   static_cast<unsigned long long>(have), static_cast<unsigned long long>(expect));
          fail(b);
          return why.str();
        }
      }
    for (const Slot& s : c.shared)
      if (t.shared_entry(s.set, s.way) != real_entry(Tables::get(m.shared, s.set, s.way))) {
        fail("the shared table changed");
        return why.str();
      }
  }
  return why.str();
}

void print_paths() {
  uint64_t total = 0;
  for (uint64_t n : g_paths) total += n;
  if (!total) return;
  printf("fuzz_lookup: %llu lookups: per-thread way 0 %llu, way 1 %llu; shared way 0 %llu, way 1 %llu; "
         "shared entry without code %llu; not found %llu\n",
         static_cast<unsigned long long>(total), static_cast<unsigned long long>(g_paths[kThreadWay0]),
         static_cast<unsigned long long>(g_paths[kThreadWay1]), static_cast<unsigned long long>(g_paths[kSharedWay0]),
         static_cast<unsigned long long>(g_paths[kSharedWay1]), static_cast<unsigned long long>(g_paths[kSharedZero]),
         static_cast<unsigned long long>(g_paths[kMiss]));
}

void setup() {
  atexit(print_paths);
  library();
  reset();
  control().record_calls = false;
  control().on_lookup_miss = [] {
    ++g_miss.calls;
    g_miss.home_pc = g_thread->at(TR_HOME_PC);
  };
  g_thread = new Translated64Thread;
  for (int sig : {SIGSEGV, SIGBUS, SIGILL}) {
    struct sigaction sa{};
    sa.sa_handler = on_fatal;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, &g_previous[sig]);
  }
}

size_t batch(Rng& rng, Report& report) {
  constexpr size_t kCases = 500;
  for (size_t n = 0; n < kCases; ++n) {
    const Case c = draw_case(rng);
    const uint64_t register_seed = rng.next();
    const std::string text = case_text(c) + "registers=" + kzo::fuzz::hex64(register_seed) + "\n";
    g_current = &text;
    const std::string why = run_case(c, register_seed);
    g_current = nullptr;
    if (!why.empty()) report.fail(why, text);
  }
  return kCases;
}

std::string replay(const std::string& text) {
  Case c;
  if (!parse_case(text, c)) return "not a lookup case";
  g_current = &text;
  std::string why = run_case(c, kzo::fuzz::field_u64(text, "registers"));
  g_current = nullptr;
  return why;
}

}  // namespace

const kzo::fuzz::Fuzzer kzo::fuzz::kFuzzer{
    "lookup", "64-bit guest-pc lookup (both entries) against a model of its two-level probe", setup, batch, replay};
