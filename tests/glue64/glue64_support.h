// Shared pieces of the tests of the 64-bit glue: a thread prepared for
// 64-bit translated code, recognisable guest registers, and a record
// snapshot that tells exactly which words a piece of glue wrote.
#pragma once
#include <stdint.h>
#include <string.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <functional>

#include <map>
#include <vector>

#include "kzo/record_words.h"
#include "kzo/thread_record.h"
#include "testhost/gate64.h"
#include "testhost/host.h"
#include "testhost/loader.h"
#include "testhost/storm.h"
#include "testhost/translated64.h"

namespace glue64_test {

using namespace kzo::testhost;

inline uint32_t addr(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }
template <class F>
uint32_t fn_addr(F* f) { return addr(reinterpret_cast<const void*>(f)); }

inline uint32_t word(unsigned n) { return library().word(n); }

// Guest register values that translated code holds in registers; the upper
// halves are set so that a store of more than 32 bits would show.
struct GuestRegisters {
  uint32_t r[8];   // guest r0..r7 in r8d..r15d
  uint32_t r11;    // esi
  uint32_t lr;     // edi
  uint32_t eax;
};

inline GuestRegisters distinct_guest_registers(uint32_t seed) {
  GuestRegisters g{};
  for (int i = 0; i < 8; ++i) g.r[i] = 0x10101010u * (i + 1) + seed;
  g.r11 = 0xb1b1b1b1u + seed;
  g.lr = 0xe1e1e1e1u + seed;
  g.eax = 0xeaeaeaeau + seed;
  return g;
}

inline void load_guest_registers(Gate64Frame& f, const GuestRegisters& g) {
  uint64_t* r8 = &f.r8;
  for (int i = 0; i < 8; ++i) r8[i] = uint64_t{0xdead0000u + i} << 32 | g.r[i];
  f.rsi = g.r11;
  f.rdi = g.lr;
  f.rax = g.eax;
}

// Fills the record from byte 16 on with a pattern, so that any write shows.
inline void fill_record(const Translated64Thread& t) {
  uint32_t* w = reinterpret_cast<uint32_t*>(t.record());
  for (uint32_t off = 16; off < TR_MIN_SIZE; off += 4) {
    if (off == TR_HOST_MXCSR || off == TR_HOST_ESP || off == TR_SHARED_LOOKUP) continue;
    if (off >= TR_LOOKUP_CACHE && off < TR_LOOKUP_CACHE + 16 * kThreadLookupSets) continue;
    w[off / 4] = 0x5a5a0000u | off;
  }
}

struct RecordSnapshot {
  std::vector<uint32_t> words;
  explicit RecordSnapshot(const Translated64Thread& t)
      : words(reinterpret_cast<const uint32_t*>(t.record()),
              reinterpret_cast<const uint32_t*>(t.record()) + TR_MIN_SIZE / 4) {}
  // Byte offsets of the words that differ now, with their new values.
  std::map<uint32_t, uint32_t> changes(const Translated64Thread& t) const {
    std::map<uint32_t, uint32_t> out;
    const uint32_t* now = reinterpret_cast<const uint32_t*>(t.record());
    for (size_t i = 0; i < words.size(); ++i)
      if (now[i] != words[i]) out[static_cast<uint32_t>(4 * i)] = now[i];
    return out;
  }
};

// The words an exit stores for the given guest registers and guest sp.
inline std::map<uint32_t, uint32_t> spilled_words(const GuestRegisters& g, uint32_t sp) {
  std::map<uint32_t, uint32_t> m;
  for (int i = 0; i < 8; ++i) m[TR_HOME_SLOT(i)] = g.r[i];
  m[TR_HOME_SLOT(11)] = g.r11;
  m[TR_HOME_LR] = g.lr;
  m[TR_HOME_SP] = sp;
  m[TR_SP_STORED] = 1;
  m[TR_RUN_STATE] = RUN_STATE_HOST;
  return m;
}

// Runs a gate call that is expected to leave through an exit into the host.
inline DispatchCatch run_exit(Gate64Call& c) {
  return run_catching_dispatch([&] { gate64_call(&c); });
}

// True when the program runs under a signal storm (testhost/test_main.cpp).
inline bool storm_requested() {
  const char* e = getenv("KZO_SIGNAL_STORM");
  return e && *e;
}

// Runs one attempt of a check. Under the storm an attempt whose checks
// failed while a signal arrived is run again: where a signal lands in a
// window of the lookup, the lookup legitimately takes its miss path. An
// attempt that fails with no signal during it fails the test as usual.
inline void attempt(const std::function<void()>& body) {
  for (int tries = 0;; ++tries) {
    ::testing::TestPartResultArray failures;
    uint32_t before = SignalStorm::counts().signals;
    {
      ::testing::ScopedFakeTestPartResultReporter reporter(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
      body();
    }
    if (failures.size() == 0) return;
    if (SignalStorm::counts().signals == before || tries == 50) {
      for (int i = 0; i < failures.size(); ++i) {
        const auto& f = failures.GetTestPartResult(i);
        ADD_FAILURE_AT(f.file_name() ? f.file_name() : "?", f.line_number()) << f.message();
      }
      return;
    }
  }
}

// Base of the tests that run glue: loads the library and resets the
// stand-in. Under a signal storm a test repeats its runs of the glue
// repeats() times, so that signals land everywhere in it.
class Glue64Test : public ::testing::Test {
 protected:
  static int repeats(int under_storm = 300) { return storm_requested() ? under_storm : 1; }
  void SetUp() override {
    library();
    reset();
  }
};

}  // namespace glue64_test
