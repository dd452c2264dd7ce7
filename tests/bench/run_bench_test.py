"""tools/run-bench on small subsets, with the benchmark programs of the build
under test (no Release build of its own): the report must have its header,
its tables with exactly the rows the subset allows, ratios with their spread,
and the pictures it names. No timing is checked.

Usage: run_bench_test.py <source dir> <build dir>
"""
import json
import re
import struct
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

SOURCE, BUILD = (Path(a) for a in sys.argv[1:3])
del sys.argv[1:3]
sys.path.insert(0, str(SOURCE / "tools"))
import bench_report  # noqa: E402

RATIO = r"\d+\.\d\d \(\d+\.\d\d–\d+\.\d\d\)"
FIGURE = r"\d+(?:\.\d+)?"


def run_bench(out, *args):
    return subprocess.run([str(SOURCE / "tools" / "run-bench"), "--quick", "--no-build", "--build-dir", str(BUILD),
                           "--processes", "2", "--out", str(out), *args], capture_output=True, text=True)


def section(report, title):
    """The text of one '## title' section up to the next one."""
    m = re.search(rf"^## {re.escape(title)}\n(.*?)(?=^## |\Z)", report, re.S | re.M)
    assert m, f"no section '{title}'"
    return m.group(1)


def table_rows(text, title):
    """Data rows of the table under '### title', as lists of cells."""
    m = re.search(rf"^### {re.escape(title)}\n\n((?:\|.*\n)+)", text, re.M)
    assert m, f"no table '{title}'"
    lines = m.group(1).splitlines()
    return [[c.strip() for c in line.strip("|").split("|")] for line in lines[2:]]


def png_size(path):
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", f"{path.name} is not a PNG"
    return struct.unpack(">II", data[16:24])


class OneRoutineOneSize(unittest.TestCase):
    """memcpy at 4 KiB, aligned, with the bounds of that size."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.out = Path(cls.tmp.name) / "report"
        cls.proc = run_bench(cls.out, "--only", "fastlib", "--filter",
                            r"^(memcpy/(ours32|libc32|ours64)|bound/(copy16|stream|read2))/aligned/4096$")
        cls.report = (cls.out / "REPORT.md").read_text() if cls.proc.returncode == 0 else ""

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_runs(self):
        self.assertEqual(self.proc.returncode, 0, self.proc.stderr)

    def test_header_names_machine_source_and_settings(self):
        for field in ("Processor", "Features", "Kernel", "Compiler", "Commit", "Date", "Settings"):
            self.assertRegex(self.report, rf"(?m)^- {field}: \S")
        self.assertRegex(self.report, r"\*\*Load:\*\* load average \d")
        self.assertIn("2 fresh processes per program, quick", self.report)

    def test_tables_have_the_one_row_with_figures_ratios_and_goals(self):
        text = section(self.report, "Memory and string routines")
        narrow = table_rows(text, "Narrow routines against glibc i386 and the machine's bounds, GB/s")
        self.assertEqual(len(narrow), 1, narrow)
        op, layout, size, ours, libc, bound, r_libc, g_libc, r_bound, g_bound = narrow[0]
        self.assertEqual((op, layout, size), ("memcpy", "aligned", "4 KiB"))
        self.assertRegex(ours, f"^{FIGURE}$")
        self.assertRegex(libc, f"^{FIGURE}$")
        self.assertRegex(bound, f"^copy16 {FIGURE}$")      # below 1 MiB a copy is held to the vector copy
        self.assertRegex(r_libc, f"^{RATIO}$")
        self.assertRegex(r_bound, f"^{RATIO}$")
        self.assertEqual((g_libc, g_bound), ("—", "—"))
        wide = table_rows(text, "Wide routines against their narrow twins, GB/s")
        self.assertEqual([r[:3] for r in wide], [["memcpy", "aligned", "4 KiB"]])

    def test_ratio_is_formed_within_each_process(self):
        data = json.loads((self.out / "figures.json").read_text())
        gbs = data["figures"]["fastlib_bench"]["GB/s"]
        ours, libc = gbs["memcpy/ours32/aligned/4096"], gbs["memcpy/libc32/aligned/4096"]
        self.assertEqual(len(ours), 2)                      # two processes, each with its repetitions
        per = sorted(max(a) / max(b) for a, b in zip(ours, libc))
        row = table_rows(section(self.report, "Memory and string routines"),
                         "Narrow routines against glibc i386 and the machine's bounds, GB/s")[0]
        self.assertEqual(row[6], f"{(per[0] + per[1]) / 2:.2f} ({per[0]:.2f}–{per[1]:.2f})")

    def test_summary_counts_the_rows(self):
        summary = section(self.report, "Summary")
        self.assertRegex(summary, rf"\| Memory and string routines \| Narrow routines.* \| ours32/glibc \| 1 \| ")
        self.assertRegex(summary, rf"\| ours64/ours32 \| 1 \| ")

    def test_picture_of_the_routine_only(self):
        pictures = sorted(p.name for p in self.out.glob("*.png"))
        self.assertEqual(pictures, ["fastlib-memcpy.png"])
        self.assertIn("](fastlib-memcpy.png)", self.report)
        w, h = png_size(self.out / "fastlib-memcpy.png")
        self.assertGreater(w, 300)
        self.assertGreater(h, 200)


class TwoFoldersAndTheSecondProgram(unittest.TestCase):
    """CRC at one size and cos on one range, whose x86-64 reference comes from a second program."""

    def test_report(self):
        with tempfile.TemporaryDirectory() as tmp:
            out = Path(tmp) / "r"
            run = run_bench(out, "--only", "crc_time", "--only", "math", "--filter",
                            r"^(BM_(Crc32Narrow|ZlibCrc32|BareFoldingBound)/1024|(cos \(dispatch\)|glibc cos|"
                            r"glibc x86-64 cos) \[-pi,pi])$")
            self.assertEqual(run.returncode, 0, run.stderr)
            report = (out / "REPORT.md").read_text()
            crc = table_rows(section(report, "CRC-32 and UTC time"), "CRC-32 update, GB/s")
            self.assertEqual([r[:2] for r in crc], [["32-bit", "1 KiB"]])
            self.assertNotIn("### UTC seconds", report)
            trig = table_rows(section(report, "Sine and cosine"), "Sine and cosine, ns per call")
            self.assertEqual(len(trig), 1)
            variant, fn, rng, ours, glibc, glibc64, r32, _, r64, _ = trig[0]
            self.assertEqual((variant, fn, rng), ("dispatch", "cos", "[-pi,pi]"))
            for cell in (ours, glibc, glibc64):
                self.assertRegex(cell, f"^{FIGURE}$")
            self.assertRegex(r32, f"^{RATIO}$")
            self.assertRegex(r64, f"^{RATIO}$")
            slow = table_rows(section(report, "Sine and cosine"),
                              "Slowest timing window of the entries, ns per call")
            self.assertRegex(slow[0][6], r"^≥ 6 \(worst window\): (met|\*\*not met\*\*)$")
            self.assertEqual(sorted(p.name for p in out.glob("*.png")), ["crc32.png", "math.png"])
            self.assertNotIn("## Native-call bridges", report)


class Refusals(unittest.TestCase):
    def test_unknown_folder_empty_or_bad_filter_fail_with_a_message(self):
        with tempfile.TemporaryDirectory() as tmp:
            for args, message in ((["--only", "no-such-folder"], "no benchmark folder or program named"),
                                  (["--only", "crc_time", "--filter", "^no-such-benchmark$"], "no benchmark matches"),
                                  (["--only", "crc_time", "--filter", r"a\]"], "cannot list its benchmarks")):
                run = run_bench(Path(tmp) / "r", *args)
                self.assertNotEqual(run.returncode, 0)
                self.assertIn(message, run.stderr)


class Goals(unittest.TestCase):
    """Goal judgement on a ratio's (median, min, max) and row conditions."""

    def test_judge(self):
        cases = [
            ({"goal": ">= 6"}, (6.5, 5.0, 7.0), True),
            ({"goal": ">= 6", "on": "worst"}, (6.5, 5.0, 7.0), False),   # worst process of a >= goal is the min
            ({"goal": "<= 1.2", "on": "worst"}, (1.0, 0.9, 1.25), False),  # ... of a <= goal the max
            ({"goal": "<= 1.2"}, (1.2, 1.0, 1.3), True),
        ]
        for goal, spread, met in cases:
            with self.subTest(goal=goal, spread=spread):
                self.assertEqual(bench_report.judge(goal, spread)[1], met)
        self.assertEqual(bench_report.judge(None, (1, 1, 1)), ("—", None))

    def test_pairings(self):
        # Two processes of two repetitions; lower is better (ns).
        raw = {"ours": [[10.0, 20.0], [12.0, 11.0]], "ref": [[30.0, 30.0], [24.0, 33.0]]}
        rep = {"ours": "best", "ref": "best"}
        values = {k: bench_report.per_process(v, "ns") for k, v in raw.items()}
        self.assertEqual(values["ours"], [10.0, 11.0])
        cases = [
            ("process", [3.0, 24.0 / 11.0]),
            ("window", [3.0, 1.5, 2.0, 3.0]),
            ("overall", [24.0 / 10.0]),
        ]
        for pairing, want in cases:
            with self.subTest(pairing=pairing):
                got = bench_report.ratio_values({"num": "ref", "den": "ours", "pairing": pairing}, raw, values,
                                                "ns", rep)
                self.assertEqual(got, want)
        worst = bench_report.ratio_values({"num": "ours", "den": "ref", "pairing": "overall"}, raw, values, "ns",
                                          {"ours": "worst", "ref": "best"})
        self.assertEqual(worst, [20.0 / 24.0])

    def test_when(self):
        keys = {"op": "memcmp", "size": "1048576"}
        self.assertTrue(bench_report.when_matches({"op": ["memcmp", "strcmp"], "size": ">= 1048576"}, keys))
        self.assertFalse(bench_report.when_matches({"size": "<= 4096"}, keys))
        self.assertFalse(bench_report.when_matches({"op": "memcpy"}, keys))
        self.assertFalse(bench_report.when_matches({"layout": "aligned"}, keys))


if __name__ == "__main__":
    unittest.main(verbosity=2)
