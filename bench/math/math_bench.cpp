// Nanoseconds per call of each variant this processor runs, of cos through
// the dispatch slot (the exported symbol), of sine through record word 247
// and of the C library's i386 sin and cos, on arguments in [-pi, pi], in
// [-1e5, 1e5] and around 1e22; then the ratios of the C library's time to
// each (the fastest repetition of each; run with --benchmark_repetitions=5
// on a shared machine).
//
// With --processes=N the program instead starts itself N times afresh; each
// process times every figure in --windows=W consecutive windows of
// --window_ms milliseconds (all figures one after another in each window),
// and the first prints the minimum, median and maximum of each figure over
// all N*W windows, with the ratios to the C library timed in the same window:
// a slow spell that one process or one window falls into shows in the
// maximum instead of hiding behind the fastest repetition. With --dependent
// as well, each argument is made to depend on the previous call's result (it
// is a[i] + previous * 0), so that calls cannot overlap: the figures are
// then the latency of one call rather than the throughput of many.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_main.h"
#include "kzo/record_words.h"
#include "testhost/loader.h"
#include "trig_bench.h"

namespace {

using kzo_bench::Range;
using kzo_bench::ranges;
using kzo_bench::TrigFn;
using InPlaceFn = void (*)(double*);

// One pass over the arguments: through a function, or through an in-place
// record word (the argument copied to a slot, the result read back);
// dependent: each argument waits for the previous result.
struct Impl {
  std::string name;
  TrigFn f;
  InPlaceFn in_place;
  bool is_cos;
};

volatile double g_zero = 0.0;

double pass(const Impl& im, const double* a, size_t n, bool dependent = false) {
  double acc = 0;
  if (dependent) {
    const double zero = g_zero;
    double prev = 0;
    for (size_t i = 0; i < n; i++) {
      double v = a[i] + prev * zero;
      if (im.f) v = im.f(v);
      else im.in_place(&v);
      prev = v;
      acc += v;
    }
  } else if (im.f) {
    for (size_t i = 0; i < n; i++) acc += im.f(a[i]);
  } else {
    for (size_t i = 0; i < n; i++) {
      double v = a[i];
      im.in_place(&v);
      acc += v;
    }
  }
  return acc;
}

// kzo_bench::run for an in-place record word.
void run_in_place(benchmark::State& state, const Impl* im, const std::vector<double>* args) {
  size_t n = args->size();
  const double* a = args->data();
  for (auto _ : state) {
    double acc = pass(*im, a, n);
    benchmark::DoNotOptimize(acc);
  }
  state.SetItemsProcessed(state.iterations() * (int64_t)n);
  // Seconds per call (an inverted rate); the ratio table shows nanoseconds.
  state.counters["s_per_call"] =
      benchmark::Counter((double)state.iterations() * (double)n, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Collects ns per call by name for the ratio table: the fastest of the
// repetitions (--benchmark_repetitions), the least disturbed by other load.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ns;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration) continue;
      auto it = r.counters.find("s_per_call");
      if (it == r.counters.end()) continue;
      double v = it->second * 1e9;
      auto [pos, fresh] = ns.emplace(r.run_name.str(), v);
      if (!fresh && v < pos->second) pos->second = v;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

std::vector<Impl> implementations(const kzo::testhost::LoadedLibrary& lib) {
  __builtin_cpu_init();
  std::vector<Impl> impls;
  auto add = [&](const std::string& name, const std::string& symbol, bool is_cos) {
    impls.push_back({name, reinterpret_cast<TrigFn>(kzo::testhost::internal_symbol(symbol.c_str())), nullptr, is_cos});
  };
  struct V {
    const char* label;
    const char* suffix;
    bool ok;
  } vs[] = {{"x87", "x87", true},
            {"SSE2", "sse2", (bool)__builtin_cpu_supports("sse2")},
            {"SSSE3", "ssse3", (bool)__builtin_cpu_supports("ssse3")},
            {"SSE4.1", "sse41", (bool)__builtin_cpu_supports("sse4.1")},
            {"FMA", "fma", __builtin_cpu_supports("fma") && __builtin_cpu_supports("avx2")},
            {"AVX-512", "avx512", (bool)__builtin_cpu_supports("avx512f")}};
  for (auto& v : vs) {
    if (!v.ok) continue;
    add(std::string(v.label) + " cos", std::string("cos_") + v.suffix, true);
    add(std::string(v.label) + " sin", std::string("sin_") + v.suffix, false);
  }
  impls.push_back({"cos (dispatch)", reinterpret_cast<TrigFn>(dlsym(lib.handle, "cos")), nullptr, true});
  add("sin_entry (dispatch)", "sin_entry", false);
  impls.push_back({"sin (word 247)", nullptr, lib.entry<InPlaceFn>(kzo::word_apply_sin_in_place), false});
  impls.push_back({"glibc cos", static_cast<TrigFn>(&::cos), nullptr, true});
  impls.push_back({"glibc sin", static_cast<TrigFn>(&::sin), nullptr, false});
  return impls;
}

bool is_reference(const Impl& im) { return im.name.rfind("glibc", 0) == 0; }
const char* reference_of(const Impl& im) { return im.is_cos ? "glibc cos" : "glibc sin"; }

double now_seconds() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + 1e-9 * (double)t.tv_nsec;
}

// A gauge of the processor's floating-point throughput, timed in every
// window beside the figures: six independent chains of SSE2 additions and
// multiplications on registers only (no memory, no calls), 4096 rounds. A
// window in which it slows too has lost floating-point capacity to
// something outside this process (another hardware thread on the same
// core); a window in which only the figures slow points at their own code.
__attribute__((target("sse2"))) double register_loop() {
  double a = 1, b = 1, c = 1, d = 1, e = 1, f = 1;
  __asm__ volatile(
      "movl $4096, %%ecx\n"
      "1:\n\t"
      "addsd %0, %0\n\taddsd %1, %1\n\tmulsd %2, %2\n\t"
      "mulsd %3, %3\n\taddsd %4, %4\n\tmulsd %5, %5\n\t"
      "decl %%ecx\n\tjnz 1b"
      : "+x"(a), "+x"(b), "+x"(c), "+x"(d), "+x"(e), "+x"(f)
      :
      : "ecx", "cc");
  return a + b + c + d + e + f;
}
const char kLoopName[] = "register-only FP loop";

// A child of --processes: W windows, each timing every figure for about
// window_ms, right after it the register-only loop for a quarter of that;
// one line per figure and window: window, range, name, ns per call, ns per
// round of the loop.
void child_windows(const std::vector<Impl>& impls, int windows, double window_ms, bool dependent) {
  volatile double sink = 0;
  for (int w = 0; w < windows; w++) {
    for (auto& r : ranges()) {
      for (auto& im : impls) {
        size_t calls = 0;
        double t0 = now_seconds(), t1;
        do {
          sink = sink + pass(im, r.args.data(), r.args.size(), dependent);
          calls += r.args.size();
          t1 = now_seconds();
        } while (t1 - t0 < window_ms * 1e-3);
        double figure = (t1 - t0) / (double)calls * 1e9;
        size_t rounds = 0;
        t0 = now_seconds();
        do {
          sink = sink + register_loop();
          rounds += 4096;
          t1 = now_seconds();
        } while (t1 - t0 < window_ms * 0.25e-3);
        printf("%d\t%s\t%s\t%.4f\t%.4f\n", w, r.name, im.name.c_str(), figure, (t1 - t0) / (double)rounds * 1e9);
      }
    }
  }
  fflush(stdout);
}

// Pearson's correlation of two series of equal length.
double correlation(const std::vector<double>& x, const std::vector<double>& y) {
  size_t n = std::min(x.size(), y.size());
  if (n < 2) return 0;
  double mx = 0, my = 0;
  for (size_t i = 0; i < n; i++) mx += x[i], my += y[i];
  mx /= (double)n;
  my /= (double)n;
  double sxy = 0, sxx = 0, syy = 0;
  for (size_t i = 0; i < n; i++) {
    sxy += (x[i] - mx) * (y[i] - my);
    sxx += (x[i] - mx) * (x[i] - mx);
    syy += (y[i] - my) * (y[i] - my);
  }
  return sxx > 0 && syy > 0 ? sxy / sqrt(sxx * syy) : 0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// The parent of --processes: starts the children one after another and
// reports every figure over all their windows.
int parent_windows(const std::vector<Impl>& impls, int processes, int windows, double window_ms, bool dependent) {
  char self[4096];
  ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) return 1;
  self[len] = 0;
  // ns[range][name] = one value per window, in the order taken; the windows
  // of all figures line up (same process, same window number).
  std::map<std::string, std::map<std::string, std::vector<double>>> ns, loop_ns;
  for (int p = 0; p < processes; p++) {
    std::string cmd = std::string("'") + self + "' --child_windows=" + std::to_string(windows) +
                      " --window_ms=" + std::to_string(window_ms) + (dependent ? " --dependent=1" : "");
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) return 1;
    char line[512];
    while (fgets(line, sizeof line, f)) {
      char* fields[5];
      char* save = nullptr;
      int k = 0;
      for (char* t = strtok_r(line, "\t\n", &save); t && k < 5; t = strtok_r(nullptr, "\t\n", &save)) fields[k++] = t;
      if (k != 5) continue;
      ns[fields[1]][fields[2]].push_back(atof(fields[3]));
      loop_ns[fields[1]][fields[2]].push_back(atof(fields[4]));
      loop_ns["all"][kLoopName].push_back(atof(fields[4]));
    }
    if (pclose(f) != 0) {
      fprintf(stderr, "process %d failed\n", p);
      return 1;
    }
  }
  for (const Impl& im : impls)
    if (im.name == "cos (dispatch)") im.f(0.5);
  uint32_t level = *reinterpret_cast<uint32_t*>(kzo::testhost::internal_symbol("math_dispatch_level"));
  printf("%d processes x %d windows of %.0f ms; ns per call, min / median / max over the %d windows (dispatch "
         "level %u)\n",
         processes, windows, window_ms, processes * windows, level);
  if (dependent) printf("each argument depends on the previous result: ns per call is the latency of one call\n");
  printf("ratio = glibc i386 time / libkzo time with both taken in the same window: worst window, median\n");
  printf("spread = slowest window / fastest window\n");
  printf("r(loop) = correlation over the windows with the register-only FP loop timed right after each\n\n");
  const std::vector<double>& loop = loop_ns["all"][kLoopName];
  if (!loop.empty()) {
    double lo = *std::min_element(loop.begin(), loop.end()), hi = *std::max_element(loop.begin(), loop.end());
    printf("%-24s %8.3f %8.3f %8.3f %6.2fx  (ns per round)\n\n", kLoopName, lo, median(loop), hi, hi / lo);
  }
  for (auto& r : ranges()) {
    printf("%s\n", r.name);
    printf("  %-22s %8s %8s %8s %7s %15s %8s\n", "", "min", "median", "max", "spread", "ratio worst/med", "r(loop)");
    for (auto& im : impls) {
      const std::vector<double>& v = ns[r.name][im.name];
      if (v.empty()) continue;
      double lo = *std::min_element(v.begin(), v.end()), hi = *std::max_element(v.begin(), v.end());
      printf("  %-22s %8.2f %8.2f %8.2f %6.2fx", im.name.c_str(), lo, median(v), hi, hi / lo);
      if (!is_reference(im)) {
        const std::vector<double>& ref = ns[r.name][reference_of(im)];
        std::vector<double> ratio;
        for (size_t i = 0; i < v.size() && i < ref.size(); i++) ratio.push_back(ref[i] / v[i]);
        if (!ratio.empty())
          printf(" %7.2fx %6.2fx", *std::min_element(ratio.begin(), ratio.end()), median(ratio));
      } else {
        printf(" %15s", "");
      }
      printf(" %8.2f\n", correlation(v, loop_ns[r.name][im.name]));
    }
  }
  return 0;
}

// The program's own options, as --name=value or --name value, each a whole number
// from `least` to `most`; taken out of argv so that Google Benchmark sees only
// its flags. Returns whether the option was given.
bool own_option(int& argc, char** argv, const char* name, double least, double most, double* value) {
  size_t n = strlen(name);
  for (int i = 1; i < argc; i++) {
    if (strncmp(argv[i], name, n) != 0 || (argv[i][n] != '=' && argv[i][n] != 0)) continue;
    int taken = argv[i][n] == '=' ? 1 : 2;
    const char* text = taken == 1 ? argv[i] + n + 1 : (i + 1 < argc ? argv[i + 1] : nullptr);
    if (!text) kzo_bench::refuse(argv[0], "a value must follow", name);
    char* end = nullptr;
    double v = strtod(text, &end);
    if (end == text || *end != 0 || !(v >= least && v <= most) || v != (double)(long long)v) {
      std::string what = std::string(name) + (most == least + 1 ? " takes 0 or 1" : " takes a number of at least 1");
      kzo_bench::refuse(argv[0], (what + ", not").c_str(), text);
    }
    *value = v;
    for (int j = i; j + taken <= argc; j++) argv[j] = argv[j + taken];
    argc -= taken;
    return true;
  }
  return false;
}

const char kUsage[] =
    "  --processes N    start N fresh processes of this program, time every figure in\n"
    "                   windows in each and print minimum, median and maximum over all\n"
    "  --windows W      windows per process (default 3)\n"
    "  --window_ms T    milliseconds per window (default 20)\n"
    "  --dependent 0|1  1: each argument waits for the previous call's result (latency)\n"
    "Without --processes: one Google Benchmark run and the table of ratios.\n";

}  // namespace

int main(int argc, char** argv) {
  kzo_bench::answer_help(argc, argv, kUsage);
  double processes = 0, windows = 3, window_ms = 20, child = 0, dependent = 0;
  const double any = 1e9;
  own_option(argc, argv, "--processes", 1, any, &processes);
  own_option(argc, argv, "--windows", 1, any, &windows);
  own_option(argc, argv, "--window_ms", 1, any, &window_ms);
  own_option(argc, argv, "--dependent", 0, 1, &dependent);
  bool is_child = own_option(argc, argv, "--child_windows", 1, any, &child);
  if (processes > 0 || is_child) {
    if (argc > 1) kzo_bench::refuse(argv[0], "unknown option or bad value:", argv[1]);
  } else {
    kzo_bench::initialize(&argc, argv);
  }
  const auto& lib = kzo::testhost::library();
  std::vector<Impl> impls = implementations(lib);
  if (is_child) {
    child_windows(impls, (int)child, window_ms, dependent != 0);
    return 0;
  }
  if (processes > 0) return parent_windows(impls, (int)processes, (int)windows, window_ms, dependent != 0);

  for (auto& r : ranges())
    for (auto& im : impls) {
      std::string name = im.name + " " + r.name;
      if (im.f) benchmark::RegisterBenchmark(name.c_str(), kzo_bench::run, im.f, &r.args);
      else benchmark::RegisterBenchmark(name.c_str(), run_in_place, &im, &r.args);
    }

  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);

  printf("\nglibc i386 time / libkzo time (higher is faster than glibc); level %u\n",
         *reinterpret_cast<uint32_t*>(kzo::testhost::internal_symbol("math_dispatch_level")));
  printf("%-22s", "");
  for (auto& r : ranges()) printf("%14s", r.name);
  printf("\n");
  for (auto& im : impls) {
    if (is_reference(im)) continue;
    printf("%-22s", im.name.c_str());
    for (auto& r : ranges()) {
      double mine = rep.ns[im.name + " " + r.name];
      double ref = rep.ns[std::string(reference_of(im)) + " " + r.name];
      if (mine > 0 && ref > 0) printf("%8.2f ns %4.1fx", mine, ref / mine);
      else printf("%14s", "-");
    }
    printf("\n");
  }
  printf("%-22s", "glibc cos / sin");
  for (auto& r : ranges())
    printf("  %5.1f/%5.1f ns", rep.ns[std::string("glibc cos ") + r.name], rep.ns[std::string("glibc sin ") + r.name]);
  printf("\n");
  return 0;
}
