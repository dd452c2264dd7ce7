#!/usr/bin/env python3
"""Writes the constant pool of translated code as an assembler source.

One read-only block: the constants of record words 68..196, each under the
label pool_NNN, in word order, each 16-byte aligned (8-byte for 180..195),
back to back; then Crc32Tables (tools/crc32_tables.py). Regular blocks are
produced from their rules (the two status-word conversion tables, ramps, lane
masks); the rest are written as lanes and byte lists.
Usage: gen_constant_pool.py OUT.S
"""
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import crc32_tables  # noqa: E402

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


# Word 68: index bits (MXCSR flags IE DE ZE OE UE PE, the two rounding bits,
# FZ) to guest status bits (IOC IDC DZC OFC UFC IXC, rounding mode, FZ).
MXCSR_TO_GUEST = bit_mover({0: 1 << 0, 1: 1 << 7, 2: 1 << 1, 3: 1 << 2, 4: 1 << 3,
                            5: 1 << 4, 6: 1 << 23, 7: 1 << 22, 8: 1 << 24})
# Word 69: guest status bits to the MXCSR image L; the high half also sets IE.
GUEST_TO_MXCSR = bit_mover({0: 0x0004, 1: 0x0008, 2: 0x0010, 3: 0x0020, 4: 0x0002,
                            5: 0x4000, 6: 0x2000, 7: 0x8040})


def pool():
    """(word, alignment, bytes) in word order."""
    p = {}
    p[68] = struct.pack("<512I", *[MXCSR_TO_GUEST(i) for i in range(512)])
    p[69] = struct.pack("<256I", *[GUEST_TO_MXCSR(i) | (GUEST_TO_MXCSR(i) | 1) << 16
                                   for i in range(256)])
    p[70] = bytes(32)
    p[71] = lanes(32, 0x3F000000)
    p[72] = lanes(32, 0x7F800001)
    p[73] = lanes(32, 0x7FC00000)
    p[74] = lanes(64, 0x7FF8000000000000)
    p[75] = lanes(32, 0xFFC00000)
    p[76] = lanes(64, 0xFFF8000000000000)
    p[77] = lanes(32, 0x7FFFFFFF)
    p[78] = lanes(8, 0x00)
    p[79] = lanes(8, 0xFF)
    p[80] = scalar(64, 0x7FFFFFFFFFFFFFFF)
    p[81] = scalar(32, 0x7FFFFFFF)
    p[82] = scalar(64, 0x3F00000000000000)
    p[83] = scalar(32, 0x3F000000)
    for word, v in zip(range(84, 97), (1, 7, 8, 9, 15, 16, 31, 32, 63, 64, 0xFF, 0xFFFF, 0xFFFFFFFF)):
        p[word] = scalar(32, v)
    p[97] = values(64, 0xFFFFFFFFFFFFFFFF, 0)
    p[98] = values(64, 0, 0xFFFFFFFFFFFFFFFF)
    p[99] = lanes(8, 0x0F)
    p[100] = lanes(16, 0x00FF)
    p[101] = lanes(16, 0xFF00)
    p[102] = lanes(32, 0x0000FFFF)
    p[103] = lanes(32, 0xFFFF0000)
    p[104] = lanes(64, 0x00000000FFFFFFFF)
    p[105] = lanes(64, 0xFFFFFFFF00000000)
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
    p[123] = raw(4, 3, 2, 2, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0)
    p[124] = bytes(bin(i).count("1") for i in range(16))
    p[125] = lanes(8, 0x04) + lanes(16, 0x0007) + lanes(32, 0x0000000F)
    p[126] = lanes(8, 1) + lanes(16, 1) + lanes(32, 1)
    p[127] = scalar(64, 0x7FFFFFFFFFFFFFFF)
    p[128] = scalar(32, 0x00009FC0)
    p[129] = lanes(64, 0x7FF0000000000000)
    p[130] = lanes(32, 0x7F800000)
    p[131] = b"".join(lane32_mask({k}) for k in range(4))
    p[132] = b"".join(lane32_mask({i, j}) for i in range(4) for j in range(i + 1, 4))
    p[133] = b"".join(lane32_mask(set(range(4)) - {k}) for k in range(4))
    p[134] = lanes(32, 0x7FBFFFFF) + lanes(64, 0x7FF7FFFFFFFFFFFF)
    p[135] = lanes(32, 0x00400000) + lanes(64, 0x0008000000000000)
    p[136] = (lanes(32, 0x7F800000) + lanes(64, 0x7FF0000000000000) +
              lanes(32, 0xFF800000) + lanes(64, 0xFFF0000000000000))
    p[137] = padded(range(4, 16), 0xFF)
    p[138] = padded(range(0, 4), 0xFF)
    p[139] = lanes(32, 0x80000000)
    p[140] = lanes(32, 0x4EFFFFFF)
    p[141] = lanes(64, 0x41DFFFFFFFC00000)
    p[142] = lanes(64, 0x41E0000000000000)
    p[143] = lanes(64, 0x41F0000000000000)
    p[144] = values(32, 6, 8, 2, 3)
    p[145] = values(32, 0x4000, 0x8100, 0, 0)
    p[146] = bytes([0] * 8 + [1] * 8)
    p[147] = bytes([2] * 8 + [3] * 8)
    p[148] = lanes(32, 0x3F000000)
    p[149] = b"".join(lanes(8, v) for v in (0x07, 0x0F, 0x17, 0x1F, 0x10))
    p[150] = b"".join(values(16, m, m) for m in (0x7FFF & (0xFFFF << k) for k in range(16)))
    p[151] = b"".join(values(16, 0x8000 | 1 << k, 0x8000 | 1 << k) for k in range(15)) + bytes(16)
    p[152] = values(16, 0x8000, 0x8000)
    p[153] = lanes(32, 0x40000000)
    p[154] = lanes(8, 0x00)
    p[155] = lanes(8, 0xFF)
    p[156] = lanes(32, 0x7FC00000)
    for word, x in zip(range(157, 173), (
            0x7E800000, 0x7E000000, 0x43800000, 0x04800000, 0x04000000, 0x00800000,
            0x007FFFFF, 0xFFFF8000, 0x00004000, 0x3F800000, 0x3FC00000, 0x43000000,
            0xFFFF0000, 0x00008000, 0xC0000000, 0xBE000000)):
        p[word] = lanes(32, x)
    p[173] = scalar(64, 0x8000000000000000)
    p[174] = scalar(32, 0x80000000)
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
    for word, v in zip(range(180, 196), (
            0x0000000000001F02, 0x0000000000001F01, 0x400921EB54445606, 0x3FF921EB5444D0D4,
            0x000000003F000000, 0x3FE0000000000000, 1, 0x0000FFFFFFFFFFFF,
            0x000000001111FFFF, 0x11111111FFFFFFFF, 0xFFFFFFFF0000FFFF, 0x00000000FFFF1111,
            0xFFFFFFFF11111111, 0, 0x41DFFFFFFFC00000, 0x41E0000000000000)):
        p[word] = struct.pack("<Q", v)
    p[196] = struct.pack("<I", 0x4EFFFFFF) + bytes(28)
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
    out = sys.argv[1]
    text = assembler()
    try:
        with open(out) as fh:
            if fh.read() == text:
                return 0
    except OSError:
        pass
    os.makedirs(os.path.dirname(os.path.abspath(out)), exist_ok=True)
    tmp = out + ".tmp"
    with open(tmp, "w") as fh:
        fh.write(text)
    os.replace(tmp, out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
