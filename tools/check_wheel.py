"""Checks a release wheel: its tag, its files, and the libraries inside it.

    python tools/check_wheel.py WHEEL

The architecture is the one the wheel's tag names (x86_64, aarch64,
ppc64le), and the tag must be that architecture's manylinux2014 one.  The
wheel holds one extension module, corvanecore.vantro.  It must be an ELF
shared object for that architecture, need glibc's libraries alone (no C++
runtime, no libgcc_s), ask for no symbol version newer than glibc 2.17,
leave undefined
no symbol but the interpreter's (Py*, _Py*) and glibc's versioned ones,
export its entry point and nothing else, and carry no symbol or debug
sections.  Its extension suffix must name the wheel's ABI (cp313t:
cpython-313t), and its reference counting must be that ABI's: a wheel for
a free-threaded interpreter (an ABI tag ending in t) holds a module built
with Py_GIL_DISABLED, whose Py_DECREF calls the interpreter's
_Py_DecRefShared, and any other wheel a module that does not.  Prints one
line of facts per library; exits non-zero, naming every fault, when one is
found.
Needs pyelftools (auditwheel brings it).
"""

import os
import re
import sys
import tempfile
import zipfile

from elftools.elf.dynamic import DynamicSection
from elftools.elf.elffile import ELFFile
from elftools.elf.gnuversions import GNUVerNeedSection, GNUVerSymSection

# Per architecture: the ELF machine, the dynamic loader's name (it provides
# __tls_get_addr), the glibc floor of its manylinux2014 tag, and the largest
# page its kernels use (ARM and POWER servers often run with 64 KiB pages:
# RHEL's kernels do), which each loadable segment must be aligned to.
ARCHITECTURES = {
    "x86_64": ("EM_X86_64", "ld-linux-x86-64.so.2", (2, 17), 4096),
    "aarch64": ("EM_AARCH64", "ld-linux-aarch64.so.1", (2, 17), 65536),
    "ppc64le": ("EM_PPC64", "ld64.so.2", (2, 17), 65536),
}
# glibc's own libraries: the C library, its maths, threads and dynamic
# loading parts (the loader is added per architecture).
GLIBC_NEEDED = {"libc.so.6", "libm.so.6", "libpthread.so.0", "libdl.so.2"}
# Undefined symbols that may carry no version: the interpreter's own, which
# the process that loads the module provides.
INTERPRETER_SYMBOL = re.compile(r"_?Py\w+")
# What Py_DECREF calls on a free-threaded interpreter when the object is
# shared between threads: present in every module built with
# Py_GIL_DISABLED (3.13 and later), absent from every other.
FREE_THREADED_SYMBOL = "_Py_DecRefShared"
FILES = re.compile(r"corvanecore/vantro(\.[\w-]+)?\.(so|pyi)"
                   r"|corvanecore-stubs/(vantro\.pyi|py\.typed)"
                   r"|corvanecore_vantro-[^/]+\.dist-info/.+")
REQUIRED = {"corvanecore/vantro.pyi", "corvanecore-stubs/vantro.pyi", "corvanecore-stubs/py.typed"}


def wheel_architecture(name):
    """The architecture whose manylinux2014 tag the wheel's name carries,
    or None."""
    platform = name[:-len(".whl")].split("-")[-1]
    for arch, (_, _, floor, _) in sorted(ARCHITECTURES.items()):
        tag = "manylinux_%d_%d_%s.manylinux2014_%s" % (floor + (arch, arch))
        if set(platform.split(".")) == set(tag.split(".")):
            return arch
    return None


def wheel_abi(name):
    """The ABI tag of the wheel's name (cp313t, cp36m, ...)."""
    parts = name[:-len(".whl")].split("-")
    return parts[-2] if len(parts) >= 5 else ""


def check_module(path, arch, free_threaded):
    """(facts, faults) of one shared object built for arch, for a
    free-threaded interpreter or not."""
    machine, loader, floor, page = ARCHITECTURES[arch]
    faults = []
    with open(path, "rb") as f:
        elf = ELFFile(f)
        kind = (elf["e_machine"], elf.elfclass, elf.little_endian, elf["e_type"])
        if kind != (machine, 64, True, "ET_DYN"):
            faults.append("is %s, %d-bit, %s-endian, %s: not a %s shared object"
                          % (kind[0], kind[1], "little" if kind[2] else "big", kind[3], arch))
        if arch == "ppc64le" and kind[0] == machine and elf["e_flags"] & 3 != 2:
            faults.append("is not of the ELFv2 ABI of ppc64le (e_flags %#x)" % elf["e_flags"])
        for segment in elf.iter_segments():
            if segment["p_type"] == "PT_LOAD" and (segment["p_align"] % page
                                                   or (segment["p_vaddr"] - segment["p_offset"]) % page):
                faults.append("has a segment at %#x not aligned to %d KiB pages"
                              % (segment["p_vaddr"], page // 1024))

        needed = []
        for section in elf.iter_sections():
            if isinstance(section, DynamicSection):
                needed += [t.needed for t in section.iter_tags() if t.entry.d_tag == "DT_NEEDED"]
        for name in needed:
            if name not in GLIBC_NEEDED | {loader}:
                faults.append("needs %s" % name)

        # Each undefined symbol with the version it asks for (None: none).
        version_names = {}
        for section in elf.iter_sections():
            if isinstance(section, GNUVerNeedSection):
                for _, auxiliaries in section.iter_versions():
                    for aux in auxiliaries:
                        version_names[aux["vna_other"]] = aux.name
        dynsym = elf.get_section_by_name(".dynsym")
        versym = next((s for s in elf.iter_sections() if isinstance(s, GNUVerSymSection)), None)
        undefined = {}
        for index, symbol in enumerate(dynsym.iter_symbols()):
            if symbol.name and symbol["st_shndx"] == "SHN_UNDEF":
                ndx = versym.get_symbol(index)["ndx"] if versym is not None else "VER_NDX_GLOBAL"
                undefined[symbol.name] = version_names.get(ndx) if isinstance(ndx, int) else None

        versions = set(version_names.values())
        glibc = sorted(tuple(int(x) for x in v[len("GLIBC_"):].split("."))
                       for v in versions if re.match(r"GLIBC_\d+(\.\d+)*$", v))
        if glibc and glibc[-1] > floor:
            newer = sorted(n for n, v in undefined.items() if v == "GLIBC_%s" % ".".join(map(str, glibc[-1])))
            faults.append("asks for GLIBC_%s (%s)" % (".".join(map(str, glibc[-1])), ", ".join(newer)))
        foreign = sorted(v for v in versions if not v.startswith("GLIBC_"))
        if foreign:
            faults.append("asks for symbol versions %s" % ", ".join(foreign))
        # An unversioned symbol that the interpreter does not provide binds to
        # whatever the process has, or to nothing: with glibc, a function
        # newer than the floor that the link's C library stubs lacked.
        unversioned = sorted(n for n, v in undefined.items() if v is None and not INTERPRETER_SYMBOL.fullmatch(n))
        if unversioned:
            faults.append("leaves undefined without a version: %s" % ", ".join(unversioned))

        if free_threaded and FREE_THREADED_SYMBOL not in undefined:
            faults.append("was built without Py_GIL_DISABLED (it takes no %s) for a free-threaded interpreter"
                          % FREE_THREADED_SYMBOL)
        if not free_threaded and FREE_THREADED_SYMBOL in undefined:
            faults.append("was built with Py_GIL_DISABLED (it takes %s) for an interpreter with a GIL"
                          % FREE_THREADED_SYMBOL)

        exported = sorted(s.name for s in dynsym.iter_symbols()
                          if s.name and s["st_shndx"] != "SHN_UNDEF"
                          and s["st_info"]["bind"] in ("STB_GLOBAL", "STB_WEAK"))
        entry = "PyInit_" + os.path.basename(path).split(".")[0]
        if exported != [entry]:
            faults.append("exports %s" % ", ".join(exported))

        extra = sorted(s.name for s in elf.iter_sections()
                       if s.name.startswith(".debug") or s.name == ".symtab")
        if extra:
            faults.append("not stripped: %s" % ", ".join(extra))

    facts = "%s; NEEDED %s; newest GLIBC_%s; %d symbols from the interpreter; %s; exports %s; %d bytes" % (
        arch, " ".join(needed) or "(none)", ".".join(map(str, glibc[-1])) if glibc else "-",
        sum(1 for n, v in undefined.items() if v is None and INTERPRETER_SYMBOL.fullmatch(n)),
        "free-threaded reference counting" if FREE_THREADED_SYMBOL in undefined else "reference counting with a GIL",
        " ".join(exported), os.path.getsize(path))
    return facts, faults


def main(wheel):
    faults = []
    name = os.path.basename(wheel)
    arch = wheel_architecture(name)
    abi = wheel_abi(name)
    if not re.match(r"cp3\d+[a-z]*$", abi):
        faults.append("ABI tag %r is no CPython's" % abi)
    if arch is None:
        faults.append("platform tag is none of %s" % ", ".join(
            "manylinux_2_17_%s.manylinux2014_%s" % (a, a) for a in sorted(ARCHITECTURES)))
    with zipfile.ZipFile(wheel) as z, tempfile.TemporaryDirectory() as tmp:
        names = [n for n in z.namelist() if not n.endswith("/")]
        stray = [n for n in names if not FILES.fullmatch(n)]
        if stray:
            faults.append("unexpected files: %s" % ", ".join(stray))
        missing = sorted(REQUIRED - set(names))
        if missing:
            faults.append("missing files: %s" % ", ".join(missing))
        modules = sorted(n for n in names if n.endswith(".so"))
        if [n.split(".", 1)[0] for n in modules] != ["corvanecore/vantro"]:
            faults.append("modules in the wheel: %s (one, corvanecore.vantro, expected)"
                          % (", ".join(modules) or "none"))
        suffixes = {os.path.basename(n).split(".", 1)[1] for n in modules}
        triplet = {"ppc64le": "powerpc64le"}.get(arch, arch) + "-linux-gnu" if arch is not None else None
        for suffix in sorted(suffixes):
            if arch is not None and "-%s." % triplet not in suffix:
                faults.append("extension suffix .%s is not for %s" % (suffix, triplet))
            if not suffix.startswith("cpython-%s-" % abi[len("cp"):]):
                faults.append("extension suffix .%s is not for the wheel's ABI, %s" % (suffix, abi))
        if "corvanecore-stubs/py.typed" in names and z.read("corvanecore-stubs/py.typed") != b"partial\n":
            faults.append("corvanecore-stubs/py.typed does not say partial")
        for module in modules if arch is not None else []:
            facts, module_faults = check_module(z.extract(module, tmp), arch, abi.endswith("t"))
            print("%s: %s" % (module, facts))
            faults += ["%s %s" % (module, fault) for fault in module_faults]
    print("%s: %d bytes" % (name, os.path.getsize(wheel)))
    for fault in faults:
        print("fault: %s" % fault, file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1]))
