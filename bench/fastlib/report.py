#!/usr/bin/env python3
"""Ratio table from the JSON output of fastlib_bench.

Usage: report.py bench.json > table.md
For every operation, layout and size: our narrow routine and the C
library's in GB/s with their ratio, our wide routine with its ratio to the
narrow one, and the machine bound of that size (vector copy for copies and
fills in the caches, streaming copy from 1 MiB, two-stream read for the
comparisons) with our narrow routine's share of it.
"""
import json
import sys


def main():
    data = json.load(open(sys.argv[1]))
    rate = {}
    for b in data["benchmarks"]:
        if b.get("run_type") == "aggregate":
            continue
        op, impl, layout, size = b["name"].split("/")[:4]
        key = (op, impl, layout, int(size.split("_")[0]))
        # The best of the repetitions: the machine is shared, so slower
        # runs measure other work as well.
        rate[key] = max(rate.get(key, 0), b["bytes_per_second"] / 1e9)
    ops = []
    for (op, impl, layout, size) in rate:
        if op != "bound" and (op, layout) not in ops:
            ops.append((op, layout))
    order = ["memcpy", "memmove", "memset", "bzero", "memcmp", "strcmp", "strncmp", "strcpy", "strncpy"]
    layouts = ["aligned", "misaligned", "page+1"]
    ops.sort(key=lambda o: (order.index(o[0]) if o[0] in order else len(order), layouts.index(o[1]) if o[1] in layouts else 9))
    sizes = sorted({k[3] for k in rate})

    def label(n):
        if n >= 1 << 20:
            return f"{n >> 20} MiB"
        if n >= 1 << 10:
            return f"{n >> 10} KiB"
        return f"{n} B"

    def bound(op, n):
        if op in ("memcmp", "strcmp", "strncmp"):
            return "read2", rate.get(("bound", "read2", "aligned", n))
        if n >= 1 << 20:
            return "stream", rate.get(("bound", "stream", "aligned", n))
        return "copy16", rate.get(("bound", "copy16", "aligned", n))

    print("| op | layout | size | ours32 GB/s | libc32 GB/s | ours32/libc | ours64 GB/s | ours64/ours32 | bound | ours32/bound |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for op, layout in ops:
        for n in sizes:
            o = rate.get((op, "ours32", layout, n))
            if o is None:
                continue
            c = rate.get((op, "libc32", layout, n))
            w = rate.get((op, "ours64", layout, n))
            bname, bv = bound(op, n)
            cells = [op, layout, label(n), f"{o:.2f}",
                     f"{c:.2f}" if c else "-", f"{o / c:.2f}" if c else "-",
                     f"{w:.2f}" if w else "-", f"{w / o:.2f}" if w else "-",
                     f"{bname} {bv:.1f}" if bv else "-", f"{o / bv:.2f}" if bv else "-"]
            print("| " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
