// Memory and string routines: one buffer copied and compared through the
// narrow routines (called like 32-bit translated code does) and the wide
// ones (run in the 64-bit code segment through the call gate).
#include <string.h>

#include <vector>

#include "demo/scenario.h"
#include "kzo/record_words.h"
#include "testhost/gate64.h"

namespace {
uint32_t u32(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }
}  // namespace

KZO_DEMO_SCENARIO(40, "Memory and string routines: one buffer through both forms") {
  using Copy = void* (*)(void*, const void*, uint32_t);
  using Cmp = int (*)(const void*, const void*, uint32_t);
  const uint32_t n = 100000;
  std::vector<uint8_t> src(n + 16), narrow(n + 16), wide(n + 16);
  for (uint32_t i = 0; i < n; ++i) src[i] = static_cast<uint8_t>(i * 131 + (i >> 7));
  uint8_t* s = src.data() + 3;  // a misaligned source
  uint8_t* d32 = narrow.data() + 1;
  uint8_t* d64 = wide.data() + 1;

  void* r32 = lib.entry<Copy>(kzo::word_memcpy_32)(d32, s, n);
  uint32_t r64 = gate64_wide(lib.word(kzo::word_memcpy_64), {u32(d64), u32(s), n});
  int c32 = lib.entry<Cmp>(kzo::word_memcmp_32)(d32, s, n);
  int c64 = static_cast<int>(gate64_wide(lib.word(kzo::word_memcmp_64), {u32(d64), u32(s), n}));
  bool copies_ok = r32 == d32 && r64 == u32(d64) && memcmp(d32, s, n) == 0 && memcmp(d64, s, n) == 0;
  printf("  memcpy_32 and memcpy_64 copied %u bytes (source misaligned by 3): %s\n", n,
         copies_ok ? "identical to the source" : "MISMATCH");
  printf("  memcmp_32 / memcmp_64 of copy and source: %d / %d\n", c32, c64);

  // One byte changed near the end: both forms report the same difference.
  d32[n - 2] ^= 0x40;
  d64[n - 2] ^= 0x40;
  int e32 = lib.entry<Cmp>(kzo::word_memcmp_32)(d32, s, n);
  int e64 = static_cast<int>(gate64_wide(lib.word(kzo::word_memcmp_64), {u32(d64), u32(s), n}));
  int want = int{d32[n - 2]} - int{s[n - 2]};
  printf("  after flipping byte %u: memcmp_32 = %d, memcmp_64 = %d (byte difference %d)\n", n - 2, e32, e64, want);

  // An overlapping move and a fill, narrow and wide.
  lib.entry<Copy>(kzo::word_memmove_32)(d32 + 1, d32, 1000);
  gate64_wide(lib.word(kzo::word_memmove_64), {u32(d64 + 1), u32(d64), 1000});
  bool moves_ok = memcmp(d32, d64, n) == 0 && d32[1] == s[0] && d32[1000] == s[999];
  printf("  memmove by one byte over 1000 bytes, both forms: %s\n", moves_ok ? "same result" : "MISMATCH");
  return copies_ok && c32 == 0 && c64 == 0 && e32 == want && e64 == want && moves_ok;
}
