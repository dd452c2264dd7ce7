// The guest-pc lookup of 64-bit translated code, run for real: the targets
// are small 64-bit routines that note where they were reached.
#include "glue64_support.h"
#include "testhost/fp_control.h"

extern "C" {
extern volatile uint32_t lookup_reached;
void lookup_target_1();
void lookup_target_2();
void lookup_target_3();
void lookup_target_4();
void lookup_loop();
void lookup_loop_target();
}

namespace glue64_test {
namespace {

uint32_t thread_set(uint32_t pc) { return (pc >> 2) & 511; }
uint32_t shared_set(uint32_t pc) { return (pc >> 2) & 16383; }

const uint32_t kTarget[5] = {0, fn_addr(lookup_target_1), fn_addr(lookup_target_2), fn_addr(lookup_target_3),
                             fn_addr(lookup_target_4)};

// Three pcs of one per-thread set: b differs from a in bit 1 (same shared
// set too), c in bit 11 (another shared set).
constexpr uint32_t kPcA = 0x00412344, kPcB = kPcA | 2, kPcC = kPcA + 0x800;

enum class Entry { home_slot, ecx };

class Lookup : public Glue64Test {
 protected:
  // Jumps to the lookup for pc; returns the target reached (0: none).
  uint32_t look_up(Entry entry, uint32_t pc, Gate64Call* out = nullptr) {
    Gate64Call local{};
    Gate64Call& c = out ? *out : local;
    c = Gate64Call{};
    c.target = word(entry == Entry::home_slot ? kzo::word_lookup_from_home_slot_64 : kzo::word_lookup_from_ecx_64);
    c.in = t_.translated_registers();
    load_guest_registers(c.in, distinct_guest_registers(3));
    if (entry == Entry::home_slot) {
      t_.at(TR_HOME_PC) = pc;
      c.in.rcx = 0x12345678;
    } else {
      c.in.rcx = pc;
    }
    lookup_reached = 0;
    DispatchCatch d = run_exit(c);
    if (d.reached) return 0;
    EXPECT_EQ(c.how, 1u) << "a target ends at the catch landing";
    return lookup_reached;
  }
  Translated64Thread t_;
};

TEST_F(Lookup, PerThreadHitsInEitherWayJumpWithoutWritingAnything) {
  for (int rep = 0; rep < repeats(1000); ++rep)
  for (Entry e : {Entry::home_slot, Entry::ecx})
  for (auto [pc, target] : {std::pair{kPcA, 1u}, std::pair{kPcB, 2u}}) attempt([&] {
    t_.thread_entry(thread_set(kPcA), 0) = lookup_entry(kPcA, kTarget[1]);
    t_.thread_entry(thread_set(kPcB), 1) = lookup_entry(kPcB, kTarget[2]);
    t_.at(TR_HOME_PC) = e == Entry::home_slot ? pc : 0x99999999;
    RecordSnapshot before(t_);
    Gate64Call c;
    ASSERT_EQ(look_up(e, pc, &c), target);
    EXPECT_TRUE(before.changes(t_).empty()) << "a hit writes nothing, not even the pc slot";
    // Translated code's registers arrive untouched, on the same stack.
    EXPECT_EQ(c.out.rsp, c.in.rsp);
    EXPECT_EQ(c.out.rbp, c.in.rbp);
    EXPECT_EQ(c.out.rax, c.in.rax);
    EXPECT_EQ(c.out.rsi, c.in.rsi);
    EXPECT_EQ(c.out.rdi, c.in.rdi);
    const uint64_t *in = &c.in.r8, *out = &c.out.r8;
    for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], in[i]) << "r" << 8 + i;
  });
}

TEST_F(Lookup, SharedHitInWay0ReplacesPerThreadWay0Only) {
  for (int rep = 0; rep < repeats(1000); ++rep)
  for (Entry e : {Entry::home_slot, Entry::ecx}) attempt([&] {
    uint32_t s = thread_set(kPcC);
    t_.thread_entry(s, 0) = lookup_entry(kPcA, kTarget[1]);
    t_.thread_entry(s, 1) = lookup_entry(kPcB, kTarget[2]);
    t_.shared_entry(shared_set(kPcC), 0) = lookup_entry(kPcC, kTarget[3]);
    t_.shared_entry(shared_set(kPcC), 1) = 0;
    ASSERT_EQ(look_up(e, kPcC), 3u);
    EXPECT_EQ(t_.thread_entry(s, 0), lookup_entry(kPcC, kTarget[3]));
    EXPECT_EQ(t_.thread_entry(s, 1), lookup_entry(kPcB, kTarget[2]));
    EXPECT_EQ(t_.at(TR_HOME_PC), kPcC) << "the pc is in its home slot after a per-thread miss";
    // Now a per-thread hit.
    ASSERT_EQ(look_up(e, kPcC), 3u);
  });
}

TEST_F(Lookup, SharedHitInWay1PushesPerThreadWay0IntoWay1) {
  for (int rep = 0; rep < repeats(1000); ++rep)
  for (Entry e : {Entry::home_slot, Entry::ecx}) attempt([&] {
    uint32_t s = thread_set(kPcC);
    t_.thread_entry(s, 0) = lookup_entry(kPcA, kTarget[1]);
    t_.thread_entry(s, 1) = lookup_entry(kPcB, kTarget[2]);
    t_.shared_entry(shared_set(kPcC), 0) = lookup_entry(kPcC + 0x10000, kTarget[4]);  // same set, other pc
    t_.shared_entry(shared_set(kPcC), 1) = lookup_entry(kPcC, kTarget[3]);
    ASSERT_EQ(look_up(e, kPcC), 3u);
    EXPECT_EQ(t_.thread_entry(s, 0), lookup_entry(kPcC, kTarget[3]));
    EXPECT_EQ(t_.thread_entry(s, 1), lookup_entry(kPcA, kTarget[1]));
  });
}

TEST_F(Lookup, EntriesMatchOnTheWholePcOnly) {
  // Both ways of both tables hold pcs of A's sets that differ from A in
  // bit 1, in bits above 10 or above 15: A misses.
  for (uint32_t other : {kPcA ^ 2u, kPcA ^ 0x800u, kPcA ^ 0x10000u, kPcA ^ 0x80000000u}) {
    SCOPED_TRACE(other);
    for (int way : {0, 1}) {
      t_.thread_entry(thread_set(kPcA), way) = lookup_entry(other, kTarget[1]);
      t_.shared_entry(shared_set(kPcA), way) = lookup_entry(other, kTarget[2]);
    }
    EXPECT_EQ(look_up(Entry::ecx, kPcA), 0u) << "a miss";
    EXPECT_EQ(look_up(Entry::home_slot, kPcA), 0u) << "a miss";
  }
}

// A pc with each index bit set in turn, and its neighbouring words: found in
// its per-thread set, and found in its shared set and promoted into way 0
// of its per-thread set and nowhere else. A mask that drops a pc bit sends
// one of these pcs to another set.
TEST_F(Lookup, EveryIndexBitSelectsTheSetInBothTables) {
  std::vector<uint32_t> pcs;
  for (int b = 2; b <= 15; ++b)
    for (int32_t d : {0, -4, 4, 2}) pcs.push_back((0x00400000u | 1u << b) + d);
  for (int rep = 0; rep < repeats(20); ++rep)
  for (uint32_t pc : pcs)
  for (Entry e : {Entry::home_slot, Entry::ecx}) attempt([&] {
    SCOPED_TRACE(testing::Message() << std::hex << "pc 0x" << pc << (e == Entry::ecx ? ", word 31" : ", word 30"));
    const uint32_t s = thread_set(pc), t = shared_set(pc);
    memset(t_.record() + TR_LOOKUP_CACHE, 0, 16 * kThreadLookupSets);
    memset(&t_.shared_entry(0, 0), 0, 16 * kSharedLookupSets);
    for (int way : {0, 1}) {
      t_.thread_entry(s, way) = lookup_entry(pc, kTarget[1 + way]);
      ASSERT_EQ(look_up(e, pc), 1u + way) << "per-thread way " << way;
      t_.thread_entry(s, way) = 0;
    }
    t_.shared_entry(t, 0) = lookup_entry(pc, kTarget[3]);
    t_.at(TR_HOME_PC) = pc;
    RecordSnapshot before(t_);
    ASSERT_EQ(look_up(e, pc), 3u) << "shared way 0";
    std::map<uint32_t, uint32_t> want{{TR_LOOKUP_CACHE + 16 * s, pc}, {TR_LOOKUP_CACHE + 16 * s + 4, kTarget[3]}};
    EXPECT_EQ(before.changes(t_), want) << "promoted into way 0 of set " << s << " only";
    t_.thread_entry(s, 0) = 0;
    t_.shared_entry(t, 0) = 0;
    t_.shared_entry(t, 1) = lookup_entry(pc, kTarget[4]);
    ASSERT_EQ(look_up(e, pc), 4u) << "shared way 1";
    EXPECT_EQ(t_.thread_entry(s, 0), lookup_entry(pc, kTarget[4]));
  });
}

// An entry whose code address is zero is no translation. In the per-thread
// cache it is passed over and the shared table decides; in the shared
// table it takes the miss path (the per-thread copy of way 0 is made first).
TEST_F(Lookup, ZeroTargetEntriesAreNeverJumpedTo) {
  const uint32_t pc = kPcC, s = thread_set(pc), t = shared_set(pc), other = kPcA;
  struct Case {
    const char* what;
    uint64_t thread[2], shared[2];
    uint32_t reached;  // 0: the miss path
    uint64_t thread_after[2];
  };
  const uint64_t zero = lookup_entry(pc, 0), found = lookup_entry(pc, kTarget[3]), o = lookup_entry(other, kTarget[1]);
  const Case cases[] = {
      {"per-thread way 0 zero, shared way 0", {zero, 0}, {found, 0}, 3, {found, 0}},
      {"per-thread way 1 zero, shared way 0", {o, zero}, {found, 0}, 3, {found, zero}},
      {"per-thread both zero, shared way 1", {zero, zero}, {o, found}, 3, {found, zero}},
      {"shared way 0 zero", {0, 0}, {zero, found}, 0, {zero, 0}},
      {"shared way 1 zero", {o, 0}, {o, zero}, 0, {zero, o}},
  };
  for (int rep = 0; rep < repeats(100); ++rep)
  for (const Case& k : cases)
  for (Entry e : {Entry::home_slot, Entry::ecx}) attempt([&] {
    SCOPED_TRACE(testing::Message() << k.what << (e == Entry::ecx ? ", word 31" : ", word 30"));
    for (int w : {0, 1}) {
      t_.thread_entry(s, w) = k.thread[w];
      t_.shared_entry(t, w) = k.shared[w];
    }
    clear_calls();
    ASSERT_EQ(look_up(e, pc), k.reached);
    EXPECT_EQ(count_calls(16), k.reached ? 0u : 1u) << "s_000016 on the miss path only";
    EXPECT_EQ(t_.thread_entry(s, 0), k.thread_after[0]);
    EXPECT_EQ(t_.thread_entry(s, 1), k.thread_after[1]);
  });
}

// What s_000016 saw.
struct MissSeen {
  uint32_t mxcsr, run_state, frame;
  uint32_t home[32];
};

TEST_F(Lookup, MissSpillsEverythingAndRunsTheHostUnderItsMxcsrThenLeavesWithCode1) {
  for (int rep = 0; rep < repeats(300); ++rep)
  for (Entry e : {Entry::home_slot, Entry::ecx}) {
    SCOPED_TRACE(e == Entry::ecx ? "word 31" : "word 30");
    fill_record(t_);
    t_.run_state() = RUN_STATE_TRANSLATED;
    t_.at(TR_HOME_PC) = e == Entry::home_slot ? kPcA : 0x77777777;
    RecordSnapshot before(t_);
    MissSeen seen{};
    control().on_lookup_miss = [&] {
      seen.mxcsr = live_mxcsr();
      seen.run_state = t_.run_state();
      memcpy(seen.home, t_.record() + TR_HOME_SLOT(0), sizeof seen.home);
    };
    constexpr uint32_t kGuestMxcsr = 0x7f80 | 0x40;  // round toward zero, DAZ
    uint32_t saved = live_mxcsr();
    set_live_mxcsr(kGuestMxcsr);
    GuestRegisters g = distinct_guest_registers(11);
    Gate64Call c{};
    c.target = word(e == Entry::home_slot ? kzo::word_lookup_from_home_slot_64 : kzo::word_lookup_from_ecx_64);
    c.in = t_.translated_registers();
    load_guest_registers(c.in, g);
    c.in.rcx = e == Entry::home_slot ? 0x12345678 : kPcA;
    clear_calls();
    DispatchCatch d = run_exit(c);
    set_live_mxcsr(saved);
    ASSERT_TRUE(d.reached);
    EXPECT_EQ(d.code, 1u) << "a return from s_000016 leaves through s_000009(1)";
    ASSERT_EQ(calls().size(), 2u);
    EXPECT_EQ(calls()[0].service, 16u);
    EXPECT_EQ(calls()[1].service, 9u);
    EXPECT_EQ(seen.mxcsr, kHostMxcsr) << "s_000016 runs under the host's MXCSR";
    EXPECT_EQ(seen.run_state, 0u);
    EXPECT_TRUE(calls()[0].frame < t_.host_stack_top() && calls()[0].frame > t_.host_stack_top() - 256)
        << "s_000016 runs on the host stack";
    // Both calls are made with the host stack 16-byte aligned (the frame
    // address lies 8 bytes below the call's stack pointer).
    EXPECT_EQ((calls()[0].frame + 8) % 16, 0u) << "s_000016";
    EXPECT_EQ((calls()[1].frame + 8) % 16, 0u) << "s_000009 after s_000016 returned";
    auto want = spilled_words(g, static_cast<uint32_t>(c.in.rsp));
    want[TR_SAVED_EAX] = g.eax;
    want[TR_GUEST_MXCSR] = kGuestMxcsr;
    if (e == Entry::ecx) want[TR_HOME_PC] = kPcA;
    EXPECT_EQ(before.changes(t_), want);
    EXPECT_EQ(seen.home[15], kPcA) << "the pc was in its home slot when s_000016 ran";
    EXPECT_EQ(seen.home[0], g.r[0]);
  }
  control().on_lookup_miss = nullptr;
}

TEST(LookupLayout, RangeCoversBothEntriesAndEndsAfterTheMissPath) {
  EXPECT_EQ(word(kzo::word_lookup_code_start), word(kzo::word_lookup_from_home_slot_64));
  EXPECT_GT(word(kzo::word_lookup_from_ecx_64), word(kzo::word_lookup_code_start));
  EXPECT_GT(word(kzo::word_lookup_code_end), word(kzo::word_lookup_from_ecx_64));
  EXPECT_LT(word(kzo::word_lookup_code_end) - word(kzo::word_lookup_code_start), 512u);
}

// A guest loop of many lookups. Under a signal storm, signals land between
// an entry's load and its split; such a lookup must cost a miss, never a
// jump to a wrong address. Returns the misses; every lookup is accounted for.
class LookupLoop : public Glue64Test {
 protected:
  uint32_t run_loop(uint32_t lookups, const uint32_t (&pcs)[3]) {
    control().record_calls = false;
    uint32_t misses = 0;
    control().on_lookup_miss = [&] { ++misses; };
    uint32_t left = lookups, arrived = 0, p[3] = {pcs[0], pcs[1], pcs[2]};
    while (left) {
      Gate64Call c{};
      c.target = fn_addr(lookup_loop);
      c.in = t_.translated_registers();
      c.in.r8 = left;
      c.in.r9 = arrived;
      c.in.r10 = word(kzo::word_lookup_from_ecx_64);
      c.in.r11 = p[0];
      c.in.r12 = p[1];
      c.in.r13 = p[2];
      DispatchCatch d = run_exit(c);
      const uint32_t* home = &t_.reg(0);
      if (d.reached) {
        EXPECT_EQ(d.code, 1u);
        left = home[0];
        arrived = home[1];
        p[0] = home[3], p[1] = home[4], p[2] = home[5];
      } else {
        left = static_cast<uint32_t>(c.out.r8);
        arrived = static_cast<uint32_t>(c.out.r9);
      }
    }
    EXPECT_EQ(arrived + misses, lookups);
    control().on_lookup_miss = nullptr;
    control().record_calls = true;
    return misses;
  }
  Translated64Thread t_;
};

TEST_F(LookupLoop, PerThreadHitsAndSharedPromotionsNeverJumpAstray) {
  const uint32_t target = fn_addr(lookup_loop_target);
  // A alone: per-thread hits. A, B, C in turn in one per-thread set: every
  // lookup goes to the shared table (C from its way 1), with promotions.
  t_.shared_entry(shared_set(kPcA), 0) = lookup_entry(kPcA, target);
  t_.shared_entry(shared_set(kPcB), 1) = lookup_entry(kPcB, target);
  t_.shared_entry(shared_set(kPcC), 1) = lookup_entry(kPcC, target);
  const uint32_t n = storm_requested() ? 5'000'000 : 200'000;
  uint32_t hit_misses = run_loop(n, {kPcA, kPcA, kPcA});
  uint32_t shared_misses = run_loop(n, {kPcA, kPcB, kPcC});
  if (!storm_requested()) {
    EXPECT_EQ(hit_misses, 0u);
    EXPECT_EQ(shared_misses, 0u);
  } else {
    printf("signal storm: %u and %u of %u lookups took the miss path\n", hit_misses, shared_misses, n);
  }
}

}  // namespace
}  // namespace glue64_test
