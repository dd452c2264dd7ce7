// The exclusive monitor through the record words translated code calls:
// reservations and the owner ring, width handling of the exclusive value,
// contention on a lock word, and the guarded and forwarding routines.
#include <string.h>

#include "guest_ops_support.h"

namespace guest_ops_test {
namespace {

// One routine per access width, so a test body can loop over 8, 16, 32 and 64 bits and run
// unchanged on either set of entry points. direct() and guarded() fill it from the library's
// record words, and load() and store() pick the member for a width. The tests pair a load with a
// store on the same set or mix the two, since both work on the same monitor tables.
struct Routines {
  Load32 load8, load16, load32;
  Load64 load64;
  Store32 store8, store16, store32;
  Store64 store64;
};
// The braces fill Routines by position, so the order must match the member order. The 8, 16 and
// 32-bit entries share a type, so the compiler would not notice two of them swapped.
Routines direct() {
  const LoadedLibrary& lib = library();
  return {lib.entry<Load32>(kzo::word_excl_load8),   lib.entry<Load32>(kzo::word_excl_load16),
          lib.entry<Load32>(kzo::word_excl_load32),  lib.entry<Load64>(kzo::word_excl_load64),
          lib.entry<Store32>(kzo::word_excl_store8), lib.entry<Store32>(kzo::word_excl_store16),
          lib.entry<Store32>(kzo::word_excl_store32), lib.entry<Store64>(kzo::word_excl_store64)};
}
Routines guarded() {
  const LoadedLibrary& lib = library();
  return {lib.entry<Load32>(kzo::word_excl_load8_guarded),   lib.entry<Load32>(kzo::word_excl_load16_guarded),
          lib.entry<Load32>(kzo::word_excl_load32_guarded),  lib.entry<Load64>(kzo::word_excl_load64_guarded),
          lib.entry<Store32>(kzo::word_excl_store8_guarded), lib.entry<Store32>(kzo::word_excl_store16_guarded),
          lib.entry<Store32>(kzo::word_excl_store32_guarded), lib.entry<Store64>(kzo::word_excl_store64_guarded)};
}

// Width-generic access to one set of routines.
uint64_t load(const Routines& r, int width, uint32_t a) {
  // Narrow results widen to uint64_t with zero upper bits, so one comparison serves every width.
  // Any width other than 8, 16 or 32 takes the 64-bit routine.
  switch (width) {
    case 8: return r.load8(a);
    case 16: return r.load16(a);
    case 32: return r.load32(a);
    default: return r.load64(a);
  }
}
uint32_t store(const Routines& r, int width, uint32_t a, uint64_t x) {
  switch (width) {
    // The cast cuts to 32 bits, not to 8, so the routine itself must ignore the upper bits:
    // passing 0x123456AB has to write only 0xAB.
    case 8: return r.store8(a, static_cast<uint32_t>(x));
    case 16: return r.store16(a, static_cast<uint32_t>(x));
    case 32: return r.store32(a, static_cast<uint32_t>(x));
    // The 64-bit value travels as two words, low half first: 0x89ABCDEF01234567 goes in as
    // 0x01234567, then 0x89ABCDEF.
    default: return r.store64(a, static_cast<uint32_t>(x), static_cast<uint32_t>(x >> 32));
  }
}
// 64 needs its own branch because shifting a 64-bit value by 64 is undefined. For 8 the result is
// (1 << 8) - 1 = 0xFF.
uint64_t width_mask(int width) { return width == 64 ? ~0ull : (1ull << width) - 1; }

// Fixture with an empty monitor, test memory at a known alignment and three simulated guest
// threads. All run on one real thread, so interleavings are exact: a test calls enter() on a
// thread, and the routine calls that follow act as that thread until the next enter().
class ExclusiveMonitor : public testing::Test {
 protected:
  void SetUp() override {
    library();
    reset();
    clear_monitor();
    // A fatal failure here makes gtest skip the test body, so no test touches memory through a
    // null base.
    ASSERT_TRUE(mem.ok()) << "no 64 MiB-aligned room for the test memory";
    // The offset leaves mapped room on both sides of the address, which the checks on neighbouring
    // words at a - 4 and a + 8 rely on.
    a = mem.base() + 0x800;
  }
  void TearDown() override {
    reset();
    clear_monitor();
  }
  // A 4-aligned address of the fixed region, other than `x`'s word, in x's entry.
  uint32_t colliding(uint32_t x, int nth = 0) const {
    // The search starts above the area around `a`. nth-- stands last in the condition, so it
    // counts down only on real matches: nth 0 returns the first collision and nth 1 the second.
    // For `a`, which hashes to entry 2, these are base + 0x1018 and base + 0x141C.
    for (uint32_t c = mem.base() + 0x1000; c < mem.base() + FixedMemory::kSize; c += 4)
      if (entry_of(c) == entry_of(x) && (c & ~3u) != (x & ~3u) && nth-- == 0) return c;
    ADD_FAILURE() << "no colliding address";
    return 0;
  }
  // Returns a reference into the live table, so a test can alter the entry, and a later read sees
  // what the routines did meanwhile. Copy it to keep a snapshot.
  MonitorEntry& entry(uint32_t x) { return monitor_table()[entry_of(x)]; }

  FixedMemory mem;
  Routines ex = direct();
  // The tokens must differ, because the token is how the monitor tells one owner from another.
  GuestThread a_{0xA0A0}, b_{0xB0B0}, c_{0xC0C0};
  uint32_t a = 0;  // base + 0x800, 8-aligned
};

TEST_F(ExclusiveMonitor, ReservationGoesToTheHashedEntry) {
  // The record words must hold the addresses of the library's own tables, since the other tests
  // inspect the monitor through those words.
  EXPECT_EQ(library().word(kzo::word_ExclusiveLockArray), internal_symbol("ExclusiveLockArray"));
  EXPECT_EQ(library().word(kzo::word_ExclusiveMonitorTable), internal_symbol("ExclusiveMonitorTable"));
  struct Case {
    uint32_t address, entry;
  };
  // Offsets from a 64 MiB-aligned base, with their entries worked out by hand.
  const Case cases[] = {{0x000000, 0}, {0x000003, 0}, {0x000004, 1},   {0x000400, 1},
                        {0x000404, 0}, {0x040000, 1}, {0x041000, 5},   {0x001238, 138},
                        {0x1FFFFC, 7}, {0x12345C, 158}};
  a_.enter();
  for (const Case& c : cases) {
    // Each case starts from an empty table, so one valid entry at the expected index also proves
    // that no other entry was written.
    clear_monitor();
    const uint32_t address = mem.base() + c.address;
    // The byte load accepts the unaligned offset 3, and the entry must then record the exact
    // address, low bits included, although the hash drops them.
    ex.load8(address);
    for (uint32_t i = 0; i < KZO_MONITOR_ENTRIES; ++i) {
      const MonitorEntry& e = monitor_table()[i];
      if (i == c.entry) {
        EXPECT_EQ(e.valid, 1u) << std::hex << address;
        EXPECT_EQ(e.address, address);
        EXPECT_EQ(e.count, 1u);
        EXPECT_EQ(e.owner[0], a_.token);
      } else {
        EXPECT_EQ(e.valid, 0u) << std::hex << address << " entry " << std::dec << i;
      }
      EXPECT_EQ(lock_words()[i], 0u) << "lock " << i << " released";
    }
  }
}

TEST_F(ExclusiveMonitor, EachWidthLoadsStoresAndKeepsItsExclusiveValue) {
  // The exclusive value starts as all 0x11 bytes, so exclusive_after_load shows which bytes the
  // load replaced: 16 bits turn it into 0x111111111111EEFF. store_value has bits above the narrow
  // widths, which must not reach memory_after.
  struct Case {
    int width;
    uint64_t loaded, exclusive_after_load, store_value, memory_after;
  };
  const uint64_t before = 0x8899AABBCCDDEEFFull;
  const Case cases[] = {
      {8, 0xFF, 0x11111111111111FFull, 0x123456AB, 0x8899AABBCCDDEEABull},
      {16, 0xEEFF, 0x111111111111EEFFull, 0xDEADBEEF, 0x8899AABBCCDDBEEFull},
      {32, 0xCCDDEEFF, 0x11111111CCDDEEFFull, 0xDEADBEEF, 0x8899AABBDEADBEEFull},
      {64, before, before, 0x89ABCDEF01234567ull, 0x89ABCDEF01234567ull},
  };
  a_.enter();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "-bit");
    // Known words on either side of the 8 bytes reveal a store that writes outside its width.
    mem.at<uint32_t>(a - 4) = 0x5A5A5A5A;
    mem.at<uint64_t>(a) = before;
    mem.at<uint32_t>(a + 8) = 0x5A5A5A5A;
    a_.exclusive_value() = 0x1111111111111111ull;
    // Narrow values come back zero-extended (LDREXB of 0xFF is 255).
    EXPECT_EQ(load(ex, c.width, a), c.loaded);
    EXPECT_EQ(a_.exclusive_value(), c.exclusive_after_load);
    // The bits of the exclusive value above the width do not match memory and do not matter.
    EXPECT_EQ(store(ex, c.width, a, c.store_value), 0u);
    EXPECT_EQ(mem.at<uint64_t>(a), c.memory_after);
    EXPECT_EQ(mem.at<uint32_t>(a - 4), 0x5A5A5A5Au);
    EXPECT_EQ(mem.at<uint32_t>(a + 8), 0x5A5A5A5Au);
    EXPECT_EQ(entry(a).valid, 0u);
    EXPECT_EQ(entry(a).count, 0u);
  }
}

TEST_F(ExclusiveMonitor, PlainStoreInBetweenFailsTheStoreOnlyIfItChangedTheWidth) {
  // status is what the exclusive store returns: 0 for stored, 1 for refused. The outcome depends
  // on the value in memory, not on whether somebody wrote. For 16 bits at +1, the byte 0x01
  // becomes 0x81, so memory holds 0x8100 against the loaded 0x0100 and the store fails. Rewriting
  // the same value, or changing a byte past the width, lets it succeed.
  struct Case {
    int width;
    uint32_t offset;  // of the other thread's plain byte store
    bool same_value;
    uint32_t status;
  };
  const Case cases[] = {
      {8, 0, false, 1},  {8, 0, true, 0},   {8, 1, false, 0},  {16, 1, false, 1}, {16, 0, true, 0},
      {16, 2, false, 0}, {32, 3, false, 1}, {32, 4, false, 0}, {32, 2, true, 0},  {64, 7, false, 1},
      {64, 4, false, 1}, {64, 4, true, 0},  {64, 8, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "-bit, plain store at +" << c.offset
                                    << (c.same_value ? " of the same value" : ""));
    mem.at<uint64_t>(a) = 0x0706050403020100ull;
    mem.at<uint64_t>(a + 8) = 0x0F0E0D0C0B0A0908ull;
    a_.enter();
    load(ex, c.width, a);
    // volatile keeps the compiler from dropping the write when the same value is stored back.
    volatile uint8_t& byte = mem.at<uint8_t>(a + c.offset);
    byte = c.same_value ? byte : static_cast<uint8_t>(byte ^ 0x80);
    // Taken after the plain store, so a refused exclusive store must leave that store's result in
    // place.
    uint64_t memory_before = mem.at<uint64_t>(a);
    EXPECT_EQ(store(ex, c.width, a, 0xF0F0F0F0F0F0F0F0ull), c.status);
    if (c.status) EXPECT_EQ(mem.at<uint64_t>(a), memory_before);
    else EXPECT_EQ(mem.at<uint64_t>(a) & width_mask(c.width), 0xF0F0F0F0F0F0F0F0ull & width_mask(c.width));
    // A store that reached the exchange ends the reservation either way.
    EXPECT_EQ(entry(a).valid, 0u);
    EXPECT_EQ(entry(a).count, 0u);
  }
}

TEST_F(ExclusiveMonitor, StoreWithoutItsOwnLoadFails) {
  for (int width : {8, 16, 32, 64}) {
    SCOPED_TRACE(testing::Message() << width << "-bit");
    clear_monitor();
    mem.at<uint64_t>(a) = 0;
    a_.enter();
    // With the value check satisfied, each refusal up to the invalid-entry case has to come from
    // the monitor state.
    a_.exclusive_value() = 0;  // equal to memory: only the monitor can refuse
    EXPECT_EQ(store(ex, width, a, 0x55), 1u) << "no load at all";
    EXPECT_EQ(mem.at<uint64_t>(a), 0u);
    // Another thread's reservation on the same address is not ours.
    b_.enter();
    load(ex, width, a);
    a_.enter();
    EXPECT_EQ(store(ex, width, a, 0x55), 1u) << "another thread's reservation";
    EXPECT_EQ(entry(a).valid, 1u) << "a refused store leaves the entry";
    EXPECT_EQ(mem.at<uint64_t>(a), 0u);
    // A reservation the host has cleared is gone, even with our token recorded.
    load(ex, width, a);
    // Only the valid flag is cleared. The address and owner token still match, so this isolates
    // the check of the flag.
    entry(a).valid = 0;
    EXPECT_EQ(store(ex, width, a, 0x55), 1u) << "entry marked invalid";
    EXPECT_EQ(mem.at<uint64_t>(a), 0u);
    // Our own reservation is consumed by the first store.
    load(ex, width, a);
    EXPECT_EQ(store(ex, width, a, 0x55), 0u);
    EXPECT_EQ(store(ex, width, a, 0x66), 1u) << "second store after one load";
    EXPECT_EQ(mem.at<uint64_t>(a), 0x55u);
  }
}

TEST_F(ExclusiveMonitor, StoreToANeighbourAddressFailsAndKeepsTheReservation) {
  a_.enter();
  mem.at<uint64_t>(a) = 0;
  mem.at<uint64_t>(a + 8) = 0;
  ex.load32(a);
  ASSERT_NE(entry_of(a + 4), entry_of(a));
  EXPECT_EQ(ex.store32(a + 4, 1), 1u) << "next word, another entry";
  // The hash drops the two low address bits, so these addresses share a's entry and only the
  // comparison of the full address can refuse them.
  for (uint32_t off : {1u, 2u, 3u}) {
    EXPECT_EQ(ex.store8(a + off, 1), 1u) << "same entry, address +" << off;
    EXPECT_EQ(entry(a).valid, 1u);
    EXPECT_EQ(entry(a).address, a);
  }
  // Unlike the byte offsets above, this is a different word that happens to hash to the same
  // entry.
  uint32_t far = colliding(a);
  mem.at<uint32_t>(far) = 0;
  EXPECT_EQ(ex.store32(far, 1), 1u) << "same entry, far address";
  EXPECT_EQ(mem.at<uint64_t>(a), 0u);
  EXPECT_EQ(mem.at<uint64_t>(a + 8), 0u);
  EXPECT_EQ(mem.at<uint32_t>(far), 0u);
  EXPECT_EQ(ex.store32(a, 7), 0u) << "the reservation for a survived";
  EXPECT_EQ(mem.at<uint32_t>(a), 7u);
}

TEST_F(ExclusiveMonitor, FirstOfTwoThreadsOnOneAddressWins) {
  mem.at<uint32_t>(a) = 10;
  a_.enter();
  EXPECT_EQ(ex.load32(a), 10u);
  b_.enter();
  EXPECT_EQ(ex.load32(a), 10u);
  // Both loads name the same address, so the second thread joins the reservation instead of
  // replacing it, and both are recorded as owners.
  EXPECT_EQ(entry(a).count, 2u);
  a_.enter();
  EXPECT_EQ(ex.store32(a, 11), 0u);
  EXPECT_EQ(entry(a).valid, 0u);
  EXPECT_EQ(entry(a).count, 0u);
  b_.enter();
  // A's success cleared the whole entry, B's ownership included, so B must load again before it
  // can store.
  EXPECT_EQ(ex.store32(a, 11), 1u);
  EXPECT_EQ(mem.at<uint32_t>(a), 11u);
}

TEST_F(ExclusiveMonitor, AThirdOwnerReplacesTheOldestInTheRing) {
  // Three addresses in one entry. The entry has one address field and two owner slots, so each
  // load from a new address moves the reservation, while the owners collect in the ring.
  uint32_t a1 = a, a2 = colliding(a, 0), a3 = colliding(a, 1);
  for (uint32_t x : {a1, a2, a3}) mem.at<uint32_t>(x) = 5;
  a_.enter();
  ex.load32(a1);
  ex.load32(a1);
  EXPECT_EQ(entry(a).count, 1u) << "an owner is recorded once";
  b_.enter();
  ex.load32(a2);
  c_.enter();
  ex.load32(a3);
  const MonitorEntry e = entry(a);
  // count goes on past the two slots: A took slot 0, B slot 1, and C as the third owner wraps
  // round to slot 0 over A.
  EXPECT_EQ(e.count, 3u);
  EXPECT_EQ(e.owner[0], c_.token);
  EXPECT_EQ(e.owner[1], b_.token);
  EXPECT_EQ(e.address, a3);
  a_.enter();
  EXPECT_EQ(ex.store32(a3, 6), 1u) << "A's token was replaced";
  EXPECT_EQ(ex.store32(a1, 6), 1u) << "the entry is reserved for a3 now";
  // e is a copy taken before A's stores, so the comparison covers every field of the entry.
  EXPECT_EQ(memcmp(&entry(a), &e, sizeof e), 0) << "refused stores leave the entry";
  b_.enter();
  EXPECT_EQ(ex.store32(a2, 6), 1u) << "B is an owner, but of a3's reservation";
  c_.enter();
  EXPECT_EQ(ex.store32(a3, 6), 0u);
  EXPECT_EQ(mem.at<uint32_t>(a3), 6u);
  EXPECT_EQ(mem.at<uint32_t>(a1), 5u);
  EXPECT_EQ(mem.at<uint32_t>(a2), 5u);
  // A load after the clear starts the ring again at slot 0.
  b_.enter();
  ex.load32(a2);
  EXPECT_EQ(entry(a).count, 1u);
  EXPECT_EQ(entry(a).owner[0], b_.token);
}

TEST_F(ExclusiveMonitor, BusyLockWordDegradesLoadsAndFailsStores) {
  a_.enter();
  for (int width : {8, 16, 32, 64}) {
    SCOPED_TRACE(testing::Message() << width << "-bit");
    clear_monitor();
    mem.at<uint64_t>(a) = 0x1122334455667788ull;
    // A marker value: if the degraded load recorded an exclusive value, this would change.
    a_.exclusive_value() = 0xDDDDDDDDDDDDDDDDull;
    uint32_t& lock = lock_words()[entry_of(a)];
    // Nothing else runs on this thread to free the lock, so a routine that waited for it would
    // hang here. The routines have to give up at once instead.
    lock = 1;  // held by another thread
    EXPECT_EQ(load(ex, width, a), 0x1122334455667788ull & width_mask(width)) << "a plain load";
    EXPECT_EQ(a_.exclusive_value(), 0xDDDDDDDDDDDDDDDDull) << "no exclusive value";
    EXPECT_EQ(entry(a).valid, 0u) << "no reservation";
    EXPECT_EQ(store(ex, width, a, 0), 1u);
    EXPECT_EQ(mem.at<uint64_t>(a), 0x1122334455667788ull);
    EXPECT_EQ(lock, 1u) << "never released by a routine that did not take it";

    // A reservation made before the lock was taken survives the refusal.
    lock = 0;
    load(ex, width, a);
    lock = 1;
    // The value and the reservation both match here, so the busy lock is the only reason to
    // refuse. The same store succeeds once the lock is free.
    EXPECT_EQ(store(ex, width, a, 0), 1u);
    EXPECT_EQ(entry(a).valid, 1u);
    lock = 0;
    EXPECT_EQ(store(ex, width, a, 0), 0u);
    EXPECT_EQ(mem.at<uint64_t>(a) & width_mask(width), 0u);
  }
}

TEST_F(ExclusiveMonitor, EveryRoutineAsksForTheOwnerTokenOnce) {
  a_.enter();
  mem.at<uint64_t>(a) = 0;
  for (int width : {8, 16, 32, 64}) {
    clear_calls();
    load(ex, width, a);
    // Service 12 is the host call that supplies the owner token.
    EXPECT_EQ(count_calls(12), 1u) << width << "-bit load";
    clear_calls();
    store(ex, width, a, 1);
    EXPECT_EQ(count_calls(12), 1u) << width << "-bit store";
    clear_calls();
    lock_words()[entry_of(a)] = 1;
    store(ex, width, a, 1);
    load(ex, width, a);
    lock_words()[entry_of(a)] = 0;
    // One call for the store and one for the load: a busy lock neither skips the request nor
    // repeats it.
    EXPECT_EQ(count_calls(12), 2u) << width << "-bit, lock busy";
  }
}

// The guarded forms: run_state cleared around the routine, then the pending check.
class GuardedExclusive : public ExclusiveMonitor {
 protected:
  Routines gx = guarded();
  uint32_t& pending() { return a_.record.at(TR_PENDING_FLAG); }
};

TEST_F(GuardedExclusive, PendingFlagClearLeavesRunStateAndCallsNoHost) {
  a_.enter();
  for (int width : {8, 16, 32, 64}) {
    SCOPED_TRACE(testing::Message() << width << "-bit");
    // Several values, because a routine that wrote back a constant 1 instead of the saved state
    // would pass with 1 alone.
    for (uint32_t state : {1u, 3u, 0x12345678u}) {
      const uint64_t before = 0xFEDCBA9876543210ull, x = 0x0123456789ABCDEFull;
      // The expected memory keeps the old bits above the width. For 8 bits it is
      // 0xFEDCBA98765432EF.
      const uint64_t stored = (before & ~width_mask(width)) | (x & width_mask(width));
      mem.at<uint64_t>(a) = before;
      a_.record.run_state() = state;
      clear_calls();
      EXPECT_EQ(load(gx, width, a), before & width_mask(width));
      EXPECT_EQ(a_.record.run_state(), state);
      EXPECT_EQ(store(gx, width, a, x), 0u);
      EXPECT_EQ(mem.at<uint64_t>(a), stored) << "the store wrote its own width, and only that";
      // The first store used up the reservation, so this one is refused. ~x differs from x in
      // every bit, so a stray write of any width would show.
      EXPECT_EQ(store(gx, width, a, ~x), 1u);
      EXPECT_EQ(mem.at<uint64_t>(a), stored) << "a refused store wrote nothing";
      EXPECT_EQ(a_.record.run_state(), state);
      // One token call each for the load, the successful store and the refused store. Pending work
      // would appear here as an additional call.
      ASSERT_EQ(calls().size(), 3u) << "only the three token calls";
      for (const ServiceCall& c : calls()) {
        EXPECT_EQ(c.service, 12u);
        EXPECT_EQ(c.run_state, 0u) << "run_state is 0 inside the routine";
      }
    }
  }
}

TEST_F(GuardedExclusive, PendingFlagSetRunsPendingWorkAfterRestoringRunState) {
  a_.enter();
  a_.record.run_state() = 1;
  int pending_runs = 0;
  uint64_t at_pending = 0;  // the memory as the pending work found it
  // The host's pending work changes memory; the result is the one from before.
  control().on_pending_work = [&] {
    ++pending_runs;
    // Saved before the hook overwrites memory, so the test can tell what the guarded routine
    // itself had written.
    at_pending = mem.at<uint64_t>(a);
    mem.at<uint64_t>(a) = 0;
    // The hook clears the flag, so the test has to set it again before each guarded call that
    // should run pending work.
    pending() = 0;
  };
  for (int width : {8, 16, 32, 64}) {
    SCOPED_TRACE(testing::Message() << width << "-bit");
    mem.at<uint64_t>(a) = 0x89ABCDEF01234567ull;
    pending() = 1;
    clear_calls();
    EXPECT_EQ(load(gx, width, a), 0x89ABCDEF01234567ull & width_mask(width)) << "both halves for LDREXD";
    ASSERT_EQ(calls().size(), 2u);
    EXPECT_EQ(calls()[0].service, 12u);
    EXPECT_EQ(calls()[0].run_state, 0u);
    EXPECT_EQ(calls()[1].service, 51u);
    EXPECT_EQ(calls()[1].run_state, 1u) << "run_state restored before the pending work";
    EXPECT_EQ(a_.record.run_state(), 1u);

    // Stores: a refused one and a successful one both come back unchanged.
    mem.at<uint64_t>(a) = 0x89ABCDEF01234567ull;
    // The reservation is made with the direct routine, which keeps this step out of the count of
    // pending runs.
    load(ex, width, a);
    // The complement changes every byte, so the value check fails at each width, 8 bits included.
    mem.at<uint64_t>(a) = ~0x89ABCDEF01234567ull;
    pending() = 1;
    EXPECT_EQ(store(gx, width, a, 0), 1u);
    EXPECT_EQ(at_pending, ~0x89ABCDEF01234567ull) << "a refused store wrote nothing";
    mem.at<uint64_t>(a) = 0x89ABCDEF01234567ull;
    load(ex, width, a);
    pending() = 1;
    const uint64_t x = 0x5566778899AABB42ull;
    EXPECT_EQ(store(gx, width, a, x), 0u);
    // For 8 bits, the low byte 0x67 becomes 0x42 and the rest stays, giving 0x89ABCDEF01234542.
    EXPECT_EQ(at_pending, (0x89ABCDEF01234567ull & ~width_mask(width)) | (x & width_mask(width)))
        << "the store wrote its own width before the pending work ran";
    EXPECT_EQ(a_.record.run_state(), 1u);
  }
  // Four widths with three guarded calls each: the load, the refused store and the successful
  // store.
  EXPECT_EQ(pending_runs, 12);
}

TEST_F(GuardedExclusive, RunStateAndFlagAreTheCallersOwn) {
  b_.record.run_state() = 7;
  // B's flag is set while A runs, so a routine that looked at the wrong thread's record would call
  // service 51.
  b_.record.at(TR_PENDING_FLAG) = 1;
  a_.record.run_state() = 3;
  a_.enter();
  clear_calls();
  gx.load32(a);
  gx.store32(a, 0);
  EXPECT_EQ(count_calls(51), 0u);
  EXPECT_EQ(b_.record.run_state(), 7u);
  EXPECT_EQ(a_.record.run_state(), 3u);
}

TEST(ForwardingRoutines, ReorderArgumentsAndPassBothResultHalvesBack) {
  const LoadedLibrary& lib = library();
  ThreadRecordFixture rec;
  reset();
  using Forward = uint64_t (*)(uint32_t, uint32_t, uint32_t);
  struct Seen {
    uint32_t a, b, c, pointee;
  } seen{};
  // False for the plain forward, where b is the bare value 0x0A0A0A0A and must not be
  // dereferenced.
  bool b_is_pointer = false;
  // The capture is by reference, so hooks that are already installed see later changes to
  // b_is_pointer. The result has a distinct upper half and a lower half made from a and c, so
  // losing either half shows.
  auto hook = [&](uint32_t a, uint32_t b, uint32_t c) -> uint64_t {
    seen = {a, b, c, 0};
    // Read during the call, because the variable behind the pointer need not outlive it.
    if (b_is_pointer) seen.pointee = *reinterpret_cast<uint32_t*>(static_cast<uintptr_t>(b));
    return 0xCAFEF00D00000000ull | (a ^ c);
  };
  control().on_53 = hook;
  control().on_60 = hook;
  const uint32_t x = 0x0A0A0A0A, y = 0x0B0B0B0B, z = 0x0C0C0C0C;

  clear_calls();
  // The caller's (x, y, z) arrives at the service as (z, x, y). The low half is z ^ y =
  // 0x07070707, so the full result is 0xCAFEF00D07070707.
  EXPECT_EQ(lib.entry<Forward>(kzo::word_host_call_forward)(x, y, z), 0xCAFEF00D00000000ull | (z ^ y));
  ASSERT_EQ(calls().size(), 1u);
  EXPECT_EQ(calls()[0].service, 53u);
  EXPECT_EQ(seen.a, z);
  EXPECT_EQ(seen.b, x);
  EXPECT_EQ(seen.c, y);

  struct Case {
    unsigned word, service;
  };
  b_is_pointer = true;
  for (Case c : {Case{kzo::word_host_call_value, 53}, Case{kzo::word_host_call_value_alt, 60}}) {
    clear_calls();
    // Cleared so that values left by the previous call cannot satisfy the checks below.
    seen = {};
    EXPECT_EQ(lib.entry<Forward>(c.word)(x, y, z), 0xCAFEF00D00000000ull | (z ^ y)) << c.word;
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0].service, c.service);
    EXPECT_EQ(seen.a, z);
    EXPECT_EQ(seen.pointee, x) << "the second argument points to a variable holding a";
    EXPECT_EQ(seen.c, y);
  }
  reset();
}

}  // namespace
}  // namespace guest_ops_test
