#!/usr/bin/env python3
"""Writes docs/record-words.md: every word of the InterfaceRecord with its
number, name, group, calling form and the section of the host guide that
describes it, from include/kzo/record_words.def.

    gen_record_table.py OUT            write the table to OUT
    gen_record_table.py --check FILE   exit 1 (with a diff) when FILE differs

The word list comes from record_words.def alone; what this file adds is the
grouping below: one row per run of words, each naming its group, its form
and its place in the guide. A word that no run covers stops the generator,
so a new word cannot be left out of the table.
"""

import difflib
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cli  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEF = os.path.join(ROOT, "include", "kzo", "record_words.def")

# Calling forms, as the table's legend explains them.
FORMS = {
    "data": "address of data (a table, constants or text); nothing to call",
    "i386": "32-bit routine, i386 C convention (arguments on the stack, result in eax, edx:eax or st0)",
    "wide": "64-bit routine, wide form: near call, 32-bit argument words above the 8-byte return address",
    "call64": "64-bit routine, near call with its inputs in registers",
    "jump64": "64-bit code that translated code jumps to; it does not return",
    "bound": "address that bounds 64-bit code (start or end of a range); nothing to call",
}

# (first, last, group, form, guide link); form "pair" means even words are
# wide routines and odd words their end addresses.
RUNS = [
    (0, 1, "Runtime: ARM instruction words", "data", "loading.md#registration-and-the-record"),
    (2, 2, "Native-call bridges: the BridgeTable", "data", "bridges.md#the-bridge-table"),
    (3, 3, "64-bit glue: host-bound exit table", "data", "glue64.md#exits-to-the-host"),
    (4, 4, "CRC-32", "wide", "fast-routines.md#crc-32"),
    (5, 5, "CRC-32", "i386", "fast-routines.md#crc-32"),
    (6, 7, "Exclusive monitor: shared tables", "data", "guest-instructions.md#exclusive-monitor"),
    (8, 9, "Runtime", "i386", "loading.md#registration-and-the-record"),
    (10, 10, "Runtime: build identifier", "data", "loading.md#registration-and-the-record"),
    (11, 19, "Memory and string routines", "i386", "fast-routines.md#memory-and-string-routines"),
    (20, 20, "UTC time", "i386", "fast-routines.md#utc-time"),
    (21, 27, "Memory and string routines", "wide", "fast-routines.md#memory-and-string-routines"),
    (28, 29, "64-bit glue: guest mutex fast paths", "wide", "glue64.md#guest-mutex-fast-paths"),
    (30, 31, "64-bit glue: code lookup", "jump64", "glue64.md#code-lookup"),
    (32, 39, "64-bit glue: reason-code exits", "jump64", "glue64.md#exits-to-the-host"),
    (40, 55, "64-bit glue: exclusive access", "pair", "glue64.md#exclusive-access"),
    (56, 59, "64-bit glue: fused exclusive routines", "wide", "glue64.md#exclusive-access"),
    (60, 61, "64-bit glue: code lookup", "bound", "glue64.md#code-lookup"),
    (62, 63, "64-bit glue: host-bound exits", "bound", "glue64.md#exits-to-the-host"),
    (64, 64, "64-bit glue: call path into 32-bit code", "call64", "glue64.md#call-path-into-32-bit-code"),
    (65, 67, "64-bit glue: guest mutex stubs", "call64", "glue64.md#guest-mutex-fast-paths"),
    (68, 196, "64-bit glue: constant pool", "data", "glue64.md#constant-pool"),
    (197, 204, "CRC-32: tables", "data", "fast-routines.md#crc-32"),
    (205, 212, "Exclusive monitor: guarded routines", "i386", "guest-instructions.md#guarded-exclusive-routines"),
    (213, 216, "NEON polynomial multiplies", "i386", "guest-instructions.md#neon-polynomial-multiplies"),
    (217, 236, "NEON shifts", "i386", "guest-instructions.md#neon-shifts-by-register"),
    (237, 246, "NEON saturating shifts", "i386", "guest-instructions.md#neon-shifts-by-register"),
    (247, 248, "Sine and cosine in place", "i386", "math.md#entries"),
    (249, 276, "Atomic fetch-and-operate", "i386", "guest-instructions.md#atomic-fetch-and-operate"),
    (277, 282, "NEON shifts", "i386", "guest-instructions.md#neon-shifts-by-register"),
    (283, 288, "NEON saturating shifts", "i386", "guest-instructions.md#neon-shifts-by-register"),
    (289, 294, "NEON shifts", "i386", "guest-instructions.md#neon-shifts-by-register"),
    (295, 297, "Half-precision conversions", "i386", "guest-instructions.md#floating-point-conversions"),
    (298, 299, "Fixed-point conversions", "i386", "guest-instructions.md#floating-point-conversions"),
    (300, 302, "Forwarding to the host", "i386", "guest-instructions.md#forwarding-routines"),
    (303, 319, "Conversions with explicit rounding", "i386", "guest-instructions.md#floating-point-conversions"),
    (320, 327, "Exclusive monitor", "i386", "guest-instructions.md#exclusive-monitor"),
]


def read_words():
    words = []
    pattern = re.compile(r"^KZO_WORD\((\d+),\s*(\w+),\s*(\w+),\s*(BUILT|TRAP)\)")
    with open(DEF) as f:
        for line in f:
            m = pattern.match(line.strip())
            if m:
                words.append((int(m.group(1)), m.group(2), m.group(3), m.group(4)))
    numbers = [w[0] for w in words]
    if numbers != list(range(len(words))):
        sys.exit(f"{DEF}: word numbers are not 0, 1, 2, ... in order")
    return words


def run_of(n):
    for first, last, group, form, link in RUNS:
        if first <= n <= last:
            if form == "pair":
                form = "wide" if n % 2 == 0 else "bound"
            return group, form, link
    sys.exit(f"record word {n} belongs to no run of tools/gen_record_table.py")


def render():
    words = read_words()
    out = [
        "# The InterfaceRecord, word by word",
        "",
        "<!-- Generated by tools/gen_record_table.py from include/kzo/record_words.def; do not edit.",
        "     The ctest docs_record_table fails when this file differs from what the generator writes. -->",
        "",
        f"All {len(words)} words of the record that the library hands to `s_000001` at load time. "
        "Each word is an absolute address inside the loaded library; the host relies on the positions. "
        "Where two words name the same symbol, both hold the same address.",
        "",
        "Forms:",
        "",
    ]
    for key, text in FORMS.items():
        out.append(f"- `{key}`: {text}.")
    out += ["", "| word | name | symbol | group | form | guide |", "|---|---|---|---|---|---|"]
    for n, label, symbol, state in words:
        group, form, link = run_of(n)
        name = f"`{label}`" + (" (trap)" if state == "TRAP" else "")
        sym = f"`{symbol}`" if symbol != label else "same"
        section = link.split("#")[0].removesuffix(".md")
        out.append(f"| {n} | {name} | {sym} | {group} | `{form}` | [{section}]({link}) |")
    traps = sum(1 for w in words if w[3] == "TRAP")
    out += ["", f"{len(words) - traps} of {len(words)} words are built; {traps} point to their traps.", ""]
    return "\n".join(out)


def main(argv):
    args = cli.positional(__doc__, "OUT | --check FILE", 1, 2) if "--check" not in argv else argv[1:]
    if args[0] == "--check":
        if len(args) != 2:
            cli.refuse("--check takes one FILE")
        want = render()
        with open(args[1]) as f:
            have = f.read()
        if have == want:
            return 0
        sys.stdout.writelines(difflib.unified_diff(have.splitlines(True), want.splitlines(True),
                                                   args[1], "generated"))
        print(f"\n{args[1]} is not what tools/gen_record_table.py writes: run it and commit the result")
        return 1
    if len(args) != 1:
        cli.refuse(f"expects OUT or --check FILE, got {len(args)} arguments")
    with open(args[0], "w") as f:
        f.write(render())
    return 0


if __name__ == "__main__":
    sys.exit(cli.run(lambda: main(sys.argv)))
