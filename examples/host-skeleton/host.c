/* The smallest host of libkzo.so: loads the library, takes the
 * InterfaceRecord it registers, sets up one thread and calls a few words of
 * the record the way translated code would. Exits 1 on a wrong result.
 *
 *   host-skeleton [path/to/libkzo.so]   (default: the installed library) */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "brevant.h"
#include "kzo/record_words.h"
#include "kzo/thread_record.h"

static int failures;
static void check(int ok, const char* what) {
  printf("  %-4s %s\n", ok ? "ok" : "FAIL", what);
  failures += !ok;
}

/* Record word n as a pointer of the type the routine has. */
static const uint32_t* record;
#define WORD(type, n) ((type)(uintptr_t)record[n])

static uint32_t address_of(const void* p) { return (uint32_t)(uintptr_t)p; }

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : KZO_LIBRARY_PATH;

  /* 1. Load: the library's initialiser hands the record to s_000001. */
  void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    fprintf(stderr, "host skeleton: cannot load %s: %s\n", path, dlerror());
    return 1;
  }
  record = brevant_record();
  if (!record) {
    fprintf(stderr, "host skeleton: %s did not register through s_000001\n", path);
    return 1;
  }
  printf("loaded %s\n  build identifier %.64s\n", path, WORD(const char*, kzo_word_build_identifier));

  /* 2. One thread: a ThreadRecord whose cpu, host_thread and env_block point
   * into the record itself, and the getter through word 9. */
  uint8_t* thread = aligned_alloc(TR_ALIGNMENT, TR_MIN_SIZE);
  memset(thread, 0, TR_MIN_SIZE);
  uint8_t* cpu = thread + TR_CPU_OFFSET; /* the GuestCpuState */
  uint32_t pointers[3] = {address_of(cpu), address_of(thread + TR_HOST_THREAD_OFFSET),
                          address_of(thread + TR_ENV_BLOCK_OFFSET)};
  memcpy(thread + TR_CPU, pointers, sizeof pointers); /* TR_CPU, TR_HOST_THREAD, TR_ENV_BLOCK */
  brevant_set_thread_record(thread);
  WORD(void (*)(uint8_t* (*)(uint32_t), uint32_t), kzo_word_set_thread_context)(brevant_thread_record,
                                                                                 BREVANT_CONTEXT_KEY);
  printf("thread record at %p, getter installed through word %d\n", (void*)thread, kzo_word_set_thread_context);

  /* 3. A fast routine: memcpy_32 from a misaligned source. */
  static uint8_t source[1000], copy[1000];
  for (int i = 0; i < 1000; ++i) source[i] = (uint8_t)(i * 7 + 1);
  void* r = WORD(void* (*)(void*, const void*, uint32_t), kzo_word_memcpy_32)(copy, source + 3, 997);
  printf("memcpy_32 (word %d): 997 bytes\n", kzo_word_memcpy_32);
  check(r == copy && memcmp(copy, source + 3, 997) == 0, "the copy equals its source and the result is its target");

  /* 4. CRC-32 of "123456789" with the tables of word 197. */
  const void* tables = WORD(const void*, kzo_word_crc32_table_t0);
  uint32_t crc = ~WORD(uint32_t (*)(const void*, int32_t, uint32_t, const void*), kzo_word_crc32_update_32)(
      "123456789", 9, 0xFFFFFFFFu, tables);
  printf("crc32_update_32 (word %d): CRC-32 of \"123456789\" = %08x\n", kzo_word_crc32_update_32, crc);
  check(crc == 0xCBF43926u, "the check value of CRC-32 is cbf43926");

  /* 5. cos, the library's one exported symbol. */
  double (*kzo_cos)(double) = (double (*)(double))dlsym(library, "cos");
  double c = kzo_cos ? kzo_cos(0.5) : 0.0;
  printf("cos(0.5) = %.17g\n", c);
  check(c > 0.87758256189037265 && c < 0.87758256189037287, "within 1 ulp of 0.8775825618903727161");

  /* 6. A NEON routine on the GuestCpuState: VMULL.P64 Q1, D0, D1. */
  uint64_t d[2] = {0x8000000000000003ull, 0x8000000000000001ull}, q[2];
  memcpy(cpu + CPU_VFP, d, sizeof d); /* D0, D1 */
  WORD(void (*)(uint32_t, uint32_t, uint32_t), kzo_word_vmull_p64)(0, 1, 1);
  memcpy(q, cpu + CPU_VFP + 16, sizeof q); /* Q1 */
  printf("vmull_p64 (word %d): %016llx x %016llx = %016llx%016llx\n", kzo_word_vmull_p64,
         (unsigned long long)d[0], (unsigned long long)d[1], (unsigned long long)q[1], (unsigned long long)q[0]);
  check(q[1] == 0x4000000000000001ull && q[0] == 3, "(x^63 + x + 1)(x^63 + 1) = x^126 + x^64 + x + 1");

  /* 7. An exclusive pair, LDREX then STREX, and a STREX with no reservation. */
  static uint32_t counter = 41;
  uint32_t v = WORD(uint32_t (*)(uint32_t), kzo_word_excl_load32_guarded)(address_of(&counter));
  uint32_t status = WORD(uint32_t (*)(uint32_t, uint32_t), kzo_word_excl_store32_guarded)(address_of(&counter), v + 1);
  uint32_t again = WORD(uint32_t (*)(uint32_t, uint32_t), kzo_word_excl_store32_guarded)(address_of(&counter), 0);
  printf("excl_load32_guarded / excl_store32_guarded (words %d, %d): loaded %u, stored %u with status %u;\n"
         "  a second store without a load: status %u, counter %u\n",
         kzo_word_excl_load32_guarded, kzo_word_excl_store32_guarded, v, v + 1, status, again, counter);
  check(v == 41 && status == 0 && again == 1 && counter == 42, "the pair stores, the lone store fails");

  brevant_set_thread_record(0);
  free(thread);
  printf("%s\n", failures ? "host skeleton: FAILED" : "host skeleton: every result as expected");
  return failures ? 1 : 0;
}
