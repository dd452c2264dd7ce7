#!/usr/bin/env python3
"""The numbers of include/kzo/interface_numbers.h, for the generators.

Each "#define KZO_<NAME> <integer>" line of the header becomes the module
attribute <NAME> (KZO_NATIVE_FUNCTION_COUNT -> NATIVE_FUNCTION_COUNT). Also
reads the FPSCR/MXCSR bit map of include/kzo/fpscr_mxcsr.def (FP_BITS).
Run directly, prints every number (check).
"""
import os
import re
import sys

INCLUDE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "include", "kzo")
HEADER = os.path.join(INCLUDE, "interface_numbers.h")
FP_BITS_DEF = os.path.join(INCLUDE, "fpscr_mxcsr.def")


def _without_comments(text: str) -> str:
    return re.sub(r"/\*.*?\*/|//[^\n]*", "", text, flags=re.S)


def _numbers() -> dict:
    found = {}
    with open(HEADER) as fh:
        for name, value in re.findall(r"^#define KZO_(\w+) (\w+)$", _without_comments(fh.read()), re.M):
            found[name] = int(value, 0)
    return found


def _fp_bits() -> list:
    """(name, fpscr bit, mxcsr bit, kind) in the order of the list."""
    with open(FP_BITS_DEF) as fh:
        rows = re.findall(r"KZO_FP_BIT\(\s*(\w+)\s*,\s*(\d+)\s*,\s*(\d+)\s*,\s*(\w+)\s*\)",
                          _without_comments(fh.read()))
    return [(name, int(f), int(m), kind) for name, f, m, kind in rows]


NUMBERS = _numbers()
globals().update(NUMBERS)
FP_BITS = _fp_bits()

if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import cli
    cli.positional(__doc__, "no arguments", 0)
    for name, value in NUMBERS.items():
        print(f"{name} = {value}")
    for row in FP_BITS:
        print("FP_BIT", *row)
    sys.exit(0)
