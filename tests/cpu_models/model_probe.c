/* What the cpu-models runner needs to know about the processor it runs on,
 * an emulated model under qemu-i386: the features its skips depend on, and
 * whether the faults below show. Each fault is one short instruction
 * sequence whose result the hardware defines; run natively the program
 * reports none of them (ctest cpu_models.probe_on_this_processor), so a
 * fault it reports under a model belongs to the emulator, not to libkzo.
 *
 * Output, one line each: "feature <name> 0|1", "fault <name> 0|1 <detail>".
 * Exit status: 1 when any fault shows, else 0. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

static void cpuid(uint32_t leaf, uint32_t r[4]) {
  __asm__ volatile("cpuid" : "=a"(r[0]), "=b"(r[1]), "=c"(r[2]), "=d"(r[3]) : "a"(leaf), "c"(0));
}

/* x87-load-precision: FLD of a double under precision control 00 (24-bit
 * significand), then FSTP back. Precision control rounds the results of
 * FADD, FSUB, FMUL, FDIV and FSQRT only, so hardware returns the double
 * unchanged; qemu 7.2 rounds the loaded value to 24 bits. The caller's x87
 * precision thereby reaches every double a math variant returns in st0. */
static int x87_load_rounded(char* detail, size_t n) {
  double in = 0x1.123456789abcdp-3, out;
  uint16_t cw = 0x007F, old;
  __asm__ volatile("fnstcw %0\n\tfldcw %2\n\tfldl %3\n\tfstpl %1\n\tfldcw %0"
                   : "=m"(old), "=m"(out)
                   : "m"(cw), "m"(in));
  uint64_t a, b;
  memcpy(&a, &in, 8);
  memcpy(&b, &out, 8);
  snprintf(detail, n, "fldl/fstpl of %016llx under control word 0x007f gives %016llx", (unsigned long long)a,
           (unsigned long long)b);
  return a != b;
}

/* f16c-daz: VCVTPH2PS of the half-precision denormals 0x0001, 0x8001 and
 * 0x03ff with MXCSR.DAZ set. DAZ applies to single and double inputs only:
 * hardware converts the halves exactly (2^-24, -2^-24, 1023 * 2^-24);
 * qemu 7.2 flushes them to zero. The guest's flush-to-zero sets DAZ, so
 * the F16C path of the half-precision vector conversion widens guest
 * denormals to zero under the emulator. */
__attribute__((target("avx,f16c"))) static int f16c_daz_flushes(char* detail, size_t n) {
  static const uint16_t h[4] = {0x0001, 0x8001, 0x03FF, 0x3C00};
  uint32_t f[4], csr = 0x1FC0, old;
  __asm__ volatile("stmxcsr %0\n\tldmxcsr %2\n\tvcvtph2ps %3, %%xmm0\n\tvmovups %%xmm0, %1\n\tldmxcsr %0"
                   : "=m"(old), "=m"(f)
                   : "m"(csr), "m"(h)
                   : "xmm0");
  snprintf(detail, n, "vcvtph2ps of 0001 8001 03ff 3c00 with DAZ gives %08x %08x %08x %08x", f[0], f[1], f[2],
           f[3]);
  return f[0] != 0x33800000u || f[1] != 0xB3800000u || f[2] != 0x387FC000u || f[3] != 0x3F800000u;
}

int main(void) {
  uint32_t r[4], max_leaf, ecx = 0, edx = 0, xcr0 = 0;
  cpuid(0, r);
  max_leaf = r[0];
  if (max_leaf >= 1) {
    cpuid(1, r);
    ecx = r[2];
    edx = r[3];
  }
  if (ecx & 1u << 27) {
    uint32_t hi;
    __asm__ volatile("xgetbv" : "=a"(xcr0), "=d"(hi) : "c"(0));
  }
  int fxsr = (edx >> 24) & 1, os_avx = (ecx >> 27 & 1) && (xcr0 & 6) == 6;
  int sse2 = fxsr && (edx >> 26 & 1), ssse3 = fxsr && (ecx >> 9 & 1), pclmul = fxsr && (ecx >> 1 & 1);
  int f16c = os_avx && (ecx >> 28 & 1) && (ecx >> 29 & 1);
  printf("feature sse2 %d\nfeature ssse3 %d\nfeature pclmul %d\nfeature f16c %d\n", sse2, ssse3, pclmul, f16c);

  char detail[160];
  int faults = 0, f;
  f = x87_load_rounded(detail, sizeof detail);
  printf("fault x87-load-precision %d %s\n", f, detail);
  faults |= f;
  if (f16c) {
    f = f16c_daz_flushes(detail, sizeof detail);
    printf("fault f16c-daz %d %s\n", f, detail);
    faults |= f;
  }
  /* libgcc-features: GCC 12's __builtin_cpu_supports reads no features for
   * a vendor it does not know (HygonGenuine), so tests that ask the
   * compiler's run time what this processor has see nothing. */
  __builtin_cpu_init();
  f = sse2 && !__builtin_cpu_supports("sse2");
  printf("fault libgcc-features %d __builtin_cpu_supports(\"sse2\") is %d, CPUID says %d\n", f,
         __builtin_cpu_supports("sse2") != 0, sse2);
  faults |= f;
  return faults;
}
