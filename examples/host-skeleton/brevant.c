/* libbrevant.so of the host skeleton: every numbered service that libkzo.so
 * imports, each with the simplest behaviour that is correct for a host that
 * runs no guest code. The services that only bridges and translated code
 * reach (a dispatcher, callback wrapping, the exits' host entries) stop the
 * program with a message: a real host hands the thread to its dispatcher. */
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>

#include "brevant.h"
#include "kzo/host_services.h"

static const uint32_t* g_record;
static _Thread_local uint8_t* t_thread_record;
static _Thread_local char t_owner; /* its address is the thread's owner token */

const uint32_t* brevant_record(void) { return g_record; }
uint8_t* brevant_thread_record(uint32_t key) { return key == BREVANT_CONTEXT_KEY ? t_thread_record : 0; }
void brevant_set_thread_record(uint8_t* record) { t_thread_record = record; }

__attribute__((noreturn)) static void not_served(const char* service) {
  fprintf(stderr, "host skeleton: %s needs a dispatcher, which this host does not have\n", service);
  abort();
}

/* Host-wide words and the HostFunctionTable: no native function is known. */
volatile uint32_t s_000008;
volatile uint32_t s_000017;
uint32_t s_000014[KZO_NATIVE_FUNCTION_COUNT][2];

void s_000001(const uint32_t* record) { g_record = record; }
int s_000004(uint32_t page, uint32_t length, uint32_t protection) {
  (void)protection;
  return mprotect((void*)(uintptr_t)page, length, PROT_READ | PROT_WRITE);
}
void s_000009(uint32_t exit_code) {
  fprintf(stderr, "host skeleton: exit code %u\n", exit_code);
  not_served("s_000009");
}
uint32_t s_000012(void) { return (uint32_t)(uintptr_t)&t_owner; }
uint32_t s_000013(uint32_t guest_value, const char* signature) {
  (void)guest_value;
  (void)signature;
  not_served("s_000013");
  return 0;
}
void s_000016(void) {}                       /* lookup miss: nothing to translate */
void s_000051(void) {}                       /* no pending work is ever posted */
uint32_t s_000054(uint32_t address) {        /* no address is a guest callback */
  (void)address;
  return 0;
}
uint64_t s_000053(uint32_t a, uint32_t b, uint32_t c) {
  (void)a, (void)b, (void)c;
  not_served("s_000053");
  return 0;
}
uint64_t s_000060(uint32_t a, uint32_t b, uint32_t c) {
  (void)a, (void)b, (void)c;
  not_served("s_000060");
  return 0;
}

/* The host entries of the exits, entered by jump from 64-bit translated code. */
#define HOST_ENTRY(n) \
  void s_0000##n(void) { not_served("s_0000" #n); }
HOST_ENTRY(20) HOST_ENTRY(21) HOST_ENTRY(22) HOST_ENTRY(23) HOST_ENTRY(24) HOST_ENTRY(25)
HOST_ENTRY(26) HOST_ENTRY(27) HOST_ENTRY(28) HOST_ENTRY(29) HOST_ENTRY(30) HOST_ENTRY(31)
HOST_ENTRY(32) HOST_ENTRY(33) HOST_ENTRY(34) HOST_ENTRY(35) HOST_ENTRY(36) HOST_ENTRY(37)
HOST_ENTRY(38) HOST_ENTRY(39) HOST_ENTRY(40) HOST_ENTRY(41)

/* Fails to compile if a service of the installed list has no definition above. */
#define KZO_SERVICE_FN(n) (const void*)&n,
#define KZO_SERVICE_WORD(n) (const void*)&n,
#define KZO_SERVICE_TABLE(n, entries) (const void*)&n,
const void* const brevant_all_services[] = {
#include "kzo/host_services.def"
};
