// The calling forms of the memory and string routines: narrow routines keep
#include <string>
// ebx, esi, edi, ebp and leave DF clear; wide routines read their argument
// words above the return address wherever the stack lies in the low 4 GiB,
// keep every register but rax, rcx, rdx and return pointers zero-extended.
#include "tests/fastlib/fastlib_util.h"

extern "C" uint32_t narrow_checked(uint32_t target, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t* result);

namespace {
using namespace fltest;

struct Routine {
  const char* name;
  unsigned word;
  int nargs;        // argument words
  bool pointer;     // returns dst
  bool wide;
};
const Routine kRoutines[] = {
    {"bzero_32", kzo::word_bzero_32, 2, false, false},     {"memcmp_32", kzo::word_memcmp_32, 3, false, false},
    {"memcpy_32", kzo::word_memcpy_32, 3, true, false},    {"memmove_32", kzo::word_memmove_32, 3, true, false},
    {"memset_32", kzo::word_memset_32, 3, true, false},    {"strcmp_32", kzo::word_strcmp_32, 2, false, false},
    {"strcpy_32", kzo::word_strcpy_32, 2, true, false},    {"strncmp_32", kzo::word_strncmp_32, 3, false, false},
    {"strncpy_32", kzo::word_strncpy_32, 3, true, false},  {"bzero_64", kzo::word_bzero_64, 2, true, true},
    {"memcmp_64", kzo::word_memcmp_64, 3, false, true},    {"memcpy_64", kzo::word_memcpy_64, 3, true, true},
    {"memmove_64", kzo::word_memmove_64, 3, true, true},   {"memset_64", kzo::word_memset_64, 3, true, true},
    {"strcmp_64", kzo::word_strcmp_64, 2, false, true},    {"strncmp_64", kzo::word_strncmp_64, 3, false, true},
};

// Arguments for one call of `r` over two buffers of `n` bytes (strings of
// n - 1 characters), with a given misalignment of the second operand.
std::vector<uint32_t> args_for(const Routine& r, uint8_t* a, uint8_t* b, uint32_t n) {
  std::string name = r.name;
  if (name.rfind("bzero", 0) == 0) return {u32(a), n};
  if (name.rfind("memset", 0) == 0) return {u32(a), 0x1c7, n};
  if (name.rfind("strcmp", 0) == 0 || name.rfind("strcpy", 0) == 0) return {u32(a), u32(b)};
  return {u32(a), u32(b), n};
}

void prepare(uint8_t* a, uint8_t* b, uint32_t n) {
  fill_pattern(a, n, 4);
  fill_pattern(b, n, 4);
  for (uint32_t i = 0; i < n; ++i) a[i] = b[i] = a[i] | 1;
  a[n - 1] = b[n - 1] = 0;
}

const uint32_t kSizes[] = {1, 7, 33, 100, 300, 5000, 70000, 300000};

TEST(FastContract, NarrowRoutinesKeepTheCalleeSavedRegistersAndDirectionFlag) {
  Guarded g(160);
  for (const Routine& r : kRoutines) {
    if (r.wide) continue;
    for (uint32_t n : kSizes) {
      uint8_t* a = g.begin() + 3;
      uint8_t* b = g.begin() + 320000 + 11;
      prepare(a, b, n);
      std::vector<uint32_t> v = args_for(r, a, b, n);
      v.resize(3);
      uint32_t result = 0;
      EXPECT_EQ(narrow_checked(word(r.word), v[0], v[1], v[2], &result), 0u) << r.name << " n=" << n;
      if (r.pointer) EXPECT_EQ(result, u32(a)) << r.name;
    }
  }
}

TEST(FastContract, WideRoutinesReadArgumentsAboveTheReturnAddressAnywhereInTheLowFourGiB) {
  if (!wide_forms()) GTEST_SKIP() << "no 64-bit code segment in this process";
  Guarded g(160);
  // Stacks near the top of the 32-bit space, wherever mmap puts one, and
  // the gate's default below the caller's stack.
  std::vector<uint32_t> stacks = {0};
  for (uintptr_t hint : {uintptr_t{0xffe00000u} - 0x200000u, uintptr_t{0x10000000u}, uintptr_t{0}}) {
    void* p = mmap(reinterpret_cast<void*>(hint), 65536, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    stacks.push_back(u32(p) + 65536 - 256 - 8);
    stacks.push_back(u32(p) + 4096 + 4);  // not 16-aligned
  }
  for (const Routine& r : kRoutines) {
    if (!r.wide) continue;
    for (uint32_t n : kSizes) {
      for (uint32_t sp : stacks) {
        uint8_t* a = g.begin() + 5;
        uint8_t* b = g.begin() + 320000 + 2;
        prepare(a, b, n);
        std::vector<uint32_t> v = args_for(r, a, b, n);
        Gate64Call c{};
        uint64_t* in = &c.in.rax;
        for (int i = 0; i < 16; ++i) in[i] = 0xfeedface00000000ull + 0x01010101ull * (i + 1);
        c.in.rsp = sp;
        c.target = word(r.word);
        c.nargs = static_cast<uint32_t>(v.size());
        for (size_t i = 0; i < v.size(); ++i) c.args[i] = v[i];
        gate64_call(&c);
        ASSERT_EQ(c.how, 0u) << r.name;
        const uint64_t* out = &c.out.rax;
        // rbx rsi rdi rbp and r8-r15 (indexes in Gate64Frame order).
        for (int i : {1, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14, 15})
          EXPECT_TRUE(gate64_kept(c, i)) << r.name << " register " << i << " is " << std::hex << out[i] << " was "
                                         << in[i] << " n=" << std::dec << n << " rsp=" << std::hex << sp;
        if (sp) EXPECT_EQ(c.out.rsp, uint64_t{sp} + 8) << r.name;
        EXPECT_EQ(c.out.rflags & 0x400, 0u) << r.name << " DF";
        if (r.pointer) EXPECT_EQ(c.out.rax, uint64_t{u32(a)}) << r.name << " rax zero-extended dst";
      }
    }
  }
  for (size_t i = 1; i < stacks.size(); i += 2) munmap(reinterpret_cast<void*>((stacks[i] + 256 + 8) - 65536), 65536);
}

}  // namespace
