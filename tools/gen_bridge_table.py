#!/usr/bin/env python3
"""Lays out bridges/bridge_table.tsv: the bridge kind of every NativeFunctionIndex.

Usage: gen_bridge_table.py [OUT.tsv]   (default: bridges/bridge_table.tsv)

The host's own list of native functions is not at hand, so this lays one out
that has the shape such a list has, from the slot counts of
bridges/bridge_kinds.tsv. It was run once and its output is committed; it is
deterministic (its own small generator, fixed seed), so running it again
gives the same file.

How the layout is chosen:
- A host numbers its native functions library by library and class by class,
  so neighbouring functions tend to share a shape. The generator models that
  as blocks: it picks a family of kinds (same result kind and the same
  special trait: callbacks, environment word, 64-bit arguments, narrow stack
  arguments, in-place wrapping, or none) with a probability that follows how
  many slots the family still has, and emits a run of 1 to 40 functions of
  that family, each kind drawn by its remaining count.
- Index 0 is v(i32) and index 1 is i32(i32).
- Functions returning a structure through a hidden pointer come from a middle
  part of the list only: the first such index is 884 and the last 11,574.
  The blocks of the other families are cut into three stretches (before,
  inside and after that window) and the sret blocks are spread over the
  inside stretch between its blocks.
- 139 indices have no function: 105 runs of 1 to 6 indices, 26 of them below
  index 9,457 and 113 from there on, scattered between functions so that no
  run stands at a block boundary by rule. The last index is a function.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cli  # noqa: E402
import bridge_kinds  # noqa: E402
import interface_numbers  # noqa: E402

SLOTS = interface_numbers.NATIVE_FUNCTION_COUNT
SRET_FIRST, SRET_LAST = 884, 11574
ZERO_SPLIT = 9457
ZERO_RUNS_BELOW, ZERO_BELOW = 20, 26
ZERO_RUNS_ABOVE, ZERO_ABOVE = 85, 113
MAX_RUN = 6
MAX_BLOCK = 40
SEED = 0x6b7a6f03


class Rng:
    """64-bit linear congruential generator (Knuth's MMIX constants)."""

    def __init__(self, seed):
        self.state = seed & (2**64 - 1)

    def next32(self):
        self.state = (self.state * 6364136223846793005 + 1442695040888963407) & (2**64 - 1)
        return self.state >> 32

    def below(self, n):
        return self.next32() % n

    def weighted(self, weights):
        total = sum(weights)
        r = self.below(total)
        for i, w in enumerate(weights):
            if r < w:
                return i
            r -= w
        raise AssertionError


def zero_runs(rng, runs, zeros):
    lengths = [1] * runs
    lengths[rng.below(runs)] = MAX_RUN
    extra = zeros - sum(lengths)
    while extra > 0:
        i = rng.below(runs)
        if lengths[i] < MAX_RUN:
            lengths[i] += 1
            extra -= 1
    return lengths


def place_runs(rng, lengths, lo, hi, forbidden):
    """Start indices of runs with the given lengths inside [lo, hi), apart from
    each other by at least one index and clear of the forbidden indices."""
    while True:
        taken = set()
        starts = []
        ok = True
        for n in lengths:
            for _ in range(1000):
                s = lo + rng.below(hi - lo - n)
                span = set(range(s - 1, s + n + 1))
                if not span & taken and not span & forbidden:
                    break
            else:
                ok = False
                break
            taken |= set(range(s, s + n))
            starts.append(s)
        if ok:
            return taken


def blocks(rng, pool):
    """Cut a multiset of kinds {kind: count} into family blocks."""
    families = {}
    for kind, count in pool.items():
        families.setdefault(kind.traits(), {})[kind] = count
    order = sorted(families, key=str)
    out = []
    while True:
        live = [f for f in order if sum(families[f].values())]
        if not live:
            return out
        fam = live[rng.weighted([sum(families[f].values()) for f in live])]
        members = families[fam]
        kinds = sorted((k for k in members if members[k]), key=lambda k: k.code)
        length = min(1 + rng.below(MAX_BLOCK), sum(members.values()))
        block = []
        for _ in range(length):
            kinds = [k for k in kinds if members[k]]
            k = kinds[rng.weighted([members[k] for k in kinds])]
            members[k] -= 1
            block.append(k)
        out.append(block)


def layout(kinds):
    rng = Rng(SEED)
    by_code = {k.code: k for k in kinds}
    zeros = set()
    forbidden = {0, 1, SRET_FIRST, SRET_LAST, SLOTS - 1}
    zeros |= place_runs(rng, zero_runs(rng, ZERO_RUNS_BELOW, ZERO_BELOW), 2, ZERO_SPLIT, forbidden)
    zeros |= place_runs(rng, zero_runs(rng, ZERO_RUNS_ABOVE, ZERO_ABOVE), ZERO_SPLIT, SLOTS - 1,
                        forbidden | {ZERO_SPLIT - 1})
    used = [i for i in range(SLOTS) if i not in zeros]
    before = [i for i in used if 2 <= i < SRET_FIRST]
    inside = [i for i in used if SRET_FIRST <= i <= SRET_LAST]
    after = [i for i in used if i > SRET_LAST]

    first = [by_code['v(i32)'], by_code['i32(i32)']]
    rest = {k: k.slots - first.count(k) for k in kinds if k.result != 'sret'}
    srets = {k: k.slots for k in kinds if k.result == 'sret'}
    other_blocks = blocks(rng, rest)
    sret_blocks = blocks(rng, srets)

    # Cut the other families' blocks into the three stretches.
    flat = [k for b in other_blocks for k in b]
    n_before, n_inside = len(before), len(inside) - sum(srets.values())
    seq_before = flat[:n_before]
    seq_inside_other = flat[n_before:n_before + n_inside]
    seq_after = flat[n_before + n_inside:]

    # Spread the sret blocks between the other blocks of the inside stretch:
    # one opens it, one closes it, the rest fall on block boundaries.
    inside_blocks, cur = [], []
    for k in seq_inside_other:
        cur.append(k)
        if len(cur) >= 1 + rng.below(MAX_BLOCK):
            inside_blocks.append(cur)
            cur = []
    if cur:
        inside_blocks.append(cur)
    gaps = {0: [sret_blocks[0]], len(inside_blocks): [sret_blocks[-1]]}
    for b in sret_blocks[1:-1]:
        gaps.setdefault(1 + rng.below(len(inside_blocks) - 1), []).append(b)
    seq_inside = []
    for g in range(len(inside_blocks) + 1):
        for b in gaps.get(g, []):
            seq_inside += b
        if g < len(inside_blocks):
            seq_inside += inside_blocks[g]

    table = [None] * SLOTS
    table[0], table[1] = first
    for idx, seq in ((before, seq_before), (inside, seq_inside), (after, seq_after)):
        assert len(idx) == len(seq)
        for i, k in zip(idx, seq):
            table[i] = k
    return table


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    kinds, _ = bridge_kinds.read_catalogue(os.path.join(root, 'bridges', 'bridge_kinds.tsv'))
    args = cli.positional(__doc__, '[OUT.tsv]', 0, 1)
    out = args[0] if args else os.path.join(root, 'bridges', 'bridge_table.tsv')
    table = layout(kinds)
    with open(out, 'w', encoding='utf-8') as f:
        f.write('# BridgeTable of libkzo: the bridge kind of every NativeFunctionIndex.\n')
        f.write('# INDEX<TAB>KIND, one line per slot; "-" marks an index without a bridge.\n')
        f.write('# Laid out by tools/gen_bridge_table.py; kinds as in bridges/bridge_kinds.tsv.\n')
        for i, k in enumerate(table):
            f.write(f'{i}\t{k.code if k else "-"}\n')


if __name__ == '__main__':
    sys.exit(cli.run(main))
