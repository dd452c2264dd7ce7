// CRC-32 update routines (record words 5 and 4) against zlib's crc32, and the
// Crc32Tables block (words 197-204) against zlib's table and the slicing rule.
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "kzo/record_words.h"
#include "testhost/gate64.h"
#include "testhost/loader.h"
#include "testhost/wide_batch.h"

namespace {

using kzo::testhost::library;
using Narrow = uint32_t (*)(const void* buf, int32_t len, uint32_t crc, const void* table);

constexpr unsigned kWide = kzo::word_crc32_update_64, kNarrow = kzo::word_crc32_update_32,
                   kTables = kzo::word_crc32_table_t0;

uint32_t u32(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

const uint8_t* tables() { return reinterpret_cast<const uint8_t*>(uintptr_t{library().word(kTables)}); }

// The register after the bytes, by zlib (which complements on entry and exit).
uint32_t reference(uint32_t crc, const uint8_t* buf, size_t len) {
  return ~static_cast<uint32_t>(crc32(~crc & 0xffffffffu, buf, static_cast<uInt>(len)));
}

uint32_t narrow(const void* buf, int32_t len, uint32_t crc) {
  return library().entry<Narrow>(kNarrow)(buf, len, crc, tables());
}

uint32_t wide(const void* buf, int32_t len, uint32_t crc) {
  return gate64_wide(library().word(kWide), {u32(buf), static_cast<uint32_t>(len), crc, u32(tables())});
}

struct Form {
  const char* name;
  uint32_t (*run)(const void*, int32_t, uint32_t);
};
const Form kForms[] = {{"narrow", narrow}, {"wide", wide}};

// The forms this process can run: the wide one needs the 64-bit code segment.
std::vector<Form> forms() {
  if (segment64_present()) return {std::begin(kForms), std::end(kForms)};
  return {kForms[0]};
}

// Three pages with the outer two inaccessible.
struct GuardedPage {
  uint8_t* base;
  GuardedPage() {
    void* p = mmap(nullptr, 3 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    base = static_cast<uint8_t*>(p);
    mprotect(base, 4096, PROT_NONE);
    mprotect(base + 2 * 4096, 4096, PROT_NONE);
  }
  ~GuardedPage() { munmap(base, 3 * 4096); }
  uint8_t* page() const { return base + 4096; }
};

TEST(Crc32Tables, LayoutAndContents) {
  const uint32_t* record = library().record;
  ASSERT_EQ(record[kTables] % 16, 0u);
  for (unsigned k = 1; k <= 7; ++k)
    EXPECT_EQ(record[kTables + k], record[kTables] + 1104 + 1024 * (k - 1)) << "T" << k;
  // The block follows the constant pool, whose last constant is 32 bytes at word 196.
  EXPECT_EQ(record[kTables], (record[kzo::word_pool_196] + 32 + 15) / 16 * 16);

  const uint32_t* t0 = reinterpret_cast<const uint32_t*>(tables());
  const z_crc_t* zt = get_crc_table();
  for (int i = 0; i < 256; ++i) ASSERT_EQ(t0[i], zt[i]) << i;
  EXPECT_EQ(t0[1], 0x77073096u);

  // Tk[i] is the register after byte i and k zero bytes, from a zero register.
  for (unsigned k = 1; k <= 7; ++k) {
    const uint32_t* tk = reinterpret_cast<const uint32_t*>(tables() + 1104 + 1024 * (k - 1));
    for (int i = 0; i < 256; ++i) {
      uint8_t msg[8] = {static_cast<uint8_t>(i)};
      ASSERT_EQ(tk[i], reference(0, msg, k + 1)) << "T" << k << "[" << i << "]";
    }
  }

  const uint64_t* v = reinterpret_cast<const uint64_t*>(tables() + 1024);
  const uint64_t expected[10] = {0x154442BD4, 0x1C6E41596, 0x0F1DA05AA, 0x15A546366, 0x1751997D0,
                                 0x0CCAA009E, 0x00000000FFFFFFFF, 0, 0x0CCAA009E, 0x163CD6124};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(v[i], expected[i]) << "vector " << i / 2 << " half " << i % 2;
}

TEST(Crc32Update, CheckValueOfTheNineDigits) {
  alignas(16) static const char digits[] = "123456789";
  for (const Form& f : forms()) EXPECT_EQ(f.run(digits, 9, 0xFFFFFFFFu), 0x340BC6D9u) << f.name;
  ASSERT_EQ(~reference(0xFFFFFFFFu, reinterpret_cast<const uint8_t*>(digits), 9), 0xCBF43926u);
}

// Every length 0..300 at every alignment, with a fresh random register each
// time: covers the byte-only path (len < 32 - a), the aligned pair alone, one
// and two trailing 16/8-byte steps, the 64-byte loop and every tail length.
TEST(Crc32Update, EveryLengthAndAlignmentMatchesZlib) {
  std::mt19937 rng(1234);
  alignas(16) static uint8_t buf[16 + 300 + 16];
  for (auto& b : buf) b = static_cast<uint8_t>(rng());
  for (const Form& f : forms()) {
    for (int a = 0; a < 16; ++a) {
      for (int len = 0; len <= 300; ++len) {
        const uint32_t crc = rng();
        const uint8_t* p = buf + a;
        ASSERT_EQ(f.run(p, len, crc), reference(crc, p, len))
            << f.name << " align " << a << " len " << len << " crc " << std::hex << crc;
      }
    }
  }
}

TEST(Crc32Update, LongRandomBuffers) {
  std::mt19937 rng(99);
  std::vector<uint8_t> data((1 << 20) + 64);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  const uint8_t* base = data.data() + (16 - u32(data.data()) % 16) % 16;
  const int32_t lengths[] = {1 << 20, (1 << 20) - 1, 65536 + 37, 4096 + 63, 1000003 % (1 << 20)};
  for (const Form& f : forms()) {
    for (int32_t len : lengths) {
      for (int a : {0, 3, 8, 15}) {
        const uint32_t crc = rng();
        ASSERT_EQ(f.run(base + a, len, crc), reference(crc, base + a, len))
            << f.name << " len " << len << " align " << a;
      }
    }
  }
  // Chaining: two updates over consecutive pieces equal one over the whole.
  for (const Form& f : forms()) {
    const uint32_t whole = f.run(base, 300000, 0xFFFFFFFFu);
    EXPECT_EQ(f.run(base + 123457, 300000 - 123457, f.run(base, 123457, 0xFFFFFFFFu)), whole) << f.name;
  }
}

// Buffers that start right after an inaccessible page or end right before
// one: the aligned reads stay inside the blocks holding the buffer's bytes.
TEST(Crc32Update, GuardPagesAtBothEnds) {
  GuardedPage g;
  std::mt19937 rng(7);
  for (int i = 0; i < 4096; ++i) g.page()[i] = static_cast<uint8_t>(rng());
  std::vector<int> lengths;
  for (int len = 0; len <= 300; ++len) lengths.push_back(len);
  for (int len : {511, 1024, 4000, 4095, 4096}) lengths.push_back(len);
  for (const Form& f : forms()) {
    for (int len : lengths) {
      const uint32_t crc = rng();
      const uint8_t* head = g.page();
      const uint8_t* tail = g.page() + 4096 - len;
      ASSERT_EQ(f.run(head, len, crc), reference(crc, head, len)) << f.name << " head len " << len;
      ASSERT_EQ(f.run(tail, len, crc), reference(crc, tail, len)) << f.name << " tail len " << len;
    }
  }
}

// A length that is zero or negative as a signed 32-bit value returns the
// register unchanged without reading: the buffer here is an inaccessible page.
TEST(Crc32Update, ZeroAndNegativeLengthsTouchNothing) {
  GuardedPage g;
  for (const Form& f : forms()) {
    for (int32_t len : {0, -1, -15, -32, -1000, INT32_MIN, INT32_MIN + 1}) {
      for (int a : {0, 1, 15}) {
        EXPECT_EQ(f.run(g.base + a, len, 0xDEADBEEFu), 0xDEADBEEFu) << f.name << " len " << len;
      }
    }
  }
}

// The wide form keeps every register but rax, rcx and rdx, reads its
// arguments above an 8-byte return address wherever the stack lies in the
// low 4 GiB, and leaves xmm8-xmm15 alone.
TEST(Crc32Update, WideFormKeepsRegistersAndWorksOnAnyStack) {
  if (!segment64_present()) GTEST_SKIP() << "no 64-bit code segment in this process";
  alignas(16) static uint8_t buf[256];
  for (int i = 0; i < 256; ++i) buf[i] = static_cast<uint8_t>(i * 7 + 1);
  void* high = mmap(reinterpret_cast<void*>(uintptr_t{0xffe00000u}), 65536, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(high, MAP_FAILED);
  for (uint32_t rsp : {0u, u32(high) + 65536 - 72, u32(high) + 65536 - 68}) {
    Gate64Call c{};
    c.target = library().word(kWide);
    uint64_t* in = &c.in.rax;
    for (int i = 0; i < 16; ++i) in[i] = 0x1111111111111111ull * (i + 1) ^ 0x8000000080000000ull;
    c.in.rsp = rsp;
    c.nargs = 4;
    c.args[0] = u32(buf + 5);
    c.args[1] = 200;
    c.args[2] = 0x12345678u;
    c.args[3] = u32(tables());
    gate64_call(&c);
    EXPECT_EQ(c.how, 0u);
    EXPECT_EQ(static_cast<uint32_t>(c.out.rax), reference(0x12345678u, buf + 5, 200)) << std::hex << rsp;
    EXPECT_EQ(c.out.rax >> 32, 0u) << "result zero-extended";
    const uint64_t* out = &c.out.rax;
    for (int i : {1, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14, 15})
      EXPECT_TRUE(gate64_kept(c, i)) << "register " << i << " is " << std::hex << out[i] << " was " << in[i];
    if (rsp) EXPECT_EQ(c.out.rsp, uint64_t{rsp} + 8);
  }
  munmap(high, 65536);

  // The batch driver checks rbx, rbp, rsi, rdi, r8-r15, xmm8-xmm15 and DF
  // around every call, here over lengths through every path.
  std::vector<uint32_t> words;
  for (uint32_t len = 0; len <= 256; len += 3) words.insert(words.end(), {u32(buf), len, ~len, u32(tables())});
  std::vector<uint64_t> results(words.size() / 4);
  WideBatchRun run{};
  run.target = library().word(kWide);
  run.args = u32(words.data());
  run.nargs = 4;
  run.stride = 16;
  run.count = static_cast<uint32_t>(results.size());
  run.results = u32(results.data());
  run.check = 1;
  wide_batch_run(run);
  EXPECT_EQ(run.bad, 0u) << "call " << run.first_bad << " changed " << wide_batch_what(run.what_bad);
  for (size_t i = 0; i < results.size(); ++i)
    EXPECT_EQ(results[i], reference(words[4 * i + 2], buf, words[4 * i + 1])) << "len " << words[4 * i + 1];
}

// The narrow form keeps ebx, esi, edi and ebp.
TEST(Crc32Update, NarrowFormKeepsCalleeSavedRegisters) {
  alignas(16) static uint8_t buf[128];
  for (int i = 0; i < 128; ++i) buf[i] = static_cast<uint8_t>(i);
  // In: buf, len, crc, table, routine. Out: eax, ebx, esi, edi, ebp.
  uint32_t block[10] = {u32(buf + 3), 100, 0x9ABCDEF0u, u32(tables()), library().word(kNarrow)};
  asm volatile(
      "pushl %%ebp\n\t"
      "pushl %%ebx\n\t"
      "pushl %%esi\n\t"
      "pushl %%edi\n\t"
      "pushl %%eax\n\t"
      "movl $0x0B0B0B0B, %%ebx\n\t"
      "movl $0x05050505, %%esi\n\t"
      "movl $0x0D0D0D0D, %%edi\n\t"
      "movl $0x0E0E0E0E, %%ebp\n\t"
      "pushl 12(%%eax)\n\t"
      "pushl 8(%%eax)\n\t"
      "pushl 4(%%eax)\n\t"
      "pushl 0(%%eax)\n\t"
      "call *16(%%eax)\n\t"
      "addl $16, %%esp\n\t"
      "popl %%ecx\n\t"
      "movl %%eax, 20(%%ecx)\n\t"
      "movl %%ebx, 24(%%ecx)\n\t"
      "movl %%esi, 28(%%ecx)\n\t"
      "movl %%edi, 32(%%ecx)\n\t"
      "movl %%ebp, 36(%%ecx)\n\t"
      "popl %%edi\n\t"
      "popl %%esi\n\t"
      "popl %%ebx\n\t"
      "popl %%ebp\n\t"
      :
      : "a"(block)
      : "ecx", "edx", "memory", "cc");
  EXPECT_EQ(block[5], reference(0x9ABCDEF0u, buf + 3, 100));
  EXPECT_EQ(block[6], 0x0B0B0B0Bu);
  EXPECT_EQ(block[7], 0x05050505u);
  EXPECT_EQ(block[8], 0x0D0D0D0Du);
  EXPECT_EQ(block[9], 0x0E0E0E0Eu);
}

}  // namespace
