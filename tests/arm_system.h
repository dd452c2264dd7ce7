/* System calls for the freestanding ARM reference programs (no C library):
 * the raw call, exit, and whole reads and writes of stdin and stdout. Each
 * program includes it once. */
#ifndef KZO_TESTS_ARM_SYSTEM_H
#define KZO_TESTS_ARM_SYSTEM_H

enum { ARM_SYS_EXIT = 1, ARM_SYS_READ = 3, ARM_SYS_WRITE = 4 };

static long arm_syscall(long n, long a, long b, long c, long d, long e, long f) {
  register long r7 __asm__("r7") = n;
  register long r0 __asm__("r0") = a;
  register long r1 __asm__("r1") = b;
  register long r2 __asm__("r2") = c;
  register long r3 __asm__("r3") = d;
  register long r4 __asm__("r4") = e;
  register long r5 __asm__("r5") = f;
  __asm__ volatile("svc #0" : "+r"(r0) : "r"(r7), "r"(r1), "r"(r2), "r"(r3), "r"(r4), "r"(r5) : "memory");
  return r0;
}

static void arm_exit(int code) __attribute__((noreturn, unused));
static void arm_exit(int code) {
  for (;;) arm_syscall(ARM_SYS_EXIT, code, 0, 0, 0, 0, 0);
}

/* Writes all n bytes to stdout; exits with 2 when the write fails. */
static __attribute__((unused)) void arm_write_all(const void* p, unsigned n) {
  unsigned put = 0;
  while (put < n) {
    long r = arm_syscall(ARM_SYS_WRITE, 1, (long)((const char*)p + put), (long)(n - put), 0, 0, 0);
    if (r <= 0) arm_exit(2);
    put += (unsigned)r;
  }
}

/* Reads exactly n bytes from stdin; 0 at the end of the input or on error. */
static __attribute__((unused)) int arm_read_all(void* p, unsigned n) {
  unsigned got = 0;
  while (got < n) {
    long r = arm_syscall(ARM_SYS_READ, 0, (long)((char*)p + got), (long)(n - got), 0, 0, 0);
    if (r <= 0) return 0;
    got += (unsigned)r;
  }
  return 1;
}

#endif
