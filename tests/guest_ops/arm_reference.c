/* Reference results from real ARM exclusive instructions, run under an ARM
 * emulator. Freestanding (no C library): reads fixed-size requests from
 * stdin and writes one fixed-size answer per request to stdout.
 *
 * Request kinds 0-6 are fetch-and-operate done the guest's way, with an
 * LDREX{B,H,,D}/STREX{B,H,,D} retry loop and the operation computed with
 * ARM compare and conditional-move instructions: 0 signed max, 1 unsigned
 * max, 2 signed min, 3 unsigned min, 4 OR, 5 clear bits, 6 XOR. Kind 7 is
 * a load-exclusive followed by a store-exclusive of the operand. Kind 8
 * runs fixed monitor sequences and reports their STREX statuses as bits.
 */
#include "../arm_system.h"

typedef unsigned int u32;
typedef unsigned long long u64;

struct Request {
  u32 kind, width;
  u64 memory, operand;
};
struct Answer {
  u64 loaded;           /* the register(s) the load-exclusive wrote */
  unsigned char bytes[16];  /* the buffer afterwards; the location is bytes 8.. */
  u32 status, pad;
};

static u32 ldrex(int w, volatile void* p) {
  u32 r;
  if (w == 8) __asm__ volatile("ldrexb %0, [%1]" : "=&r"(r) : "r"(p) : "memory");
  else if (w == 16) __asm__ volatile("ldrexh %0, [%1]" : "=&r"(r) : "r"(p) : "memory");
  else __asm__ volatile("ldrex %0, [%1]" : "=&r"(r) : "r"(p) : "memory");
  return r;
}
static u32 strex(int w, volatile void* p, u32 v) {
  u32 s;
  if (w == 8) __asm__ volatile("strexb %0, %2, [%1]" : "=&r"(s) : "r"(p), "r"(v) : "memory");
  else if (w == 16) __asm__ volatile("strexh %0, %2, [%1]" : "=&r"(s) : "r"(p), "r"(v) : "memory");
  else __asm__ volatile("strex %0, %2, [%1]" : "=&r"(s) : "r"(p), "r"(v) : "memory");
  return s;
}
static u64 ldrexd(volatile void* p) {
  u64 r;
  __asm__ volatile("ldrexd %0, %H0, [%1]" : "=&r"(r) : "r"(p) : "memory");
  return r;
}
static u32 strexd(volatile void* p, u64 v) {
  u32 s;
  __asm__ volatile("strexd %0, %2, %H2, [%1]" : "=&r"(s) : "r"(p), "r"(v) : "memory");
  return s;
}
static void clrex(void) { __asm__ volatile("clrex" ::: "memory"); }

/* The new value of a narrow or word location, with ARM instructions. */
static u32 op32(u32 kind, int w, u32 o, u32 v) {
  u32 a = o, b = v, r = o;
  int is_signed = kind == 0 || kind == 2;
  if (w == 8 && is_signed) {
    __asm__("sxtb %0, %1" : "=r"(a) : "r"(o));
    __asm__("sxtb %0, %1" : "=r"(b) : "r"(v));
  } else if (w == 8) {
    __asm__("uxtb %0, %1" : "=r"(a) : "r"(o));
    __asm__("uxtb %0, %1" : "=r"(b) : "r"(v));
  } else if (w == 16 && is_signed) {
    __asm__("sxth %0, %1" : "=r"(a) : "r"(o));
    __asm__("sxth %0, %1" : "=r"(b) : "r"(v));
  } else if (w == 16) {
    __asm__("uxth %0, %1" : "=r"(a) : "r"(o));
    __asm__("uxth %0, %1" : "=r"(b) : "r"(v));
  }
  switch (kind) {
    case 0: __asm__("cmp %1, %2\n\tmovlt %0, %3" : "+r"(r) : "r"(a), "r"(b), "r"(v) : "cc"); break;
    case 1: __asm__("cmp %1, %2\n\tmovlo %0, %3" : "+r"(r) : "r"(a), "r"(b), "r"(v) : "cc"); break;
    case 2: __asm__("cmp %1, %2\n\tmovge %0, %3" : "+r"(r) : "r"(a), "r"(b), "r"(v) : "cc"); break;
    case 3: __asm__("cmp %1, %2\n\tmovhs %0, %3" : "+r"(r) : "r"(a), "r"(b), "r"(v) : "cc"); break;
    case 4: __asm__("orr %0, %1, %2" : "=r"(r) : "r"(o), "r"(v)); break;
    case 5: __asm__("bic %0, %1, %2" : "=r"(r) : "r"(o), "r"(v)); break;
    case 6: __asm__("eor %0, %1, %2" : "=r"(r) : "r"(o), "r"(v)); break;
  }
  return r;
}

/* The same for a doubleword: compare by subtract with carry across halves. */
static u64 op64(u32 kind, u64 o, u64 v) {
  u32 olo = (u32)o, ohi = (u32)(o >> 32), vlo = (u32)v, vhi = (u32)(v >> 32);
  u32 rlo = olo, rhi = ohi, t0, t1;
  switch (kind) {
    case 0:
      __asm__("subs %2, %4, %6\n\tsbcs %3, %5, %7\n\tmovlt %0, %6\n\tmovlt %1, %7"
              : "+r"(rlo), "+r"(rhi), "=&r"(t0), "=&r"(t1) : "r"(olo), "r"(ohi), "r"(vlo), "r"(vhi) : "cc");
      break;
    case 1:
      __asm__("subs %2, %4, %6\n\tsbcs %3, %5, %7\n\tmovlo %0, %6\n\tmovlo %1, %7"
              : "+r"(rlo), "+r"(rhi), "=&r"(t0), "=&r"(t1) : "r"(olo), "r"(ohi), "r"(vlo), "r"(vhi) : "cc");
      break;
    case 2:
      __asm__("subs %2, %4, %6\n\tsbcs %3, %5, %7\n\tmovge %0, %6\n\tmovge %1, %7"
              : "+r"(rlo), "+r"(rhi), "=&r"(t0), "=&r"(t1) : "r"(olo), "r"(ohi), "r"(vlo), "r"(vhi) : "cc");
      break;
    case 3:
      __asm__("subs %2, %4, %6\n\tsbcs %3, %5, %7\n\tmovhs %0, %6\n\tmovhs %1, %7"
              : "+r"(rlo), "+r"(rhi), "=&r"(t0), "=&r"(t1) : "r"(olo), "r"(ohi), "r"(vlo), "r"(vhi) : "cc");
      break;
    default:
      rlo = op32(kind, 32, olo, vlo);
      rhi = op32(kind, 32, ohi, vhi);
  }
  return (u64)rhi << 32 | rlo;
}

static u64 buffer[2] __attribute__((aligned(16)));

/* Monitor sequences on buffer[1]; bit i of the result is the status of step i. */
static u32 monitor_sequences(void) {
  volatile unsigned char* a = (volatile unsigned char*)&buffer[1];
  u32 bits = 0, i = 0;
  clrex();
  bits |= strex(32, a, 1) << i++;              /* 0: no load-exclusive */
  ldrex(32, a);
  bits |= strex(32, a + 4, 2) << i++;          /* 1: another word */
  clrex();
  ldrex(32, a);
  bits |= strex(32, a, 3) << i++;              /* 2: the pair */
  bits |= strex(32, a, 4) << i++;              /* 3: a second store */
  ldrexd(a);
  bits |= strexd(a, 0x0102030405060708ull) << i++;  /* 4: doubleword pair */
  ldrex(8, a + 1);
  bits |= strex(8, a + 1, 5) << i++;           /* 5: byte pair at an odd address */
  ldrex(16, a + 2);
  bits |= strex(16, a + 2, 6) << i++;          /* 6: halfword pair */
  ldrex(32, a);
  bits |= strex(8, a + 1, 7) << i++;           /* 7: store to a byte inside the loaded word */
  clrex();
  return bits;
}

static void serve(const struct Request* q, struct Answer* ans) {
  unsigned char* bytes = (unsigned char*)buffer;
  for (int i = 0; i < 16; ++i) bytes[i] = 0xA5;
  for (int i = 0; i < 8; ++i) bytes[8 + i] = (unsigned char)(q->memory >> (8 * i));
  volatile void* p = bytes + 8;
  ans->status = 0;
  if (q->kind == 8) {
    ans->status = monitor_sequences();
    ans->loaded = 0;
  } else if (q->width == 64) {
    u64 o;
    do {
      o = ldrexd(p);
    } while (strexd(p, q->kind == 7 ? q->operand : op64(q->kind, o, q->operand)));
    ans->loaded = o;
  } else {
    u32 o;
    do {
      o = ldrex((int)q->width, p);
    } while (strex((int)q->width, p, q->kind == 7 ? (u32)q->operand : op32(q->kind, (int)q->width, o, (u32)q->operand)));
    ans->loaded = o;
  }
  for (int i = 0; i < 16; ++i) ans->bytes[i] = bytes[i];
  ans->pad = 0;
}

void _start(void) __attribute__((noreturn, naked));
void serve_all(void) __attribute__((noreturn, used));
void serve_all(void) {
  struct Request q;
  struct Answer ans;
  while (arm_read_all(&q, sizeof q)) {
    serve(&q, &ans);
    arm_write_all(&ans, sizeof ans);
  }
  arm_exit(0);
}
void _start(void) { __asm__ volatile("mov fp, #0\n\tbic sp, sp, #7\n\tbl serve_all"); }
