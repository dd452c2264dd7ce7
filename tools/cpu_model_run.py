#!/usr/bin/env python3
"""Run one test program under qemu-i386 with one processor model (ctest label cpu-models).

usage: cpu_model_run.py QEMU MODEL PROBE [--needs FEATURE]... -- PROGRAM [ARGS...]

PROBE (tests/cpu_models/model_probe.c) runs under the model first and reports
the model's features and which of the emulator's known faults show there.
Then:
  - a program that needs a feature the model lacks is skipped (exit status 77)
    with a message: the host uses the fast routines only on processors with
    SSSE3, and CRC-32 only with PCLMULQDQ;
  - each fault that shows leaves out the test cases it breaks (a GoogleTest
    filter), named in the output; model_probe.c has the reproduction of each;
  - the program runs with KZO_NO_SEGMENT64=1 (qemu-i386 has no 64-bit code
    segment, so the tests leave out the wide forms) and KZO_MATH_QUICK=1
    (the accuracy test on a tenth of its arguments).
"""
import os
import resource
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cli  # noqa: E402

SKIP = 77

# Fault reported by the probe -> (program, test cases it breaks, why).
EXCLUSIONS = {
    "x87-load-precision": (
        "math_contract_test",
        ["All/Contract.ResultsIndependentOfCallerX87Precision/*"],
        "qemu rounds FLD of a double to the x87 precision control, so a double returned in st0 "
        "loses bits under a 24-bit caller; hardware loads it exactly",
    ),
    "f16c-daz": (
        "vfp_convert_arm_reference_test",
        ["Half/ArmReference.MatchesTheInstruction/HalfVector_F16c*",
         "Half/ArmReference.MatchesTheInstruction/HalfVector_RecordWord*"],
        "qemu's VCVTPH2PS flushes half-precision denormals when MXCSR.DAZ is set; hardware converts them",
    ),
    "libgcc-features": (
        "math_dispatch_test",
        ["FeatureMask.ThisProcessorDetectedAsTheCompilerSeesIt"],
        "the compiler's __builtin_cpu_supports knows no features of this vendor",
    ),
}

NEEDS = {"ssse3": "the host uses the fast routines only on processors with SSSE3",
         "pclmul": "the host uses CRC-32 only on processors with PCLMULQDQ"}

def no_core_files():
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


NAMES = {"ssse3": "SSSE3", "pclmul": "PCLMULQDQ"}

TCG_WARNING = "qemu-i386: warning: TCG doesn't support requested feature"


def main(argv):
    if "--" not in argv:
        cli.positional(__doc__, "", 0)  # answers --help, refuses an option
        cli.refuse("expects QEMU MODEL PROBE [--needs FEATURE]... -- PROGRAM [ARGS...]")
    split = argv.index("--")
    head, command = argv[1:split], argv[split + 1:]
    if len(head) < 3 or not command or any(a.startswith("-") for a in head[:3]):
        cli.refuse("expects QEMU MODEL PROBE [--needs FEATURE]... -- PROGRAM [ARGS...]")
    qemu, model, probe = head[:3]
    rest = head[3:]
    needs = rest[1::2]
    if rest[0::2] != ["--needs"] * len(needs) or len(rest) % 2 or any(n not in NEEDS for n in needs):
        cli.refuse(f"after PROBE only --needs FEATURE ({', '.join(NEEDS)}), got {' '.join(rest)}")
    program = os.path.basename(command[0])

    out = subprocess.run([qemu, "-cpu", model, probe], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         text=True, preexec_fn=no_core_files).stdout
    features, faults = {}, {}
    for line in out.splitlines():
        kind, name, value, *detail = line.split(" ", 3) + [""]
        if kind == "feature":
            features[name] = value == "1"
        elif kind == "fault" and value == "1":
            faults[name] = detail[0]
    if not features:
        print(f"model {model}: the probe reported nothing:\n{out}")
        return 1

    for need in needs:
        if not features.get(need):
            print(f"SKIPPED: {program} under {model}: the model lacks {NAMES[need]}, and {NEEDS[need]}")
            return SKIP

    excluded = []
    for fault, (target, cases, why) in EXCLUSIONS.items():
        if fault in faults and target == program:
            print(f"left out under {model}: {':'.join(cases)}\n  {why}\n  reproduction: {faults[fault]}")
            excluded += cases
    args = command[1:] + ["--gtest_brief=1"]
    if excluded:
        args.append("--gtest_filter=-" + ":".join(excluded))

    env = dict(os.environ, KZO_NO_SEGMENT64="1", KZO_MATH_QUICK="1")
    run = subprocess.run([qemu, "-cpu", model, command[0]] + args, env=env, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True, errors="replace", preexec_fn=no_core_files)
    sys.stdout.write("".join(line for line in run.stdout.splitlines(True) if not line.startswith(TCG_WARNING)))
    if run.returncode < 0:
        print(f"{program} under {model} died of signal {-run.returncode}")
        return 1
    return run.returncode


if __name__ == "__main__":
    sys.exit(cli.run(lambda: main(sys.argv)))
