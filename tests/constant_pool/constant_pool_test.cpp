// The constant pool of translated code (record words 68-196): every word
// holds the address of exactly its bytes, back to back, 16-byte aligned (8
// for words 180-195); the two status-word conversion tables agree with the
// meaning of their bits for every index.
#include <stdint.h>
#include <string.h>

#include <initializer_list>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "testhost/loader.h"

namespace {

using Bytes = std::vector<uint8_t>;
using kzo::testhost::library;

// A record word holds the constant's address, not its bytes, so this turns the number into a
// readable pointer. The braces around uintptr_t refuse a narrowing conversion at compile time.
const uint8_t* at(unsigned word) { return reinterpret_cast<const uint8_t*>(uintptr_t{library().word(word)}); }

template <class T>
T load(const uint8_t* p) {
  // Copying through memcpy keeps the read valid for any T whatever the alignment or declared type
  // of the bytes at p.
  T v;
  memcpy(&v, p, sizeof v);
  return v;
}

// Appends the low `bytes` bytes of v, lowest first, and silently drops the rest: put(out, 0x8000,
// 2) adds 00 80. At most 8 bytes may be asked for, since a shift by 64 or more is undefined.
void put(Bytes& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// 16 bytes of equal lanes of `bits` bits.
Bytes splat(int bits, uint64_t v) {
  // `bits` must be a multiple of 8 that divides 128, or the result is not 16 bytes long. splat(16,
  // 0x8000) writes eight copies of 00 80.
  Bytes out;
  for (int i = 0; i < 128 / bits; ++i) put(out, v, bits / 8);
  return out;
}
// The given lanes, then zeros up to 16 bytes.
Bytes lanes(int bits, std::initializer_list<uint64_t> vs) {
  Bytes out;
  for (uint64_t v : vs) put(out, v, bits / 8);
  // resize would also cut off anything past 16 bytes, so the lanes given must fit in one vector.
  out.resize(16, 0);
  return out;
}
// Unlike lanes, the tail is filled with 0x80 unless the caller chooses otherwise. An x86 byte
// shuffle writes zero for an index whose top bit is set, so 0x80 differs from index 0, which
// selects a byte.
Bytes bytes(std::initializer_list<int> bs, int fill = 0x80) {
  Bytes out(bs.begin(), bs.end());
  out.resize(16, static_cast<uint8_t>(fill));
  return out;
}
// Gives 8 bytes with no padding, as words 180-195 are packed at 8-byte steps.
Bytes quad(uint64_t v) {
  Bytes out;
  put(out, v, 8);
  return out;
}
// The result is built in a fresh vector, so a caller may pass the vector it is about to assign to,
// as in p[121] = cat({p[121], ...}).
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Word 68: an MXCSR-style index (exception flags in bits 0-5, rounding
// control in bits 6-7, flush-to-zero in bit 8) to the guest status word.
uint32_t guest_status_from_mxcsr(unsigned i) {
  // Invalid, denormal, divide-by-zero, overflow, underflow, inexact (x86
  // order) to the guest's IOC 0, IDC 7, DZC 1, OFC 2, UFC 3, IXC 4.
  static const int guest_flag_bit[6] = {0, 7, 1, 2, 3, 4};
  uint32_t out = 0;
  for (int f = 0; f < 6; ++f)
    if (i & (1u << f)) out |= 1u << guest_flag_bit[f];
  // x86 rounding control: 0 nearest, 1 down, 2 up, 3 toward zero.
  // Guest rounding mode:  0 nearest, 1 up (+inf), 2 down (-inf), 3 toward zero.
  static const uint32_t guest_mode[4] = {0, 2, 1, 3};
  // Up and down have swapped codes on the two sides. Index 64 has x86 control 1 (down), which maps
  // to guest mode 2, and 2 << 22 is 0x800000.
  out |= guest_mode[(i >> 6) & 3] << 22;
  if (i & 0x100) out |= 1u << 24;
  return out;
}

// Word 69: a guest index (flags divide-by-zero, overflow, underflow,
// inexact, input-denormal in bits 0-4, rounding mode in bits 5-6, flush to
// zero in bit 7) to the MXCSR image.
uint16_t mxcsr_from_guest(unsigned i) {
  // The index has no invalid flag, so bit 0 of the result stays clear; the test expects the image
  // with that bit set in the upper half of the entry.
  uint16_t out = 0;
  if (i & 1) out |= 1 << 2;   // ZE
  if (i & 2) out |= 1 << 3;   // OE
  if (i & 4) out |= 1 << 4;   // UE
  if (i & 8) out |= 1 << 5;   // PE
  if (i & 16) out |= 1 << 1;  // DE
  // Swapping 1 and 2 is its own inverse, which is why the same four numbers serve in
  // guest_status_from_mxcsr.
  static const uint16_t x86_control[4] = {0, 2, 1, 3};  // guest nearest/up/down/zero
  out |= x86_control[(i >> 5) & 3] << 13;
  // One guest bit turns on two MXCSR bits. Index 255 gives flags 0x3E, control 0x6000 and these
  // 0x8040, together 0xE07E.
  if (i & 128) out |= 0x8000 | 0x0040;  // FZ and DAZ
  return out;
}

TEST(ConstantPool, StatusWordTablesFollowTheirBitMeaningForEveryIndex) {
  for (unsigned i = 0; i < 512; ++i)
    ASSERT_EQ(load<uint32_t>(at(68) + 4 * i), guest_status_from_mxcsr(i)) << "entry " << i;
  // Literal values check the table without going through the helper functions. Index 511 sets
  // everything: flags 0x9F, mode 3 << 22 and bit 24 add up to 0x1C0009F.
  EXPECT_EQ(load<uint32_t>(at(68) + 4 * 2), 0x80u);
  EXPECT_EQ(load<uint32_t>(at(68) + 4 * 64), 0x800000u);
  EXPECT_EQ(load<uint32_t>(at(68) + 4 * 511), 0x1C0009Fu);
  for (unsigned i = 0; i < 256; ++i) {
    // Each 32-bit entry packs two MXCSR images that differ only in the invalid flag: clear in the
    // low half, set in the high half. Entry 0 is therefore 0x00010000.
    const uint32_t e = load<uint32_t>(at(69) + 4 * i);
    ASSERT_EQ(e & 0xFFFF, mxcsr_from_guest(i)) << "entry " << i;
    ASSERT_EQ(e >> 16, mxcsr_from_guest(i) | 1u) << "entry " << i << " (invalid also set)";
  }
  EXPECT_EQ(load<uint32_t>(at(69)), 0x00010000u);
  EXPECT_EQ(load<uint32_t>(at(69) + 4 * 255), 0xE07FE07Eu);
}

// Builds the expected bytes of each word, keyed by word number. The length of a vector matters as
// much as its contents, because the pool test compares it with the distance to the next word.
std::map<unsigned, Bytes> expected_pool() {
  std::map<unsigned, Bytes> p;
  // These two are copied from the library itself, so the pool test adds only a size check for
  // them: 512 and 256 entries of 4 bytes. Their contents rest on the status-word test.
  p[68] = Bytes(at(68), at(68) + 2048);  // checked by the rule above
  p[69] = Bytes(at(69), at(69) + 1024);
  p[70] = Bytes(32, 0);
  p[71] = splat(32, 0x3F000000);
  p[72] = splat(32, 0x7F800001);
  p[73] = splat(32, 0x7FC00000);
  p[74] = splat(64, 0x7FF8000000000000);
  p[75] = splat(32, 0xFFC00000);
  p[76] = splat(64, 0xFFF8000000000000);
  p[77] = splat(32, 0x7FFFFFFF);
  p[78] = Bytes(16, 0x00);
  p[79] = Bytes(16, 0xFF);
  p[80] = lanes(64, {0x7FFFFFFFFFFFFFFF});
  p[81] = lanes(32, {0x7FFFFFFF});
  p[82] = lanes(64, {0x3F00000000000000});
  p[83] = lanes(32, {0x3F000000});
  const uint64_t small[13] = {1, 7, 8, 9, 15, 16, 31, 32, 63, 64, 0xFF, 0xFFFF, 0xFFFFFFFF};
  // Covers words 84-96, with the value in the lowest 32-bit lane and the other 12 bytes zero.
  for (int k = 0; k < 13; ++k) p[84 + k] = lanes(32, {small[k]});
  p[97] = lanes(64, {~0ull});
  p[98] = lanes(64, {0, ~0ull});
  p[99] = Bytes(16, 0x0F);
  p[100] = splat(16, 0x00FF);
  p[101] = splat(16, 0xFF00);
  p[102] = splat(32, 0x0000FFFF);
  p[103] = splat(32, 0xFFFF0000);
  p[104] = splat(64, 0x00000000FFFFFFFF);
  p[105] = splat(64, 0xFFFFFFFF00000000);
  p[106] = Bytes(16, 0x7F);
  p[107] = splat(16, 0x7FFF);
  p[108] = splat(32, 0x7FFFFFFF);
  // Both 64-bit halves hold the value here, whereas word 80 has it in the low half and zeros
  // above.
  p[109] = splat(64, 0x7FFFFFFFFFFFFFFF);
  // Words 110 and 116 are separate constants with equal contents: four vectors with just the top
  // bit set in each 8, 16, 32 and 64-bit lane.
  p[110] = p[116] = cat({Bytes(16, 0x80), splat(16, 0x8000), splat(32, 0x80000000), splat(64, 0x8000000000000000)});
  p[111] = bytes({0x00, 0x02, 0x04, 0x06, 0x08, 0x0A, 0x0C, 0x0E, 0x01, 0x03, 0x05, 0x07, 0x09, 0x0B, 0x0D, 0x0F});
  p[112] = bytes({0x00, 0x01, 0x04, 0x05, 0x08, 0x09, 0x0C, 0x0D, 0x02, 0x03, 0x06, 0x07, 0x0A, 0x0B, 0x0E, 0x0F});
  p[113] = bytes({0x01, 0x00, 0x03, 0x02, 0x05, 0x04, 0x07, 0x06, 0x09, 0x08, 0x0B, 0x0A, 0x0D, 0x0C, 0x0F, 0x0E});
  // Ramps and masks, each written from what its vectors hold.
  for (int j = 0; j < 256; ++j) p[114].push_back(static_cast<uint8_t>(j >> 4));
  // The sixteen vectors before this one are each filled with their own number (j = 37 gives 2).
  // This adds a seventeenth, making 272 bytes.
  for (int j = 0; j < 16; ++j) p[114].push_back(j < 8 ? 0x00 : 0x80);
  // Vector n repeats the byte pair 2n, 2n + 1: j = 35 lies in vector 2 and gives 5.
  for (int j = 0; j < 128; ++j) p[115].push_back(static_cast<uint8_t>(2 * (j / 16) + (j % 2)));
  // k runs through 8 inclusive, so each of these four words has nine vectors, from no bits to a
  // whole byte. For k = 3, low is 0x07 and high is 0xE0.
  for (int k = 0; k <= 8; ++k) {
    const uint8_t low = static_cast<uint8_t>((1u << k) - 1);  // k low bits
    const uint8_t high = static_cast<uint8_t>(~((1u << (8 - k)) - 1));  // k high bits
    for (int j = 0; j < 16; ++j) {
      p[117].push_back(low);
      p[118].push_back(high);
      // 16-bit lanes: low byte all ones, high byte missing its k low bits;
      // and high byte all ones, low byte missing its k high bits.
      p[119].push_back(j % 2 ? static_cast<uint8_t>(~low) : 0xFF);
      // The even byte is the low one of its lane. With k = 3, word 119 has lanes of 0xF8FF and
      // word 120 lanes of 0xFF1F.
      p[120].push_back(j % 2 ? 0xFF : static_cast<uint8_t>(~high));
    }
  }
  for (int k = 0; k < 8; ++k) p[121] = cat({p[121], Bytes(16, static_cast<uint8_t>(1 << k))});
  p[122] = cat({splat(16, 0x0080), splat(32, 0x00008000), splat(64, 0x0000000080000000)});
  p[123] = bytes({4, 3, 2, 2, 1, 1, 1, 1}, 0);
  p[124] = bytes({0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4});
  p[125] = cat({Bytes(16, 0x04), splat(16, 7), splat(32, 15)});
  p[126] = cat({Bytes(16, 0x01), splat(16, 1), splat(32, 1)});
  p[127] = lanes(64, {0x7FFFFFFFFFFFFFFF});
  p[128] = lanes(32, {0x00009FC0});
  p[129] = splat(64, 0x7FF0000000000000);
  p[130] = splat(32, 0x7F800000);
  const uint64_t ones = 0xFFFFFFFF;
  for (int k = 0; k < 4; ++k) {
    // Vector k of word 131 has only lane k all ones; word 133 holds the complement, with only lane
    // k zero.
    p[131] = cat({p[131], lanes(32, {k == 0 ? ones : 0, k == 1 ? ones : 0, k == 2 ? ones : 0, k == 3 ? ones : 0})});
    p[133] = cat({p[133], lanes(32, {k != 0 ? ones : 0, k != 1 ? ones : 0, k != 2 ? ones : 0, k != 3 ? ones : 0})});
  }
  // The order of the pairs is the order of the vectors in word 132, so it must not change.
  const int pairs[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
  for (const auto& pr : pairs) {
    Bytes v(16, 0);
    for (int lane : pr) memset(&v[4 * lane], 0xFF, 4);
    p[132] = cat({p[132], v});
  }
  p[134] = cat({splat(32, 0x7FBFFFFF), splat(64, 0x7FF7FFFFFFFFFFFF)});
  p[135] = cat({splat(32, 0x00400000), splat(64, 0x0008000000000000)});
  p[136] = cat({splat(32, 0x7F800000), splat(64, 0x7FF0000000000000), splat(32, 0xFF800000),
                splat(64, 0xFFF0000000000000)});
  p[137] = bytes({4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, 0xFF);
  p[138] = bytes({0, 1, 2, 3}, 0xFF);
  p[139] = splat(32, 0x80000000);
  p[140] = splat(32, 0x4EFFFFFF);
  p[141] = splat(64, 0x41DFFFFFFFC00000);
  p[142] = splat(64, 0x41E0000000000000);
  p[143] = splat(64, 0x41F0000000000000);
  p[144] = lanes(32, {6, 8, 2, 3});
  p[145] = lanes(32, {0x4000, 0x8100, 0, 0});
  p[146] = bytes({0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1});
  p[147] = bytes({2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3});
  p[148] = splat(32, 0x3F000000);
  p[149] = cat({Bytes(16, 0x07), Bytes(16, 0x0F), Bytes(16, 0x17), Bytes(16, 0x1F), Bytes(16, 0x10)});
  for (int k = 0; k < 16; ++k) {
    // For k = 3 this is 0x7FF8, and for k = 15 it reaches 0.
    const uint64_t cleared = 0x7FFF - (((1u << k) - 1) & 0x7FFF);  // 0x7FFF without its k low bits
    p[150] = cat({p[150], lanes(16, {cleared, cleared})});
    // k = 3 gives 0x8008 and k = 14 gives 0xC000. At k = 15 the sum would be 0x10000, which does
    // not fit a 16-bit lane, so the entry is 0.
    const uint64_t one_more = k < 15 ? 0x8000 + (1u << k) : 0;
    p[151] = cat({p[151], lanes(16, {one_more, one_more})});
  }
  p[152] = lanes(16, {0x8000, 0x8000});
  p[153] = splat(32, 0x40000000);
  p[154] = Bytes(16, 0x00);
  p[155] = Bytes(16, 0xFF);
  p[156] = splat(32, 0x7FC00000);
  const uint32_t singles[16] = {0x7E800000, 0x7E000000, 0x43800000, 0x04800000, 0x04000000, 0x00800000,
                                0x007FFFFF, 0xFFFF8000, 0x00004000, 0x3F800000, 0x3FC00000, 0x43000000,
                                0xFFFF0000, 0x00008000, 0xC0000000, 0xBE000000};
  for (int k = 0; k < 16; ++k) p[157 + k] = splat(32, singles[k]);
  p[173] = lanes(64, {0x8000000000000000});
  p[174] = lanes(32, {0x80000000});
  Bytes ranges;
  // First and last byte of each run of 0xFF, both inclusive: {6, 7} sets two bytes. The six masks
  // form the last 96 bytes of word 175, after eight 16-byte index vectors.
  const int spans[6][2] = {{0, 5}, {6, 7}, {6, 10}, {9, 11}, {11, 15}, {13, 15}};
  for (const auto& s : spans)
    for (int j = 0; j < 16; ++j) ranges.push_back(j >= s[0] && j <= s[1] ? 0xFF : 0x00);
  p[175] = cat({bytes({0x00, 0x03, 0x06, 0x09, 0x0C, 0x0F}), bytes({0x01, 0x04, 0x07, 0x0A, 0x0D}),
                bytes({0x02, 0x05, 0x08, 0x0B, 0x0E}), bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02, 0x05}),
                bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 0x03, 0x06}),
                bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 0x04, 0x07}),
                bytes({0x00, 0x03, 0x06, 0x09, 0x0C, 0x0F, 0x01, 0x04, 0x07, 0x0A, 0x0D, 0x02, 0x05, 0x08, 0x0B, 0x0E}),
                bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02, 0x05, 0x80, 0x00, 0x03, 0x06, 0x80, 0x01, 0x04, 0x07}),
                ranges});
  p[176] = bytes({0x00, 0x04, 0x08, 0x0C, 0x01, 0x05, 0x09, 0x0D, 0x02, 0x06, 0x0A, 0x0E, 0x03, 0x07, 0x0B, 0x0F});
  p[177] = bytes({0x00, 0x01, 0x08, 0x09, 0x02, 0x03, 0x0A, 0x0B, 0x04, 0x05, 0x0C, 0x0D, 0x06, 0x07, 0x0E, 0x0F});
  p[178] = cat({bytes({0x00, 0x01, 0x80, 0x02, 0x03, 0x80, 0x04, 0x05, 0x80, 0x06, 0x07, 0x80, 0x08, 0x09, 0x80, 0x0A}),
                bytes({0x80, 0x80, 0x00, 0x80, 0x80, 0x01, 0x80, 0x80, 0x02, 0x80, 0x80, 0x03, 0x80, 0x80, 0x04, 0x80}),
                bytes({0x0B, 0x80, 0x0C, 0x0D, 0x80, 0x0E, 0x0F, 0x80}),
                bytes({0x80, 0x05, 0x80, 0x80, 0x06, 0x80, 0x80, 0x07})});
  p[179] = cat({bytes({0x03, 0x02, 0x01, 0x00, 0x07, 0x06, 0x05, 0x04, 0x0B, 0x0A, 0x09, 0x08, 0x0F, 0x0E, 0x0D, 0x0C}),
                bytes({0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x00, 0x0F, 0x0E, 0x0D, 0x0C, 0x0B, 0x0A, 0x09, 0x08})});
  const uint64_t quads[16] = {0x0000000000001F02, 0x0000000000001F01, 0x400921EB54445606, 0x3FF921EB5444D0D4,
                              0x000000003F000000, 0x3FE0000000000000, 1, 0x0000FFFFFFFFFFFF,
                              0x000000001111FFFF, 0x11111111FFFFFFFF, 0xFFFFFFFF0000FFFF, 0x00000000FFFF1111,
                              0xFFFFFFFF11111111, 0, 0x41DFFFFFFFC00000, 0x41E0000000000000};
  // Sixteen 8-byte values fill 128 bytes, so word 196 falls on a 16-byte boundary again without
  // padding.
  for (int k = 0; k < 16; ++k) p[180 + k] = quad(quads[k]);
  p[196] = cat({lanes(32, {0x4EFFFFFF}), Bytes(16, 0)});
  return p;
}

TEST(ConstantPool, EveryWordHoldsExactlyItsBytesBackToBack) {
  const std::map<unsigned, Bytes> p = expected_pool();
  // Words 68 to 196 inclusive make 129, so an entry left out of expected_pool, or a stray one,
  // fails here.
  ASSERT_EQ(p.size(), 129u);
  for (const auto& [word, want] : p) {
    const uint8_t* got = at(word);
    // Fatal, because the next line reads want.size() bytes through this pointer.
    ASSERT_FALSE(kzo::testhost::is_trap(reinterpret_cast<uintptr_t>(got), word)) << "word " << word;
    EXPECT_EQ(Bytes(got, got + want.size()), want) << "word " << word;
    // The constant ends where the next one starts (word 196: where the CRC tables start).
    EXPECT_EQ(library().word(word + 1) - library().word(word), want.size()) << "size of word " << word;
  }
}

TEST(ConstantPool, AlignmentOfEveryWord) {
  for (unsigned word = 68; word <= 196; ++word) {
    // Word 181 starts 8 bytes after word 180, so this run of quads cannot all meet the 16-byte
    // rule.
    const unsigned align = word >= 180 && word <= 195 ? 8 : 16;
    EXPECT_EQ(library().word(word) % align, 0u) << "word " << word;
  }
}

}  // namespace
