// main() of the fuzzers: options, the time budget, failing cases written to
// files, and their replay. See fuzz.h.
#include "tests/fuzz/fuzz.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

#ifndef KZO_SOURCE_DIR
#error "KZO_SOURCE_DIR must name the source tree"
#endif

namespace kzo::fuzz {

namespace {

uint64_t splitmix(uint64_t& x) {
  uint64_t z = (x += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

}  // namespace

// splitmix steps this by-value copy of seed four times. Its mixing is reversible, so the four
// words all differ and s_ can't be all zeros, a state next() would never leave.
Rng::Rng(uint64_t seed) {
  for (auto& s : s_) s = splitmix(seed);
}

// The result and t are taken from s_[1] before the update changes it. The xor steps feed on one
// another, so another order would give another sequence for the same seed.
uint64_t Rng::next() {
  const uint64_t result = rotl(s_[1] * 5, 7) * 9;
  const uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = rotl(s_[3], 45);
  return result;
}

// limit is a multiple of n. With n = 10, UINT64_MAX ends in 615 and limit in 610, so the top six
// values are drawn again; kept, they would favour the remainders 0 to 5.
uint64_t Rng::below(uint64_t n) {
  // Rejection keeps the draw unbiased for every n.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  uint64_t x;
  do x = next();
  while (x >= limit);
  return x % n;
}

double Rng::unit() { return static_cast<double>(next() >> 11) * 0x1p-53; }

// Draws a bit count, then a value of that many bits. For max = 100, top becomes 7 and bits is 0 to
// 7: 0 gives length 0, 7 gives 64..127 with anything past 100 cut to 100, so max comes up more
// often than its neighbours.
size_t Rng::log_length(size_t max) {
  if (max == 0) return 0;
  int top = 0;
  while ((uint64_t{1} << top) <= max && top < 63) ++top;
  const int bits = static_cast<int>(below(static_cast<uint64_t>(top) + 1));
  if (bits == 0) return 0;
  const uint64_t lo = uint64_t{1} << (bits - 1);
  const uint64_t v = lo + below(lo);
  return v > max ? max : static_cast<size_t>(v);
}

namespace {

// Shared by the three widths: sign, exponent field, mantissa field.
uint64_t edgy_float(Rng& r, int ebits, int mbits) {
  const uint64_t emax = (uint64_t{1} << ebits) - 1;
  const uint64_t mmask = (uint64_t{1} << mbits) - 1;
  const uint64_t bias = emax >> 1;
  const uint64_t sign = r.next() & 1;
  uint64_t e, m;
  switch (r.below(10)) {
    case 0: e = 0; m = r.one_in(3) ? 0 : (r.next() & mmask); break;             // zero, denormal
    case 1: e = r.one_in(2) ? 1 : emax - 1; m = r.one_in(2) ? 0 : mmask; break;  // normal extremes
    // The | 1 keeps the mantissa nonzero, since zero would make an infinity. Its top bit stays
    // random, so signalling NaNs come up too.
    case 2: e = emax; m = r.one_in(3) ? 0 : (r.next() & mmask) | 1; break;       // inf, NaN
    case 3: e = emax; m = (uint64_t{1} << (mbits - 1)) | (r.next() & mmask); break;  // quiet NaN
    case 4:  // next to a power of two
      e = bias + r.range(-8, 70);
      m = r.one_in(2) ? (r.next() & 3) : mmask - (r.next() & 3);
      break;
    case 5: {  // around the integers 2^15, 2^16, 2^31, 2^32, 2^63, 2^64 and halves
      static const int kTops[] = {15, 16, 31, 32, 63, 64, 0, 1};
      // With 31 drawn, 1 subtracted and a mantissa of mmask, this is the largest value below 2^31.
      e = bias + kTops[r.below(8)] - (r.next() & 1);
      m = r.one_in(2) ? mmask - (r.next() & 7) : (r.next() & 7);
      break;
    }
    case 6:  // small integers and halves
      e = bias + r.range(-2, 12);
      // Keeps the top 13 mantissa bits. At exponent 12 the lowest of them is worth one half;
      // smaller exponents allow finer fractions.
      m = (r.next() & mmask) & ~(mmask >> std::min<uint64_t>(mbits, 13));
      break;
    default: e = r.next() & emax; m = r.next() & mmask; break;
  }
  // Matters for the 16-bit width: bias 15 plus 70 is 85, which would run past the 5-bit field into
  // the sign. Cut to 31, it gives an infinity or a NaN.
  if (e > emax) e = emax;
  return (sign << (ebits + mbits)) | (e << mbits) | (m & mmask);
}

}  // namespace

uint64_t Rng::edgy_f64() { return edgy_float(*this, 11, 52); }
uint32_t Rng::edgy_f32() { return static_cast<uint32_t>(edgy_float(*this, 8, 23)); }
uint16_t Rng::edgy_f16() { return static_cast<uint16_t>(edgy_float(*this, 5, 10)); }

uint64_t Rng::edgy_int(int bits) {
  const uint64_t mask = bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
  const uint64_t smax = mask >> 1;
  const int64_t d = range(-2, 2);
  uint64_t v;
  switch (below(6)) {
    // A negative d wraps, and the final mask cuts it to the lane: at 8 bits, -2 becomes 0xfe.
    case 0: v = static_cast<uint64_t>(d); break;
    case 1: v = smax + static_cast<uint64_t>(d); break;           // around the signed maximum
    case 2: v = smax + 1 + static_cast<uint64_t>(d); break;       // around the signed minimum
    case 3: v = (uint64_t{1} << below(static_cast<uint64_t>(bits))) + static_cast<uint64_t>(d); break;
    default: v = next(); break;
  }
  return v & mask;
}

void Report::fail(const std::string& description, const std::string& replay_text) {
  if (cases.size() >= limit) {
    ++dropped;
    return;
  }
  cases.push_back({description, replay_text});
}

std::string hex64(uint64_t v) {
  char b[24];
  snprintf(b, sizeof b, "0x%016llx", static_cast<unsigned long long>(v));
  return b;
}

// Matches only at the start of a line and with the '=' included, so "thread" doesn't find
// "threads=". The first match wins, and its value runs to the end of the line.
std::string field(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  std::string line;
  const std::string k = key + "=";
  while (std::getline(in, line))
    if (line.compare(0, k.size(), k) == 0) return line.substr(k.size());
  return {};
}

// An absent key reads as 0. Base 0 takes both decimal and the 0x form that hex64 writes.
uint64_t field_u64(const std::string& text, const std::string& key) {
  return strtoull(field(text, key).c_str(), nullptr, 0);
}

namespace {

uint64_t g_seed;
// Counts finished batches, so while one runs this is its number, starting from 0.
uint64_t g_batch;

void on_crash(int sig) {
  char b[200];
  const int n = snprintf(b, sizeof b,
                         "\nfuzz_%s: signal %d in batch %llu of seed 0x%llx; rerun with --seed 0x%llx to repeat it\n",
                         kFuzzer.name, sig, static_cast<unsigned long long>(g_batch),
                         static_cast<unsigned long long>(g_seed), static_cast<unsigned long long>(g_seed));
  if (n > 0) (void)!write(2, b, static_cast<size_t>(n));
  // The default action must be back before the raise, or the signal would enter this handler
  // again. The process then ends by the original signal, which its parent can see.
  signal(sig, SIG_DFL);
  raise(sig);
}

[[noreturn]] void usage(int status) {
  FILE* out = status == 0 ? stdout : stderr;
  fprintf(out,
          "usage: fuzz_%s [--seed N] [--seconds S] [--cases N] [--max-failures N] [--regressions DIR]\n"
          "       fuzz_%s --replay FILE|DIR...\n"
          "%s\n\n"
          "  --seed N          first seed (decimal or 0x...); default: a fresh one, printed first\n"
          "  --seconds S       time budget (default 10)\n"
          "  --cases N         stop after at least N cases (the cases of a seed are always drawn in\n"
          "                    the same order, so a seed and a count repeat a run)\n"
          "  --max-failures N  stop after N failing cases (default 5)\n"
          "  --regressions DIR where failing cases are written (default tests/regressions/%s)\n"
          "  --replay ...      run recorded cases (*.case files, or every one in a folder); exit 1 if any fails\n",
          kFuzzer.name, kFuzzer.name, kFuzzer.summary, kFuzzer.name);
  exit(status);
}

// Status 2 tells a usage error from failing cases, which give 1. Callers depend on it not
// returning: parse_u64 reads s right after the null check.
[[noreturn]] void bad(const char* what, const char* arg) {
  fprintf(stderr, "fuzz_%s: %s: %s (try --help)\n", kFuzzer.name, what, arg);
  exit(2);
}

uint64_t parse_u64(const char* opt, const char* s) {
  if (!s) bad("missing value for", opt);
  char* end = nullptr;
  // strtoull reports overflow only through errno, so an old value must be cleared first. It also
  // accepts a minus sign and wraps, turning -1 into UINT64_MAX, hence the test for '-' below.
  errno = 0;
  const unsigned long long v = strtoull(s, &end, 0);
  if (errno || end == s || *end || *s == '-') bad("not a number", s);
  return v;
}

double parse_seconds(const char* s) {
  if (!s) bad("missing value for", "--seconds");
  char* end = nullptr;
  const double v = strtod(s, &end);
  // Written as !(v >= 0) so that NaN is refused along with negative times. "inf" passes and leaves
  // the run without a time limit.
  if (end == s || *end || !(v >= 0)) bad("not a time in seconds", s);
  return v;
}

uint64_t fresh_seed() {
  uint64_t s = 0;
  const int fd = open("/dev/urandom", O_RDONLY);
  if (fd < 0 || read(fd, &s, sizeof s) != static_cast<ssize_t>(sizeof s))
    s = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  if (fd >= 0) close(fd);
  return s;
}

// A file that can't be opened reads as empty text, which then goes to the fuzzer's replay function
// like any other case.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The case text without its comment lines.
std::string strip_comments(const std::string& text) {
  std::istringstream in(text);
  std::string line, out;
  while (std::getline(in, line))
    if (line.empty() || line[0] != '#') out += line + "\n";
  return out;
}

std::vector<std::string> case_files(const std::vector<std::string>& paths) {
  std::vector<std::string> files;
  for (const auto& p : paths) {
    struct stat st{};
    if (stat(p.c_str(), &st) != 0) {
      // A subsystem whose folder does not exist yet has no recorded cases.
      if (errno == ENOENT && p.find('.') == std::string::npos) continue;
      bad("cannot read", p.c_str());
    }
    // A path naming a file is taken whatever its ending; the .case filter applies only inside
    // folders.
    if (!S_ISDIR(st.st_mode)) {
      files.push_back(p);
      continue;
    }
    std::vector<std::string> here;
    if (DIR* d = opendir(p.c_str())) {
      while (dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        if (n.size() > 5 && n.compare(n.size() - 5, 5, ".case") == 0) here.push_back(p + "/" + n);
      }
      closedir(d);
    }
    // readdir promises no order, so sorting keeps the replay order stable.
    std::sort(here.begin(), here.end());
    files.insert(files.end(), here.begin(), here.end());
  }
  return files;
}

int replay(const std::vector<std::string>& paths) {
  // Paths are resolved before setup, so a bad one ends the program before that work starts. No
  // files at all counts as success.
  const auto files = case_files(paths);
  if (kFuzzer.setup) kFuzzer.setup();
  int failed = 0;
  for (const auto& f : files) {
    const std::string why = kFuzzer.replay(strip_comments(read_file(f)));
    printf("%s %s%s%s\n", why.empty() ? "pass" : "FAIL", f.c_str(), why.empty() ? "" : ": ", why.c_str());
    failed += !why.empty();
  }
  printf("fuzz_%s: %zu recorded cases replayed, %d failed\n", kFuzzer.name, files.size(), failed);
  return failed ? 1 : 0;
}

}  // namespace

int run(int argc, char** argv) {
  uint64_t seed = 0;
  bool have_seed = false;
  double seconds = 10;
  uint64_t max_cases = 0, max_failures = 5;
  std::string dir = std::string(KZO_SOURCE_DIR) + "/tests/regressions/" + kFuzzer.name;
  std::vector<std::string> replays;
  bool replaying = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Looks one argument ahead; null after the last one, which the value parsers report as
    // missing. Options that take a value skip it with ++i.
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--help" || a == "-h") usage(0);
    else if (a == "--seed") seed = parse_u64("--seed", v), have_seed = true, ++i;
    else if (a == "--seconds") seconds = parse_seconds(v), ++i;
    else if (a == "--cases") max_cases = parse_u64("--cases", v), ++i;
    else if (a == "--max-failures") max_failures = parse_u64("--max-failures", v), ++i;
    else if (a == "--regressions") {
      if (!v) bad("missing value for", "--regressions");
      dir = v, ++i;
    } else if (a == "--replay") replaying = true;
    else if (replaying && a[0] != '-') replays.push_back(a);
    else bad("unknown option", a.c_str());
  }
  if (replaying) {
    if (replays.empty()) bad("nothing to replay", "--replay");
    return replay(replays);
  }
  if (!have_seed) seed = fresh_seed();
  g_seed = seed;
  // Printed and flushed before any case runs, so the seed is known even if the process dies.
  printf("fuzz_%s: seed 0x%llx\n", kFuzzer.name, static_cast<unsigned long long>(seed));
  fflush(stdout);
  // Installed before setup, so a crash there is reported too, and a setup that installs its own
  // handlers can save these and pass the signal on to them.
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) signal(sig, on_crash);
  if (kFuzzer.setup) kFuzzer.setup();

  // One generator serves all batches, so a batch depends on the draws before it and repeating it
  // means running again from the seed.
  Rng rng(seed);
  Report report;
  report.limit = max_failures;
  uint64_t cases = 0;
  size_t written = 0;
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  // The limits are checked only between batches, so a run can overshoot: with batches of 500,
  // --cases 600 stops at 1000. A max_cases of 0 means no limit.
  while (elapsed() < seconds && (!max_cases || cases < max_cases) && report.cases.size() < max_failures) {
    cases += kFuzzer.batch(rng, report);
    ++g_batch;
    // written carries over from batch to batch, so only new failures are saved. It also numbers
    // the files, and the same seed run again reuses the same names.
    for (; written < report.cases.size(); ++written) {
      const auto& c = report.cases[written];
      mkdir(dir.c_str(), 0777);
      char name[64];
      snprintf(name, sizeof name, "/%s-%016llx-%zu.case", kFuzzer.name, static_cast<unsigned long long>(seed),
               written);
      const std::string path = dir + name;
      std::ofstream out(path);
      // The leading '#' makes strip_comments drop this line on replay, so the fuzzer gets back
      // only the case text.
      out << "# fuzz_" << kFuzzer.name << ", seed " << hex64(seed) << ": " << c.description << "\n" << c.text;
      if (!c.text.empty() && c.text.back() != '\n') out << "\n";
      printf("FAIL: %s\n  written to %s\n  replay: tools/fuzz --replay %s\n", c.description.c_str(), path.c_str(),
             path.c_str());
      fflush(stdout);
    }
  }
  const double t = elapsed();
  printf("fuzz_%s: seed 0x%llx, %llu cases in %.1f s (%.0f per second), %zu failed", kFuzzer.name,
         static_cast<unsigned long long>(seed), static_cast<unsigned long long>(cases), t, t > 0 ? cases / t : 0.0,
         report.cases.size() + report.dropped);
  if (report.dropped) printf(" (%zu written, the rest past --max-failures)", report.cases.size());
  printf("\n");
  // Checking the kept cases is enough: a failure is dropped only once limit cases are kept, and
  // with a limit of 0 no batch runs.
  return report.cases.empty() ? 0 : 1;
}

}  // namespace kzo::fuzz

int main(int argc, char** argv) { return kzo::fuzz::run(argc, argv); }
