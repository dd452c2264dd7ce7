// Atomic fetch-and-operate at the boundaries of each width: signedness of
// the comparisons, which operand bits count, what memory holds afterwards,
// and how the old value comes back in EAX (or EDX:EAX).
#include <string.h>

#include "guest_ops_support.h"

namespace guest_ops_test {
namespace {

struct Case {
  unsigned word;
  uint64_t memory, operand, result, after;
};

// Words 249-276 run in families of four widths: 8, 16, 32, 64.
int width_of(unsigned word) { return 8 << ((word - 249) % 4); }

const Case kCases[] = {
    // signed maximum
    {249, 0x80, 0x7F, 0x80, 0x7F},  // -128 < 127; the old byte comes back zero-extended
    {249, 0x7F, 0x80, 0x7F, 0x7F},
    {249, 0xFF, 0xFFFFFF00, 0xFF, 0x00},  // -1 < 0; only the low byte of the operand counts
    {249, 0x05, 0x05, 0x05, 0x05},
    {250, 0x8000, 0x7FFF, 0xFFFF8000, 0x7FFF},  // 16-bit signed forms sign-extend
    {250, 0x7FFF, 0x8000, 0x7FFF, 0x7FFF},
    {250, 0xFFFF, 0x12340000, 0xFFFFFFFF, 0x0000},
    {251, 0x80000000, 0x7FFFFFFF, 0x80000000, 0x7FFFFFFF},
    {251, 0xFFFFFFFF, 0, 0xFFFFFFFF, 0},
    {251, 0, 0xFFFFFFFF, 0, 0},
    {251, 5, 5, 5, 5},
    {252, 0x8000000000000000, 0x7FFFFFFFFFFFFFFF, 0x8000000000000000, 0x7FFFFFFFFFFFFFFF},
    {252, 0x00000000FFFFFFFF, 0x0000000100000000, 0x00000000FFFFFFFF, 0x0000000100000000},
    {252, 0xFFFFFFFF00000000, 0x00000000FFFFFFFF, 0xFFFFFFFF00000000, 0x00000000FFFFFFFF},
    // unsigned maximum
    {253, 0x80, 0x7F, 0x80, 0x80},
    {253, 0x00, 0x1FF, 0x00, 0xFF},
    {254, 0x8000, 0x7FFF, 0x8000, 0x8000},  // zero-extended
    {254, 0x0001, 0xFFFF, 0x0001, 0xFFFF},
    {255, 0x7FFFFFFF, 0x80000000, 0x7FFFFFFF, 0x80000000},
    {256, 0x00000000FFFFFFFF, 0x0000000100000000, 0x00000000FFFFFFFF, 0x0000000100000000},
    {256, 0xFFFFFFFFFFFFFFFF, 0, 0xFFFFFFFFFFFFFFFF, 0xFFFFFFFFFFFFFFFF},
    // signed minimum
    {257, 0x7F, 0x80, 0x7F, 0x80},
    {257, 0x80, 0x7F, 0x80, 0x80},
    {258, 0x8000, 0x0001, 0xFFFF8000, 0x8000},
    {258, 0x0001, 0x8000, 0x0001, 0x8000},
    {258, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFF},
    {259, 0, 0x80000000, 0, 0x80000000},
    {259, 0xFFFFFFFF, 1, 0xFFFFFFFF, 0xFFFFFFFF},
    {260, 0x0000000100000000, 0x00000000FFFFFFFF, 0x0000000100000000, 0x00000000FFFFFFFF},
    {260, 1, 0xFFFFFFFFFFFFFFFF, 1, 0xFFFFFFFFFFFFFFFF},
    // unsigned minimum
    {261, 0x80, 0x17F, 0x80, 0x7F},
    {262, 0x8000, 0x0001, 0x8000, 0x0001},
    {262, 0x0001, 0xFFFF8000, 0x0001, 0x0001},
    {263, 0x80000000, 0x7FFFFFFF, 0x80000000, 0x7FFFFFFF},
    {264, 0x0000000100000000, 0x00000000FFFFFFFF, 0x0000000100000000, 0x00000000FFFFFFFF},  // all 64 bits compared
    {264, 0xFFFFFFFF00000000, 0x00000000FFFFFFFF, 0xFFFFFFFF00000000, 0x00000000FFFFFFFF},
    {264, 7, 7, 7, 7},
    // OR
    {265, 0x0F, 0xFFFFFFF0, 0x0F, 0xFF},
    {265, 0x80, 0, 0x80, 0x80},
    {266, 0x8000, 0x00010001, 0x8000, 0x8001},
    {267, 0x80000000, 1, 0x80000000, 0x80000001},
    {268, 0x8000000000000001, 0x0000000180000000, 0x8000000000000001, 0x8000000180000001},
    // clear bits
    {269, 0xFF, 0x0F, 0xFF, 0xF0},
    {269, 0xFF, 0xFFFFFF00, 0xFF, 0xFF},
    {270, 0xFFFF, 0x8001, 0xFFFF, 0x7FFE},
    {271, 0x12345678, 0xF, 0x12345678, 0x12345670},
    {272, 0xFFFFFFFFFFFFFFFF, 0x8000000000000001, 0xFFFFFFFFFFFFFFFF, 0x7FFFFFFFFFFFFFFE},
    // XOR
    {273, 0xAA, 0x1FF, 0xAA, 0x55},
    {274, 0x8000, 0xFFFF8000, 0x8000, 0x0000},
    {275, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0},
    {276, 0x0123456789ABCDEF, 0xFFFFFFFF00000000, 0x0123456789ABCDEF, 0xFEDCBA9889ABCDEF},
};

TEST(AtomicFetchAndOp, BoundaryValuesResultsAndMemory) {
  const LoadedLibrary& lib = library();
  alignas(16) uint8_t slot[24];
  for (const Case& c : kCases) {
    int width = width_of(c.word);
    SCOPED_TRACE(testing::Message() << kzo::record_word_info[c.word].label << " memory 0x" << std::hex << c.memory
                                    << " operand 0x" << c.operand);
    memset(slot, 0xA5, sizeof slot);
    memcpy(slot + 8, &c.memory, width / 8);
    uint32_t a = addr_of(slot + 8);
    uint64_t result;
    if (width == 64) {
      result = lib.entry<Atomic64>(c.word)(a, static_cast<uint32_t>(c.operand), static_cast<uint32_t>(c.operand >> 32));
    } else {
      result = lib.entry<Atomic32>(c.word)(a, static_cast<uint32_t>(c.operand));
    }
    EXPECT_EQ(result, c.result);
    uint64_t after = 0;
    memcpy(&after, slot + 8, width / 8);
    EXPECT_EQ(after, c.after);
    for (int i = 0; i < 24; ++i)
      if (i < 8 || i >= 8 + width / 8) ASSERT_EQ(slot[i], 0xA5) << "byte " << i - 8 << " beside the location";
  }
}

TEST(AtomicFetchAndOp, NeverTouchTheMonitorOrItsLocks) {
  const LoadedLibrary& lib = library();
  ThreadRecordFixture rec;
  clear_monitor();
  for (int i = 0; i < 256; ++i) lock_words()[i] = 1;  // every lock held elsewhere
  alignas(8) uint64_t cell = 0;
  clear_calls();
  for (unsigned w = 249; w <= 276; ++w) {
    uint32_t a = addr_of(&cell);
    if (width_of(w) == 64) lib.entry<Atomic64>(w)(a, 3, 1);
    else lib.entry<Atomic32>(w)(a, 3);
  }
  for (int i = 0; i < 256; ++i) {
    EXPECT_EQ(lock_words()[i], 1u);
    EXPECT_EQ(monitor_table()[i].valid, 0u);
  }
  EXPECT_EQ(calls().size(), 0u) << "no host service either";
  clear_monitor();
}

TEST(AtomicFetchAndOp, EveryWordIsCoveredByTheTable) {
  for (unsigned w = 249; w <= 276; ++w) {
    bool found = false;
    for (const Case& c : kCases) found |= c.word == w;
    EXPECT_TRUE(found) << kzo::record_word_info[w].label;
  }
}

}  // namespace
}  // namespace guest_ops_test
