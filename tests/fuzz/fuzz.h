// The shared part of the differential fuzzers (tests/fuzz/<name>/): a seeded
// generator with draws weighted toward the edges, and the report through
// which a fuzzer hands back a failing case as replayable text.
//
// A fuzzer defines one kzo::fuzz::Fuzzer named kFuzzer. fuzz_main.cpp runs
// its batches until the time budget is spent, writes each failing case to
// tests/regressions/<name>/<name>-<seed>-<n>.case and, with --replay, feeds
// such files back to the fuzzer's replay function.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace kzo::fuzz {

// xoshiro256** seeded through splitmix64: the same seed gives the same cases.
class Rng {
 public:
  explicit Rng(uint64_t seed);
  uint64_t next();
  uint32_t u32() { return static_cast<uint32_t>(next() >> 32); }
  // Uniform in [0, n); n > 0.
  uint64_t below(uint64_t n);
  // Uniform in [lo, hi].
  int64_t range(int64_t lo, int64_t hi) { return lo + static_cast<int64_t>(below(static_cast<uint64_t>(hi - lo) + 1)); }
  bool one_in(uint64_t n) { return below(n) == 0; }
  double unit();  // uniform in [0, 1)
  // A length in [0, max], log-distributed: small lengths as often as large.
  size_t log_length(size_t max);
  // Bits of a double weighted toward the edges: zeros, denormals, the
  // smallest and largest normals, infinities, NaNs with random payloads,
  // values next to powers of two and to integers near 2^31, 2^32, 2^63, 2^64,
  // and otherwise uniform bits.
  uint64_t edgy_f64();
  uint32_t edgy_f32();
  uint16_t edgy_f16();
  // An integer weighted toward 0, +-1, the lane's extremes and their
  // neighbours; bits is 8, 16, 32 or 64.
  uint64_t edgy_int(int bits);
  template <class T>
  const T& pick(const std::vector<T>& v) { return v[below(v.size())]; }

 private:
  uint64_t s_[4];
};

// Where a batch hands back its failing cases. replay_text is what the
// fuzzer's replay function gets back (lines starting with '#' are comments
// and are not passed on); description is one line for the log.
class Report {
 public:
  void fail(const std::string& description, const std::string& replay_text);
  struct Case {
    std::string description, text;
  };
  std::vector<Case> cases;
  // Failures past this many are counted, not kept: one bad batch writes no
  // more case files than --max-failures asks for.
  size_t limit = SIZE_MAX;
  size_t dropped = 0;
};

struct Fuzzer {
  const char* name;     // the subsystem, as tools/fuzz --only names it
  const char* summary;  // one line for --help
  // Optional: called once before the first batch or replay (load the
  // library, set up a thread record, start a reference process...).
  void (*setup)();
  // Draws and checks a batch of cases; returns how many it checked. Called
  // until the time budget is spent, so a batch should take well under a
  // second.
  size_t (*batch)(Rng& rng, Report& report);
  // Runs one recorded case again: an empty string when it passes now,
  // otherwise what still differs.
  std::string (*replay)(const std::string& text);
};

extern const Fuzzer kFuzzer;

// Formatting helpers for replay texts: "key=value" lines.
std::string hex64(uint64_t v);
// The value of "key=" in text (empty when absent).
std::string field(const std::string& text, const std::string& key);
uint64_t field_u64(const std::string& text, const std::string& key);

}  // namespace kzo::fuzz
