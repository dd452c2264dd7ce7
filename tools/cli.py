"""Command lines of the Python tools: --help and one-line refusals.

Every tool answers -h/--help with its usage (its module docstring) and exit
status 0, and refuses a command line that does not fit with one line,
"<tool>: <reason> (see --help)", and exit status 2. A file it cannot read or
write, or a program it runs that fails, ends it with one line and exit status
2 as well, instead of a traceback.

  args = cli.positional(__doc__, "KINDS.tsv OUT.S", 2)     # plain tools
  p = cli.ArgumentParser(description=...)                   # argparse tools
  sys.exit(cli.run(main))                                   # OSError -> one line
"""
import argparse
import os
import subprocess
import sys


def tool_name() -> str:
    return os.path.basename(sys.argv[0])


def refuse(reason: str) -> "NoReturn":  # noqa: F821
    print(f"{tool_name()}: {reason} (see --help)", file=sys.stderr)
    sys.exit(2)


def positional(doc: str, names: str, least: int, most: int | None = None) -> list[str]:
    """The arguments after the tool's name: between least and most of them
    (most None: as many as least; -1: no upper bound), none an option."""
    argv = sys.argv[1:]
    if "-h" in argv or "--help" in argv:
        if "usage:" not in doc.lower():
            print(f"Usage: {tool_name()} {names}\n")
        print(doc.strip())
        sys.exit(0)
    for a in argv:
        if a.startswith("-") and a != "-":
            refuse(f"unknown option {a}")
    most = least if most is None else most
    if len(argv) < least or (most >= 0 and len(argv) > most):
        got = f"{len(argv)} argument{'s' if len(argv) != 1 else ''}"
        refuse(f"expects {names}, got {got}")
    return argv


class ArgumentParser(argparse.ArgumentParser):
    """argparse with its refusals in one line and exit status 2."""

    def error(self, message):
        refuse(message)


def run(main) -> int:
    """main(), with a file that cannot be read or written, or a program it
    runs that fails, reported in one line (exit status 2)."""
    try:
        return main()
    except OSError as e:
        where = f"{e.filename}: " if e.filename else ""
        print(f"{tool_name()}: {where}{e.strerror or e}", file=sys.stderr)
    except subprocess.CalledProcessError as e:
        said = (e.stderr or "").strip().splitlines() if isinstance(e.stderr, str) else []
        print(f"{tool_name()}: {' '.join(map(str, e.cmd))} failed"
              + (f": {said[-1]}" if said else f" with status {e.returncode}"), file=sys.stderr)
    return 2
