#!/usr/bin/env python3
"""Checks every link of the Markdown files in a folder (the host guide):

- a link to a file or folder of the repository: it exists;
- a link with #anchor into a Markdown file (or the same file): a heading of
  that file has the anchor a forge gives it;
- a link whose text is a test name in backticks, `Suite.Name`, to a C or
  C++ source: that file defines TEST, TEST_F or TEST_P (Suite, Name);
- a link whose text is a ctest name in backticks, `storm.program`, to a
  CMakeLists.txt: that file names the program.

Links to other sites (http, https, mailto) are not followed.

usage: check_doc_links.py [--allow-missing PATH]... ROOT FOLDER

PATH (relative to ROOT) may be missing: a part of the tree that this
checkout does not hold yet. Exit 1 lists every broken link.
"""

import os
import re
import sys

LINK = re.compile(r"!?\[((?:[^\[\]]|\[[^\]]*\])*)\]\(([^)\s]+)(?:\s+\"[^\"]*\")?\)")
TEST_NAME = re.compile(r"^`([A-Za-z_]\w*)\.([A-Za-z_]\w*)`$")
STORM_NAME = re.compile(r"^`storm\.(\w+)`$")


def slug(heading):
    """The anchor a forge gives a heading: lower case, punctuation dropped,
    spaces as hyphens."""
    text = re.sub(r"`|\*\*|__", "", heading.strip().lower())
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", text)
    text = "".join(c for c in text if c.isalnum() or c in " -_")
    return text.replace(" ", "-")


def strip_code_blocks(text):
    return re.sub(r"^```.*?^```", "", text, flags=re.S | re.M)


def anchors_of(path, cache={}):
    if path not in cache:
        seen = {}
        names = set()
        with open(path, encoding="utf-8") as f:
            for line in strip_code_blocks(f.read()).splitlines():
                m = re.match(r"^#{1,6}\s+(.*?)\s*#*\s*$", line)
                if not m:
                    continue
                base = slug(m.group(1))
                n = seen.get(base, 0)
                seen[base] = n + 1
                names.add(base if n == 0 else f"{base}-{n}")
        cache[path] = names
    return cache[path]


def defines_test(path, suite, name):
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    return re.search(rf"\bTEST(?:_F|_P)?\(\s*{suite}\s*,\s*{name}\s*\)", text) is not None


def check(root, folder, allowed):
    problems = []
    files = sorted(os.path.join(folder, n) for n in os.listdir(folder) if n.endswith(".md"))
    for md in files:
        with open(md, encoding="utf-8") as f:
            text = strip_code_blocks(f.read())
        for number, line in enumerate(text.splitlines(), 1):
            for m in LINK.finditer(line):
                label, target = m.group(1), m.group(2)
                where = f"{os.path.relpath(md, root)}:{number}: [{label}]({target})"
                if re.match(r"^[a-z]+:", target):
                    continue
                path, _, anchor = target.partition("#")
                full = os.path.normpath(os.path.join(os.path.dirname(md), path)) if path else md
                rel = os.path.relpath(full, root)
                if rel.startswith(".."):
                    problems.append(f"{where}: points outside the repository")
                    continue
                if not os.path.exists(full):
                    if not any(rel == a or rel.startswith(a.rstrip("/") + "/") for a in allowed):
                        problems.append(f"{where}: {rel} does not exist")
                    continue
                if anchor:
                    if not full.endswith(".md"):
                        problems.append(f"{where}: an anchor into a file that is not Markdown")
                    elif anchor not in anchors_of(full):
                        problems.append(f"{where}: {rel} has no heading with anchor #{anchor}")
                t = TEST_NAME.match(label)
                if t and full.endswith((".cpp", ".c", ".h")):
                    if not defines_test(full, t.group(1), t.group(2)):
                        problems.append(f"{where}: {rel} defines no test {t.group(1)}.{t.group(2)}")
                s = STORM_NAME.match(label)
                if s and os.path.basename(full) == "CMakeLists.txt":
                    with open(full, encoding="utf-8") as f:
                        if not re.search(rf"\b{s.group(1)}\b", f.read()):
                            problems.append(f"{where}: {rel} does not name {s.group(1)}")
    return files, problems


def main(argv):
    args, allowed = argv[1:], []
    if args in (["-h"], ["--help"]):
        print(__doc__.strip())
        return 0
    while len(args) >= 2 and args[0] == "--allow-missing":
        allowed.append(args[1].strip("/"))
        args = args[2:]
    if len(args) != 2 or args[0].startswith("-") or args[1].startswith("-"):
        print("check_doc_links.py: expects [--allow-missing PATH]... ROOT FOLDER (see --help)", file=sys.stderr)
        return 2
    for a in args:
        if not os.path.isdir(a):
            print(f"check_doc_links.py: {a} is not a folder (see --help)", file=sys.stderr)
            return 2
    root, folder = os.path.abspath(args[0]), os.path.abspath(args[1])
    files, problems = check(root, folder, allowed)
    for p in problems:
        print(p)
    if not files:
        print(f"no Markdown files in {folder}")
        return 1
    print(f"{len(files)} files checked, {len(problems)} broken links")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
