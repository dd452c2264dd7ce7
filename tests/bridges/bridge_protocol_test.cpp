// The protocol around the native call, one table of cases: lookup and the
// missing-function exit, the leave test, the dispatcher exit, callback
// wrapping of arguments and in place, and the guard.
#include <string.h>
#include <sys/mman.h>

#include <gtest/gtest.h>

#include <functional>

#include "kzo/record_words.h"
#include "testhost/host.h"
#include "testhost/loader.h"
#include "tests/bridges/bridge_harness.h"

using namespace kzo::bridge_oracle;
namespace th = kzo::testhost;

namespace {

// What the native saw: its first four argument words and the run_state of
// the calling thread during the call.
struct NativeLog {
  int calls = 0;
  // The fifth word is the first argument that the guest passes on its stack. recording_native
  // reads five words whatever the kind, so for a shorter kind the extra ones are whatever lay on
  // the stack, and a case may check only the words its kind passes.
  uint32_t a[5] = {};
  uint32_t run_state = 0;
  // Runs inside the native call, after the arguments are logged. A case uses it to change host
  // state at a moment when the bridge has already made its entry checks.
  std::function<void()> during;
};
// Shared by the natives and the checks because a native is a plain function pointer and can carry
// no context. Each test assigns a fresh NativeLog before it calls a bridge.
NativeLog g_native;

// One function serves kinds of different lengths because the i386 C convention leaves the argument
// words for the caller to remove. The result depends on the first argument, so a check can tell a
// stored result from an old r0: r0 = 0x1011 comes back as 0x600d1011.
uint32_t recording_native(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e) {
  g_native.calls++;
  g_native.a[0] = a, g_native.a[1] = b, g_native.a[2] = c, g_native.a[3] = d, g_native.a[4] = e;
  // Read while the call is in progress; by the time a check runs, the bridge has already moved
  // run_state on.
  g_native.run_state = *reinterpret_cast<uint32_t*>(th::current_thread_record() + TR_RUN_STATE);
  if (g_native.during) g_native.during();
  return 0x600d0000u ^ a;
}

struct Page {   // a guest page for structures, read-only until s_000004
  uint32_t* words;
  Page() {
    // Anonymous memory starts out zero, so a case writes only the fields it needs and the others
    // read as null.
    words = static_cast<uint32_t*>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  }
  ~Page() { munmap(words, 4096); }
  // The index counts words, not bytes: addr(64) is 256 bytes into the page.
  uint32_t addr(int word) const { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(words + word)); }
  // Applies to the whole page, so a case has to fill in its fields before this call.
  void read_only() { mprotect(words, 4096, PROT_READ); }
};

// Returns a value that single precision cannot hold, left in st0 at double
// precision or more: the bridge's store must round it.
double third(uint32_t) {
  g_native.calls++;
  // Set here so that expect_normal_return, which compares this field, can serve this native as
  // well as recording_native.
  g_native.run_state = RUN_STATE_NATIVE;
  return 1.0 / 3.0;
}

// Everything a case may alter before the call. The page and the stack have to outlive the bridge
// call, since the guest registers hold their addresses.
struct Env {
  th::ThreadRecordFixture rec;
  Page page;
  bool with_native = true;
  const void* native = reinterpret_cast<const void*>(&recording_native);
  // r13 points at word 0, so guest_stack[0] is the fifth argument word, after r0 to r3. The
  // distinct values show which word a bridge picked up.
  uint32_t guest_stack[8] = {0x5000, 0x5001, 0x5002, 0x5003, 0x5004, 0x5005, 0x5006, 0x5007};
};

// What one run left behind. regs_before is taken after arrange, so checks compare with the values
// the bridge really started from, including those a case changed.
struct Outcome {
  th::DispatchCatch exit;
  std::vector<th::ServiceCall> calls;
  uint32_t regs_before[16];
};

// arrange adjusts the defaults set up by the Cases test, and check runs after the bridge has
// returned or left through the dispatcher.
struct Case {
  const char* name;
  const char* kind;
  std::function<void(Env&)> arrange;
  std::function<void(Env&, const Outcome&)> check;
};

// Finds the lowest slot of a kind by walking the table. It returns a value, so it can only record
// non-fatal failures: the ASSERT macros need a void function.
uint32_t slot_of(const char* code) {
  int k = kind_index(code);
  EXPECT_GE(k, 0) << code;
  const auto& t = table_kinds();
  for (uint32_t i = 0; i < t.size(); ++i)
    if (t[i] == k) return i;
  ADD_FAILURE() << "no slot for " << code;
  return 0;
}

// Keeps the recorded order, which the checks on wrapping order depend on.
std::vector<th::ServiceCall> only(const std::vector<th::ServiceCall>& calls, uint32_t service) {
  std::vector<th::ServiceCall> r;
  for (const auto& c : calls)
    if (c.service == service) r.push_back(c);
  return r;
}

// The bridge came back to its caller: run_state was native during the call and translated after
// it, and pc was not touched.
void expect_normal_return(Env& e, const Outcome& o) {
  EXPECT_FALSE(o.exit.reached);
  EXPECT_EQ(g_native.calls, 1);
  EXPECT_EQ(g_native.run_state, RUN_STATE_NATIVE);
  EXPECT_EQ(e.rec.run_state(), RUN_STATE_TRANSLATED);
  EXPECT_EQ(e.rec.reg(15), o.regs_before[15]);
}

// The native ran, but the bridge left through the dispatcher instead of returning. The missing
// flag stays 0, which separates this exit from the one in expect_missing.
void expect_dispatch(Env& e, const Outcome& o) {
  EXPECT_TRUE(o.exit.reached);
  EXPECT_EQ(o.exit.code, 0u);
  EXPECT_EQ(o.exit.run_state, RUN_STATE_HOST);
  EXPECT_EQ(e.rec.reg(15), o.regs_before[14]) << "pc takes lr";
  // The Cases test seeds this word with 0xe1e1e1e1, so zero shows that the bridge wrote it.
  EXPECT_EQ(e.rec.cpu_at(CPU_EXIT_WORD), 0u);
  EXPECT_EQ(e.rec.host_thread()[HT_NATIVE_MISSING], 0);
}

void expect_missing(Env& e, const Outcome& o) {
  EXPECT_TRUE(o.exit.reached);
  EXPECT_EQ(o.exit.code, 0u);
  EXPECT_EQ(o.exit.run_state, RUN_STATE_HOST);
  EXPECT_EQ(g_native.calls, 0);
  EXPECT_EQ(e.rec.host_thread()[HT_NATIVE_MISSING], 1);
  EXPECT_EQ(e.rec.cpu_at(CPU_EXIT_WORD), 0u);
  // All sixteen registers stay as they were, pc included. In expect_dispatch, by contrast, pc has
  // already taken lr.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(e.rec.reg(i), o.regs_before[i]) << "r" << i;
  EXPECT_TRUE(only(o.calls, 9).size() == 1);
}

const char* kPlain = "i32(i32,i32)";
// The two escaped bytes are the UTF-8 multiplication sign, so the kind takes four i32 words. The
// literal is split before the 4 because a hex escape would otherwise swallow that digit.
const char* kGuarded = "i32(i32\xc3\x97" "4) +guard";
const char* kWrap = "i32(i32) +wrap(r0)";
const char* kWrap2 = "i32(i32,i32) +wrap(r0,r1)";
// Five words: callbacks arrive in r1 and r3, the last i32 comes from the guest stack, and r0
// points at the structure wrapped in place.
const char* kWrapAndArgs = "i32(i32,cb:ILL,i32,cb:ILLI,i32) +wrap(r0)";
const char* kFourCallbacks = "i32(i32,cb:ILLI,cb:ILLI,cb:TLTI,cb:IL)";

Case leave_case(const char* kind, uint32_t state, bool leaves) {
  // Case holds only a pointer to its name, so the composed names are kept in a static vector that
  // outlives the list of cases.
  static std::vector<std::string> names;
  names.push_back(std::string(kind) + " with s_000017 = " + std::to_string(state));
  return {names.back().c_str(), kind, [state](Env&) { th::host_state() = state; },
          [leaves](Env& e, const Outcome& o) {
            EXPECT_EQ(g_native.calls, 1);
            // The native's result must reach r0 before the leave test, because leaving through the
            // dispatcher never comes back to store it.
            EXPECT_EQ(e.rec.reg(0), 0x600d0000u ^ o.regs_before[0]) << "the result is in place either way";
            if (leaves) expect_dispatch(e, o); else expect_normal_return(e, o);
          }};
}

std::vector<Case> cases() {
  std::vector<Case> v = {
      {"missing function", kPlain, [](Env& e) { e.with_native = false; }, expect_missing},
      {"s_000008 changed during the native call", kPlain,
       [](Env&) { g_native.during = [] { th::dispatch_epoch() = th::dispatch_epoch() + 1; }; },
       [](Env& e, const Outcome& o) {
         // The result is stored although the counter moved during the call; only the way out
         // changes.
         EXPECT_EQ(e.rec.reg(0), 0x600d0000u ^ o.regs_before[0]);
         expect_dispatch(e, o);
       }},
      {"s_000008 changed before the call only", kPlain, [](Env&) { th::dispatch_epoch() = 41; },
       [](Env& e, const Outcome& o) { expect_normal_return(e, o); }},
      {"odd lr reaches pc unchanged", kPlain,
       [](Env& e) {
         // Bit 0 is set in this lr and must survive the copy into pc. State 3 is one of the values
         // that make the bridge leave, so that the copy happens at all.
         e.rec.reg(14) = 0x00a0b0c1u;
         th::host_state() = 3;
       },
       [](Env& e, const Outcome& o) {
         expect_dispatch(e, o);
         EXPECT_EQ(e.rec.reg(15), 0x00a0b0c1u);
       }},
      {"v(i32) keeps r0 and r1", "v(i32)", [](Env&) {},
       [](Env& e, const Outcome& o) {
         expect_normal_return(e, o);
         EXPECT_EQ(e.rec.reg(0), o.regs_before[0]);
         EXPECT_EQ(e.rec.reg(1), o.regs_before[1]);
       }},
      {"f32 result rounded to single precision by the store", "f32(i32)",
       [](Env& e) { e.native = reinterpret_cast<const void*>(&third); },
       [](Env& e, const Outcome& o) {
         expect_normal_return(e, o);
         float f = static_cast<float>(1.0 / 3.0);
         uint32_t bits;
         // Compares bit patterns, because r0 holds the raw word of the float: one third rounds to
         // 0x3eaaaaab.
         memcpy(&bits, &f, 4);
         EXPECT_EQ(e.rec.reg(0), bits);
         EXPECT_EQ(e.rec.reg(1), o.regs_before[1]);
       }},
      {"env ignores r0", "i32(env,i32)",
       [](Env& e) { *reinterpret_cast<uint32_t*>(e.rec.env_block() + ENV_WORD) = 0xe4e4e4e4u; },
       [](Env& e, const Outcome& o) {
         expect_normal_return(e, o);
         // The first native word comes from the environment block and not from r0, but r0 is still
         // used up: the i32 that follows is taken from r1.
         EXPECT_EQ(g_native.a[0], 0xe4e4e4e4u);
         EXPECT_EQ(g_native.a[1], o.regs_before[1]);
       }},
      {"zero callback still goes through s_000013", "i32(cb:IL)", [](Env& e) { e.rec.reg(0) = 0; },
       [](Env& e, const Outcome& o) {
         expect_normal_return(e, o);
         auto w = only(o.calls, 13);
         ASSERT_EQ(w.size(), 1u);
         EXPECT_EQ(w[0].args[0], 0u);
         EXPECT_EQ(w[0].text, "IL");
         // The native receives the wrapper made for 0, not a plain zero.
         EXPECT_EQ(g_native.a[0], test_wrapper(0, "IL"));
         EXPECT_EQ(only(o.calls, 54).size(), 0u) << "arguments are wrapped without asking";
       }},
      {"four callbacks in order once run_state is 3", kFourCallbacks, [](Env&) {},
       [](Env& e, const Outcome& o) {
         expect_normal_return(e, o);
         auto w = only(o.calls, 13);
         ASSERT_EQ(w.size(), 4u);
         const char* sigs[] = {"ILLI", "ILLI", "TLTI", "IL"};
         for (int i = 0; i < 4; ++i) {
           EXPECT_EQ(w[i].text, sigs[i]);
           // The callbacks come from r1, r2, r3 and then the first stack word, so the fourth
           // request must carry 0x5000.
           EXPECT_EQ(w[i].args[0], i < 3 ? o.regs_before[i + 1] : e.guest_stack[0]);
           EXPECT_EQ(w[i].run_state, RUN_STATE_NATIVE);
         }
         EXPECT_EQ(g_native.a[0], o.regs_before[0]);
         EXPECT_EQ(g_native.a[3], test_wrapper(o.regs_before[3], "TLTI"));
         EXPECT_EQ(g_native.a[4], test_wrapper(e.guest_stack[0], "IL"));
       }},
      {"in-place wrapping with r0 = 0", kWrap, [](Env& e) { e.rec.reg(0) = 0; },
       [](Env& e, const Outcome& o) {
         expect_normal_return(e, o);
         // A null structure pointer reaches the native as it is, and none of the three services is
         // asked for anything.
         EXPECT_EQ(g_native.a[0], 0u);
         EXPECT_EQ(only(o.calls, 54).size() + only(o.calls, 4).size() + only(o.calls, 13).size(), 0u);
       }},
      {"in-place wrapping of a read-only structure", kWrap,
       [](Env& e) {
         // Words 8 and 9, at byte offsets 32 and 36, are the two fields wrapped in place, with the
         // signatures LLII and VLL. They are written before read_only, after which a direct store
         // would fault.
         e.page.words[8] = 0xcb000032u;
         e.page.words[9] = 0xcb000036u;
         th::control().guest_callbacks = {0xcb000032u, 0xcb000036u};
         e.page.read_only();
         e.rec.reg(0) = e.page.addr(0);
       },
       [](Env& e, const Outcome& o) {
         expect_normal_return(e, o);
         EXPECT_EQ(e.page.words[8], test_wrapper(0xcb000032u, "LLII"));
         EXPECT_EQ(e.page.words[9], test_wrapper(0xcb000036u, "VLL"));
         auto pages = only(o.calls, 4);
         // One request per wrapped field, although both fields lie in the same page.
         ASSERT_EQ(pages.size(), 2u);
         EXPECT_EQ(pages[0].args[0], e.page.addr(0));
         EXPECT_EQ(pages[0].args[1], 4096u);
         EXPECT_EQ(pages[0].args[2], 3u);
         EXPECT_EQ(g_native.a[0], e.page.addr(0)) << "the structure address passes unchanged";
         // 0x77 is the value seeded before the call, so the fields are wrapped while run_state is
         // still untouched.
         EXPECT_EQ(only(o.calls, 13)[0].run_state, 0x77u) << "before run_state 3";
       }},
      {"already wrapped fields stay as they are", kWrap,
       [](Env& e) {
         e.page.words[8] = 0x11110000u;
         e.page.words[9] = 0;
         e.rec.reg(0) = e.page.addr(0);
       },
       [](Env& e, const Outcome& o) {
         expect_normal_return(e, o);
         EXPECT_EQ(e.page.words[8], 0x11110000u);
         EXPECT_EQ(e.page.words[9], 0u);
         // Both fields are asked about, even the one holding zero; neither answer leads to a page
         // request or a wrapper.
         EXPECT_EQ(only(o.calls, 54).size(), 2u);
         EXPECT_EQ(only(o.calls, 4).size() + only(o.calls, 13).size(), 0u);
       }},
      {"wrapping happens before a missing function", kWrap,
       [](Env& e) {
         // With no native installed the call cannot happen, yet the field must already be wrapped
         // when the bridge exits: wrapping comes before the lookup.
         e.with_native = false;
         e.page.words[9] = 0xcb000036u;
         th::control().guest_callbacks = {0xcb000036u};
         e.rec.reg(0) = e.page.addr(0);
       },
       [](Env& e, const Outcome& o) {
         expect_missing(e, o);
         EXPECT_EQ(e.page.words[9], test_wrapper(0xcb000036u, "VLL"));
       }},
      {"two structures, r0 then r1", kWrap2,
       [](Env& e) {
         e.page.words[8] = 0xcb000100u;
         // The second structure starts at word 64, so its word 9 is word 73 of the page.
         e.page.words[9 + 64] = 0xcb000201u;
         th::control().guest_callbacks = {0xcb000100u, 0xcb000201u};
         e.rec.reg(0) = e.page.addr(0);
         e.rec.reg(1) = e.page.addr(64);
       },
       [](Env& e, const Outcome& o) {
         expect_normal_return(e, o);
         auto w = only(o.calls, 13);
         ASSERT_EQ(w.size(), 2u);
         EXPECT_EQ(w[0].args[0], 0xcb000100u);
         EXPECT_EQ(w[0].text, "LLII");
         EXPECT_EQ(w[1].args[0], 0xcb000201u);
         EXPECT_EQ(w[1].text, "VLL");
         // Two structures with two fields each give four questions, though only two fields hold
         // guest callbacks.
         EXPECT_EQ(only(o.calls, 54).size(), 4u);
       }},
      {"in-place wrapping, then argument wrapping after run_state 3", kWrapAndArgs,
       [](Env& e) {
         e.page.words[8] = 0xcb000300u;
         th::control().guest_callbacks = {0xcb000300u};
         e.rec.reg(0) = e.page.addr(0);
       },
       [](Env& e, const Outcome& o) {
         expect_normal_return(e, o);
         auto w = only(o.calls, 13);
         ASSERT_EQ(w.size(), 3u);
         EXPECT_EQ(w[0].text, "LLII");
         // The structure field is wrapped before run_state becomes native and the callback
         // arguments after it. The order of the three requests shows the same thing.
         EXPECT_NE(w[0].run_state, RUN_STATE_NATIVE);
         EXPECT_EQ(w[1].text, "ILL");
         EXPECT_EQ(w[1].args[0], o.regs_before[1]);
         EXPECT_EQ(w[1].run_state, RUN_STATE_NATIVE);
         EXPECT_EQ(w[2].text, "ILLI");
         EXPECT_EQ(w[2].args[0], o.regs_before[3]);
       }},
      {"the guard refuses a structure holding a guest callback", kGuarded,
       [](Env& e) {
         // The guard examines word 9 of the structure in r3, a field that the wrapping kinds would
         // replace.
         e.page.words[9] = 0xcb000036u;
         th::control().guest_callbacks = {0xcb000036u};
         e.rec.reg(3) = e.page.addr(0);
       },
       [](Env& e, const Outcome& o) {
         // A native is installed here, so this exit comes from the guard alone. To the guest it
         // looks the same as a missing function.
         expect_missing(e, o);
         EXPECT_EQ(e.page.words[9], 0xcb000036u) << "the field is not wrapped";
         EXPECT_EQ(only(o.calls, 13).size(), 0u);
         auto asked = only(o.calls, 54);
         ASSERT_EQ(asked.size(), 1u);
         EXPECT_EQ(asked[0].args[0], 0xcb000036u);
       }},
      {"the guard lets an ordinary structure through", kGuarded,
       [](Env& e) {
         // The guard asks about this value too, but it is not a listed guest callback, so the call
         // goes ahead.
         e.page.words[9] = 0x12345678u;
         e.rec.reg(3) = e.page.addr(0);
       },
       [](Env& e, const Outcome& o) {
         expect_normal_return(e, o);
         EXPECT_EQ(g_native.a[3], e.page.addr(0));
       }},
      {"the guard with r3 = 0 reads nothing and calls the native", kGuarded, [](Env& e) { e.rec.reg(3) = 0; },
       [](Env& e, const Outcome& o) {
         expect_normal_return(e, o);
         EXPECT_EQ(g_native.a[3], 0u);
         EXPECT_EQ(only(o.calls, 54).size(), 0u);
       }},
  };
  // States 2, 3, 4 and 6 leave through the dispatcher for both kinds, and 7 does so only for the
  // guarded one: with state 7 the plain bridge returns normally.
  for (uint32_t s = 0; s <= 8; ++s) {
    v.push_back(leave_case(kPlain, s, s == 2 || s == 3 || s == 4 || s == 6));
    v.push_back(leave_case(kGuarded, s, s == 2 || s == 3 || s == 4 || s == 6 || s == 7));
  }
  // The whole word is compared. A test of the low bits alone would see 3 here and leave.
  v.push_back(leave_case(kPlain, 0x80000003u, false));
  return v;
}

// Runs each case from a clean host: defaults first, then arrange, then the register snapshot, then
// the call. Moving the snapshot before arrange would make the checks compare with values the
// bridge never saw.
TEST(BridgeProtocol, Cases) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    th::reset();
    th::control().wrap = test_wrapper;
    g_native = NativeLog{};
    Env e;
    // Gives r0 = 0x1011, r1 = 0x2011 and r2 = 0x3011, all different, so a swapped register shows.
    for (int i = 0; i < 3; ++i) e.rec.reg(i) = 0x1000u * (i + 1) + 0x11u;
    e.rec.reg(3) = e.page.addr(0);   // a structure for the guard, all zero
    e.rec.reg(13) = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(e.guest_stack));
    e.rec.reg(14) = 0x00012344u;
    e.rec.reg(15) = 0x00c0ffeeu;
    e.rec.cpu_at(CPU_EXIT_WORD) = 0xe1e1e1e1u;
    e.rec.run_state() = 0x77u;
    c.arrange(e);
    uint32_t slot = slot_of(c.kind);
    if (e.with_native) th::set_native_function(slot, e.native);
    Outcome o;
    for (int i = 0; i < 16; ++i) o.regs_before[i] = e.rec.reg(i);
    // Drops whatever was recorded during setup, so the counts in the checks cover the bridge call
    // alone.
    th::clear_calls();
    auto bridge = reinterpret_cast<Bridge>(static_cast<uintptr_t>(bridge_table()[slot]));
    // The dispatcher exit does not return to its caller, so the call runs inside a catcher that
    // records whether that exit was reached and in what state.
    o.exit = th::run_catching_dispatch([&] { bridge(slot); });
    o.calls = th::calls();
    c.check(e, o);
    th::reset();
  }
}

// The thread-context getter is called afresh: once at entry, again for the
// environment word (with run_state already 3) and again by the
// missing-function exit. A scripted getter installed through record word 9
// hands out a second record from its second call on, so that a bridge using
// the entry record where it must fetch again shows.
// An sret native: the hidden pointer is implicit, its pop is the callee's.
struct Quad {
  uint32_t w[4];
};
Quad recording_sret(uint32_t a, uint32_t b) {
  g_native.calls++;
  // Starts at a[1] because the hidden result pointer takes the first word and is not visible as a
  // parameter here.
  g_native.a[1] = a, g_native.a[2] = b;
  return Quad{{a, b, 0, 0}};
}

// State of the scripted getter: the first call gets one record and each later call the other. The
// recorded states and keys show when the bridge fetched and what it passed.
struct GetterScript {
  uint8_t* first = nullptr;
  uint8_t* later = nullptr;
  int calls = 0;
  std::vector<uint32_t> run_state_at;   // run_state of the first record at each call
  std::vector<uint32_t> keys;
} g_script;

uint8_t* scripted_getter(uint32_t key) {
  g_script.keys.push_back(key);
  // Sampled from the first record even on later calls, because that is where the bridge writes
  // run_state.
  g_script.run_state_at.push_back(*reinterpret_cast<uint32_t*>(g_script.first + TR_RUN_STATE));
  return g_script.calls++ == 0 ? g_script.first : g_script.later;
}

TEST(BridgeProtocol, GetterIsCalledAfreshWhereTheProtocolSaysSo) {
  using SetContext = void (*)(uint8_t* (*)(uint32_t), uint32_t);
  auto set_context = th::library().entry<SetContext>(kzo::word_set_thread_context);
  struct GetterCase {
    const char* kind;
    bool native;
    // The length matters as much as the values: it is the exact number of fetches expected.
    std::vector<uint32_t> run_states;   // at each getter call
  };
  const GetterCase table[] = {
      {kPlain, true, {0x77u}},
      {"i32(env,i32)", true, {0x77u, RUN_STATE_NATIVE}},
      {"sret(env,i32)", true, {0x77u, RUN_STATE_NATIVE}},
      {"v(env,i32,cb:VLLLL,i32)", true, {0x77u, RUN_STATE_NATIVE}},
      {kPlain, false, {0x77u, RUN_STATE_HOST}},
      {kGuarded, false, {0x77u, RUN_STATE_HOST}},
  };
  for (const GetterCase& c : table) {
    SCOPED_TRACE(std::string(c.kind) + (c.native ? "" : ", missing"));
    th::reset();
    th::control().wrap = test_wrapper;
    g_native = NativeLog{};
    th::ThreadRecordFixture later;
    th::ThreadRecordFixture rec;   // current for the stand-in, and the first record
    Page page;
    uint32_t sret_buffer[4] = {};
    // For the sret kind r0 carries the guest's result address; the other kinds get it as an
    // ordinary word or ignore it. No case here has more than four argument words, so r13 needs no
    // stack.
    rec.reg(0) = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(sret_buffer));
    rec.reg(3) = page.addr(0);
    rec.reg(14) = 0x00012344u;
    rec.run_state() = 0x77u;
    *reinterpret_cast<uint32_t*>(rec.env_block() + ENV_WORD) = 0xe0000001u;
    *reinterpret_cast<uint32_t*>(later.env_block() + ENV_WORD) = 0xe0000002u;
    g_script = GetterScript{};
    g_script.first = rec.record();
    g_script.later = later.record();
    uint32_t slot = slot_of(c.kind);
    bool sret = std::string(c.kind).rfind("sret", 0) == 0;
    if (c.native)
      th::set_native_function(slot, sret ? reinterpret_cast<const void*>(&recording_sret)
                                         : reinterpret_cast<const void*>(&recording_native));
    // The key installed with the getter must come back on every fetch, which the loop over keys
    // checks.
    set_context(scripted_getter, 0x4b455931u);
    auto bridge = reinterpret_cast<Bridge>(static_cast<uintptr_t>(bridge_table()[slot]));
    th::DispatchCatch d = th::run_catching_dispatch([&] { bridge(slot); });
    // The library is shared by the whole test program, so the normal getter goes back before
    // anything else can fetch a record.
    set_context(th::testhost_thread_context, th::kThreadContextKey);

    EXPECT_EQ(g_script.run_state_at, c.run_states);
    for (uint32_t k : g_script.keys) EXPECT_EQ(k, 0x4b455931u);
    EXPECT_EQ(d.reached, !c.native);
    if (c.native) {
      EXPECT_EQ(g_native.calls, 1);
      EXPECT_EQ(rec.run_state(), RUN_STATE_TRANSLATED) << "everything else goes to the first record";
      EXPECT_EQ(later.run_state(), 0u);
      std::string kind = c.kind;
      if (kind.find("env") != std::string::npos) {
        int at = sret ? 1 : 0;   // after the hidden pointer
        // The two environment blocks hold different words, so a bridge that reused its entry
        // record would deliver 0xe0000001 instead.
        EXPECT_EQ(g_native.a[at], 0xe0000002u) << "the environment word of the fresh fetch";
      }
    } else {
      // The missing-function exit marks the record of its own fetch.
      EXPECT_EQ(later.host_thread()[HT_NATIVE_MISSING], 1);
      EXPECT_EQ(rec.host_thread()[HT_NATIVE_MISSING], 0);
      // run_state is set to host on the entry record first, and only then is the record fetched
      // again and marked, so the flag and the state end up in different records.
      EXPECT_EQ(rec.run_state(), RUN_STATE_HOST);
    }
    th::reset();
  }
}

// A guard refusal looks like a missing function but does not fetch the record again. Two distinct
// records make the difference visible.
TEST(BridgeProtocol, GuardRefusalMarksTheEntryRecord) {
  using SetContext = void (*)(uint8_t* (*)(uint32_t), uint32_t);
  auto set_context = th::library().entry<SetContext>(kzo::word_set_thread_context);
  th::reset();
  th::ThreadRecordFixture later;
  th::ThreadRecordFixture rec;
  Page page;
  page.words[9] = 0xcb000036u;
  th::control().guest_callbacks = {0xcb000036u};
  rec.reg(3) = page.addr(0);
  rec.run_state() = 0x77u;
  g_script = GetterScript{};
  g_script.first = rec.record();
  g_script.later = later.record();
  g_native = NativeLog{};
  uint32_t slot = slot_of(kGuarded);
  // With a native in the slot, only the guard can stop the call.
  th::set_native_function(slot, reinterpret_cast<const void*>(&recording_native));
  set_context(scripted_getter, th::kThreadContextKey);
  auto bridge = reinterpret_cast<Bridge>(static_cast<uintptr_t>(bridge_table()[slot]));
  th::DispatchCatch d = th::run_catching_dispatch([&] { bridge(slot); });
  set_context(th::testhost_thread_context, th::kThreadContextKey);
  EXPECT_TRUE(d.reached);
  EXPECT_EQ(g_native.calls, 0);
  EXPECT_EQ(g_script.calls, 1) << "the refusal uses the record fetched at entry";
  EXPECT_EQ(rec.host_thread()[HT_NATIVE_MISSING], 1);
  EXPECT_EQ(later.host_thread()[HT_NATIVE_MISSING], 0);
  EXPECT_EQ(rec.run_state(), RUN_STATE_HOST);
  th::reset();
}

}  // namespace
