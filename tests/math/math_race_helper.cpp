// One fresh process per race: loads the library (nothing bound yet), lets
// several threads make their first calls of cos, sin and the rounding-mode
// setter at the same moment, and checks that every result is right and each
// slot ended up holding the one candidate of the processor's level.
// Exit status 0 on success; a line on stderr for each fault.
#include <dlfcn.h>
#include <math.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kzo/record_words.h"
#include "testhost/loader.h"
#include "tests/math/math_support.h"

using kzo::testhost::internal_symbol;

namespace {

// Start gate: each worker increments ready and then yields until go turns true, so main releases
// them only once all kThreads are running and their first calls overlap.
std::atomic<int> ready{0};
std::atomic<bool> go{false};
constexpr int kThreads = 8;

// Views a library variable in place rather than copying it, so a read after the joins sees what
// the workers stored. T has to match the variable's real width.
template <class T>
T& at(const char* name) {
  return *reinterpret_cast<T*>(internal_symbol(name));
}

}  // namespace

int main() {
  const auto& lib = kzo::testhost::library();
  int faults = 0;
  auto fault = [&](const char* what) {
    fprintf(stderr, "race: %s\n", what);
    faults++;
  };
  // An unbound slot holds the address of its own resolver. This check must come before any call
  // below, because a first call replaces that address.
  if (at<uintptr_t>("cos_dispatch_slot") != internal_symbol("cos_resolver") ||
      at<uintptr_t>("sin_dispatch_slot") != internal_symbol("sin_resolver") ||
      at<uintptr_t>("round_mode_slot") != internal_symbol("round_mode_resolver") ||
      at<uint32_t>("math_dispatch_level") != 0 || at<uint64_t>("cpu_feature_mask") != 0)
    fault("something was bound or computed before the first call");

  // Looked up through the library's handle, since a plain cos would name the one this program
  // links against.
  auto exported_cos = reinterpret_cast<double (*)(double)>(dlsym(lib.handle, "cos"));
  auto sin_in_place = lib.entry<void (*)(double*)>(kzo::word_apply_sin_in_place);
  auto cos_in_place = lib.entry<void (*)(double*)>(kzo::word_apply_cos_in_place);
  auto set_round_mode = reinterpret_cast<int32_t (*)(int32_t)>(internal_symbol("set_round_mode"));
  if (!exported_cos || !set_round_mode) fault("entries missing");

  std::vector<double> args(kThreads * 3);
  // Thread t owns elements 3t to 3t+2; the 24 values run from -3.0 to 5.51.
  for (size_t i = 0; i < args.size(); i++) args[i] = 0.37 * (double)i - 3.0;
  // Sized before any thread starts and written only at index t, so the workers need no lock.
  std::vector<double> got_cos(kThreads), got_sin(kThreads), got_cos2(kThreads);
  std::vector<int32_t> got_mode(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    // t is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, t] {
      ready++;
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      // Each thread starts with a different entry so that all three
      // resolvers run concurrently.
      double a = args[3 * t], b = args[3 * t + 1], c = args[3 * t + 2];
      // With eight threads, 0, 3 and 6 start with cosine, 1, 4 and 7 with sine, 2 and 5 with the
      // rounding mode.
      switch (t % 3) {
        case 0:
          got_cos[t] = exported_cos(a);
          sin_in_place(&b);
          got_mode[t] = set_round_mode(0);
          break;
        case 1:
          sin_in_place(&b);
          got_mode[t] = set_round_mode(0);
          got_cos[t] = exported_cos(a);
          break;
        default:
          got_mode[t] = set_round_mode(0);
          got_cos[t] = exported_cos(a);
          sin_in_place(&b);
          break;
      }
      cos_in_place(&c);
      got_sin[t] = b;
      got_cos2[t] = c;
    });
  }
  while (ready.load() < kThreads) std::this_thread::yield();
  go.store(true, std::memory_order_release);
  for (auto& th : threads) th.join();

  // Read after the joins, which order the workers' writes before these plain loads.
  uint32_t level = at<uint32_t>("math_dispatch_level");
  uint64_t mask = at<uint64_t>("cpu_feature_mask");
  auto level_from_mask = reinterpret_cast<uint32_t (*)(uint64_t)>(internal_symbol("math_level_from_mask"));
  if (level < 1 || level > 12 || level != level_from_mask(mask)) fault("level does not follow the mask");
  const kzo::mathtest::DispatchRow& row = kzo::mathtest::dispatch_table()[level];
  if (at<uintptr_t>("cos_dispatch_slot") != row.cos) fault("cosine slot is not the level's candidate");
  if (at<uintptr_t>("sin_dispatch_slot") != row.sin) fault("sine slot is not the level's candidate");
  if (at<uintptr_t>("round_mode_slot") != row.round_mode) fault("rounding-mode slot is not the level's candidate");
  auto bound_cos = reinterpret_cast<double (*)(double)>(row.cos);
  auto bound_sin = reinterpret_cast<double (*)(double)>(row.sin);
  for (int t = 0; t < kThreads; t++) {
    double a = args[3 * t], b = args[3 * t + 1], c = args[3 * t + 2];
    double wc = bound_cos(a), ws = bound_sin(b), wc2 = bound_cos(c);
    // Compared exactly: the same candidate on the same argument must repeat its result, and a
    // tolerance could hide a call that ran a different one.
    if (got_cos[t] != wc || got_sin[t] != ws || got_cos2[t] != wc2) fault("a first call returned another result");
    // An independent check, since a candidate that is consistently wrong would pass the comparison
    // above.
    if (fabs(got_cos[t] - cos(a)) > 1e-15 || fabs(got_sin[t] - sin(b)) > 1e-15) fault("a first call is wrong");
    if (got_mode[t] != 0) fault("set_round_mode(0) refused");
  }
  printf("level %u, mask %#llx: %s\n", level, (unsigned long long)mask, faults ? "FAULTS" : "ok");
  // Reduced to 0 or 1 because an exit status keeps only eight bits: 256 faults would read as
  // success.
  return faults ? 1 : 0;
}
