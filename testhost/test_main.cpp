// main() of the test programs. With KZO_SIGNAL_STORM=<microseconds> in the
// environment the whole run takes place under a signal storm on the test
// thread (testhost/storm.h); the signals each test suite took are reported
// at the end, and the program fails when none landed in libkzo.so, or none in
// the library's 64-bit code although 64-bit code ran.
#include <stdio.h>
#include <stdlib.h>

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "testhost/storm.h"

namespace {

using kzo::testhost::SignalStorm;
using kzo::testhost::StormCounts;

class StormReport : public testing::EmptyTestEventListener {
 public:
  void OnTestSuiteStart(const testing::TestSuite&) override {
    SignalStorm::find_library();
    start_ = SignalStorm::counts();
  }
  void OnTestSuiteEnd(const testing::TestSuite& suite) override {
    parts_[suite.name()] += SignalStorm::counts() - start_;
  }
  // The library is loaded by the first test that needs it.
  void OnTestStart(const testing::TestInfo&) override { SignalStorm::find_library(); }

  // Prints a line per suite and one for the program; true when the program
  // took signals in libkzo.so, and in its 64-bit code if it ran any.
  bool report() const {
    StormCounts all;
    for (const auto& [name, c] : parts_) {
      print(name.c_str(), c, "");
      all += c;
    }
    const char* fault = nullptr;
    if (all.library32 + all.library64 == 0) fault = ": FAILED, no signal landed in libkzo.so";
    else if (all.in_64bit && !all.library64) fault = ": FAILED, 64-bit code ran, but no signal landed in the library's";
    print("all", all, fault ? fault : "");
    return !fault;
  }
  static void print(const char* name, const StormCounts& c, const char* verdict) {
    printf("[  STORM   ] %s: %u signals, %u in 64-bit code; in libkzo.so %u in 32-bit, %u in 64-bit code%s\n", name,
           c.signals, c.in_64bit, c.library32, c.library64, verdict);
  }

 private:
  StormCounts start_;
  std::map<std::string, StormCounts> parts_;
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const char* storm_us = getenv("KZO_SIGNAL_STORM");
  if (!storm_us || !*storm_us) return RUN_ALL_TESTS();

  const long period_ns = strtol(storm_us, nullptr, 10) * 1000;
  if (period_ns <= 0 || period_ns >= 1000000000) {
    fprintf(stderr, "KZO_SIGNAL_STORM=%s: want a period in microseconds\n", storm_us);
    return 2;
  }
  auto* report = new StormReport;
  testing::UnitTest::GetInstance()->listeners().Append(report);  // owned by gtest
  int rc;
  {
    SignalStorm storm(period_ns);
    rc = RUN_ALL_TESTS();
  }
  fflush(stdout);
  if (!report->report()) rc = 1;
  return rc;
}
