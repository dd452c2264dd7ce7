#!/usr/bin/env python3
"""Compiles every installed header on its own, as C and as C++.

Usage: check_headers.py --cc "CC ARGS" --cxx "CXX ARGS" INCLUDE_DIR HEADER...
INCLUDE_DIR is an installed include directory (PREFIX/include); each HEADER
(a name under INCLUDE_DIR/kzo/) is included, twice, by a file of its own with
-Wall -Wextra -Wpedantic -Werror and no include directory but INCLUDE_DIR, as
C99 and as C++11, 14, 17 and 20. A .def list is compiled with each of its
list macros defined to nothing, and once. Fails too when INCLUDE_DIR/kzo holds a file
that is not in the list, or lacks one that is. Prints one line per header.
"""
import os
import re
import shlex
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cli  # noqa: E402

STANDARDS = [("c", "c99"), ("c++", "c++11"), ("c++", "c++14"), ("c++", "c++17"), ("c++", "c++20")]
FLAGS = ["-Wall", "-Wextra", "-Wpedantic", "-Werror", "-fsyntax-only"]


def unit_for(include_dir, header):
    """The text of a file that includes the header alone."""
    text = ""
    if header.endswith(".def"):
        body = re.sub(r"/\*.*?\*/", "", open(os.path.join(include_dir, "kzo", header)).read(), flags=re.S)
        for macro in sorted(set(re.findall(r"^\s*([A-Z][A-Z0-9_]*)\(", body, flags=re.M))):
            text += f"#define {macro}(...)\n"
    include = f"#include <kzo/{header}>\n"
    # A header is included twice (its guard must hold); a list once.
    text += include if header.endswith(".def") else include + include
    return text + "int kzo_header_check;\n"


def main():
    ap = cli.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--cc", required=True)
    ap.add_argument("--cxx", required=True)
    ap.add_argument("include_dir")
    ap.add_argument("headers", nargs="+")
    args = ap.parse_args()
    faults = []
    present = set(os.listdir(os.path.join(args.include_dir, "kzo")))
    for extra in sorted(present - set(args.headers)):
        faults.append(f"kzo/{extra} is installed but not in the header list")
    for missing in sorted(set(args.headers) - present):
        faults.append(f"kzo/{missing} is in the header list but not installed")
    print(f"compilers: {args.cc} (C), {args.cxx} (C++)")
    print(f"{'header':24} " + " ".join(f"{std:>6}" for _, std in STANDARDS))
    with tempfile.TemporaryDirectory() as tmp:
        for header in args.headers:
            if header not in present:
                continue
            row = []
            for lang, std in STANDARDS:
                src = os.path.join(tmp, "unit." + ("c" if lang == "c" else "cpp"))
                with open(src, "w") as f:
                    f.write(unit_for(args.include_dir, header))
                compiler = shlex.split(args.cc if lang == "c" else args.cxx)
                cmd = compiler + ["-x", lang, f"-std={std}"] + FLAGS + ["-I", args.include_dir, src]
                run = subprocess.run(cmd, capture_output=True, text=True)
                row.append("ok" if run.returncode == 0 else "FAIL")
                if run.returncode:
                    faults.append(f"kzo/{header} as {std}:\n{run.stderr.strip()}")
            print(f"{header:24} " + " ".join(f"{r:>6}" for r in row))
    for f in faults:
        print(f)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
