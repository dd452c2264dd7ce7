#!/usr/bin/env python3
"""Checks the built libkzo.so: every path from a non-temporal store passes a
store fence before the routine returns.

Usage: check_fences.py OBJDUMP LIBKZO.so

Non-temporal stores are weakly ordered: without a fence (sfence or mfence)
after the last of them, another thread that sees a later ordinary store (a
flag) may still read stale data where the streamed bytes go. For each
function of the library's symbol table that holds a non-temporal store, the
check follows every path from that store through fall-through and direct
jumps; a path ends well at a fence, and badly at a return, an indirect jump
or call, a direct call, a jump out of the function or its end. Functions whose
names end in _64 are 64-bit code (the wide routines) and are decoded as such.
Fails (exit 1) with one line per store that has a path without a fence.
"""
import bisect
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cli  # noqa: E402

NON_TEMPORAL = re.compile(r"^(v?movnt\w*|maskmovdqu|vmaskmovdqu|maskmovq)$")
FENCES = {"sfence", "mfence"}
LINE = re.compile(r"^\s*([0-9a-f]+):\s+(?:[0-9a-f]{2} )+\s*(\S.*)?$")


def functions(objdump, lib):
    """(name, start, size) of every function symbol with a size."""
    out = subprocess.run([objdump, "-t", lib], capture_output=True, text=True, check=True).stdout
    seen = set()
    for line in out.splitlines():
        m = re.match(r"^([0-9a-f]{8}) (.{7}) \S+\s+([0-9a-f]{8})\s+(?:\S+\s+)?(\S+)$", line)
        if not m or m[2][6] != "F":
            continue
        start, size, name = int(m[1], 16), int(m[3], 16), m[4]
        if size and (start, size) not in seen:
            seen.add((start, size))
            yield name, start, size


def disassemble(objdump, lib, wide):
    """[(address, mnemonic, operands)] of the whole library in one mode."""
    cmd = [objdump, "-d", "-w", "-z"] + (["-m", "i386:x86-64"] if wide else []) + [lib]
    out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
    insns = []
    for line in out.splitlines():
        m = LINE.match(line)
        if not m or not m[2]:
            continue
        text = re.sub(r"^(?:(?:rep[a-z]*|lock|notrack|bnd|data16|addr32|ds|cs)\s+)+", "", m[2])
        text = text.split("#")[0].split("<")[0].strip()
        mnemonic, _, operands = text.partition(" ")
        insns.append((int(m[1], 16), mnemonic, operands.strip()))
    return insns


def direct_target(operands):
    m = re.fullmatch(r"([0-9a-f]+)", operands.strip())
    return int(m[1], 16) if m else None


def check_function(insns):
    """Faults: (store address, how the path ends) for every store with a path without a fence."""
    at = {a: i for i, (a, _, _) in enumerate(insns)}
    faults = []
    for i, (addr, mnemonic, _) in enumerate(insns):
        if not NON_TEMPORAL.match(mnemonic):
            continue
        seen, work, bad = set(), [i + 1], None
        while work and not bad:
            k = work.pop()
            while not bad:
                if k >= len(insns):
                    bad = "runs past the end of the function"
                    break
                if k in seen:
                    break
                seen.add(k)
                a, m, ops = insns[k]
                if m in FENCES:
                    break
                if m.startswith("ret") or m.startswith("iret") or m.startswith("lret"):
                    bad = f"returns at {a:#x}"
                    break
                if m.startswith("call"):
                    bad = f"calls at {a:#x}"
                    break
                if m.startswith("j") or m.startswith("loop"):
                    target = direct_target(ops)
                    if target is None:
                        bad = f"jumps indirectly at {a:#x}"
                        break
                    if target not in at:
                        bad = f"jumps out of the function at {a:#x}"
                        break
                    if m.startswith("jmp"):
                        k = at[target]
                        continue
                    work.append(at[target])
                k += 1
        if bad:
            faults.append((addr, bad))
    return faults


def main():
    objdump, lib = cli.positional(__doc__, "OBJDUMP LIBKZO.so", 2)
    faults, stores = [], 0
    code = {wide: disassemble(objdump, lib, wide) for wide in (False, True)}
    starts = {wide: [a for a, _, _ in code[wide]] for wide in (False, True)}
    for name, start, size in functions(objdump, lib):
        wide = name.endswith("_64")
        lo, hi = bisect.bisect_left(starts[wide], start), bisect.bisect_left(starts[wide], start + size)
        insns = code[wide][lo:hi]
        stores += sum(1 for _, m, _ in insns if NON_TEMPORAL.match(m))
        for addr, how in check_function(insns):
            faults.append(f"{lib}: {name}: the non-temporal store at {addr:#x} has a path without a store fence: {how}")
    for f in faults:
        print(f)
    if not faults:
        print(f"{lib}: every path from its {stores} non-temporal stores passes a store fence")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(cli.run(main))
