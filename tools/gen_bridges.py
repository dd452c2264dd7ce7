#!/usr/bin/env python3
"""Generates the bridges and the BridgeTable from the two data files.

  gen_bridges.py KINDS.tsv TABLE.tsv OUT_BRIDGES.S OUT_TABLE.S

OUT_BRIDGES.S holds one routine per kind: the shared protocol macros of
bridges/bridge_protocol.h around straight-line marshalling derived from the
kind's code (no loop, no signature read at run time), and the callback
signature strings. Routines follow the order of the first index that names
their kind; the guarded bridge and the v(cb:VLcerr) bridge come last.
OUT_TABLE.S holds the slots of BridgeTable (one per native function) as absolute addresses.
Fails when the table names a kind the catalogue does not have, or when a
kind's callback uses a string outside the catalogue's list.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cli  # noqa: E402
import bridge_kinds  # noqa: E402
import interface_numbers  # noqa: E402

SLOTS = interface_numbers.NATIVE_FUNCTION_COUNT
LEAVE_MASK = (1 << 2) | (1 << 3) | (1 << 4) | (1 << 6)
LEAVE_MASK_GUARDED = LEAVE_MASK | (1 << 7)
PLACE_SIGS = ('LLII', 'VLL')   # the structure fields of in-place wrapping


def frame_size(kind):
    """Bytes below the saved registers: argument slots (at least three, for
    the helper calls), fetched words, the saved guest sp and the snapshot;
    12 modulo 16 so that esp is 16-byte aligned inside the frame."""
    fetched = sum(1 for a in kind.args if a.kind in ('env', 'cb'))
    need = 4 * max(kind.native_words, 3) + 4 * fetched + 4 + 4
    return (need + 4 + 15) // 16 * 16 - 4


def guest_word(a, word, sp_loaded):
    """Operand of the guest word `word` (0 low, 1 high) of argument a."""
    where, pos = a.where
    if where == 'r':
        return f'CPU_R({pos + word})(%edi)'
    assert sp_loaded
    return f'{a.where[1] + 4 * word}(%ecx)'


def emit_kind(kind, out):
    frame = frame_size(kind)
    snapshot = frame - 4
    saved_sp = frame - 8
    fetched_at = {}
    uses_stack = any(a.where[0] == 's' for a in kind.args)
    w = out.append
    w(f'// {kind.code}')
    w(f'        .globl {kind.symbol()}')
    w(f'        .hidden {kind.symbol()}')
    w(f'        .type {kind.symbol()}, @function')
    w('        .p2align 4')
    w(f'{kind.symbol()}:')
    w(f'        BRIDGE_ENTER {frame}')
    for reg in kind.wrap:
        w(f'        BRIDGE_WRAP_IN_PLACE {reg}')
    if kind.guard:
        w('        BRIDGE_GUARD')
    w(f'        BRIDGE_LOOKUP {frame}')

    # Words fetched through calls, in argument order: the environment word
    # and the wrappers of callback arguments. The guest sp is read once and
    # kept in the frame across those calls.
    fetched = [a for a in kind.args if a.kind in ('env', 'cb')]
    sp_loaded = False      # sp kept in the frame
    ecx_is_sp = False      # and still in ecx (no call since)
    if uses_stack and any(a.kind == 'cb' and a.where[0] == 's' for a in fetched):
        w('        movl CPU_SP(%edi), %ecx')
        w(f'        movl %ecx, {saved_sp}(%esp)')
        sp_loaded = ecx_is_sp = True
    for j, a in enumerate(fetched):
        to = snapshot - 8 - 4 * j
        fetched_at[id(a)] = to
        if a.kind == 'env':
            w(f'        BRIDGE_ENV_WORD {to}')
        else:
            if a.where[0] == 's' and not ecx_is_sp:
                w(f'        movl {saved_sp}(%esp), %ecx')
            w(f'        movl {guest_word(a, 0, True)}, %eax')
            w(f'        BRIDGE_WRAP_ARG bridge_sig_{a.sig}, {to}')
        ecx_is_sp = False

    # The argument copy.
    if uses_stack and not ecx_is_sp:
        if sp_loaded:
            w(f'        movl {saved_sp}(%esp), %ecx')
        else:
            w('        movl CPU_SP(%edi), %ecx')
    if kind.result == 'sret':
        w('        movl CPU_R(0)(%edi), %eax')
        w('        movl %eax, 0(%esp)')
    for a in kind.args:
        dst = 4 * a.slot
        if a.kind in ('env', 'cb'):
            w(f'        movl {fetched_at[id(a)]}(%esp), %eax')
            w(f'        movl %eax, {dst}(%esp)')
        elif a.kind == 'i64':
            w(f'        movl {guest_word(a, 0, True)}, %eax')
            w(f'        movl {guest_word(a, 1, True)}, %edx')
            w(f'        movl %eax, {dst}(%esp)')
            w(f'        movl %edx, {dst + 4}(%esp)')
        else:
            load = 'movl'
            if a.kind in bridge_kinds.NARROW and a.where[0] == 's':
                load = {'u8': 'movzbl', 'i8': 'movsbl', 'u16': 'movzwl', 'i16': 'movswl'}[a.kind]
            w(f'        {load} {guest_word(a, 0, True)}, %eax')
            w(f'        movl %eax, {dst}(%esp)')

    w('        call *%ebp')
    if kind.result == 'sret':
        w('        subl $4, %esp              // the native popped the hidden pointer')
    store = {
        'v': [],
        'sret': [],
        'i32': ['movl %eax, CPU_R(0)(%edi)'],
        'u8': ['movzbl %al, %eax', 'movl %eax, CPU_R(0)(%edi)'],
        'i8': ['movsbl %al, %eax', 'movl %eax, CPU_R(0)(%edi)'],
        'u16': ['movzwl %ax, %eax', 'movl %eax, CPU_R(0)(%edi)'],
        'i16': ['movswl %ax, %eax', 'movl %eax, CPU_R(0)(%edi)'],
        'i64': ['movl %eax, CPU_R(0)(%edi)', 'movl %edx, CPU_R(1)(%edi)'],
        'f32': ['fstps CPU_R(0)(%edi)'],
        'f64': ['fstpl CPU_R(0)(%edi)'],
    }[kind.result]
    for s in store:
        w(f'        {s}')
    mask = LEAVE_MASK_GUARDED if kind.guard else LEAVE_MASK
    w(f'        BRIDGE_LEAVE {frame}, {mask:#x}')
    w(f'        .size {kind.symbol()}, . - {kind.symbol()}')
    w('')


def main():
    kinds_path, table_path, out_bridges, out_table = cli.positional(
        __doc__, "KINDS.tsv TABLE.tsv OUT_BRIDGES.S OUT_TABLE.S", 4)
    kinds, sigs = bridge_kinds.read_catalogue(kinds_path)
    by_code = {k.code: k for k in kinds}
    table = bridge_kinds.read_table(table_path)
    if len(table) != SLOTS:
        sys.exit(f'{table_path}: {len(table)} slots, expected {SLOTS}')
    unknown = sorted({c for c in table if c and c not in by_code})
    if unknown:
        sys.exit(f'{table_path}: kinds without a bridge: {", ".join(unknown)}')
    sigset = set(sigs)
    for k in kinds:
        for a in k.callbacks:
            if a.sig not in sigset:
                sys.exit(f'{kinds_path}: {k.code} uses a signature outside the list: {a.sig}')

    first = {}
    for i, c in enumerate(table):
        if c and c not in first:
            first[c] = i
    unused = [k.code for k in kinds if k.code not in first]
    if unused:
        sys.exit(f'{table_path}: kinds no slot names: {", ".join(unused)}')
    last = [k for k in kinds if k.guard] + [k for k in kinds if any(a.sig == 'VLcerr' for a in k.callbacks)]
    order = sorted((k for k in kinds if k not in last), key=lambda k: first[k.code]) + last

    out = ['// Generated by tools/gen_bridges.py from bridges/bridge_kinds.tsv and',
           '// bridges/bridge_table.tsv. Do not edit.',
           '#include "bridges/bridge_protocol.h"',
           '',
           '        .section .rodata.bridge_signatures, "a"']
    for s in sigs:
        out += [f'        .globl bridge_sig_{s}', f'        .hidden bridge_sig_{s}',
                f'bridge_sig_{s}:', f'        .asciz "{s}"']
    out += ['', '        .text', '']
    for k in order:
        emit_kind(k, out)
    out.append('        .section .note.GNU-stack, "", @progbits')
    with open(out_bridges, 'w', encoding='utf-8') as f:
        f.write('\n'.join(out) + '\n')

    t = ['// Generated by tools/gen_bridges.py from bridges/bridge_table.tsv. Do not edit.',
         '// One absolute address per NativeFunctionIndex, relocated at load; 0 for none.',
         '        .section .data.rel.BridgeTable, "aw"',
         '        .balign 64',
         '        .globl BridgeTable',
         '        .hidden BridgeTable',
         '        .type BridgeTable, @object',
         'BridgeTable:']
    for i, c in enumerate(table):
        t.append(f'        .long {by_code[c].symbol() if c else 0}')
    t += ['        .size BridgeTable, . - BridgeTable', '',
          '        .section .note.GNU-stack, "", @progbits']
    with open(out_table, 'w', encoding='utf-8') as f:
        f.write('\n'.join(t) + '\n')


if __name__ == '__main__':
    sys.exit(cli.run(main))
