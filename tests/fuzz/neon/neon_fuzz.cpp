// NEON integer routines against the real instructions: each case is one
// routine of neon_routines.def on drawn register numbers (overlaps and the
// ends of the bank included), register contents, QC, live MXCSR and guest
// FPSCR. The instruction word with those register numbers runs on the
// whole bank under qemu-arm (in batches, tests/fuzz/arm/); the routine runs
// through its record word, or for VMULL.P64 through either of its paths, on
// a stand-in GuestCpuState. Compared: every byte of GuestCpuState up to
// byte 447 (the destination as ARM computed it, everything else as it was,
// QC 1 exactly where ARM saturated and otherwise as preset) and the live
// MXCSR, which no integer routine may change.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "testhost/fp_control.h"
#include "testhost/host.h"
#include "testhost/loader.h"
#include "tests/fuzz/arm/arm_executor.h"
#include "tests/fuzz/fuzz.h"
#include "tests/neon/neon_routines.h"
#include "tests/vfp_convert/vfp_reference.h"

namespace {

using namespace kzo::fuzz;
using namespace kzo::neon_test;
using namespace kzo::testhost;

enum Path { kRecordWord, kPlain, kPclmul };
const char* const kPathNames[] = {"record", "plain", "pclmul"};

constexpr uint32_t kFpscrQc = 1u << 27;

std::string hex_number(uint32_t v) {
  char b[16];
  snprintf(b, sizeof b, "0x%x", v);
  return b;
}

struct NeonCase {
  unsigned routine;
  Path path;
  uint32_t op;       // the saturating shifts' operation identifier
  unsigned a, b, d;  // the counts (or first source), the values (or second source), the destination
  uint32_t fill;     // seed of the junk in GuestCpuState
  uint8_t areg[16], breg[16];
  uint16_t qc;     // the QC halfword before the call
  uint32_t mxcsr;  // the live MXCSR before the call
  uint32_t fpscr;  // FPSCR on the ARM side (QC clear, so that QC after tells saturation)
};

ThreadRecordFixture* g_rec;
uintptr_t g_entry[kRoutineCount];
uintptr_t g_p64_plain, g_p64_pclmul;
bool g_have_pclmul;
unsigned g_vmull_p64;

bool is_p64(const NeonCase& k) { return k.routine == g_vmull_p64; }

void setup() {
  const LoadedLibrary& lib = library();
  g_rec = new ThreadRecordFixture;
  for (unsigned i = 0; i < kRoutineCount; ++i) {
    g_entry[i] = lib.word(kRoutines[i].word);
    if (strcmp(kRoutines[i].name, "vmull_p64") == 0) g_vmull_p64 = i;
  }
  g_p64_plain = internal_symbol("vmull_p64_plain");
  g_p64_pclmul = internal_symbol("vmull_p64_pclmul");
  g_have_pclmul = __builtin_cpu_supports("pclmul");
  if (!g_p64_plain || !g_p64_pclmul) {
    fprintf(stderr, "fuzz_neon: the library lacks vmull_p64_plain or vmull_p64_pclmul\n");
    exit(2);
  }
}

// ---- the instruction word ----

uint32_t field_d(unsigned r) { return (r & 15) << 12 | (r >> 4) << 22; }
uint32_t field_n(unsigned r) { return (r & 15) << 16 | (r >> 4) << 7; }
uint32_t field_m(unsigned r) { return (r & 15) | (r >> 4) << 5; }

// The A1 encoding of the routine's instruction on the case's registers: the
// counts (or first source) in Vn, the values (or second source) in Vm.
uint32_t encode(const NeonCase& k) {
  const Routine& t = kRoutines[k.routine];
  const unsigned sa = t.a_bytes / 8, sd = t.d_bytes / 8;  // D registers per register number
  const uint32_t regs = field_d(k.d * sd) | field_n(k.a * sa) | field_m(k.b * sa);
  if (t.family == kPoly) {
    if (strcmp(t.name, "vmul_p8_d") == 0) return 0xF3000910u | regs;
    if (strcmp(t.name, "vmul_p8_q") == 0) return 0xF3000950u | regs;
    if (strcmp(t.name, "vmull_p8") == 0) return 0xF2800E00u | regs;
    return 0xF2A00E00u | regs;  // vmull_p64
  }
  const bool rounding = k.op == kRoundingOps[0] || k.op == kRoundingOps[1];
  uint32_t base = t.family == kVshl ? 0xF2000400u : t.family == kVrshl ? 0xF2000500u : rounding ? 0xF2000510u : 0xF2000410u;
  const uint32_t size = t.bits == 8 ? 0 : t.bits == 16 ? 1 : t.bits == 32 ? 2 : 3;
  return base | (t.is_signed ? 0 : 1u << 24) | size << 20 | (t.a_bytes == 16 ? 1u << 6 : 0) | regs;
}

// ---- GuestCpuState ----

void fill_state(const NeonCase& k, uint8_t* cpu) {
  const Routine& t = kRoutines[k.routine];
  for (unsigned i = 0; i < kCheckedBytes; ++i) cpu[i] = static_cast<uint8_t>(vfp_filler(k.fill, i / 4) >> (8 * (i % 4)));
  memcpy(cpu + kBank + k.a * t.a_bytes, k.areg, t.a_bytes);
  memcpy(cpu + kBank + k.b * t.a_bytes, k.breg, t.a_bytes);
  memcpy(cpu + kQc, &k.qc, 2);
}

ArmCase arm_case(const NeonCase& k) {
  ArmCase c;
  c.insn = encode(k);
  c.fpscr = k.fpscr;
  uint8_t cpu[kCheckedBytes];
  fill_state(k, cpu);
  memcpy(c.bank, cpu + kBank, sizeof c.bank);
  return c;
}

uintptr_t entry_of(const NeonCase& k) {
  if (is_p64(k) && k.path == kPlain) return g_p64_plain;
  if (is_p64(k) && k.path == kPclmul) return g_p64_pclmul;
  return g_entry[k.routine];
}

// Runs the routine on the case and compares with what ARM left; empty when
// they agree, otherwise what differs.
std::string check(const NeonCase& k, const ArmCase& arm) {
  const Routine& t = kRoutines[k.routine];
  uint8_t* cpu = g_rec->cpu();
  fill_state(k, cpu);
  uint8_t want[kCheckedBytes];
  memcpy(want, cpu, kCheckedBytes);
  const unsigned dest = k.d * t.d_bytes;

  // The reference itself: FPSCR unchanged but for QC, and nothing changed
  // outside the destination register.
  if ((arm.fpscr & ~kFpscrQc) != k.fpscr) return "ARM changed FPSCR " + hex_number(k.fpscr) + " to " + hex_number(arm.fpscr);
  for (unsigned i = 0; i < sizeof arm.bank; ++i)
    if ((i < dest || i >= dest + t.d_bytes) && arm.bank[i] != want[kBank + i])
      return "ARM changed bank byte " + std::to_string(i) + " outside its destination";
  memcpy(want + kBank, arm.bank, sizeof arm.bank);
  const bool arm_saturated = (arm.fpscr & kFpscrQc) != 0;
  expect_qc(want, arm_saturated);

  const uint32_t saved = live_mxcsr();
  set_live_mxcsr(k.mxcsr);
  call_routine(entry_of(k), t, k.op, k.a, k.b, k.d);
  const uint32_t mxcsr_after = live_mxcsr();
  set_live_mxcsr(saved);

  std::string why;
  if (mxcsr_after != k.mxcsr) why += " MXCSR " + hex_number(k.mxcsr) + " became " + hex_number(mxcsr_after) + ";";
  if (memcmp(cpu, want, kCheckedBytes) != 0) {
    unsigned first = 0;
    while (cpu[first] == want[first]) ++first;
    why += " registers " + std::to_string(k.a) + ", " + std::to_string(k.b) + " -> " + std::to_string(k.d) +
           ": ARM " + hex(want + kBank + dest, t.d_bytes) + ", routine " + hex(cpu + kBank + dest, t.d_bytes) +
           ", ARM QC " + std::to_string(arm_saturated) + ", QC preset " + std::to_string(k.qc) + " now " +
           std::to_string(cpu[kQc] | cpu[kQc + 1] << 8) + ", first differing byte " + std::to_string(first);
  }
  if (why.empty()) return why;
  return std::string(t.name) + (is_p64(k) ? std::string(" (") + kPathNames[k.path] + ")" : "") +
         (t.family == kVqshl ? " op " + std::to_string(k.op) : "") + ":" + why;
}

// ---- drawing cases ----

int clamp8(int s) { return s < -128 ? -128 : s > 127 ? 127 : s; }

// A lane's count: mostly near the lane width on either side (where shifts
// start to empty the lane, and where VRSHL's rounding bit is the sign or
// the top bit), sometimes the far ends of the byte.
int draw_count(Rng& r, int n) {
  switch (r.below(8)) {
    case 0:
    case 1:
    case 2: return static_cast<int>(r.range(-n - 2, n + 2));
    case 3: {
      const int near[] = {n - 1, n, n + 1, -n + 1, -n, -n - 1, 2 * n, -2 * n, -2 * n + 1, -2 * n - 1, 2 * n - 1};
      return clamp8(near[r.below(sizeof near / sizeof near[0])]);
    }
    case 4: {
      const int far[] = {0, 1, -1, 127, -128, -127, 126, 64, -64, 63, -63, 65, -65};
      return far[r.below(sizeof far / sizeof far[0])];
    }
    default: return static_cast<int8_t>(r.u32());
  }
}

// A lane's value for count s: at the edge of fitting under a left shift, at
// a rounding tie under a right shift, an edge of the lane type, or any bits.
uint64_t draw_value(Rng& r, int n, bool is_signed, int s) {
  const uint64_t mask = n == 64 ? ~0ull : (1ull << n) - 1;
  uint64_t x;
  switch (r.below(5)) {
    case 0:
      if (s >= 0) {  // 2^k, 2^k - 1 and their negatives where they stop fitting
        int k = n - 1 - s + static_cast<int>(r.range(-1, 2));
        k = k < 0 ? 0 : k > n - 1 ? n - 1 : k;
        x = (1ull << k) - (r.one_in(2) ? 1 : 0);
        if (is_signed && r.one_in(2)) x = 0 - x - (r.one_in(2) ? 1 : 0);
        break;
      }
      [[fallthrough]];
    case 1: {  // q * 2^m with the half bit set, its neighbours
      const int m = s < 0 ? (-s > n ? n : -s) : static_cast<int>(r.range(1, n));
      const uint64_t q = r.next() >> r.below(64);
      x = (m >= 64 ? 0 : q << m) + (1ull << (m - 1)) + static_cast<uint64_t>(r.range(-1, 1));
      break;
    }
    case 2: x = r.edgy_int(n); break;
    default: x = r.next() >> (r.one_in(2) ? r.below(64) : 0); break;
  }
  return x & mask;
}

void put_lane(uint8_t* reg, unsigned bytes, unsigned i, uint64_t v) {
  for (unsigned b = 0; b < bytes; ++b) reg[i * bytes + b] = static_cast<uint8_t>(v >> (8 * b));
}

void draw_sources(Rng& r, const Routine& t, NeonCase& k) {
  for (auto& b : k.areg) b = static_cast<uint8_t>(r.u32());
  for (auto& b : k.breg) b = static_cast<uint8_t>(r.u32());
  if (t.family == kPoly) {
    if (t.d_bytes == t.a_bytes || strcmp(t.name, "vmull_p8") == 0) {
      for (unsigned i = 0; i < t.a_bytes; ++i) {
        if (!r.one_in(3)) k.areg[i] = static_cast<uint8_t>(r.edgy_int(8));
        if (!r.one_in(3)) k.breg[i] = static_cast<uint8_t>(r.edgy_int(8));
      }
    } else {  // vmull_p64: edges, single bits, sparse and short operands
      for (uint8_t* reg : {k.areg, k.breg}) {
        uint64_t v;
        switch (r.below(4)) {
          case 0: v = r.edgy_int(64); break;
          case 1: v = 1ull << r.below(64) | (r.one_in(2) ? 1ull << r.below(64) : 0); break;
          case 2: v = r.next() & r.next() & r.next(); break;
          default: v = r.next() >> r.below(64); break;
        }
        put_lane(reg, 8, 0, v);
      }
    }
    if (k.a == k.b) memcpy(k.breg, k.areg, sizeof k.breg);
    return;
  }
  const unsigned n = t.bits, bytes = n / 8, lanes = t.a_bytes / bytes;
  for (unsigned i = 0; i < lanes; ++i) {
    const int s = draw_count(r, static_cast<int>(n));
    uint64_t c = static_cast<uint8_t>(s);
    if (n > 8) {  // the bits above the count's low byte: junk, sign or zero
      const unsigned pick = static_cast<unsigned>(r.below(3));
      if (pick == 0) c |= r.next() << 8;
      else if (pick == 1 && s < 0) c |= ~0ull << 8;
    }
    put_lane(k.areg, bytes, i, c);
    put_lane(k.breg, bytes, i, draw_value(r, static_cast<int>(n), t.is_signed, s));
  }
  // One register as its own counts: the counts' lanes are the values.
  if (k.a == k.b) memcpy(k.breg, k.areg, sizeof k.breg);
}

NeonCase draw(Rng& r) {
  NeonCase k{};
  k.routine = static_cast<unsigned>(r.below(kRoutineCount));
  const Routine& t = kRoutines[k.routine];
  const unsigned na = t.a_bytes == 8 ? 32 : 16, nd = t.d_bytes == 8 ? 32 : 16;
  auto reg = [&](unsigned count) {
    return r.one_in(6) ? (r.one_in(2) ? count - 1 : 0) : static_cast<unsigned>(r.below(count));
  };
  k.a = reg(na);
  k.b = r.one_in(4) ? k.a : reg(na);
  switch (r.below(6)) {
    case 0: k.d = k.a * t.a_bytes / t.d_bytes; break;  // over the first source
    case 1: k.d = k.b * t.a_bytes / t.d_bytes; break;  // over the second source
    default: k.d = reg(nd); break;
  }
  k.path = kRecordWord;
  if (is_p64(k)) k.path = static_cast<Path>(r.below(g_have_pclmul ? 3 : 2));
  if (t.family == kVqshl) {
    if (r.one_in(2)) k.op = kRoundingOps[r.below(2)];
    else if (r.one_in(2)) k.op = kTruncatingOps[r.below(sizeof kTruncatingOps / sizeof kTruncatingOps[0])];
    else do k.op = r.u32(); while (k.op == kRoundingOps[0] || k.op == kRoundingOps[1]);
  }
  k.fill = r.u32();
  draw_sources(r, t, k);
  static const uint16_t kQcs[] = {0, 0, 1, 0x8000, 0x0100, 0xFFFF};
  k.qc = kQcs[r.below(6)];
  // The guest's floating-point state, which must not matter: any rounding,
  // flush to zero, flags already raised, and now and then unmasked traps.
  k.mxcsr = 0x1F80u | static_cast<uint32_t>(r.below(4)) << 13 | (r.one_in(3) ? 0x8040u : 0) |
            static_cast<uint32_t>(r.below(64));
  if (r.one_in(4)) k.mxcsr &= ~(static_cast<uint32_t>(r.below(64)) << 7);
  k.fpscr = static_cast<uint32_t>(r.below(4)) << 22 | (r.u32() & (0xF0000000u | 7u << 24 | 0x9Fu));
  return k;
}

// ---- the fuzzer's entry points ----

constexpr size_t kBatch = 2000;

size_t batch(Rng& rng, Report& report) {
  std::vector<NeonCase> cases(kBatch);
  std::vector<ArmCase> arm(kBatch);
  for (size_t i = 0; i < kBatch; ++i) {
    cases[i] = draw(rng);
    arm[i] = arm_case(cases[i]);
  }
  run_on_arm(arm);
  for (size_t i = 0; i < kBatch; ++i) {
    const std::string why = check(cases[i], arm[i]);
    if (why.empty()) continue;
    const NeonCase& k = cases[i];
    std::string text = std::string("routine=") + kRoutines[k.routine].name + "\npath=" + kPathNames[k.path] +
                       "\nop=" + std::to_string(k.op) + "\na=" + std::to_string(k.a) + "\nb=" +
                       std::to_string(k.b) + "\nd=" + std::to_string(k.d) + "\nfill=" + hex_number(k.fill) +
                       "\nareg=" + hex(k.areg, 16) + "\nbreg=" + hex(k.breg, 16) + "\nqc=" + hex_number(k.qc) +
                       "\nmxcsr=" + hex_number(k.mxcsr) + "\nfpscr=" + hex_number(k.fpscr) + "\n";
    report.fail(why, text);
  }
  return kBatch;
}

// A register written by hex(): the digits of byte 15 first.
bool parse_reg(const std::string& s, uint8_t* reg) {
  if (s.size() != 32) return false;
  for (unsigned i = 0; i < 16; ++i) reg[15 - i] = static_cast<uint8_t>(strtoul(s.substr(2 * i, 2).c_str(), nullptr, 16));
  return true;
}

std::string replay(const std::string& text) {
  NeonCase k{};
  const std::string name = field(text, "routine"), path = field(text, "path");
  k.routine = kRoutineCount;
  for (unsigned i = 0; i < kRoutineCount; ++i)
    if (name == kRoutines[i].name) k.routine = i;
  if (k.routine == kRoutineCount) return "no routine named '" + name + "'";
  k.path = path == "plain" ? kPlain : path == "pclmul" ? kPclmul : kRecordWord;
  if (k.path == kPclmul && !g_have_pclmul) return "";  // this processor cannot run that path
  k.op = static_cast<uint32_t>(field_u64(text, "op"));
  k.a = static_cast<unsigned>(field_u64(text, "a"));
  k.b = static_cast<unsigned>(field_u64(text, "b"));
  k.d = static_cast<unsigned>(field_u64(text, "d"));
  const Routine& t = kRoutines[k.routine];
  if (k.a >= 256 / t.a_bytes || k.b >= 256 / t.a_bytes || k.d >= 256 / t.d_bytes) return "register number out of range";
  k.fill = static_cast<uint32_t>(field_u64(text, "fill"));
  if (!parse_reg(field(text, "areg"), k.areg) || !parse_reg(field(text, "breg"), k.breg)) return "bad areg/breg";
  k.qc = static_cast<uint16_t>(field_u64(text, "qc"));
  k.mxcsr = static_cast<uint32_t>(field_u64(text, "mxcsr"));
  k.fpscr = static_cast<uint32_t>(field_u64(text, "fpscr"));
  std::vector<ArmCase> arm{arm_case(k)};
  run_on_arm(arm);
  return check(k, arm[0]);
}

}  // namespace

const kzo::fuzz::Fuzzer kzo::fuzz::kFuzzer{
    "neon", "NEON polynomial multiplies and shifts by register against the instructions under qemu-arm", setup,
    batch, replay};
