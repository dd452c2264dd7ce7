// NEON integer routines against the same operation written as a plain
// per-lane loop. Both are called the same way (through a function pointer,
// register numbers as arguments, the register file found through the
// thread-context getter), on the same registers.
//
// Pairs, for a report tool: BM_ours/<routine> is the library's routine
// through its record word, BM_loop/<routine> the loop. Routines:
// vshl_u8_q, vrshl_s32_q, vqshl_s16_q (operation 1069, rounding),
// vqshl_s64_d (operation 0), vmull_p64, vmul_p8_q.
// Goals: every BM_ours at most 1.0x its BM_loop; vshl_u8_q and vqshl_s16_q
// (the 8- and 16-bit Q shifts) at least 2x faster, i.e. at most 0.5x.
//
//   build/bench/neon_bench --benchmark_repetitions=12 --benchmark_enable_random_interleaving=true \
//       --benchmark_report_aggregates_only=true
// (interleaved repetitions: a shared machine's slow spells reach both sides
// of a pair alike)
#include <stdio.h>
#include <string.h>

#include <benchmark/benchmark.h>

#include "bench/bench_main.h"
#include "kzo/record_words.h"
#include "kzo/thread_record.h"
#include "testhost/host.h"
#include "testhost/loader.h"

namespace {

using namespace kzo::testhost;
using Call3 = void (*)(uint32_t, uint32_t, uint32_t);
using Call4 = void (*)(uint32_t, uint32_t, uint32_t, uint32_t);

// Seven register pairs, used in turn: counts in Q2k, values in Q2k+1 (the
// D routines take their low halves, D4k and D4k+2), the destination Q14 or
// D28. The counts run through left and right shifts inside and just
// outside the lane width; the values have random lengths.
constexpr unsigned kPairs = 7;
// Register layout of a routine's operands. kQ uses whole Q registers, kD uses D registers
// throughout, and kLong takes D sources but writes a Q destination.
enum Kind { kQ, kD, kLong };
struct Regs {
  uint32_t c, v, d;
};
// The last pair, k = 6, ends at Q13, so the destination at Q14 (whose low half is D28) overlaps no
// source. Results therefore do not feed into later inputs.
Regs regs(Kind kind, unsigned k) {
  if (kind == kQ) return {2 * k, 2 * k + 1, 14};
  if (kind == kD) return {4 * k, 4 * k + 2, 28};
  return {4 * k, 4 * k + 2, 14};
}

// Fills the register file with the same inputs on each call for a given lane width, because the
// generator restarts from a fixed seed. The one record is kept for the whole process. The
// destination and the QC word are left as they were.
ThreadRecordFixture* setup_registers(int bits) {
  control().record_calls = false;
  static ThreadRecordFixture* rec = new ThreadRecordFixture;
  // Must come before any loop or routine runs, since they find the register file through the
  // current thread's context.
  rec->make_current();
  uint8_t* bank = rec->cpu() + 64;
  uint64_t x = 0x243F6A8885A308D3ull;
  auto next = [&x] { return x = x * 6364136223846793005ull + 1442695040888963407ull; };
  const unsigned lanes = 128 / bits;
  for (unsigned k = 0; k < kPairs; ++k) {
    uint8_t* counts = bank + 32 * k;
    uint8_t* values = counts + 16;
    for (unsigned j = 0; j < lanes; ++j) {
      uint64_t v = next();
      // The top six bits of the old value pick the shift, 0 to bits - 1, so 64-bit lanes get
      // values of varying length.
      v >>= (v >> 58) % bits;
      memcpy(values + j * bits / 8, &v, bits / 8);
      // Only the lowest byte of a count lane is set, and the loops read just that byte, as a
      // signed number.
      memset(counts + j * bits / 8, 0, bits / 8);
      // The remainder spans 0 to 2 * bits + 2, so counts run from -bits - 1 to bits + 1. With
      // 8-bit lanes the first ones are -9, -2, 5 and -7. The unsigned subtraction wraps, and the
      // cast to a byte leaves the two's complement form.
      counts[j * bits / 8] = static_cast<uint8_t>(((k * lanes + j) * 7) % (2 * bits + 3) - bits - 1);
    }
  }
  return rec;
}

// Looked up anew on each call, so that a loop bears the cost of the context getter as the routine
// does. The record holds the register file's address as 32 bits, hence the widening.
uint8_t* cpu_state() {
  uint8_t* record = testhost_thread_context(kThreadContextKey);
  return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(*reinterpret_cast<uint32_t*>(record + TR_CPU)));
}
// Both views share one bank starting at byte 64: D(2n) is the low half of Q(n), as 8 * 2n = 16 *
// n.
uint8_t* q_reg(uint8_t* cpu, uint32_t n) { return cpu + 64 + 16 * n; }
uint8_t* d_reg(uint8_t* cpu, uint32_t n) { return cpu + 64 + 8 * n; }

// The index counts lanes of T, not bytes; memcpy avoids alignment and aliasing trouble.
template <class T>
T get(const uint8_t* p, int i) {
  T v;
  memcpy(&v, p + i * sizeof(T), sizeof v);
  return v;
}
template <class T>
void put(uint8_t* p, int i, T v) {
  memcpy(p + i * sizeof(T), &v, sizeof v);
}

// ---- The per-lane loops ---------------------------------------------------

__attribute__((noinline)) void loop_vshl_u8_q(uint32_t c, uint32_t v, uint32_t d) {
  uint8_t* cpu = cpu_state();
  uint8_t cs[16], vs[16], out[16];
  memcpy(cs, q_reg(cpu, c), 16);
  memcpy(vs, q_reg(cpu, v), 16);
  for (int i = 0; i < 16; ++i) {
    int s = static_cast<int8_t>(cs[i]);
    unsigned x = vs[i];
    // Counts of 8 or more either way give 0 explicitly, because a count can reach 127 and shifting
    // an int that far is undefined. Value 0x81 with count 3 gives 0x408, cut to 0x08.
    out[i] = static_cast<uint8_t>(s >= 0 ? (s >= 8 ? 0 : x << s) : (-s >= 8 ? 0 : x >> -s));
  }
  memcpy(q_reg(cpu, d), out, 16);
}

__attribute__((noinline)) void loop_vrshl_s32_q(uint32_t c, uint32_t v, uint32_t d) {
  uint8_t* cpu = cpu_state();
  uint8_t cs[16], vs[16], out[16];
  memcpy(cs, q_reg(cpu, c), 16);
  memcpy(vs, q_reg(cpu, v), 16);
  for (int i = 0; i < 4; ++i) {
    int s = static_cast<int8_t>(cs[4 * i]);
    // Widened to 64 bits so that adding the rounding constant cannot overflow.
    int64_t x = get<int32_t>(vs, i);
    int64_t r;
    if (s >= 0) r = s >= 32 ? 0 : static_cast<int64_t>(static_cast<uint64_t>(x) << s);
    else r = -s >= 32 ? 0 : (x + (int64_t{1} << (-s - 1))) >> -s;
    put<int32_t>(out, i, static_cast<int32_t>(r));
  }
  memcpy(q_reg(cpu, d), out, 16);
}

__attribute__((noinline)) void loop_vqshl_s16_q(uint32_t op, uint32_t c, uint32_t v, uint32_t d) {
  uint8_t* cpu = cpu_state();
  const bool round = op == 487 || op == 1069;
  uint8_t cs[16], vs[16], out[16];
  memcpy(cs, q_reg(cpu, c), 16);
  memcpy(vs, q_reg(cpu, v), 16);
  bool sat = false;
  for (int i = 0; i < 8; ++i) {
    int s = static_cast<int8_t>(cs[2 * i]);
    int32_t x = get<int16_t>(vs, i);
    int32_t r;
    if (s >= 0) {
      // From 16 up, any nonzero value is replaced by one outside the range so that the clamp
      // saturates it, while zero stays zero. Below that the product is at most 2^30 in size and
      // fits; multiplying also avoids left-shifting a negative number.
      int32_t y = s >= 16 ? (x < 0 ? -65536 : 65536) * (x != 0) : x * (1 << s);
      r = y > 32767 ? 32767 : y < -32768 ? -32768 : y;
      // Saturation is noted when the clamp changed the value: 300 with count 7 is 38400, which
      // becomes 32767.
      sat |= r != y;
    } else {
      int n = -s;
      // From 16 up, rounding gives 0 for any 16-bit value, while truncation leaves just the sign,
      // 0 or -1.
      r = n >= 16 ? (round ? 0 : x >> 15) : round ? (x + (1 << (n - 1))) >> n : x >> n;
    }
    put<int16_t>(out, i, static_cast<int16_t>(r));
  }
  memcpy(q_reg(cpu, d), out, 16);
  // QC is sticky: it is set here but not cleared, so a caller that compares it must zero it first.
  if (sat) *reinterpret_cast<uint16_t*>(cpu + CPU_FP_QC) = 1;
}

__attribute__((noinline)) void loop_vqshl_s64_d(uint32_t op, uint32_t c, uint32_t v, uint32_t d) {
  uint8_t* cpu = cpu_state();
  const bool round = op == 487 || op == 1069;
  int s = static_cast<int8_t>(*d_reg(cpu, c));
  int64_t x = get<int64_t>(d_reg(cpu, v), 0);
  int64_t r;
  bool sat = false;
  if (s >= 0) {
    // Zero is handled first, as a count of 64 or more would otherwise be taken for saturation.
    if (x == 0) {
      r = 0;
    } else {
      uint64_t y = s >= 64 ? 0 : static_cast<uint64_t>(x) << s;
      // Shifting back must restore the value, or bits were lost. For 2^62 with count 1, y reads as
      // -2^63 and shifts back to -2^62, so the result is INT64_MAX.
      sat = s >= 64 || (static_cast<int64_t>(y) >> s) != x;
      r = sat ? (x < 0 ? INT64_MIN : INT64_MAX) : static_cast<int64_t>(y);
    }
  } else {
    int n = -s;
    if (n >= 64) r = round ? 0 : x >> 63;
    else if (!round) r = x >> n;
    else r = (x >> (n - 1)) - ((x >> (n - 1)) >> 1);  // (x + 2^(n-1)) >> n without overflow
  }
  put<int64_t>(d_reg(cpu, d), 0, r);
  if (sat) *reinterpret_cast<uint16_t*>(cpu + CPU_FP_QC) = 1;
}

// Carry-less multiplication: shifted copies of y are combined by XOR, so 3 times 3 is 5.
// setup_registers leaves the first operand only its lowest byte, so at most eight of the 64 steps
// add a term.
__attribute__((noinline)) void loop_vmull_p64(uint32_t a, uint32_t b, uint32_t d) {
  uint8_t* cpu = cpu_state();
  uint64_t x = get<uint64_t>(d_reg(cpu, a), 0), y = get<uint64_t>(d_reg(cpu, b), 0);
  uint64_t lo = 0, hi = 0;
  for (int k = 0; k < 64; ++k)
    if ((x >> k) & 1) {
      lo ^= y << k;
      // Skipped for k = 0, where the shift by 64 would be undefined and nothing spills into the
      // high half.
      if (k) hi ^= y >> (64 - k);
    }
  put<uint64_t>(q_reg(cpu, d), 0, lo);
  put<uint64_t>(q_reg(cpu, d), 1, hi);
}

__attribute__((noinline)) void loop_vmul_p8_q(uint32_t a, uint32_t b, uint32_t d) {
  uint8_t* cpu = cpu_state();
  uint8_t as[16], bs[16], out[16];
  memcpy(as, q_reg(cpu, a), 16);
  memcpy(bs, q_reg(cpu, b), 16);
  for (int i = 0; i < 16; ++i) {
    unsigned r = 0;
    for (int k = 0; k < 8; ++k)
      if ((as[i] >> k) & 1) r ^= unsigned{bs[i]} << k;
    // The product can have 15 bits; only the low eight are kept, so 0x80 times 2 gives 0.
    out[i] = static_cast<uint8_t>(r);
  }
  memcpy(q_reg(cpu, d), out, 16);
}

// ---- Benchmarks -----------------------------------------------------------

void run3(benchmark::State& state, Call3 fn, int bits, Kind kind) {
  setup_registers(bits);
  // Reading the pointer back through a volatile hides the target from the compiler, which could
  // otherwise call the loop directly and tilt the comparison.
  Call3 volatile hidden = fn;
  Call3 f = hidden;
  unsigned k = 0;
  for (auto _ : state) {
    Regs r = regs(kind, k);
    f(r.c, r.v, r.d);
    // Makes the compiler assume the register file is read, so that the stores of a call count as
    // needed.
    benchmark::ClobberMemory();
    k = k + 1 == kPairs ? 0 : k + 1;
  }
}
// Like run3, for routines that take the operation number as their first argument.
void run4(benchmark::State& state, Call4 fn, int bits, Kind kind, uint32_t op) {
  setup_registers(bits);
  Call4 volatile hidden = fn;
  Call4 f = hidden;
  unsigned k = 0;
  for (auto _ : state) {
    Regs r = regs(kind, k);
    f(op, r.c, r.v, r.d);
    benchmark::ClobberMemory();
    k = k + 1 == kPairs ? 0 : k + 1;
  }
}

template <class F>
F word(unsigned w) {
  return library().entry<F>(w);
}

// Both sides of a pair must be given the same lane width, kind and operation, as these decide the
// inputs and registers.
void register_all() {
  using benchmark::RegisterBenchmark;
  RegisterBenchmark("BM_ours/vshl_u8_q", [](benchmark::State& s) { run3(s, word<Call3>(kzo::word_vshl_u8_q), 8, kQ); });
  RegisterBenchmark("BM_loop/vshl_u8_q", [](benchmark::State& s) { run3(s, loop_vshl_u8_q, 8, kQ); });
  RegisterBenchmark("BM_ours/vrshl_s32_q", [](benchmark::State& s) { run3(s, word<Call3>(kzo::word_vrshl_s32_q), 32, kQ); });
  RegisterBenchmark("BM_loop/vrshl_s32_q", [](benchmark::State& s) { run3(s, loop_vrshl_s32_q, 32, kQ); });
  RegisterBenchmark("BM_ours/vqshl_s16_q", [](benchmark::State& s) { run4(s, word<Call4>(kzo::word_vqshl_s16_q), 16, kQ, 1069); });
  RegisterBenchmark("BM_loop/vqshl_s16_q", [](benchmark::State& s) { run4(s, loop_vqshl_s16_q, 16, kQ, 1069); });
  RegisterBenchmark("BM_ours/vqshl_s64_d", [](benchmark::State& s) { run4(s, word<Call4>(kzo::word_vqshl_s64_d), 64, kD, 0); });
  RegisterBenchmark("BM_loop/vqshl_s64_d", [](benchmark::State& s) { run4(s, loop_vqshl_s64_d, 64, kD, 0); });
  RegisterBenchmark("BM_ours/vmull_p64", [](benchmark::State& s) { run3(s, word<Call3>(kzo::word_vmull_p64), 64, kLong); });
  RegisterBenchmark("BM_loop/vmull_p64", [](benchmark::State& s) { run3(s, loop_vmull_p64, 64, kLong); });
  RegisterBenchmark("BM_ours/vmul_p8_q", [](benchmark::State& s) { run3(s, word<Call3>(kzo::word_vmul_p8_q), 8, kQ); });
  RegisterBenchmark("BM_loop/vmul_p8_q", [](benchmark::State& s) { run3(s, loop_vmul_p8_q, 8, kQ); });
}

}  // namespace

// Each loop must compute what its routine computes, or the pair compares
// nothing: both on every register pair, destination and QC compared.
bool pairs_agree() {
  struct Pair {
    const char* name;
    unsigned word;
    void* loop;
    int bits;
    Kind kind;
    // Picks the signature the address is cast to, Call4 or Call3; a wrong value would shift every
    // argument by one place.
    bool with_op;
    uint32_t op;
  };
  const Pair pairs[] = {
      {"vshl_u8_q", kzo::word_vshl_u8_q, (void*)loop_vshl_u8_q, 8, kQ, false, 0},
      {"vrshl_s32_q", kzo::word_vrshl_s32_q, (void*)loop_vrshl_s32_q, 32, kQ, false, 0},
      {"vqshl_s16_q", kzo::word_vqshl_s16_q, (void*)loop_vqshl_s16_q, 16, kQ, true, 1069},
      {"vqshl_s64_d", kzo::word_vqshl_s64_d, (void*)loop_vqshl_s64_d, 64, kD, true, 0},
      {"vmull_p64", kzo::word_vmull_p64, (void*)loop_vmull_p64, 64, kLong, false, 0},
      {"vmul_p8_q", kzo::word_vmul_p8_q, (void*)loop_vmul_p8_q, 8, kQ, false, 0},
  };
  bool ok = true;
  for (const Pair& p : pairs)
    for (unsigned k = 0; k < kPairs; ++k) {
      const Regs r = regs(p.kind, k);
      // Both cases come to 288: 64 + 28 * 8 for D28 and 64 + 14 * 16 for Q14.
      const unsigned bytes = p.kind == kD ? 8 : 16, offset = 64 + r.d * bytes;
      // Sixteen bytes for the destination, then two for QC. For kD, bytes 8 to 15 stay unset, so
      // the comparison covers only the bytes copied.
      uint8_t got[2][18];
      for (int which = 0; which < 2; ++which) {
        // Run again for each side, so that the loop starts from the same inputs as the routine.
        ThreadRecordFixture* rec = setup_registers(p.bits);
        rec->cpu_at<uint16_t>(CPU_FP_QC) = 0;
        uintptr_t f = which ? reinterpret_cast<uintptr_t>(p.loop) : library().word(p.word);
        if (p.with_op) reinterpret_cast<Call4>(f)(p.op, r.c, r.v, r.d);
        else reinterpret_cast<Call3>(f)(r.c, r.v, r.d);
        memcpy(got[which], rec->cpu() + offset, bytes);
        memcpy(got[which] + 16, rec->cpu() + CPU_FP_QC, 2);
      }
      if (memcmp(got[0], got[1], bytes) != 0 || memcmp(got[0] + 16, got[1] + 16, 2) != 0) {
        fprintf(stderr, "neon_bench: the loop of %s does not compute what the routine does (pair %u)\n", p.name, k);
        // The search goes on after a mismatch, so one run names every pair that differs.
        ok = false;
      }
    }
  return ok;
}

int main(int argc, char** argv) {
  kzo_bench::initialize(&argc, argv);
  library();
  // Checked before anything is registered, so a disagreement ends the program with status 1 and no
  // timings.
  if (!pairs_agree()) return 1;
  register_all();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
