#!/usr/bin/env python3
"""Every program a user runs from tools/, bench/ and .ci/ answers --help with
its usage (exit 0) and refuses a bad command line with one line that names
it and the reason (exit 2) before doing any work; and every such program is
in the table below, so a new one cannot go without.

Usage: command_lines_test.py SOURCE_DIR BUILD_DIR [--benchmarks]
"""
import os
import re
import subprocess
import sys
import tempfile

# program (relative to the source tree, or build:<path> in the build folder),
# then the bad command lines it must refuse.
SCRIPTS = {
    "tools/run-tests": [["--bogus"], ["-j8"]],
    "tools/run-demo": [["--bogus"], ["build/libkzo.so"]],
    "tools/setup.sh": [["--bogus"], ["-y"]],
    ".ci/run": [["--bogus"]],
    "tools/run-bench": [["--bogus=1"], ["--processes=abc"], ["--processes", "0"], ["--only", "no-such-folder"],
                        ["--rerender", "--out", "{empty}"]],
    "tools/check_library.py": [[], ["--bogus"], ["a.so"], ["a.so", "b.def", "c"], ["{empty}/no.so", "{empty}/no.def"]],
    "tools/check_fences.py": [[], ["--bogus=1"], ["objdump"], ["objdump", "{empty}"]],
    "tools/build_id.py": [[], ["1", "{empty}", "{empty}/b.S"], ["--bogus"]],
    "tools/gen_bridges.py": [[], ["--bogus"], ["a", "b", "c"]],
    "tools/gen_bridge_oracle.py": [[], ["--bogus"], ["a", "b"]],
    "tools/gen_bridge_table.py": [["--bogus"], ["a", "b"]],
    "tools/gen_constant_pool.py": [[], ["--bogus"], ["a", "b"]],
    "tools/crc32_tables.py": [["--bogus"], ["extra"]],
    "tools/interface_numbers.py": [["--bogus"], ["extra"]],
    "tools/package": [["--bogus"], ["--build"], ["extra"]],
    "tools/check-install": [["--bogus"], ["--build"], ["extra"]],
    "tools/check_headers.py": [[], ["--bogus"], ["--cc", "gcc"]],
    "tools/check_doc_links.py": [[], ["--bogus"], ["{empty}"], ["{empty}/no", "{empty}"]],
    "tools/gen_record_table.py": [[], ["--bogus"], ["--check"], ["a", "b"]],
    "tools/cpu_model_run.py": [[], ["--bogus"], ["q", "m", "--", "prog"], ["q", "m", "p", "--needs", "avx", "--", "prog"],
                               ["q", "m", "p", "--"]],
    "tools/fuzz": [["--bogus"], ["--minutes", "abc"], ["--only", "nosuch"], ["--replay"], ["--jobs", "0"], ["extra"]],
    "tools/cli.py": None,  # the tools' shared command-line module, not a tool
    "build:kzo-demo": [["--bogus"], ["a.so", "b.so"]],
}
BENCHMARKS = {
    "build:bench/exclusive_contention": [["--bogus=1"], ["10"], ["--increments=abc"], ["--increments=0"]],
    "build:bench/math_bench": [["--bogus=1"], ["--processes=abc"], ["--processes", "10", "--bogus"],
                               ["--processes"], ["--dependent=2"], ["10"]],
}
OTHER_BENCHMARK = [["--bogus=1"], ["10"], ["--benchmark_filter"]]
# Programs that refuse in the name of another they hand over to.
SPEAKS_AS = {".ci/run": "run-tests"}
# Python modules that only the tools import: nothing to run.
MODULES = {"tools/bench_report.py", "tools/bridge_kinds.py", "tools/output_file.py"}


def is_program(path):
    if not os.path.isfile(path):
        return False
    if os.access(path, os.X_OK):
        return True
    return path.endswith(".py") and 'if __name__ == "__main__"' in open(path).read().replace("'", '"')


def command(src, build, prog):
    path = os.path.join(build, prog[6:]) if prog.startswith("build:") else os.path.join(src, prog)
    if path.endswith(".py") and not os.access(path, os.X_OK):
        return [sys.executable, path]
    return [path]


def main():
    args = sys.argv[1:]
    if "--help" in args or len(args) not in (2, 3) or (len(args) == 3 and args[2] != "--benchmarks"):
        print(__doc__.strip())
        return 0 if "--help" in args else 2
    src, build = os.path.abspath(args[0]), os.path.abspath(args[1])
    table = dict(SCRIPTS)
    faults = []
    if len(args) == 3:
        table.update(BENCHMARKS)
        for name in sorted(os.listdir(os.path.join(build, "bench"))):
            if is_program(os.path.join(build, "bench", name)):
                table.setdefault(f"build:bench/{name}", OTHER_BENCHMARK)
    # Every program of tools/ and .ci/ is in the table.
    for folder in ("tools", ".ci"):
        for name in sorted(os.listdir(os.path.join(src, folder))):
            rel = f"{folder}/{name}"
            if rel not in table and rel not in MODULES and is_program(os.path.join(src, rel)):
                faults.append(f"{rel}: a program without rows in the table of {os.path.basename(__file__)}")

    empty = tempfile.mkdtemp(prefix="kzo-command-lines.")
    checked = 0
    for prog, bad_lines in sorted(table.items()):
        if bad_lines is None:
            continue
        cmd = command(src, build, prog)
        name = SPEAKS_AS.get(prog, os.path.basename(cmd[-1]))
        names = (name + ":", os.path.splitext(name)[0] + ":")
        for line in [["--help"]] + bad_lines:
            line = [a.replace("{empty}", empty) for a in line]
            shown = " ".join([prog.removeprefix("build:")] + line)
            try:
                r = subprocess.run(cmd + line, capture_output=True, text=True, timeout=30, cwd=empty)
            except subprocess.TimeoutExpired:
                faults.append(f"{shown}: still running after 30 s (it started work instead of answering)")
                continue
            out = (r.stdout + r.stderr).strip()
            checked += 1
            if line == ["--help"]:
                if r.returncode != 0 or not re.search(r"usage", out, re.I):
                    faults.append(f"{shown}: exit {r.returncode}, want 0 and a usage text; got: {out[:200]!r}")
                continue
            lines = out.splitlines()
            if r.returncode != 2 or len(lines) != 1 or not lines[0].startswith(names) or "Traceback" in out:
                faults.append(f"{shown}: exit {r.returncode} with {len(lines)} line(s), "
                              f"want exit 2 and one line '{name}: <reason>'; got: {out[:300]!r}")
    os.rmdir(empty) if not os.listdir(empty) else None
    for f in faults:
        print(f)
    if not faults:
        print(f"{checked} command lines of {sum(1 for v in table.values() if v)} programs: "
              "--help answered, every bad one refused in one line with exit 2")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
