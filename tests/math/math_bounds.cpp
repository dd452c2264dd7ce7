// The long accuracy run behind the stated bounds (accuracy_bounds.h): the
// maximum error in ulps of every routine's sine and cosine against MPFR over
// as many arguments as asked for, run by hand, not by ctest:
//   build/tests/math/math_bounds --arguments 1e9 --threads 8 --minutes 40
// Each thread draws, in turn, an argument uniform in [-pi, pi], one uniform
// in [-1e6, 1e6] and one from any binade (the random arguments), and after
// every third of them one near-midpoint argument: a random one, a place
// worth a look (method boundaries, table angles, multiples of pi/4) or the
// thread's worst argument so far for one routine and function, moved by the
// midpoint finder so that its exact sine or cosine lies next to a rounding
// midpoint. One MPFR call per argument gives both exact values for all
// routines. Prints, per routine and function, the maximum, the argument
// where it is reached and the arguments measured, and which stated bounds
// the run exceeds (exit status 1 then); the same table, so far, every ten
// minutes. It stops after the random arguments asked for or the time given,
// whichever comes first.
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "tests/math/accuracy_bounds.h"
#include "tests/math/math_draws.h"

using namespace kzo::mathtest;

namespace {

struct Worst {
  double err = 0, x = 0;
  void add(double e, double at) {
    if (e > err || (e == err && at < x)) err = e, x = at;
  }
};

struct Tally {
  std::vector<Worst> worst;  // routine * 2 + (cosine ? 0 : 1)
  uint64_t random = 0, midpoint = 0;
};

const std::vector<Routine>& all_routines() {
  static const std::vector<Routine> r = routines();
  return r;
}

class Runner {
 public:
  Runner(uint64_t seed) : g_(seed) { t_.worst.resize(2 * all_routines().size()); }

  void measure(double x, bool midpoint) {
    sc_.set(x);
    const auto& rs = all_routines();
    for (size_t i = 0; i < rs.size(); i++) {
      if (!rs[i].cos) continue;
      t_.worst[2 * i].add(sc_.cos.ulps(rs[i].cos(x)), x);
      t_.worst[2 * i + 1].add(sc_.sin.ulps(rs[i].sin(x)), x);
    }
    (midpoint ? t_.midpoint : t_.random)++;
  }

  double random_argument(int kind) {
    switch (kind) {
      case 0: return uniform(g_, -M_PI, M_PI);
      case 1: return uniform(g_, -1e6, 1e6);
      default: return any_binade(g_);
    }
  }

  double midpoint_argument() {
    const bool cosine = g_.next() & 1;
    switch (g_.next() % 4) {
      case 0: return finder_.near(random_argument(static_cast<int>(g_.next() % 3)), cosine, 0.05, g_.next());
      case 1: return finder_.near(near_a_place(g_), cosine, 0.05, g_.next());
      default: {  // around a worst argument: moved by up to 2^-8 of itself, then to a midpoint
        const size_t slot = g_.next() % t_.worst.size();
        const Worst& w = t_.worst[slot];
        if (w.x == 0) return finder_.near(random_argument(0), cosine, 0.05, g_.next());
        double x = w.x;
        if (g_.next() & 1)
          x *= 1 + (g_.next() & 1 ? 1 : -1) * ldexp(1 + unit(g_), -8 - static_cast<int>(g_.next() % 45));
        const double excess = w.err - 0.5;
        return finder_.near(x, slot % 2 == 0, excess > 0.01 ? 1.25 * excess : 0.02, g_.next());
      }
    }
  }

  // Runs until `count` random arguments are measured or `stop` is set.
  void run(uint64_t count, const std::atomic<bool>& stop, std::atomic<uint64_t>& progress) {
    for (uint64_t i = 0; i < count && !stop.load(std::memory_order_relaxed); i++) {
      measure(random_argument(static_cast<int>(i % 3)), false);
      if (i % 3 == 2) measure(midpoint_argument(), true);
      if ((i & 4095) == 4095) {
        progress.fetch_add(4096, std::memory_order_relaxed);
        std::lock_guard<std::mutex> hold(lock_);
        shown_ = t_;
      }
    }
    std::lock_guard<std::mutex> hold(lock_);
    shown_ = t_;
  }

  // What the thread has measured, as of its last 4096 random arguments.
  Tally tally() {
    std::lock_guard<std::mutex> hold(lock_);
    return shown_;
  }

 private:
  SplitMix g_;
  SinCos sc_;
  MidpointFinder finder_;
  Tally t_, shown_;
  std::mutex lock_;
};

// Prints the table of all threads' maxima; returns how many stated bounds
// they exceed.
int print_table(const std::vector<Runner*>& runners, double seconds, const char* when) {
  const auto& rs = all_routines();
  Tally all;
  all.worst.resize(2 * rs.size());
  for (Runner* r : runners) {
    const Tally t = r->tally();
    for (size_t i = 0; i < t.worst.size(); i++) all.worst[i].add(t.worst[i].err, t.worst[i].x);
    all.random += t.random;
    all.midpoint += t.midpoint;
  }
  char date[32];
  const time_t now = time(nullptr);
  strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", gmtime(&now));
  printf("\nmath_bounds, %s (%s): %llu random + %llu near-midpoint = %llu arguments per routine and function, %.0f s\n",
         date, when, static_cast<unsigned long long>(all.random), static_cast<unsigned long long>(all.midpoint),
         static_cast<unsigned long long>(all.random + all.midpoint), seconds);
  printf("| routine | function | max ulp | at | stated bound |\n|---|---|---|---|---|\n");
  int exceeded = 0;
  for (size_t i = 0; i < rs.size(); i++) {
    if (!rs[i].cos) continue;
    const StatedBound* b = stated_bound(rs[i].name);
    for (int f = 0; f < 2; f++) {
      const Worst& w = all.worst[2 * i + f];
      const double bound = b ? (f == 0 ? b->cos_ulps : b->sin_ulps) : 0;
      const bool over = !(w.err <= bound);
      exceeded += over;
      printf("| %s | %s | %.6f | %a | %.3f%s |\n", rs[i].name, f == 0 ? "cos" : "sin", w.err, w.x, bound,
             over ? " EXCEEDED" : "");
    }
  }
  fflush(stdout);
  return exceeded;
}

uint64_t parse_count(const char* s) {
  char* end;
  const double v = strtod(s, &end);
  if (*end || !(v >= 1)) {
    fprintf(stderr, "math_bounds: not a count: %s\n", s);
    exit(2);
  }
  return static_cast<uint64_t>(v);
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t count = 100000000, seed = 0x6d617468;
  unsigned threads = 8;
  double minutes = 1e9;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    if (i + 1 < argc && a == "--arguments") count = parse_count(argv[++i]);
    else if (i + 1 < argc && a == "--threads") threads = static_cast<unsigned>(parse_count(argv[++i]));
    else if (i + 1 < argc && a == "--seed") seed = strtoull(argv[++i], nullptr, 0);
    else if (i + 1 < argc && a == "--minutes") minutes = strtod(argv[++i], nullptr);
    else {
      fprintf(stderr,
              "usage: math_bounds [--arguments N (random ones, default 1e8)] [--threads T] [--seed S] "
              "[--minutes M]\n");
      return a == "--help" ? 0 : 2;
    }
  }
  const auto& rs = all_routines();
  for (const Routine& r : rs)
    if (!r.cos) printf("%s: skipped, this processor lacks %s\n", r.name, r.needs);
  printf("math_bounds: %llu random arguments and about a third as many near-midpoint ones, %u threads, seed 0x%llx\n",
         static_cast<unsigned long long>(count), threads, static_cast<unsigned long long>(seed));
  fflush(stdout);

  std::vector<Runner*> runners;
  for (unsigned t = 0; t < threads; t++) runners.push_back(new Runner(seed * 0x100 + t));
  // The two arguments that showed the bounds measured on the test's own set
  // were not bounds.
  runners[0]->measure(0x1.80800281a4458p-1, true);
  runners[0]->measure(0x1.241ffd599778p+16, true);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> progress{0};
  std::atomic<unsigned> finished{0};
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; t++)
    pool.emplace_back([&, t] {
      runners[t]->run(count / threads + (t < count % threads), stop, progress);
      finished++;
    });
  for (int tick = 1; finished.load() < threads; tick++) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (elapsed() >= minutes * 60) stop = true;
    if (tick % 60 == 0) printf("  %.0f s: %.3g random arguments\n", elapsed(), static_cast<double>(progress.load()));
    if (tick % 600 == 0) print_table(runners, elapsed(), "so far");
    fflush(stdout);
  }
  for (auto& th : pool) th.join();
  const int exceeded = print_table(runners, elapsed(), stop ? "stopped at the time given" : "done");
  return exceeded ? 1 : 0;
}
