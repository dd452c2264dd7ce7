// The floating-point conversion routines against the same conversions
// written plainly in C, ns per call.
//
// Pairs (the report pairs BM_ours/<routine> with BM_plain/<routine>):
//   vcvta_s32_f32       ours vs lroundf with range checks and feraiseexcept
//   vcvtm_u32_f64       ours vs floor with range checks and feraiseexcept
//   vcvt_fixed_f64      ours (to fixed point) vs ldexp and a truncating cast
//                       with range checks, the FPSCR pieces written back
//   vcvt_half_from_f32  ours vs a bit-by-bit narrowing in C under fegetround()
//   vcvt_half_vector    ours (narrowing) vs a loop over the four lanes with
//                       the same C narrowing
// Goals: ours/plain <= 1.0 for every pair; for vcvt_half_vector also
// plain/ours >= 2 where the processor has F16C.
// BM_ours_plain_path/<routine> measures the routine's path for processors
// without SSE4.1 or F16C, for comparison.
//
// Every version finds the guest registers through the same thread-context
// getter, reads its operand from the register file and stores its result
// there, so the pairs do the same work around the conversion.
//
//   build/bench/vfp_convert_bench --benchmark_min_time=0.2
#include <benchmark/benchmark.h>

#include <fenv.h>
#include <math.h>
#include <string.h>
#include <xmmintrin.h>

#include "bench/bench_main.h"
#include "kzo/record_words.h"
#include "kzo/thread_record.h"
#include "testhost/host.h"
#include "testhost/loader.h"

namespace {

using namespace kzo::testhost;
using Scalar = void (*)(uint32_t, uint32_t);
using Ternary = void (*)(uint32_t, uint32_t, uint32_t);

constexpr unsigned kInputs = 1024;  // a power of two

// The guest's MXCSR: exceptions masked, round to nearest, Inexact already
// raised, as after any inexact arithmetic of the guest.
constexpr uint32_t kGuestMxcsr = 0x1F80 | 0x20;

void enter_guest_thread(uint32_t mxcsr = kGuestMxcsr) {
  control().record_calls = false;
  static thread_local ThreadRecordFixture* record = nullptr;
  if (!record) record = new ThreadRecordFixture;
  record->make_current();
  _mm_setcsr(mxcsr);
}

// The register file as a plain version finds it.
inline uint8_t* guest_vfp() { return testhost_thread_context(kThreadContextKey) + TR_CPU_OFFSET + CPU_VFP; }
inline uint8_t* guest_cpu_bytes() { return testhost_thread_context(kThreadContextKey) + TR_CPU_OFFSET; }

uint32_t rng = 0x9E3779B9u;
uint32_t next_random() {
  rng ^= rng << 13;
  rng ^= rng >> 17;
  rng ^= rng << 5;
  return rng;
}
double uniform(double lo, double hi) { return lo + (hi - lo) * (next_random() / 4294967296.0); }

// kInputs values spread over [lo, hi], one array per set.
template <class T, int kSet>
const T* inputs(double lo, double hi) {
  static T values[kInputs];
  static bool filled = false;
  if (!filled) {
    for (T& v : values) v = static_cast<T>(uniform(lo, hi));
    filled = true;
  }
  return values;
}

// ---- plain versions ----

void plain_vcvta_s32_f32(uint32_t m, uint32_t d) {
  uint8_t* v = guest_vfp();
  float x;
  memcpy(&x, v + 4 * m, 4);
  int32_t r;
  if (isnan(x)) {
    r = 0;
    feraiseexcept(FE_INVALID);
  } else if (x >= 2147483648.0f || x <= -2147483648.0f) {
    r = x > 0 ? INT32_MAX : INT32_MIN;
    feraiseexcept(FE_INVALID);
  } else {
    long l = lroundf(x);
    if (static_cast<float>(l) != x) feraiseexcept(FE_INEXACT);
    r = static_cast<int32_t>(l);
  }
  memcpy(v + 4 * d, &r, 4);
}

void plain_vcvtm_u32_f64(uint32_t m, uint32_t d) {
  uint8_t* v = guest_vfp();
  double x;
  memcpy(&x, v + 8 * m, 8);
  uint32_t r;
  if (isnan(x)) {
    r = 0;
    feraiseexcept(FE_INVALID);
  } else {
    double f = floor(x);
    if (f != x) feraiseexcept(FE_INEXACT);
    if (f < 0) {
      r = 0;
      if (x != 0) feraiseexcept(FE_INVALID);
    } else if (f >= 4294967296.0) {
      r = UINT32_MAX;
      feraiseexcept(FE_INVALID);
    } else {
      r = static_cast<uint32_t>(f);
    }
  }
  memcpy(v + 4 * d, &r, 4);
}

void plain_vcvt_fixed_f64(uint32_t reg, uint32_t instr) {
  uint8_t* cpu = guest_cpu_bytes();
  uint32_t csr = _mm_getcsr();
  bool to_fixed = (instr >> 18) & 1, is_unsigned = (instr >> 16) & 1;
  int size = (instr >> 7) & 1 ? 32 : 16;
  int fraction = size - static_cast<int>(2 * (instr & 15) + ((instr >> 5) & 1));
  double* p = reinterpret_cast<double*>(cpu + CPU_VFP + 8 * reg);
  if (!to_fixed) {
    int64_t k = is_unsigned ? int64_t{static_cast<uint32_t>(*reinterpret_cast<uint64_t*>(p))}
                            : int64_t{static_cast<int32_t>(*reinterpret_cast<uint64_t*>(p))};
    *p = ldexp(static_cast<double>(k), -fraction);
    return;
  }
  int64_t hi = is_unsigned ? (int64_t{1} << size) - 1 : (int64_t{1} << (size - 1)) - 1;
  int64_t lo = is_unsigned ? 0 : -(int64_t{1} << (size - 1));
  double y = ldexp(*p, fraction);
  int64_t t;
  if (isnan(y)) {
    t = 0;
    feraiseexcept(FE_INVALID);
  } else if (y >= static_cast<double>(hi) + 1) {
    t = hi;
    feraiseexcept(FE_INVALID);
  } else if (y <= static_cast<double>(lo) - 1) {
    t = lo;
    feraiseexcept(FE_INVALID);
  } else {
    t = static_cast<int64_t>(y);
  }
  memcpy(p, &t, 8);
  // The FPSCR pieces again from the entry state.
  uint32_t image = 0x1F80 | (csr & 0xE03F) | (csr & 0x8000 ? 0x40 : 0);
  memcpy(cpu + CPU_FP_MXCSR_IMAGE, &image, 4);
  cpu[CPU_FP_NZCV] &= 0xF;
  uint16_t qc;
  memcpy(&qc, cpu + CPU_FP_QC, 2);
  qc = qc != 0;
  memcpy(cpu + CPU_FP_QC, &qc, 2);
  cpu[CPU_FP_STRIDE] &= 3;
  cpu[CPU_FP_LEN] &= 7;
}

// Single to half precision by bits, rounding by the current mode.
uint16_t plain_narrow(uint32_t x, int mode, bool fz, bool dn, bool ahp, bool* invalid) {
  uint16_t s = (x >> 16) & 0x8000;
  uint32_t mag = x & 0x7FFFFFFF;
  int e = static_cast<int>(mag >> 23);
  if (e == 255) {
    if (mag == 0x7F800000) {
      if (ahp) *invalid = true;
      return ahp ? (s | 0x7FFF) : (s | 0x7C00);
    }
    if (ahp || mag < 0x7FC00000) *invalid = true;
    if (ahp) return s;
    return dn ? 0x7E00 : static_cast<uint16_t>(s | 0x7E00 | ((x >> 13) & 0x1FF));
  }
  if (e == 0 && (fz || mag == 0)) return s;
  uint64_t sig = e ? (mag & 0x7FFFFF) | 0x800000 : mag & 0x7FFFFF;
  int exp = e ? e - 127 : -126;
  int he = exp + 15;
  int shift = he >= 1 ? 13 : 13 + 1 - he;
  if (shift > 40) shift = 40;
  if (he < 1) he = 0;
  uint64_t n = sig >> shift, rem = sig & ((uint64_t{1} << shift) - 1), half = uint64_t{1} << (shift - 1);
  bool up;
  switch (mode) {
    case FE_TONEAREST: up = rem > half || (rem == half && (n & 1)); break;
    case FE_UPWARD: up = rem && !s; break;
    case FE_DOWNWARD: up = rem && s; break;
    default: up = false; break;
  }
  n += up;
  if (n == 0x800) {
    n = 0x400;
    ++he;
  } else if (he == 0 && n == 0x400) {
    he = 1;
  }
  if (!ahp && he >= 31) {
    bool inf = mode == FE_TONEAREST || (mode == FE_UPWARD && !s) || (mode == FE_DOWNWARD && s);
    return s | (inf ? 0x7C00 : 0x7BFF);
  }
  if (ahp && he >= 32) {
    *invalid = true;
    return s | 0x7FFF;
  }
  return static_cast<uint16_t>(s | he << 10 | (n & 0x3FF));
}

void plain_vcvt_half_from_f32(uint32_t m, uint32_t d, uint32_t sel) {
  uint8_t* cpu = guest_cpu_bytes();
  uint32_t x, ahp, dn;
  memcpy(&x, cpu + CPU_VFP + 4 * m, 4);
  memcpy(&ahp, cpu + CPU_FP_AHP, 4);
  memcpy(&dn, cpu + CPU_FP_DN, 4);
  bool invalid = false;
  uint16_t h = plain_narrow(x, fegetround(), _mm_getcsr() & 0x8000, dn, ahp, &invalid);
  memcpy(cpu + CPU_VFP + 4 * d + (sel == 16 ? 2 : 0), &h, 2);
  if (invalid) {
    feraiseexcept(FE_INVALID);
    cpu[CPU_FP_MXCSR_IMAGE] |= 1;
  }
}

void plain_vcvt_half_vector(uint32_t m, uint32_t d, uint32_t instr) {
  (void)instr;  // narrowing only here
  uint8_t* cpu = guest_cpu_bytes();
  uint32_t ahp;
  memcpy(&ahp, cpu + CPU_FP_AHP, 4);
  uint32_t in[4];
  memcpy(in, cpu + CPU_VFP + 16 * m, 16);
  uint16_t out[4];
  bool invalid = false;
  for (int l = 0; l < 4; ++l) out[l] = plain_narrow(in[l], FE_TONEAREST, true, true, ahp, &invalid);
  memcpy(cpu + CPU_VFP + 8 * d, out, 8);
  if (invalid) {
    feraiseexcept(FE_INVALID);
    cpu[CPU_FP_MXCSR_IMAGE] |= 1;
  }
}

// ---- the loops ----

template <class T>
void run_scalar(benchmark::State& state, Scalar fn, const T* values, unsigned src_bytes) {
  enter_guest_thread();  // after the inputs are made: making them raises flags
  uint8_t* v = guest_vfp();
  unsigned i = 0;
  for (auto _ : state) {
    memcpy(v + 3 * src_bytes, &values[i], sizeof(T));
    fn(3, 17);
    benchmark::DoNotOptimize(*reinterpret_cast<uint32_t*>(v + 4 * 17));
    i = (i + 1) & (kInputs - 1);
  }
  state.SetItemsProcessed(state.iterations());
}

const float* directed_f32() { return inputs<float, 0>(-1.0e5, 1.0e5); }
const double* directed_f64() { return inputs<double, 1>(-10.0, 4.0e9); }
const double* fixed_f64() { return inputs<double, 2>(-3.0e4, 3.0e4); }
const float* half_f32() { return inputs<float, 3>(-7.0e4, 7.0e4); }

template <class F>
F routine(unsigned word) {
  return library().entry<F>(word);
}
template <class F>
F path(const char* name) {
  library();
  return reinterpret_cast<F>(internal_symbol(name));
}

void BM_ours_vcvta_s32_f32(benchmark::State& s) { run_scalar(s, routine<Scalar>(kzo::word_vcvta_s32_f32), directed_f32(), 4); }
void BM_plain_vcvta_s32_f32(benchmark::State& s) { run_scalar(s, plain_vcvta_s32_f32, directed_f32(), 4); }
void BM_ours_plain_path_vcvta_s32_f32(benchmark::State& s) {
  run_scalar(s, path<Scalar>("vcvta_s32_f32_plain"), directed_f32(), 4);
}

void BM_ours_vcvtm_u32_f64(benchmark::State& s) { run_scalar(s, routine<Scalar>(kzo::word_vcvtm_u32_f64), directed_f64(), 8); }
void BM_plain_vcvtm_u32_f64(benchmark::State& s) { run_scalar(s, plain_vcvtm_u32_f64, directed_f64(), 8); }
void BM_ours_plain_path_vcvtm_u32_f64(benchmark::State& s) {
  run_scalar(s, path<Scalar>("vcvtm_u32_f64_plain"), directed_f64(), 8);
}

// VCVT.S32.F64 Dr, Dr, #16: to fixed point, in place.
constexpr uint32_t kToFixedS32F16 = 0xEEBE0BC8u;
void run_fixed(benchmark::State& state, Scalar fn) {
  const double* values = fixed_f64();
  enter_guest_thread();
  uint8_t* v = guest_vfp();
  unsigned i = 0;
  for (auto _ : state) {
    memcpy(v + 8 * 5, &values[i], 8);
    fn(5, kToFixedS32F16);
    benchmark::DoNotOptimize(*reinterpret_cast<uint64_t*>(v + 8 * 5));
    i = (i + 1) & (kInputs - 1);
  }
  state.SetItemsProcessed(state.iterations());
}
void BM_ours_vcvt_fixed_f64(benchmark::State& s) { run_fixed(s, routine<Scalar>(kzo::word_vcvt_fixed_f64)); }
void BM_plain_vcvt_fixed_f64(benchmark::State& s) { run_fixed(s, plain_vcvt_fixed_f64); }

void run_half_scalar(benchmark::State& state, Ternary fn) {
  const float* values = half_f32();
  enter_guest_thread();
  uint8_t* v = guest_vfp();
  unsigned i = 0;
  for (auto _ : state) {
    memcpy(v + 4 * 3, &values[i], 4);
    fn(3, 17, 16);
    benchmark::DoNotOptimize(*reinterpret_cast<uint32_t*>(v + 4 * 17));
    i = (i + 1) & (kInputs - 1);
  }
  state.SetItemsProcessed(state.iterations());
}
void BM_ours_vcvt_half_from_f32(benchmark::State& s) { run_half_scalar(s, routine<Ternary>(kzo::word_vcvt_half_from_f32)); }
void BM_plain_vcvt_half_from_f32(benchmark::State& s) { run_half_scalar(s, plain_vcvt_half_from_f32); }

// VCVT.F16.F32 Dd, Qm: four singles of Q m narrowed into D d.
constexpr uint32_t kNarrowVector = 0xF3B60600u;
void run_half_vector(benchmark::State& state, Ternary fn) {
  const float* values = half_f32();
  enter_guest_thread();
  uint8_t* v = guest_vfp();
  unsigned i = 0;
  for (auto _ : state) {
    memcpy(v + 16 * 2, &values[i], 16);
    fn(2, 9, kNarrowVector);
    benchmark::DoNotOptimize(*reinterpret_cast<uint64_t*>(v + 8 * 9));
    i = (i + 4) & (kInputs - 1);
  }
  state.SetItemsProcessed(state.iterations());
}
void BM_ours_vcvt_half_vector(benchmark::State& s) { run_half_vector(s, routine<Ternary>(kzo::word_vcvt_half_vector)); }
void BM_plain_vcvt_half_vector(benchmark::State& s) { run_half_vector(s, plain_vcvt_half_vector); }
void BM_ours_plain_path_vcvt_half_vector(benchmark::State& s) {
  run_half_vector(s, path<Ternary>("vcvt_half_vector_plain"));
}

}  // namespace

BENCHMARK(BM_ours_vcvta_s32_f32)->Name("BM_ours/vcvta_s32_f32");
BENCHMARK(BM_plain_vcvta_s32_f32)->Name("BM_plain/vcvta_s32_f32");
BENCHMARK(BM_ours_plain_path_vcvta_s32_f32)->Name("BM_ours_plain_path/vcvta_s32_f32");
BENCHMARK(BM_ours_vcvtm_u32_f64)->Name("BM_ours/vcvtm_u32_f64");
BENCHMARK(BM_plain_vcvtm_u32_f64)->Name("BM_plain/vcvtm_u32_f64");
BENCHMARK(BM_ours_plain_path_vcvtm_u32_f64)->Name("BM_ours_plain_path/vcvtm_u32_f64");
BENCHMARK(BM_ours_vcvt_fixed_f64)->Name("BM_ours/vcvt_fixed_f64");
BENCHMARK(BM_plain_vcvt_fixed_f64)->Name("BM_plain/vcvt_fixed_f64");
BENCHMARK(BM_ours_vcvt_half_from_f32)->Name("BM_ours/vcvt_half_from_f32");
BENCHMARK(BM_plain_vcvt_half_from_f32)->Name("BM_plain/vcvt_half_from_f32");
BENCHMARK(BM_ours_vcvt_half_vector)->Name("BM_ours/vcvt_half_vector");
BENCHMARK(BM_plain_vcvt_half_vector)->Name("BM_plain/vcvt_half_vector");
BENCHMARK(BM_ours_plain_path_vcvt_half_vector)->Name("BM_ours_plain_path/vcvt_half_vector");

KZO_BENCHMARK_MAIN()
