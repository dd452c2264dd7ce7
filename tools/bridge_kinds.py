"""Bridge kinds: reading bridges/bridge_kinds.tsv and bridges/bridge_table.tsv,
and the placement of each native argument on the guest's registers and stack.

Shared by the generators of the bridges, of the table layout and of the
tests' reference programs, so that every one of them derives a kind's shape
from its code in one way.
"""

import re

RESULTS = ('v', 'i32', 'i64', 'u8', 'i8', 'u16', 'i16', 'f32', 'f64', 'sret')
NARROW = ('u8', 'i8', 'u16', 'i16')

_CODE = re.compile(r'^(\w+)\(([^()]*)\)((?: \+wrap\(r0\)| \+wrap\(r0,r1\)| \+guard)?)$')


class Arg:
    """One native argument: its kind, signature (cb only) and guest source."""

    def __init__(self, kind, sig=None):
        self.kind = kind      # i32 i64 u8 i8 u16 i16 env cb
        self.sig = sig        # callback signature string for cb
        self.where = None     # ('r', n) | ('s', byte offset); i64: the low word
        self.slot = None      # first native argument slot (32-bit words)

    @property
    def words(self):
        return 2 if self.kind == 'i64' else 1

    def __repr__(self):
        return f'{self.kind}{":" + self.sig if self.sig else ""}@{self.where}'


class Kind:
    def __init__(self, code, slots=0):
        m = _CODE.match(code)
        if not m:
            raise ValueError(f'not a kind code: {code!r}')
        self.code = code
        self.slots = slots
        self.result = m.group(1)
        if self.result not in RESULTS:
            raise ValueError(f'unknown result kind in {code!r}')
        suffix = m.group(3).strip()
        self.wrap = {'': (), '+wrap(r0)': (0,), '+wrap(r0,r1)': (0, 1), '+guard': ()}[suffix]
        self.guard = suffix == '+guard'
        self.args = []
        body = m.group(2)
        for token in (body.split(',') if body else []):
            count = 1
            rep = re.fullmatch(r'(.+?)[×x](\d+)', token)
            if rep:
                token, count = rep.group(1), int(rep.group(2))
            if token.startswith('cb:'):
                sig = token[3:]
                if not re.fullmatch(r'[A-Za-z]+', sig):
                    raise ValueError(f'bad callback signature in {code!r}')
                self.args += [Arg('cb', sig) for _ in range(count)]
            elif token in ('i32', 'i64', 'env') + NARROW:
                self.args += [Arg(token) for _ in range(count)]
            else:
                raise ValueError(f'unknown argument kind {token!r} in {code!r}')
        self._place()

    def _place(self):
        n, s, slot = 0, 0, 0
        if self.result == 'sret':
            n, slot = 1, 1
        for a in self.args:
            a.slot = slot
            slot += a.words
            if a.kind == 'i64':
                n += n & 1
                if n <= 2:
                    a.where = ('r', n)
                    n += 2
                else:
                    n = 4
                    s = (s + 7) & ~7
                    a.where = ('s', s)
                    s += 8
            elif n < 4:
                a.where = ('r', n)
                n += 1
            else:
                a.where = ('s', s)
                s += 4
        self.native_words = slot
        self.stack_bytes = s

    @property
    def callbacks(self):
        return [a for a in self.args if a.kind == 'cb']

    @property
    def has_env(self):
        return any(a.kind == 'env' for a in self.args)

    def traits(self):
        """Coarse family of a kind, as a host's list groups its functions."""
        if self.wrap or self.guard:
            extra = 'wrap'
        elif self.callbacks:
            extra = 'cb'
        elif self.has_env:
            extra = 'env'
        elif any(a.kind == 'i64' for a in self.args):
            extra = 'wide'
        elif any(a.kind in NARROW for a in self.args):
            extra = 'narrow'
        else:
            extra = 'plain'
        return (self.result, extra)

    def symbol(self):
        """Assembler name of the kind's bridge routine."""
        c = self.code.replace('×', 'x').replace(' +', '_').replace('(', '__').replace(')', '')
        c = c.replace(',', '_').replace(':', '')
        return 'bridge_' + c


def read_catalogue(path):
    kinds, sigs = [], []
    with open(path, encoding='utf-8') as f:
        for line in f:
            line = line.rstrip('\n')
            if not line or line.startswith('#'):
                continue
            fields = line.split('\t')
            if fields[0] == 'kind':
                kinds.append(Kind(fields[1], int(fields[2])))
            elif fields[0] == 'sig':
                sigs.append(fields[1])
            else:
                raise ValueError(f'{path}: bad line {line!r}')
    return kinds, sigs


def read_table(path):
    """The per-index kind codes of bridge_table.tsv; None for a zero slot."""
    table = []
    with open(path, encoding='utf-8') as f:
        for line in f:
            line = line.rstrip('\n')
            if not line or line.startswith('#'):
                continue
            index, code = line.split('\t')
            if int(index) != len(table):
                raise ValueError(f'{path}: index {index} out of order')
            # Repetition may be written with a plain x: i32(i32x3).
            table.append(None if code == '-' else re.sub(r'x(\d)', r'×\1', code))
    return table
