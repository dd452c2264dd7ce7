#!/usr/bin/env python3
"""Generates the reference programs of the bridge tests from the catalogue.

  gen_bridge_oracle.py KINDS.tsv OUT_ARM.c OUT_NATIVES.cpp

OUT_ARM.c is a guest program (for the ARM cross compiler, soft-float) that
calls, for every kind, a function with the kind's C signature twice with two
sets of argument values; the callee is arm_capture (tests/bridges/
arm_capture.S), which records r0-r3 and the caller's stack words. It prints
those frames, the argument values the caller meant, and the r0/r1 that an
ARM function returning the kind's result value leaves.

OUT_NATIVES.cpp holds, for the i386 test, one native function per kind with
the same signature, which records what it receives and returns the same
result value, and a table describing the kinds.

This reads the kind codes with its own small parser and knows nothing of how
the bridges place arguments: the ARM compiler decides that.
"""

import os
import re
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cli  # noqa: E402


def parse(code):
    m = re.fullmatch(r'(\w+)\((.*?)\)( \+wrap\(r0\)| \+wrap\(r0,r1\)| \+guard)?', code)
    result, body, extra = m.group(1), m.group(2), (m.group(3) or '').strip()
    args = []
    for tok in body.split(',') if body else []:
        n = 1
        if '×' in tok:
            tok, n = tok.split('×')
            n = int(n)
        args += [tok] * n
    return result, args, extra


class Rng:
    def __init__(self, seed):
        self.s = seed & (2**64 - 1)

    def u32(self):
        self.s = (self.s * 6364136223846793005 + 1442695040888963407) & (2**64 - 1)
        return self.s >> 32


def float_bits(rng):
    return (rng.u32() & 0x80000000) | ((100 + rng.u32() % 50) << 23) | (rng.u32() & 0x7fffff)


def double_bits(rng):
    hi = (rng.u32() & 0x80000000) | ((900 + rng.u32() % 250) << 20) | (rng.u32() & 0xfffff)
    return hi << 32 | rng.u32()


I32_TYPES = ('int32_t', 'void*', 'float', 'uint32_t')
I64_TYPES = ('int64_t', 'double')
NARROW = {'u8': ('uint8_t', 8, False), 'i8': ('int8_t', 8, True),
          'u16': ('uint16_t', 16, False), 'i16': ('int16_t', 16, True)}
RESULT_C = {'v': 'void', 'i32': 'int32_t', 'u8': 'uint8_t', 'i8': 'int8_t', 'u16': 'uint16_t',
            'i16': 'int16_t', 'i64': 'int64_t', 'f32': 'float', 'f64': 'double', 'sret': 'struct big'}


def extend(v, bits, signed):
    v &= (1 << bits) - 1
    if signed and v >> (bits - 1):
        v -= 1 << bits
    return v & 0xffffffff


def arg_plan(k, args):
    """C type of every argument, for both programs."""
    plan = []
    for p, a in enumerate(args):
        if a == 'i32':
            plan.append(I32_TYPES[(k + p) % 4])
        elif a == 'i64':
            plan.append(I64_TYPES[(k + p) % 2])
        elif a in NARROW:
            plan.append(NARROW[a][0])
        elif a == 'env':
            plan.append('void*')
        else:
            plan.append('void (*)(void)')
    return plan


def arg_values(k, args, s):
    """Bit patterns of one set of argument values; narrow low parts differ
    between the two sets and from each other."""
    rng = Rng((k * 2 + s) * 0x9e3779b97f4a7c15 + 12345)
    vals = []
    used_low = set()
    for p, a in enumerate(args):
        t = arg_plan(k, args)[p]
        if a in NARROW:
            bits = NARROW[a][1]
            while True:
                v = rng.u32() & ((1 << bits) - 1)
                if p == 0 and s == 0 and a in ('u8', 'i8'):
                    v = 0x80 | (v & 0x7f)
                low = v & 0xff
                if low not in used_low and low & 1 == s:
                    break
            used_low.add(low)
            vals.append(v)
        elif t == 'float':
            vals.append(float_bits(rng))
        elif t == 'double':
            vals.append(double_bits(rng))
        elif a == 'i64':
            vals.append(rng.u32() << 32 | rng.u32())
        else:
            vals.append(rng.u32())
    return vals


def result_value(k, result):
    rng = Rng(k * 7919 + 77)
    if result in ('u8', 'i8'):
        return (0x80 | rng.u32() % 0x80) if k % 2 else rng.u32() % 0x100
    if result in ('u16', 'i16'):
        return 0x8000 | rng.u32() % 0x8000
    if result == 'f32':
        return float_bits(rng)
    if result == 'f64':
        return double_bits(rng)
    if result == 'i64':
        return rng.u32() << 32 | rng.u32()
    return rng.u32()


def c_value(t, v):
    if t == 'float':
        return f'fbits(0x{v:08x}u)'
    if t == 'double':
        return f'dbits(0x{v:016x}ull)'
    if t in ('void*', 'void (*)(void)'):
        return f'({t})0x{v:08x}u'
    if t == 'int64_t':
        return f'(int64_t)0x{v:016x}ull'
    return f'({t})0x{v:x}u'


def c_bits(t, name):
    if t == 'float':
        return f'fword({name})'
    if t == 'double':
        return f'dword({name})'
    if t in ('void*', 'void (*)(void)'):
        return f'(uint32_t){name}'
    if t in ('int64_t',):
        return f'(uint64_t){name}'
    return f'(uint32_t)(int32_t){name}' if t.startswith('int') else f'(uint32_t){name}'


ARM_HEAD = r'''// Generated by tools/gen_bridge_oracle.py. Do not edit.
// Freestanding: the output goes through the write system call.
#include <stdint.h>

struct big { uint32_t w[4]; };
extern uint32_t arm_frame[16];
extern void arm_capture(void);
extern void arm_result(void* fn, uint32_t out[2]);
extern void arm_write(const char* text, uint32_t length);

static float fbits(uint32_t b) { float f; __builtin_memcpy(&f, &b, 4); return f; }
static double dbits(uint64_t b) { double d; __builtin_memcpy(&d, &b, 8); return d; }
static uint32_t fword(float f) { uint32_t b; __builtin_memcpy(&b, &f, 4); return b; }
static uint64_t dword(double d) { uint64_t b; __builtin_memcpy(&b, &d, 8); return b; }

static char out_buf[4096];
static uint32_t out_len;
static void flush(void) { arm_write(out_buf, out_len); out_len = 0; }
static void put(const char* s) {
  while (*s) { if (out_len == sizeof out_buf) flush(); out_buf[out_len++] = *s++; }
}
static void hex(uint64_t v, int digits) {
  char t[18];
  t[0] = ' ';
  for (int i = 0; i < digits; i++) t[digits - i] = "0123456789abcdef"[(v >> (4 * i)) & 15];
  t[digits + 1] = 0;
  put(t);
}
static void frame(const char* tag) {
  put(tag);
  for (int i = 0; i < 16; i++) hex(arm_frame[i], 8);
  put("\n");
}
static void word(uint64_t v, int wide) { hex(v, wide ? 16 : 8); }
'''


def main():
    kinds_path, out_arm, out_natives = cli.positional(__doc__, "KINDS.tsv OUT_ARM.c OUT_NATIVES.cpp", 3)
    codes = []
    for line in open(kinds_path, encoding='utf-8'):
        f = line.rstrip('\n').split('\t')
        if f[0] == 'kind':
            codes.append(f[1])

    arm = [ARM_HEAD]
    nat = ['// Generated by tools/gen_bridge_oracle.py. Do not edit.',
           '#include <string.h>',
           '#include "tests/bridges/oracle.h"',
           '',
           'namespace kzo::bridge_oracle {',
           'static uint32_t fword(float f) { uint32_t b; memcpy(&b, &f, 4); return b; }',
           'static uint64_t dword(double d) { uint64_t b; memcpy(&b, &d, 8); return b; }',
           'static float fbits(uint32_t b) { float f; memcpy(&f, &b, 4); return f; }',
           'static double dbits(uint64_t b) { double d; memcpy(&d, &b, 8); return d; }',
           '']
    table = []
    main_calls = []
    for k, code in enumerate(codes):
        result, args, extra = parse(code)
        plan = arg_plan(k, args)
        rv = result_value(k, result)
        rt = RESULT_C[result]
        params = ', '.join(plan) if plan else 'void'
        # ARM side.
        if result not in ('v', 'sret'):
            arm.append(f'__attribute__((noinline)) static {rt} produce_{k}(void) {{ return {c_value(rt, rv)}; }}')
        arm.append(f'static void run_{k}(void) {{')
        arm.append(f'  typedef {rt} (*fn_t)({params});')
        arm.append('  fn_t f = (fn_t)(void*)arm_capture;')
        arm.append(f'  put("K {k} {code}\\n");')
        for s in (0, 1):
            vals = arg_values(k, args, s)
            for p, (t, v) in enumerate(zip(plan, vals)):
                arm.append(f'  {t.replace("(*)", f"(*a{s}_{p})") if "(*)" in t else t + f" a{s}_{p}"} = {c_value(t, v)};')
            call_args = ', '.join(f'a{s}_{p}' for p in range(len(args)))
            arm.append(f'  f({call_args});')
            arm.append(f'  frame("F{s + 1}");')
            arm.append(f'  put("A{s + 1}");')
            for p, t in enumerate(plan):
                arm.append(f'  word({c_bits(t, f"a{s}_{p}")}, {1 if args[p] == "i64" else 0});')
            arm.append('  put("\\n");')
        if result in ('v', 'sret'):
            arm.append('  put("V\\n");')
        else:
            arm.append('  { uint32_t r[2] = {0, 0}; arm_result((void*)produce_' + str(k) +
                       ', r); put("V"); hex(r[0], 8); hex(r[1], 8); put("\\n"); }')
        arm.append('}')
        main_calls.append(f'  run_{k}();')

        # i386 side.
        nparams = []
        rec = []
        for p, (a, t) in enumerate(zip(args, plan)):
            if a in NARROW:
                nparams.append(f'uint32_t a{p}')    # the whole slot, to see the extension
                rec.append(f'  r.v[{p}] = a{p};')
            elif a.startswith('cb:') or a == 'env' or t in ('void*', 'int32_t', 'uint32_t'):
                nparams.append(f'uint32_t a{p}')
                rec.append(f'  r.v[{p}] = a{p};')
            elif t == 'float':
                nparams.append(f'float a{p}')
                rec.append(f'  r.v[{p}] = fword(a{p});')
            elif t == 'double':
                nparams.append(f'double a{p}')
                rec.append(f'  r.v[{p}] = dword(a{p});')
            else:
                nparams.append(f'uint64_t a{p}')
                rec.append(f'  r.v[{p}] = a{p};')
        nres = {'v': 'void', 'i32': 'uint32_t', 'u8': 'uint32_t', 'i8': 'uint32_t', 'u16': 'uint32_t',
                'i16': 'uint32_t', 'i64': 'uint64_t', 'f32': 'float', 'f64': 'double', 'sret': 'Big'}[result]
        nat.append(f'// {code}')
        nat.append(f'__attribute__((noinline)) static {nres} native_{k}({", ".join(nparams) or "void"}) {{')
        nat.append('  Received& r = received();')
        nat.append(f'  r.calls++; r.kind = {k}; r.nargs = {len(args)};')
        nat.append('  r.stack = reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) + 8;')
        nat += rec
        if result == 'v':
            pass
        elif result == 'sret':
            nat.append(f'  return Big{{{{0x{k:04x}5e70u, 0x{k:04x}5e71u, 0x{k:04x}5e72u, 0x{k:04x}5e73u}}}};')
        elif result in ('u8', 'i8'):
            # Garbage above al: the bridge must extend al itself.
            nat.append(f'  return 0x{(0xc3a5b700 ^ (k << 8)) & 0xffffff00 | rv:08x}u;')
        elif result in ('u16', 'i16'):
            nat.append(f'  return 0x{(0x7e5a0000 ^ (k << 16)) & 0xffff0000 | rv:08x}u;')
        elif result == 'f32':
            nat.append(f'  return fbits(0x{rv:08x}u);')
        elif result == 'f64':
            nat.append(f'  return dbits(0x{rv:016x}ull);')
        elif result == 'i64':
            nat.append(f'  return 0x{rv:016x}ull;')
        else:
            nat.append(f'  return 0x{rv:08x}u;')
        nat.append('}')
        sigs = ', '.join(f'"{a[3:]}"' if a.startswith('cb:') else 'nullptr' for a in args)
        kinds = ', '.join(f'"{"cb" if a.startswith("cb:") else a}"' for a in args)
        table.append(f'  {{"{code}", "{result}", {len(args)}, {{{kinds}}}, {{{sigs}}}, '
                     f'reinterpret_cast<const void*>(&native_{k}), {int(extra == "+wrap(r0)" or extra == "+wrap(r0,r1)")}, '
                     f'{int(extra == "+wrap(r0,r1)")}, {int(extra == "+guard")}}},')

    arm.append('int main(void) {')
    arm += main_calls
    arm.append('  flush();')
    arm.append('  return 0;')
    arm.append('}')
    with open(out_arm, 'w', encoding='utf-8') as f:
        f.write('\n'.join(arm) + '\n')

    nat.append('')
    nat.append('const OracleKind kKinds[] = {')
    nat += table
    nat.append('};')
    nat.append(f'const int kKindCount = {len(codes)};')
    nat.append('}  // namespace kzo::bridge_oracle')
    with open(out_natives, 'w', encoding='utf-8') as f:
        f.write('\n'.join(nat) + '\n')


if __name__ == '__main__':
    sys.exit(cli.run(main))
