// Atomic fetch-and-operate at the boundaries of each width: signedness of
// the comparisons, which operand bits count, what memory holds afterwards,
// and how the old value comes back in EAX (or EDX:EAX).
#include <string.h>

#include "guest_ops_support.h"

namespace guest_ops_test {
namespace {

using namespace kzo;  // the record word names

// One call and its outcome. operand may carry bits above the width, which must not count. result
// is the returned register value widened to 64 bits with zeros; after holds just the location's
// own bits.
struct Case {
  unsigned word;
  uint64_t memory, operand, result, after;
};

// The atomic words run in families of four widths: 8, 16, 32, 64.
int width_of(unsigned word) { return 8 << ((word - word_atomic_fetch_smax8) % 4); }

// Rows sit where a wrong signedness, width or half would change the outcome. In the first umin8
// row the operand 0x17F counts as 0x7F, which is below 0x80, so memory becomes 0x7F and 0x80 comes
// back. For andnot16, 0xFFFF with the bits of 0x8001 cleared leaves 0x7FFE. A new atomic word
// needs a row here, or the last test fails.
const Case kCases[] = {
    // signed maximum
    {word_atomic_fetch_smax8, 0x80, 0x7F, 0x80, 0x7F},  // -128 < 127; the old byte comes back zero-extended
    {word_atomic_fetch_smax8, 0x7F, 0x80, 0x7F, 0x7F},
    {word_atomic_fetch_smax8, 0xFF, 0xFFFFFF00, 0xFF, 0x00},  // -1 < 0; only the low byte of the operand counts
    {word_atomic_fetch_smax8, 0x05, 0x05, 0x05, 0x05},
    {word_atomic_fetch_smax16, 0x8000, 0x7FFF, 0xFFFF8000, 0x7FFF},  // 16-bit signed forms sign-extend
    {word_atomic_fetch_smax16, 0x7FFF, 0x8000, 0x7FFF, 0x7FFF},
    {word_atomic_fetch_smax16, 0xFFFF, 0x12340000, 0xFFFFFFFF, 0x0000},
    {word_atomic_fetch_smax32, 0x80000000, 0x7FFFFFFF, 0x80000000, 0x7FFFFFFF},
    {word_atomic_fetch_smax32, 0xFFFFFFFF, 0, 0xFFFFFFFF, 0},
    {word_atomic_fetch_smax32, 0, 0xFFFFFFFF, 0, 0},
    {word_atomic_fetch_smax32, 5, 5, 5, 5},
    {word_atomic_fetch_smax64, 0x8000000000000000, 0x7FFFFFFFFFFFFFFF, 0x8000000000000000, 0x7FFFFFFFFFFFFFFF},
    {word_atomic_fetch_smax64, 0x00000000FFFFFFFF, 0x0000000100000000, 0x00000000FFFFFFFF, 0x0000000100000000},
    {word_atomic_fetch_smax64, 0xFFFFFFFF00000000, 0x00000000FFFFFFFF, 0xFFFFFFFF00000000, 0x00000000FFFFFFFF},
    // unsigned maximum
    {word_atomic_fetch_umax8, 0x80, 0x7F, 0x80, 0x80},
    {word_atomic_fetch_umax8, 0x00, 0x1FF, 0x00, 0xFF},
    {word_atomic_fetch_umax16, 0x8000, 0x7FFF, 0x8000, 0x8000},  // zero-extended
    {word_atomic_fetch_umax16, 0x0001, 0xFFFF, 0x0001, 0xFFFF},
    {word_atomic_fetch_umax32, 0x7FFFFFFF, 0x80000000, 0x7FFFFFFF, 0x80000000},
    {word_atomic_fetch_umax64, 0x00000000FFFFFFFF, 0x0000000100000000, 0x00000000FFFFFFFF, 0x0000000100000000},
    {word_atomic_fetch_umax64, 0xFFFFFFFFFFFFFFFF, 0, 0xFFFFFFFFFFFFFFFF, 0xFFFFFFFFFFFFFFFF},
    // signed minimum
    {word_atomic_fetch_smin8, 0x7F, 0x80, 0x7F, 0x80},
    {word_atomic_fetch_smin8, 0x80, 0x7F, 0x80, 0x80},
    {word_atomic_fetch_smin16, 0x8000, 0x0001, 0xFFFF8000, 0x8000},
    {word_atomic_fetch_smin16, 0x0001, 0x8000, 0x0001, 0x8000},
    {word_atomic_fetch_smin16, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFF},
    {word_atomic_fetch_smin32, 0, 0x80000000, 0, 0x80000000},
    {word_atomic_fetch_smin32, 0xFFFFFFFF, 1, 0xFFFFFFFF, 0xFFFFFFFF},
    {word_atomic_fetch_smin64, 0x0000000100000000, 0x00000000FFFFFFFF, 0x0000000100000000, 0x00000000FFFFFFFF},
    {word_atomic_fetch_smin64, 1, 0xFFFFFFFFFFFFFFFF, 1, 0xFFFFFFFFFFFFFFFF},
    // unsigned minimum
    {word_atomic_fetch_umin8, 0x80, 0x17F, 0x80, 0x7F},
    {word_atomic_fetch_umin16, 0x8000, 0x0001, 0x8000, 0x0001},
    {word_atomic_fetch_umin16, 0x0001, 0xFFFF8000, 0x0001, 0x0001},
    {word_atomic_fetch_umin32, 0x80000000, 0x7FFFFFFF, 0x80000000, 0x7FFFFFFF},
    {word_atomic_fetch_umin64, 0x0000000100000000, 0x00000000FFFFFFFF, 0x0000000100000000, 0x00000000FFFFFFFF},  // all 64 bits compared
    {word_atomic_fetch_umin64, 0xFFFFFFFF00000000, 0x00000000FFFFFFFF, 0xFFFFFFFF00000000, 0x00000000FFFFFFFF},
    {word_atomic_fetch_umin64, 7, 7, 7, 7},
    // OR
    {word_atomic_fetch_or8, 0x0F, 0xFFFFFFF0, 0x0F, 0xFF},
    {word_atomic_fetch_or8, 0x80, 0, 0x80, 0x80},
    {word_atomic_fetch_or16, 0x8000, 0x00010001, 0x8000, 0x8001},
    {word_atomic_fetch_or32, 0x80000000, 1, 0x80000000, 0x80000001},
    {word_atomic_fetch_or64, 0x8000000000000001, 0x0000000180000000, 0x8000000000000001, 0x8000000180000001},
    // clear bits
    {word_atomic_fetch_andnot8, 0xFF, 0x0F, 0xFF, 0xF0},
    {word_atomic_fetch_andnot8, 0xFF, 0xFFFFFF00, 0xFF, 0xFF},
    {word_atomic_fetch_andnot16, 0xFFFF, 0x8001, 0xFFFF, 0x7FFE},
    {word_atomic_fetch_andnot32, 0x12345678, 0xF, 0x12345678, 0x12345670},
    {word_atomic_fetch_andnot64, 0xFFFFFFFFFFFFFFFF, 0x8000000000000001, 0xFFFFFFFFFFFFFFFF, 0x7FFFFFFFFFFFFFFE},
    // XOR
    {word_atomic_fetch_xor8, 0xAA, 0x1FF, 0xAA, 0x55},
    {word_atomic_fetch_xor16, 0x8000, 0xFFFF8000, 0x8000, 0x0000},
    {word_atomic_fetch_xor32, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0},
    {word_atomic_fetch_xor64, 0x0123456789ABCDEF, 0xFFFFFFFF00000000, 0x0123456789ABCDEF, 0xFEDCBA9889ABCDEF},
};

// Runs each row on a fresh slot and checks three things: the returned old value, the new memory,
// and that the bytes around the location kept their fill.
TEST(AtomicFetchAndOp, BoundaryValuesResultsAndMemory) {
  const LoadedLibrary& lib = library();
  // Eight guard bytes, up to eight for the location, eight more guards. With the slot aligned to
  // 16, offset 8 is naturally aligned for all four widths.
  alignas(16) uint8_t slot[24];
  for (const Case& c : kCases) {
    int width = width_of(c.word);
    // Names the routine and its inputs in failures, which would otherwise not tell which row was
    // running.
    SCOPED_TRACE(testing::Message() << record_word_info[c.word].label << " memory 0x" << std::hex << c.memory
                                    << " operand 0x" << c.operand);
    // Filled again for each row, since the previous one wrote into the slot.
    memset(slot, 0xA5, sizeof slot);
    // Copies just the location's bytes, lowest first. At width 8 only slot[8] is set and slot[9]
    // onwards stay 0xA5, so a store that is too wide is noticed.
    memcpy(slot + 8, &c.memory, width / 8);
    uint32_t a = addr_of(slot + 8);
    uint64_t result;
    if (width == 64) {
      result = lib.entry<Atomic64>(c.word)(a, static_cast<uint32_t>(c.operand), static_cast<uint32_t>(c.operand >> 32));
    } else {
      // Cuts the operand to 32 bits, not to the width: junk such as the upper part of 0xFFFFFF00
      // must reach the routine for the row to test that it is ignored.
      result = lib.entry<Atomic32>(c.word)(a, static_cast<uint32_t>(c.operand));
    }
    // A narrow result has no bits above 31, which is why the sign-extended 16-bit rows expect
    // 0xFFFF8000 and not a 64-bit negative number.
    EXPECT_EQ(result, c.result);
    // Starts at zero because a narrow copy fills only the low bytes, and the comparison takes all
    // 64 bits.
    uint64_t after = 0;
    memcpy(&after, slot + 8, width / 8);
    EXPECT_EQ(after, c.after);
    // Guards are all bytes outside 8..8 + width / 8 - 1. The message counts from the location, so
    // slot[7] is reported as byte -1.
    for (int i = 0; i < 24; ++i)
      if (i < 8 || i >= 8 + width / 8) ASSERT_EQ(slot[i], 0xA5) << "byte " << i - 8 << " beside the location";
  }
}

// Checks that the atomic routines work apart from the exclusive monitor: they must neither take
// its locks, nor mark an entry valid, nor call the host.
TEST(AtomicFetchAndOp, NeverTouchTheMonitorOrItsLocks) {
  const LoadedLibrary& lib = library();
  ThreadRecordFixture rec;
  clear_monitor();
  // Nobody releases these during the test, so a routine that waited for one would hang here
  // instead of failing an expectation.
  for (int i = 0; i < KZO_MONITOR_ENTRIES; ++i) lock_words()[i] = 1;  // every lock held elsewhere
  // Aligned for the widest form and shared by all the calls. Its final value is not checked, as
  // only side effects matter here.
  alignas(8) uint64_t cell = 0;
  // Comes after the fixture and the monitor setup, so that the count at the end covers the
  // routines alone.
  clear_calls();
  // Needs the atomic words to be contiguous, from smax8 to xor64 inclusive; width_of() depends on
  // the same numbering.
  for (unsigned w = word_atomic_fetch_smax8; w <= word_atomic_fetch_xor64; ++w) {
    uint32_t a = addr_of(&cell);
    if (width_of(w) == 64) lib.entry<Atomic64>(w)(a, 3, 1);
    else lib.entry<Atomic32>(w)(a, 3);
  }
  // A lock still at 1 was neither released nor overwritten with another value, and a valid entry
  // would mean that a routine had made a reservation.
  for (int i = 0; i < KZO_MONITOR_ENTRIES; ++i) {
    EXPECT_EQ(lock_words()[i], 1u);
    EXPECT_EQ(monitor_table()[i].valid, 0u);
  }
  EXPECT_EQ(calls().size(), 0u) << "no host service either";
  clear_monitor();
}

// Guards the table against gaps: a word inside the range without a row fails under its own label.
// It asks for one row per word and does not judge which boundaries that row covers.
TEST(AtomicFetchAndOp, EveryWordIsCoveredByTheTable) {
  for (unsigned w = word_atomic_fetch_smax8; w <= word_atomic_fetch_xor64; ++w) {
    bool found = false;
    for (const Case& c : kCases) found |= c.word == w;
    EXPECT_TRUE(found) << record_word_info[w].label;
  }
}

}  // namespace
}  // namespace guest_ops_test
