#!/usr/bin/env python3
"""Writes the constant pool of translated code as an assembler source.

One read-only block: the constants of record words 68..196, each under the
label pool_NNN, in word order, each 16-byte aligned (8-byte for 180..195),
back to back; then Crc32Tables (tools/crc32_tables.py). Regular blocks are
produced from their rules (ramps, lane masks, and the two status-word
conversion tables from the FPSCR/MXCSR bit list, include/kzo/fpscr_mxcsr.def);
the rest are written as lanes and byte lists of named bit patterns.
Usage: gen_constant_pool.py OUT.S
"""
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cli  # noqa: E402
import crc32_tables  # noqa: E402
import interface_numbers  # noqa: E402
import output_file  # noqa: E402

LANE_FORMAT = {8: "B", 16: "H", 32: "I", 64: "Q"}


def lanes(bits: int, value: int) -> bytes:
    """A 16-byte vector of equal little-endian lanes."""
    n = 128 // bits
    return struct.pack("<" + LANE_FORMAT[bits] * n, *([value & ((1 << bits) - 1)] * n))


def values(bits: int, *vals: int) -> bytes:
    """Lanes of the given values in order, zero-filled to 16 bytes."""
    data = struct.pack("<" + LANE_FORMAT[bits] * len(vals), *vals)
    return data + bytes(16 - len(data)) if len(data) < 16 else data


def scalar(bits: int, value: int) -> bytes:
    """One value in lane 0 and zeros in the rest of a 16-byte vector."""
    return values(bits, value)


def raw(*b: int) -> bytes:
    return bytes(b)


def padded(prefix, fill=0x80, size=16) -> bytes:
    return bytes(prefix) + bytes([fill] * (size - len(prefix)))


def byte_mask(first: int, last: int) -> bytes:
    return bytes(0xFF if first <= i <= last else 0 for i in range(16))


def lane32_mask(selected) -> bytes:
    return values(32, *[0xFFFFFFFF if k in selected else 0 for k in range(4)])


def bit_mover(mapping):
    """An entry whose bit mapping[i] is set for each index bit i that is set."""
    def entry(index):
        out = 0
        for src, dst in mapping.items():
            if index >> src & 1:
                out |= dst
        return out
    return entry


# The two status-word conversion tables follow the FPSCR/MXCSR bit list
# (include/kzo/fpscr_mxcsr.def). Flags and controls map both ways; the list
# also says which MXCSR bits an FPSCR bit sets beyond its own (flush to zero).
TWO_WAY = [(f, m) for _, f, m, kind in interface_numbers.FP_BITS if kind in ("FLAG", "CONTROL")]
INTO_MXCSR = [(f, m) for _, f, m, kind in interface_numbers.FP_BITS if kind in ("FLAG", "CONTROL", "TO_MXCSR")]
INVALID = next((f, m) for name, f, m, _ in interface_numbers.FP_BITS if name == "invalid")

# Word 68: the index is the MXCSR's flag and control bits in MXCSR order (IE DE
# ZE OE UE PE, the two rounding bits, FZ); the entry holds the guest status
# bits they stand for.
MXCSR_TO_GUEST = bit_mover({i: 1 << f for i, (f, m) in enumerate(sorted(TWO_WAY, key=lambda p: p[1]))})
# Word 69: the index is the guest status bits in FPSCR order, invalid left out
# (DZC OFC UFC IXC IDC, the two rounding-mode bits, FZ); the entry's low half is
# the MXCSR image L of them, the high half L with the invalid flag set too.
GUEST_INDEX = sorted({f for f, _ in TWO_WAY} - {INVALID[0]})
GUEST_TO_MXCSR = bit_mover({i: sum(1 << m for g, m in INTO_MXCSR if g == f) for i, f in enumerate(GUEST_INDEX)})


# Bit patterns the blocks are made of, by what they are.
F32_SIGN, F64_SIGN = 0x80000000, 0x8000000000000000
F32_MAGNITUDE, F64_MAGNITUDE = 0x7FFFFFFF, 0x7FFFFFFFFFFFFFFF   # also the largest signed values
F32_INF, F64_INF = 0x7F800000, 0x7FF0000000000000
F32_NEG_INF, F64_NEG_INF = 0xFF800000, 0xFFF0000000000000
F32_DEFAULT_NAN, F64_DEFAULT_NAN = 0x7FC00000, 0x7FF8000000000000
F32_NEG_DEFAULT_NAN, F64_NEG_DEFAULT_NAN = 0xFFC00000, 0xFFF8000000000000
F32_QUIET_BIT, F64_QUIET_BIT = 0x00400000, 0x0008000000000000
F32_LOWEST_SNAN = 0x7F800001                                     # smallest signalling NaN
F32_HIGHEST_SNAN, F64_HIGHEST_SNAN = 0x7FBFFFFF, 0x7FF7FFFFFFFFFFFF
F32_FRACTION = 0x007FFFFF
F32_MIN_NORMAL = 0x00800000                                      # 2^-126
F32_HALF, F64_HALF = 0x3F000000, 0x3FE0000000000000              # 0.5
F32_ONE, F32_ONE_AND_HALF, F32_TWO = 0x3F800000, 0x3FC00000, 0x40000000
F32_128, F32_256 = 0x43000000, 0x43800000
F32_MINUS_TWO, F32_MINUS_EIGHTH = 0xC0000000, 0xBE000000
F32_2P126, F32_2P125 = 0x7E800000, 0x7E000000
F32_2PM118, F32_2PM119 = 0x04800000, 0x04000000
F32_BELOW_2P31 = 0x4EFFFFFF                                      # largest single below 2^31
F64_INT32_MAX = 0x41DFFFFFFFC00000                               # 2147483647.0
F64_2P31, F64_2P32 = 0x41E0000000000000, 0x41F0000000000000
F64_2PM15 = 0x3F00000000000000                                   # 2^-15
F64_NEAR_PI = 0x400921EB54445606                                 # 3.1415621360163213
F64_NEAR_HALF_PI = 0x3FF921EB5444D0D4                            # 1.5707810680151413
U32_ALL, U64_ALL = 0xFFFFFFFF, 0xFFFFFFFFFFFFFFFF
U16_LOW_BYTE, U16_HIGH_BYTE = 0x00FF, 0xFF00
U32_LOW_HALF, U32_HIGH_HALF = 0x0000FFFF, 0xFFFF0000
U64_LOW_HALF, U64_HIGH_HALF = 0x00000000FFFFFFFF, 0xFFFFFFFF00000000
U64_LOW_48 = 0x0000FFFFFFFFFFFF
I32_INT16_MIN = 0xFFFF8000                                       # -32768
# An MXCSR with every exception masked, flush to zero and denormals are zero.
MXCSR_MASKED_FLUSHING = 0x1F80 | 1 << 15 | 1 << 6


def pool():
    """(word, alignment, bytes) in word order."""
    p = {}
    # The two status-word conversion tables.
    p[68] = struct.pack("<512I", *[MXCSR_TO_GUEST(i) for i in range(512)])
    p[69] = struct.pack("<256I", *[GUEST_TO_MXCSR(i) | (GUEST_TO_MXCSR(i) | 1 << INVALID[1]) << 16
                                   for i in range(256)])
    p[70] = bytes(32)
    # Floating-point patterns in every lane: 0.5, NaNs, the magnitude mask.
    p[71] = lanes(32, F32_HALF)
    p[72] = lanes(32, F32_LOWEST_SNAN)
    p[73] = lanes(32, F32_DEFAULT_NAN)
    p[74] = lanes(64, F64_DEFAULT_NAN)
    p[75] = lanes(32, F32_NEG_DEFAULT_NAN)
    p[76] = lanes(64, F64_NEG_DEFAULT_NAN)
    p[77] = lanes(32, F32_MAGNITUDE)
    # All clear, all set.
    p[78] = lanes(8, 0x00)
    p[79] = lanes(8, 0xFF)
    # Scalars in lane 0 (rest zero): magnitude masks, 2^-15, 0.5, shift counts and bounds.
    p[80] = scalar(64, F64_MAGNITUDE)
    p[81] = scalar(32, F32_MAGNITUDE)
    p[82] = scalar(64, F64_2PM15)
    p[83] = scalar(32, F32_HALF)
    for word, v in zip(range(84, 97), (1, 7, 8, 9, 15, 16, 31, 32, 63, 64, 0xFF, 0xFFFF, U32_ALL)):
        p[word] = scalar(32, v)
    # Half and lane masks.
    p[97] = values(64, U64_ALL, 0)
    p[98] = values(64, 0, U64_ALL)
    p[99] = lanes(8, 0x0F)
    p[100] = lanes(16, U16_LOW_BYTE)
    p[101] = lanes(16, U16_HIGH_BYTE)
    p[102] = lanes(32, U32_LOW_HALF)
    p[103] = lanes(32, U32_HIGH_HALF)
    p[104] = lanes(64, U64_LOW_HALF)
    p[105] = lanes(64, U64_HIGH_HALF)
    # Largest signed value of each lane width, 8 to 64 bits.
    for word, bits in zip(range(106, 110), (8, 16, 32, 64)):
        p[word] = lanes(bits, (1 << (bits - 1)) - 1)
    sign_bits = b"".join(lanes(bits, 1 << (bits - 1)) for bits in (8, 16, 32, 64))
    p[110] = sign_bits
    # Even bytes then odd bytes; even 16-bit lanes then odd; bytes swapped in pairs.
    p[111] = bytes(list(range(0, 16, 2)) + list(range(1, 16, 2)))
    p[112] = bytes([b for lane in list(range(0, 8, 2)) + list(range(1, 8, 2))
                    for b in (2 * lane, 2 * lane + 1)])
    p[113] = bytes([i ^ 1 for i in range(16)])
    p[114] = b"".join(lanes(8, k) for k in range(16)) + bytes(8) + bytes([0x80] * 8)
    p[115] = b"".join(lanes(16, (2 * k + 1) << 8 | 2 * k) for k in range(8))
    p[116] = sign_bits
    p[117] = b"".join(lanes(8, (1 << k) - 1) for k in range(9))
    p[118] = b"".join(lanes(8, (0xFF00 >> k) & 0xFF) for k in range(9))
    p[119] = b"".join(lanes(16, ((0xFF << k) & 0xFF) << 8 | 0xFF) for k in range(9))
    p[120] = b"".join(lanes(16, 0xFF00 | (0xFF >> k)) for k in range(9))
    p[121] = b"".join(lanes(8, 1 << k) for k in range(8))
    # The sign bit of the lower half of each lane, 16 to 64 bits.
    p[122] = b"".join(lanes(bits, 1 << (bits // 2 - 1)) for bits in (16, 32, 64))
    # Small per-nibble tables: leading-zero count of a nibble, number of set bits.
    p[123] = raw(4, 3, 2, 2, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0)
    p[124] = bytes(bin(i).count("1") for i in range(16))
    # One value per lane width (8, 16, 32 bits): 4, 7, 15; then ones.
    p[125] = lanes(8, 0x04) + lanes(16, 0x0007) + lanes(32, 0x0000000F)
    p[126] = lanes(8, 1) + lanes(16, 1) + lanes(32, 1)
    # Magnitude mask, the flushing MXCSR, infinities.
    p[127] = scalar(64, F64_MAGNITUDE)
    p[128] = scalar(32, MXCSR_MASKED_FLUSHING)
    p[129] = lanes(64, F64_INF)
    p[130] = lanes(32, F32_INF)
    # Lane selections: one lane, two lanes, all but one.
    p[131] = b"".join(lane32_mask({k}) for k in range(4))
    p[132] = b"".join(lane32_mask({i, j}) for i in range(4) for j in range(i + 1, 4))
    p[133] = b"".join(lane32_mask(set(range(4)) - {k}) for k in range(4))
    # Signalling-NaN bound, quiet bits, infinities of both signs (single, double).
    p[134] = lanes(32, F32_HIGHEST_SNAN) + lanes(64, F64_HIGHEST_SNAN)
    p[135] = lanes(32, F32_QUIET_BIT) + lanes(64, F64_QUIET_BIT)
    p[136] = (lanes(32, F32_INF) + lanes(64, F64_INF) +
              lanes(32, F32_NEG_INF) + lanes(64, F64_NEG_INF))
    # Byte shuffles (0xFF clears): down by one 32-bit word; the low word alone.
    p[137] = padded(range(4, 16), 0xFF)
    p[138] = padded(range(0, 4), 0xFF)
    # Conversion bounds: the sign bit, the single below 2^31, 2^31 - 1, 2^31, 2^32.
    p[139] = lanes(32, F32_SIGN)
    p[140] = lanes(32, F32_BELOW_2P31)
    p[141] = lanes(64, F64_INT32_MAX)
    p[142] = lanes(64, F64_2P31)
    p[143] = lanes(64, F64_2P32)
    # 32-bit lane values; byte selectors that repeat one byte per 64-bit half.
    p[144] = values(32, 6, 8, 2, 3)
    p[145] = values(32, 0x4000, 0x8100, 0, 0)
    p[146] = bytes([0] * 8 + [1] * 8)
    p[147] = bytes([2] * 8 + [3] * 8)
    # 0.5; byte values 7, 15, 23, 31, 16; 16-bit pairs 0x7FFF with k low bits
    # cleared and 0x8000 with bit k set, for k = 0..15.
    p[148] = lanes(32, F32_HALF)
    p[149] = b"".join(lanes(8, v) for v in (0x07, 0x0F, 0x17, 0x1F, 0x10))
    p[150] = b"".join(values(16, m, m) for m in (0x7FFF & (0xFFFF << k) for k in range(16)))
    p[151] = b"".join(values(16, 0x8000 | 1 << k, 0x8000 | 1 << k) for k in range(15)) + bytes(16)
    p[152] = values(16, 0x8000, 0x8000)
    # 2.0, all clear, all set, the default NaN, then the scale factors and bounds.
    p[153] = lanes(32, F32_TWO)
    p[154] = lanes(8, 0x00)
    p[155] = lanes(8, 0xFF)
    p[156] = lanes(32, F32_DEFAULT_NAN)
    for word, x in zip(range(157, 173), (
            F32_2P126, F32_2P125, F32_256, F32_2PM118, F32_2PM119, F32_MIN_NORMAL,
            F32_FRACTION, I32_INT16_MIN, 0x00004000, F32_ONE, F32_ONE_AND_HALF, F32_128,
            U32_HIGH_HALF, 0x00008000, F32_MINUS_TWO, F32_MINUS_EIGHTH)):
        p[word] = lanes(32, x)
    # Sign bits as scalars.
    p[173] = scalar(64, F64_SIGN)
    p[174] = scalar(32, F32_SIGN)
    # Shuffles that split and merge 3-byte groups, then the byte masks they use.
    p[175] = b"".join([
        padded([0x00, 0x03, 0x06, 0x09, 0x0C, 0x0F]),
        padded([0x01, 0x04, 0x07, 0x0A, 0x0D]),
        padded([0x02, 0x05, 0x08, 0x0B, 0x0E]),
        padded([0x80] * 6 + [0x02, 0x05]),
        padded([0x80] * 5 + [0x00, 0x03, 0x06]),
        padded([0x80] * 5 + [0x01, 0x04, 0x07]),
        raw(0x00, 0x03, 0x06, 0x09, 0x0C, 0x0F, 0x01, 0x04, 0x07, 0x0A, 0x0D, 0x02, 0x05, 0x08, 0x0B, 0x0E),
        raw(0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02, 0x05, 0x80, 0x00, 0x03, 0x06, 0x80, 0x01, 0x04, 0x07),
    ] + [byte_mask(a, b) for a, b in ((0, 5), (6, 7), (6, 10), (9, 11), (11, 15), (13, 15))])
    # Transposes: 32-bit lanes of bytes; 16-bit pairs of the two halves.
    p[176] = bytes([4 * (i % 4) + i // 4 for i in range(16)])
    p[177] = raw(0x00, 0x01, 0x08, 0x09, 0x02, 0x03, 0x0A, 0x0B, 0x04, 0x05, 0x0C, 0x0D, 0x06, 0x07, 0x0E, 0x0F)
    p[178] = b"".join([
        raw(0x00, 0x01, 0x80, 0x02, 0x03, 0x80, 0x04, 0x05, 0x80, 0x06, 0x07, 0x80, 0x08, 0x09, 0x80, 0x0A),
        raw(0x80, 0x80, 0x00, 0x80, 0x80, 0x01, 0x80, 0x80, 0x02, 0x80, 0x80, 0x03, 0x80, 0x80, 0x04, 0x80),
        padded([0x0B, 0x80, 0x0C, 0x0D, 0x80, 0x0E, 0x0F, 0x80]),
        padded([0x80, 0x05, 0x80, 0x80, 0x06, 0x80, 0x80, 0x07]),
    ])
    # Byte reversal within 32-bit lanes, then within 64-bit lanes.
    p[179] = b"".join(bytes(lane + size - 1 - i for lane in range(0, 16, size) for i in range(size))
                      for size in (4, 8))
    # 64-bit scalars, 8-byte aligned: masks, near-pi values, 0.5, conversion bounds.
    for word, v in zip(range(180, 196), (
            0x0000000000001F02, 0x0000000000001F01, F64_NEAR_PI, F64_NEAR_HALF_PI,
            F32_HALF, F64_HALF, 1, U64_LOW_48,
            0x000000001111FFFF, 0x11111111FFFFFFFF, 0xFFFFFFFF0000FFFF, 0x00000000FFFF1111,
            0xFFFFFFFF11111111, 0, F64_INT32_MAX, F64_2P31)):
        p[word] = struct.pack("<Q", v)
    # The single below 2^31 alone, 32 bytes reserved.
    p[196] = struct.pack("<I", F32_BELOW_2P31) + bytes(28)
    assert sorted(p) == list(range(68, 197))
    return [(w, 8 if 180 <= w <= 195 else 16, p[w]) for w in range(68, 197)]


def assembler() -> str:
    lines = ["// Generated by tools/gen_constant_pool.py: the constant pool of translated",
             "// code (record words 68..196), then Crc32Tables (words 197..204).",
             "        .section .rodata.kzo_constant_pool, \"a\"",
             "        .balign 16",
             "        .globl ConstantPool",
             "        .hidden ConstantPool",
             "        .type ConstantPool, @object",
             "ConstantPool:"]
    offset = 0
    for word, align, data in pool():
        assert offset % align == 0, f"word {word} would need padding"
        name = f"pool_{word:03d}"
        lines += [f"        .balign {align}", f"        .globl {name}", f"        .hidden {name}",
                  f"        .type {name}, @object", f"{name}:"]
        for i in range(0, len(data), 16):
            lines.append("        .byte " + ", ".join(f"0x{b:02X}" for b in data[i:i + 16]))
        lines.append(f"        .size {name}, {len(data)}")
        offset += len(data)
    lines.append("        .size ConstantPool, . - ConstantPool")
    lines.append(crc32_tables.assembler())
    lines.append("        .section .note.GNU-stack, \"\", @progbits")
    return "\n".join(lines) + "\n"


def main() -> int:
    (out,) = cli.positional(__doc__, "OUT.S", 1)
    output_file.write_if_changed(out, assembler())
    return 0


if __name__ == "__main__":
    sys.exit(cli.run(main))
