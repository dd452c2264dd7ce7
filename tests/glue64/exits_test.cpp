// Exits from 64-bit translated code and the far-pointer table, run for
// real: each test enters the exit in the 64-bit code segment through the
// gate and is caught where the stand-in host is entered.
#include <stdio.h>

#include <string>

#include "glue64_support.h"

namespace glue64_test {
namespace {

// Protection of the one mapping that holds [at, at + bytes), e.g. "rw-p";
// empty when no single mapping holds it.
std::string protection(uint32_t at, uint32_t bytes) {
  FILE* maps = fopen("/proc/self/maps", "r");
  if (!maps) return "";
  char line[512];
  std::string found;
  while (fgets(line, sizeof line, maps)) {
    unsigned long lo, hi;
    char perms[8];
    if (sscanf(line, "%lx-%lx %7s", &lo, &hi, perms) == 3 && at >= lo && at + bytes <= hi) found = perms;
  }
  fclose(maps);
  return found;
}

class Exits : public Glue64Test {
 protected:
  // Runs `target` as translated code with distinct guest registers; checks
  // that exactly the exit's words changed.
  DispatchCatch run(uint32_t target, uint32_t seed, bool stores_eax) {
    fill_record(t_);
    t_.run_state() = RUN_STATE_TRANSLATED;
    RecordSnapshot before(t_);
    GuestRegisters g = distinct_guest_registers(seed);
    Gate64Call c{};
    c.target = target;
    c.in = t_.translated_registers();
    load_guest_registers(c.in, g);
    DispatchCatch d = run_exit(c);
    auto want = spilled_words(g, static_cast<uint32_t>(c.in.rsp));
    if (stores_eax) want[TR_SAVED_EAX] = g.eax;
    EXPECT_EQ(before.changes(t_), want);
    return d;
  }
  Translated64Thread t_;
};

TEST_F(Exits, EachHostBoundExitEntersItsHostEntryOnTheHostStack) {
  const uint32_t* table = reinterpret_cast<const uint32_t*>(static_cast<uintptr_t>(word(kzo::word_host_exit_table)));
  for (int rep = 0; rep < repeats(); ++rep)
  for (uint32_t k = 0; k < 22; ++k) {
    SCOPED_TRACE(k);
    clear_calls();
    DispatchCatch d = run(table[k], k, true);
    ASSERT_TRUE(d.reached);
    EXPECT_EQ(d.code, 100 + 20 + k) << "host entry s_0000" << 20 + k;
    EXPECT_EQ(d.esp, t_.host_stack_top()) << "entered by a jump on the host stack";
    EXPECT_EQ(d.ebp, addr(t_.record()));
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0].run_state, 0u) << "run_state when the host entry ran";
  }
}

TEST(ExitLayout, HostBoundExitsAreConsecutive68ByteSlotsEndingAtTheCallPath) {
  const uint32_t* table = reinterpret_cast<const uint32_t*>(static_cast<uintptr_t>(word(kzo::word_host_exit_table)));
  EXPECT_EQ(word(kzo::word_host_exits_start), table[0]);
  for (uint32_t k = 0; k < 22; ++k) EXPECT_EQ(table[k], table[0] + 68 * k) << k;
  EXPECT_EQ(word(kzo::word_host_exits_end), table[0] + 22 * 68);
  EXPECT_EQ(word(kzo::word_call_32_from_64), word(kzo::word_host_exits_end));
  EXPECT_EQ(protection(word(kzo::word_host_exit_table), 22 * 4).substr(0, 3), "r--") << "the exit table is read-only";
}

TEST_F(Exits, ReasonCodeExitsCallTheDispatcherWithTheirCodesAndKeepWord384) {
  const struct {
    unsigned word;
    uint32_t code;
  } cases[] = {{32, 1}, {33, 15}, {34, 10}, {35, 14}, {36, 13}, {37, 12}, {38, 9}, {39, 0}};
  for (int rep = 0; rep < repeats(); ++rep)
  for (const auto& k : cases) {
    SCOPED_TRACE(k.word);
    clear_calls();
    DispatchCatch d = run(word(k.word), k.word, false);
    ASSERT_TRUE(d.reached);
    EXPECT_EQ(d.code, k.code);
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0].service, 9u);
    EXPECT_EQ(calls()[0].args[0], k.code);
    EXPECT_EQ(calls()[0].run_state, 0u);
    uint32_t frame = calls()[0].frame;
    EXPECT_TRUE(frame < t_.host_stack_top() && frame > t_.host_stack_top() - 256)
        << "s_000009 ran on the host stack: frame " << std::hex << frame;
    // The frame address lies 8 bytes below the stack pointer of the call
    // (return address, saved ebp): the call was made 16-byte aligned, as
    // word 2336 is.
    ASSERT_EQ(t_.host_stack_top() % 16, 0u);
    EXPECT_EQ((frame + 8) % 16, 0u) << "s_000009 called with the host stack 16-byte aligned";
  }
}

TEST(ExitLayout, FarPointerTableHoldsRelocatedOffsetsAndPlainSelectors) {
  const uint32_t* fpt = reinterpret_cast<const uint32_t*>(internal_symbol("FarPointerTable"));
  ASSERT_NE(fpt, nullptr);
  EXPECT_EQ(fpt[0], 1u);
  EXPECT_EQ(fpt[1], 2u);
  EXPECT_EQ(fpt[2], 2u);
  EXPECT_EQ(fpt[3], 0u);
  EXPECT_EQ(protection(addr(fpt), 16 + 33 * 8).substr(0, 3), "rw-") << "the table lives in writable data";
  std::vector<std::string> landings;
  for (int n = 20; n <= 41; ++n) landings.push_back("host_landing_" + std::to_string(n));
  landings.insert(landings.end(), {"call_landing_32", "call_return_64", "miss_landing_32"});
  for (int c : {1, 10, 15, 13, 14, 12, 9, 0}) landings.push_back("reason_landing_" + std::to_string(c));
  ASSERT_EQ(landings.size(), 33u);
  uint32_t previous = 0;
  for (size_t e = 0; e < 33; ++e) {
    SCOPED_TRACE(landings[e]);
    uint32_t offset = fpt[4 + 2 * e], selector = fpt[5 + 2 * e];
    EXPECT_EQ(offset, internal_symbol(landings[e].c_str())) << "relocated with the load address";
    EXPECT_EQ(selector, e == 23 ? 0x33u : 0x23u);
    // The 32-bit landings lie in the table's order.
    if (e != 23) {
      EXPECT_GT(offset, previous);
      previous = offset;
    }
  }
}

// A 32-bit routine reached through call_32_from_64: it sees the argument
// area and the home slots, and may rewrite a home slot.
struct CallSeen {
  uint32_t args[7];
  uint32_t home[16];
} g_seen;
uint8_t* g_record_for_call = nullptr;
uint32_t g_rewrite_r0 = 0;

extern "C" __attribute__((noinline)) uint64_t five_word_routine(uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3,
                                                             uint32_t a4) {
  // Seven words from the first argument on (the frame pointer is set up
  // because the frame address is taken).
  const uint32_t* args = static_cast<const uint32_t*>(__builtin_frame_address(0)) + 2;
  for (int i = 0; i < 7; ++i) g_seen.args[i] = args[i];
  memcpy(g_seen.home, g_record_for_call + TR_HOME_SLOT(0), sizeof g_seen.home);
  if (g_rewrite_r0) memcpy(g_record_for_call + TR_HOME_SLOT(0), &g_rewrite_r0, 4);
  return (uint64_t{a0 + a1 + a2} << 32) | (a3 ^ a4);
}

class CallPath : public Glue64Test {
 protected:
  // A call of five_word_routine through call_32_from_64 from translated code holding
  // distinct guest registers; the routine rewrites r0's home slot with
  // rewrite_r0 unless it is 0.
  Gate64Call call_of_five_word_routine(uint32_t seed, uint32_t rewrite_r0, GuestRegisters* g) {
    g_record_for_call = t_.record();
    g_rewrite_r0 = rewrite_r0;
    *g = distinct_guest_registers(seed);
    Gate64Call c{};
    c.target = word(kzo::word_call_32_from_64);
    c.in = t_.translated_registers();
    load_guest_registers(c.in, *g);
    c.in.rcx = fn_addr(five_word_routine);
    return c;
  }
  Translated64Thread t_;
};

TEST_F(CallPath, RoutineSeesFiveArgumentWordsAndTheCallerGetsItsResult) {
  GuestRegisters g;
  Gate64Call c = call_of_five_word_routine(7, 0, &g);
  c.in.rbx = 0x0bbb0bbbu;
  c.nargs = 7;
  for (uint32_t i = 0; i < 7; ++i) c.args[i] = 0xa0 + i;
  t_.run_state() = RUN_STATE_TRANSLATED;
  for (int rep = 0; rep < repeats(20000); ++rep) {
    gate64_call(&c);
    ASSERT_EQ(c.how, 0u) << "returned to the caller";
    ASSERT_EQ(c.out.r8, g.r[0]);
  }
  for (int i = 0; i < 5; ++i) EXPECT_EQ(g_seen.args[i], 0xa0u + i) << i;
  // Bytes 20..27 of the area held the caller's return address during the
  // call; the caller gets them back as they were.
  uint32_t gate = addr(reinterpret_cast<const void*>(gate64_call));
  EXPECT_TRUE(g_seen.args[5] > gate && g_seen.args[5] < gate + 4096) << "the gate's return address";
  EXPECT_EQ(g_seen.args[6], 0u) << "high word of the return address";
  const uint32_t* area = reinterpret_cast<const uint32_t*>(static_cast<uintptr_t>(c.in.rsp + 8));
  EXPECT_EQ(area[5], 0xa5u);
  EXPECT_EQ(area[6], 0xa6u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(g_seen.home[i], g.r[i]) << "home slot of r" << i;
  EXPECT_EQ(g_seen.home[11], g.r11);
  EXPECT_EQ(g_seen.home[14], g.lr);
  EXPECT_EQ(static_cast<uint32_t>(c.out.rax), 0xa3u ^ 0xa4u);
  EXPECT_EQ(static_cast<uint32_t>(c.out.rdx), 0xa0u + 0xa1u + 0xa2u);
  EXPECT_EQ(static_cast<uint32_t>(c.out.rbx), 0x0bbb0bbbu);
  EXPECT_EQ(c.out.rbp, c.in.rbp);
  EXPECT_EQ(c.out.rsp, c.in.rsp + 8) << "an ordinary near return";
  const uint64_t* out = &c.out.r8;
  for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], g.r[i]) << "r" << 8 + i << " reloaded, zero-extended";
  EXPECT_EQ(c.out.rsi, g.r11);
  EXPECT_EQ(c.out.rdi, g.lr);
  EXPECT_EQ(t_.run_state(), uint32_t{RUN_STATE_TRANSLATED}) << "run_state untouched";
}

TEST_F(CallPath, RoutineThatRewritesAHomeSlotChangesTheCallersRegister) {
  GuestRegisters g;
  Gate64Call c = call_of_five_word_routine(9, 0x600dcafe, &g);
  for (int rep = 0; rep < repeats(20000); ++rep) {
    gate64_call(&c);
    EXPECT_EQ(c.out.r8, 0x600dcafeu);
    EXPECT_EQ(static_cast<uint32_t>(c.out.r9), g.r[1]);
  }
  g_rewrite_r0 = 0;
}

}  // namespace
}  // namespace glue64_test
