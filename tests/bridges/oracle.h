// What the generated reference natives record, and the description of each
// bridge kind that the generated table gives the tests.
#pragma once
#include <stdint.h>

namespace kzo::bridge_oracle {

// Filled by a native function on every call (per thread).
struct Received {
  int calls = 0;
  int kind = -1;
  int nargs = 0;
  uintptr_t stack = 0;     // esp at the native's call instruction
  uint64_t v[16] = {};     // each argument as the native sees it
};
Received& received();

struct Big {
  uint32_t w[4];
};

struct OracleKind {
  const char* code;
  const char* result;      // v i32 u8 i8 u16 i16 i64 f32 f64 sret
  int nargs;
  const char* args[16];    // i32 i64 u8 i8 u16 i16 env cb
  const char* sigs[16];    // callback signature of each cb argument
  const void* native;
  int wrap_r0, wrap_r1, guard;
};
extern const OracleKind kKinds[];
extern const int kKindCount;

}  // namespace kzo::bridge_oracle
