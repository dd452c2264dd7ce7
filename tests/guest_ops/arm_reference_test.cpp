// The atomic and exclusive routines against real ARM exclusive instructions
// (arm_reference.c, run under qemu-arm -cpu max): what memory holds after
// each operation, how wide the loaded value is, and the STREX statuses of
// simple monitor sequences.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "guest_ops_support.h"

namespace guest_ops_test {
namespace {

// Matches struct Request of arm_reference.c field for field, because the vector's memory is sent
// to that program as it is. For widths below 64 only the low bits of memory belong to the
// location; the rest become the bytes after it.
struct Request {
  uint32_t kind, width;
  uint64_t memory, operand;
};
// The reply, read as raw memory too. bytes is the reference's whole buffer, with the location
// starting at byte 8, so a store that strays shows up in the comparison.
struct Answer {
  uint64_t loaded;
  uint8_t bytes[16];
  uint32_t status, pad;
};
// Both ends must agree on 4+4+8+8 and 8+16+4+4 bytes; a padding difference would shift each record
// after the first.
static_assert(sizeof(Request) == 24 && sizeof(Answer) == 32);

// Sends all requests through one emulator run and fills answers in the same order, so answers[n]
// belongs to requests[n]. On failure it returns false with the reason in *why.
bool run_reference(const std::vector<Request>& requests, std::vector<Answer>* answers, std::string* why) {
  char in_path[] = "/tmp/kzo-arm-requests-XXXXXX";
  int fd = mkstemp(in_path);
  if (fd < 0) return *why = "mkstemp", false;
  size_t n = requests.size() * sizeof(Request);
  bool ok = write(fd, requests.data(), n) == static_cast<ssize_t>(n);
  close(fd);
  // Input comes from a file because popen gives a pipe in one direction only.
  std::string cmd = std::string("'") + KZO_QEMU_ARM + "' -cpu max '" + KZO_ARM_REFERENCE + "' < " + in_path;
  FILE* p = ok ? popen(cmd.c_str(), "r") : nullptr;
  if (!p) {
    unlink(in_path);
    return *why = "cannot run " + cmd, false;
  }
  answers->resize(requests.size());
  size_t got = fread(answers->data(), sizeof(Answer), answers->size(), p);
  int status = pclose(p);
  // Removed only after pclose: the shell opens the file by name, and by now the command has ended.
  unlink(in_path);
  if (got != answers->size() || status != 0)
    return *why = cmd + ": " + std::to_string(got) + " answers, status " + std::to_string(status), false;
  return true;
}

// Boundary values of each width, plus operands with junk above the width
// (a guest register holds 32 bits; only the low 8 or 16 may count).
std::vector<uint64_t> values(int width) {
  // The test pairs each value with each value of the list, so 10 values make 100 requests per kind
  // and the 11 doublewords make 121.
  switch (width) {
    case 8: return {0, 1, 0x7E, 0x7F, 0x80, 0x81, 0xFE, 0xFF, 0x5A, 0xA5};
    case 16: return {0, 1, 0x7FFF, 0x8000, 0x8001, 0xFFFE, 0xFFFF, 0x00FF, 0xFF00, 0x5AA5};
    case 32: return {0, 1, 0x7FFFFFFF, 0x80000000, 0x80000001, 0xFFFFFFFE, 0xFFFFFFFF, 0xFFFF, 0x10000, 0x5AA5C33C};
    default:
      return {0, 1, 0x7FFFFFFFFFFFFFFF, 0x8000000000000000, 0xFFFFFFFFFFFFFFFF, 0xFFFFFFFFFFFFFFFE,
              0x00000000FFFFFFFF, 0x0000000100000000, 0xFFFFFFFF00000000, 0x80000000, 0x5AA5C33C0FF0E11E};
  }
}
uint64_t with_junk(int width, uint64_t v, size_t i) {
  // Changes one in three operands of the narrow widths: at width 8 the junk is 0xC3C3C300, so 0x7F
  // goes out as 0xC3C3C37F.
  if (width >= 32 || i % 3 != 1) return v;
  return v | (0xC3C3C3C3ull << width & 0xFFFFFFFFull);
}

class ArmReference : public testing::Test {
 protected:
  void SetUp() override {
    library();
    reset();
    clear_monitor();
  }
  void TearDown() override { clear_monitor(); }
};

TEST_F(ArmReference, AtomicOperationsAndExclusivePairsMatchArm) {
  const LoadedLibrary& lib = library();
  // Not named again, but it must outlive the calls below: it gives this thread its owner token and
  // exclusive value.
  ThreadRecordFixture rec;
  std::vector<Request> requests;
  for (uint32_t kind = 0; kind <= 7; ++kind)
    for (int width : {8, 16, 32, 64}) {
      std::vector<uint64_t> vs = values(width);
      // Below width 64 the upper half of memory is filled with 0xB4 bytes, neighbours that too
      // wide a store would change. Passing i + j moves the junk to other operands from row to row.
      for (size_t i = 0; i < vs.size(); ++i)
        for (size_t j = 0; j < vs.size(); ++j)
          requests.push_back({kind, static_cast<uint32_t>(width), vs[i] | (width < 64 ? 0xB4B4B4B400000000ull : 0),
                              with_junk(width, vs[j], i + j)});
    }
  std::vector<Answer> arm;
  std::string why;
  ASSERT_TRUE(run_reference(requests, &arm, &why)) << why;

  static const char* const kKinds[] = {"smax", "umax", "smin", "umin", "or", "andnot", "xor", "exclusive pair"};
  alignas(16) uint8_t bytes[16];
  int mismatches = 0;
  for (size_t n = 0; n < requests.size() && mismatches < 20; ++n) {
    const Request& q = requests[n];
    int widx = q.width == 8 ? 0 : q.width == 16 ? 1 : q.width == 32 ? 2 : 3;
    // The same picture as serve() builds in the reference: 0xA5 in bytes 0..7, then memory with
    // its low byte first.
    memset(bytes, 0xA5, 8);
    memcpy(bytes + 8, &q.memory, 8);
    uint32_t a = addr_of(bytes + 8);
    uint32_t lo = static_cast<uint32_t>(q.operand), hi = static_cast<uint32_t>(q.operand >> 32);
    // ARM's LDREXH zero-extends, so for signed 16-bit max and min this is adjusted below: 0x8000
    // becomes 0xFFFF8000.
    uint64_t result, expected = arm[n].loaded;
    if (q.kind < 7) {
      // Relies on the words running in kind order, four widths each: kind 5 at width 32 gives
      // offset 5 * 4 + 2 = 22.
      unsigned word = kzo::word_atomic_fetch_smax8 + 4 * q.kind + widx;
      result = q.width == 64 ? lib.entry<Atomic64>(word)(a, lo, hi) : lib.entry<Atomic32>(word)(a, lo);
      // The 16-bit signed forms hand the old halfword back sign-extended.
      if (q.width == 16 && (q.kind == 0 || q.kind == 2))
        expected = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(expected)));
    } else {
      const unsigned load_words[] = {kzo::word_excl_load8, kzo::word_excl_load16, kzo::word_excl_load32, kzo::word_excl_load64};
      const unsigned store_words[] = {kzo::word_excl_store8, kzo::word_excl_store16, kzo::word_excl_store32, kzo::word_excl_store64};
      // The store below needs the reservation this load makes. No other thread competes, hence
      // status 0 is expected at the first try.
      result = q.width == 64 ? lib.entry<Load64>(load_words[widx])(a) : lib.entry<Load32>(load_words[widx])(a);
      uint32_t status = q.width == 64 ? lib.entry<Store64>(store_words[widx])(a, lo, hi)
                                      : lib.entry<Store32>(store_words[widx])(a, lo);
      EXPECT_EQ(status, 0u);
    }
    bool same = result == expected && memcmp(bytes, arm[n].bytes, 16) == 0;
    if (!same) ++mismatches;
    EXPECT_EQ(result, expected) << kKinds[q.kind] << q.width << " memory 0x" << std::hex << q.memory << " operand 0x" << q.operand;
    EXPECT_EQ(memcmp(bytes, arm[n].bytes, 16), 0) << kKinds[q.kind] << q.width << " memory 0x" << std::hex << q.memory
                                                  << " operand 0x" << q.operand;
  }
  EXPECT_EQ(mismatches, 0);
}

// Replays monitor_sequences() of the reference. Each status depends on what earlier steps left in
// the monitor, so both lists must change together.
TEST_F(ArmReference, MonitorSequencesGiveArmsStatuses) {
  const LoadedLibrary& lib = library();
  ThreadRecordFixture rec;
  std::vector<Answer> arm;
  std::string why;
  ASSERT_TRUE(run_reference({Request{8, 32, 0, 0}}, &arm, &why)) << why;

  auto load32 = lib.entry<Load32>(kzo::word_excl_load32);
  auto store32 = lib.entry<Store32>(kzo::word_excl_store32);
  auto store8 = lib.entry<Store32>(kzo::word_excl_store8);
  alignas(16) uint8_t bytes[16];
  memset(bytes, 0xA5, 8);
  memset(bytes + 8, 0, 8);
  uint32_t a = addr_of(bytes + 8);
  uint32_t bits = 0, i = 0;
  bits |= store32(a, 1) << i++;
  load32(a);
  bits |= store32(a + 4, 2) << i++;
  clear_monitor();  // the reference clears its monitor here (CLREX)
  load32(a);
  bits |= store32(a, 3) << i++;
  bits |= store32(a, 4) << i++;
  lib.entry<Load64>(kzo::word_excl_load64)(a);
  // Low half first: the two make the reference's 0x0102030405060708.
  bits |= lib.entry<Store64>(kzo::word_excl_store64)(a, 0x05060708, 0x01020304) << i++;
  lib.entry<Load32>(kzo::word_excl_load8)(a + 1);
  bits |= store8(a + 1, 5) << i++;
  lib.entry<Load32>(kzo::word_excl_load16)(a + 2);
  bits |= lib.entry<Store32>(kzo::word_excl_store16)(a + 2, 6) << i++;
  load32(a);
  bits |= store8(a + 1, 7) << i++;
  EXPECT_EQ(bits, arm[0].status) << "bit i: STREX status of step i";
  // Catches a store whose reported status is right but whose effect on memory is not.
  EXPECT_EQ(memcmp(bytes, arm[0].bytes, 16), 0);
}

}  // namespace
}  // namespace guest_ops_test
