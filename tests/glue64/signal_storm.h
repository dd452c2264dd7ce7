// A timer that signals one thread every few microseconds, for running the
// glue's tests once more while signals arrive in the middle of everything.
//
// The handler only counts (a process-wide counter: it may run while gs
// holds the platform's thread segment, so it must not use thread-local
// storage) and writes a few hundred bytes of its own stack, so that data
// kept below a stack pointer is overwritten as a real handler would.
// start_if_requested() arms the storm for the calling thread when the
// environment variable KZO_SIGNAL_STORM is set (its value: the period in
// microseconds, default 20; a delivery costs several microseconds on a
// virtual machine, and much shorter periods starve the thread);
// stop_and_check() disarms it and adds the signals taken to the test's
// tally. Tests repeat their runs of the glue under the storm so that short
// ones take signals too; at the end the tally is printed per test, and a
// test that never took a signal fails the run, so a storm that did not
// happen cannot pass.
#pragma once
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>

namespace glue64_test {

inline std::atomic<uint64_t> g_storm_signals{0};

extern "C" inline void storm_handler(int) {
  volatile char scribble[512];
  for (size_t i = 0; i < sizeof scribble; i += 8) scribble[i] = static_cast<char>(i);
  g_storm_signals.fetch_add(1, std::memory_order_relaxed);
}

// Signals taken per test over all repetitions, printed at the end.
class StormTally : public ::testing::Environment {
 public:
  static StormTally& instance() {
    static StormTally* t = static_cast<StormTally*>(::testing::AddGlobalTestEnvironment(new StormTally));
    return *t;
  }
  void count_repeats(const std::atomic<uint64_t>* r) { repeats_ = r; }
  void add(const std::string& test, uint64_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    counts_[test] += n;
  }
  void TearDown() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (counts_.empty()) return;
    uint64_t total = 0;
    for (const auto& [name, n] : counts_) {
      printf("signal storm: %8llu signals in %s\n", static_cast<unsigned long long>(n), name.c_str());
      total += n;
      EXPECT_GT(n, 0u) << name << " ran under the storm but took no signal";
    }
    printf("signal storm: %8llu signals in all\n", static_cast<unsigned long long>(total));
    if (repeats_) printf("signal storm: %8llu checks run again after a signal changed their outcome\n",
                         static_cast<unsigned long long>(repeats_->load()));
  }

 private:
  std::mutex mutex_;
  std::map<std::string, uint64_t> counts_;
  const std::atomic<uint64_t>* repeats_ = nullptr;
};

inline bool storm_requested() {
  const char* e = getenv("KZO_SIGNAL_STORM");
  return e && *e;
}

class SignalStorm {
 public:
  SignalStorm() = default;
  SignalStorm(const SignalStorm&) = delete;
  SignalStorm& operator=(const SignalStorm&) = delete;
  ~SignalStorm() { stop(); }

  static int signal_number() { return SIGRTMIN + 3; }

  void start() {
    if (armed_) return;
    struct sigaction sa{};
    sa.sa_handler = storm_handler;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(signal_number(), &sa, nullptr);
    sigevent ev{};
    ev.sigev_notify = SIGEV_THREAD_ID;
    ev.sigev_signo = signal_number();
    ev._sigev_un._tid = static_cast<pid_t>(syscall(SYS_gettid));
    if (timer_create(CLOCK_MONOTONIC, &ev, &timer_) != 0) {
      ADD_FAILURE() << "timer_create failed";
      return;
    }
    long us = 20;
    if (const char* e = getenv("KZO_SIGNAL_STORM")) us = atol(e) > 0 ? atol(e) : 20;
    itimerspec its{};
    its.it_value.tv_nsec = us * 1000;
    its.it_interval.tv_nsec = us * 1000;
    timer_settime(timer_, 0, &its, nullptr);
    start_count_ = g_storm_signals.load();
    armed_ = true;
  }
  void start_if_requested() {
    if (storm_requested()) start();
  }
  // Registers the tally before the first test (call from main or SetUp).
  static void prepare() { if (storm_requested()) StormTally::instance(); }
  // Signals taken since start.
  uint64_t stop() {
    if (!armed_) return 0;
    timer_delete(timer_);
    armed_ = false;
    return taken_ = g_storm_signals.load() - start_count_;
  }
  void stop_and_check() {
    if (!armed_) return;
    uint64_t n = stop();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    StormTally::instance().add(info ? std::string(info->test_suite_name()) + "." + info->name() : "?", n);
  }
  uint64_t taken() const { return taken_; }

 private:
  timer_t timer_{};
  bool armed_ = false;
  uint64_t start_count_ = 0;
  uint64_t taken_ = 0;
};

}  // namespace glue64_test
