#!/usr/bin/env python3
"""Checks the built libkzo.so: what it imports, exports and needs.

Usage: check_library.py LIBKZO.so HOST_SERVICES.def
Fails (exit 1, one line per fault) unless the file is an ELF32 i386 shared
object with no text relocations, immediate binding, DT_NEEDED exactly
libbrevant.so and libdl.so, no run path, one initialiser and no finaliser,
undefined symbols only among the host's numbered services, and no exported
symbol but cos.
"""
import os
import re
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cli  # noqa: E402

DT_NEEDED, DT_INIT, DT_FINI, DT_RPATH, DT_SYMBOLIC = 1, 12, 13, 15, 16
DT_TEXTREL, DT_FLAGS, DT_RUNPATH, DT_FLAGS_1 = 22, 30, 29, 0x6FFFFFFB
DT_INIT_ARRAY, DT_INIT_ARRAYSZ, DT_FINI_ARRAY, DT_PREINIT_ARRAY = 25, 27, 26, 32
DF_TEXTREL, DF_BIND_NOW, DF_1_NOW = 0x4, 0x8, 0x1
SHT_DYNSYM, SHT_DYNAMIC = 11, 6
ALLOWED_EXPORTS = {"cos"}


def parse(path):
    data = open(path, "rb").read()
    if data[:4] != b"\x7fELF":
        raise SystemExit(f"{path}: not an ELF file")
    info = {"class": data[4], "data": data[5]}
    e_type, e_machine = struct.unpack_from("<HH", data, 16)
    info["type"], info["machine"] = e_type, e_machine
    if data[4] != 1:
        return data, info, [], []
    e_shoff, = struct.unpack_from("<I", data, 32)
    e_shentsize, e_shnum, e_shstrndx = struct.unpack_from("<HHH", data, 46)
    sections = [struct.unpack_from("<IIIIIIIIII", data, e_shoff + i * e_shentsize) for i in range(e_shnum)]
    shstr = sections[e_shstrndx][4]
    names = {}
    for i, s in enumerate(sections):
        end = data.index(b"\0", shstr + s[0])
        names[i] = data[shstr + s[0]:end].decode()
    info["sections"] = {names[i]: s for i, s in enumerate(sections)}
    dyn, syms = [], []
    for s in sections:
        if s[1] == SHT_DYNAMIC:
            for off in range(s[4], s[4] + s[5], 8):
                tag, val = struct.unpack_from("<iI", data, off)
                dyn.append((tag, val))
        if s[1] == SHT_DYNSYM:
            strtab = sections[s[6]][4]
            for off in range(s[4] + 16, s[4] + s[5], 16):
                st_name, st_value, st_size, st_info, st_other, st_shndx = struct.unpack_from("<IIIBBH", data, off)
                end = data.index(b"\0", strtab + st_name)
                syms.append((data[strtab + st_name:end].decode(), st_shndx, st_info >> 4, st_other & 3))
    dynstr = next((sections[i][4] for i, s in enumerate(sections) if names[i] == ".dynstr"), None)
    info["dynstr"] = dynstr
    return data, info, dyn, syms


def main():
    path, services_def = cli.positional(__doc__, "LIBKZO.so HOST_SERVICES.def", 2)
    services = set(re.findall(r"KZO_SERVICE_\w+\((s_\d{6})", open(services_def).read()))
    data, info, dyn, syms = parse(path)
    faults = []
    if info["class"] != 1 or info["data"] != 1 or info["machine"] != 3:
        faults.append("not an ELF32 little-endian i386 file")
    if info["type"] != 3:
        faults.append("not a shared object")
    if faults:
        print("\n".join(f"{path}: {f}" for f in faults))
        return 1

    def dynstr(off):
        start = info["dynstr"] + off
        return data[start:data.index(b"\0", start)].decode()

    tags = {}
    for tag, val in dyn:
        tags.setdefault(tag, []).append(val)
    needed = [dynstr(v) for v in tags.get(DT_NEEDED, [])]
    if needed != ["libbrevant.so", "libdl.so"]:
        faults.append(f"DT_NEEDED is {needed}, want ['libbrevant.so', 'libdl.so']")
    flags = sum(tags.get(DT_FLAGS, []))
    flags1 = sum(tags.get(DT_FLAGS_1, []))
    if DT_TEXTREL in tags or flags & DF_TEXTREL:
        faults.append("has text relocations")
    if not (flags & DF_BIND_NOW or flags1 & DF_1_NOW):
        faults.append("not linked for immediate binding")
    if DT_RPATH in tags or DT_RUNPATH in tags:
        faults.append("carries a run path")
    for tag, what in ((DT_INIT, "DT_INIT"), (DT_FINI, "DT_FINI"), (DT_FINI_ARRAY, "a finaliser array"),
                      (DT_PREINIT_ARRAY, "a pre-initialiser array")):
        if tag in tags:
            faults.append(f"has {what}")
    if tags.get(DT_INIT_ARRAYSZ) != [4]:
        faults.append(f"initialiser array is {tags.get(DT_INIT_ARRAYSZ)} bytes, want one entry")
    for name in (".ctors", ".dtors"):
        if name in info["sections"]:
            faults.append(f"has a {name} section")
    undefined = sorted(n for n, shndx, bind, vis in syms if shndx == 0 and n)
    stray = [n for n in undefined if n not in services]
    if stray:
        faults.append(f"imports symbols that are not host services: {stray}")
    exported = sorted(n for n, shndx, bind, vis in syms if shndx != 0 and n and bind != 0)
    extra = [n for n in exported if n not in ALLOWED_EXPORTS]
    if extra:
        faults.append(f"exports {extra}; only {sorted(ALLOWED_EXPORTS)} may be exported")
    for f in faults:
        print(f"{path}: {f}")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(cli.run(main))
