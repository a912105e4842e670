"""Checks a release wheel: its tag, its files, and the module inside it.

    python tools/check_wheel.py WHEEL

The wheel holds one extension module, corvanecore.vantro.  It must need the
C library alone (no C++ runtime, no libgcc_s), ask for no symbol version
newer than glibc 2.17, export its entry point and nothing else, and carry
no symbol or debug sections.  Prints one line of facts per module; exits
non-zero, naming every fault, when one is found.
Needs pyelftools (auditwheel brings it).
"""

import os
import re
import sys
import tempfile
import zipfile

from elftools.elf.dynamic import DynamicSection
from elftools.elf.elffile import ELFFile
from elftools.elf.gnuversions import GNUVerNeedSection

TAG = "manylinux_2_17_x86_64.manylinux2014_x86_64"
# glibc's own libraries: the C library, its maths, threads and dynamic
# loading parts, and the dynamic loader (which provides __tls_get_addr).
ALLOWED_NEEDED = {"libc.so.6", "libm.so.6", "libpthread.so.0", "libdl.so.2",
                  "ld-linux-x86-64.so.2"}
GLIBC_MAX = (2, 17)
FILES = re.compile(r"corvanecore/vantro(\.[\w-]+)?\.(so|pyi)"
                   r"|corvanecore-stubs/(vantro\.pyi|py\.typed)"
                   r"|corvanecore_vantro-[^/]+\.dist-info/.+")
REQUIRED = {"corvanecore/vantro.pyi", "corvanecore-stubs/vantro.pyi", "corvanecore-stubs/py.typed"}


def check_module(path):
    """(facts, faults) of one shared object."""
    faults = []
    with open(path, "rb") as f:
        elf = ELFFile(f)
        needed = []
        for section in elf.iter_sections():
            if isinstance(section, DynamicSection):
                needed += [t.needed for t in section.iter_tags() if t.entry.d_tag == "DT_NEEDED"]
        for name in needed:
            if name not in ALLOWED_NEEDED:
                faults.append("needs %s" % name)

        versions = set()
        for section in elf.iter_sections():
            if isinstance(section, GNUVerNeedSection):
                for _, auxiliaries in section.iter_versions():
                    versions.update(aux.name for aux in auxiliaries)
        glibc = sorted(tuple(int(x) for x in v[len("GLIBC_"):].split("."))
                       for v in versions if re.match(r"GLIBC_\d+(\.\d+)*$", v))
        if glibc and glibc[-1] > GLIBC_MAX:
            faults.append("asks for GLIBC_%s" % ".".join(map(str, glibc[-1])))
        foreign = sorted(v for v in versions if not v.startswith("GLIBC_"))
        if foreign:
            faults.append("asks for symbol versions %s" % ", ".join(foreign))

        dynsym = elf.get_section_by_name(".dynsym")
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

    facts = "NEEDED %s; newest GLIBC_%s; exports %s; %d bytes" % (
        " ".join(needed) or "(none)", ".".join(map(str, glibc[-1])) if glibc else "-",
        " ".join(exported), os.path.getsize(path))
    return facts, faults


def main(wheel):
    faults = []
    name = os.path.basename(wheel)
    platforms = set(name[:-len(".whl")].split("-")[-1].split("."))
    if platforms != set(TAG.split(".")):
        faults.append("platform tag is not %s" % TAG)
    with zipfile.ZipFile(wheel) as z, tempfile.TemporaryDirectory() as tmp:
        names = [n for n in z.namelist() if not n.endswith("/")]
        stray = [n for n in names if not FILES.fullmatch(n)]
        if stray:
            faults.append("unexpected files: %s" % ", ".join(stray))
        missing = sorted(REQUIRED - set(names))
        if missing:
            faults.append("missing files: %s" % ", ".join(missing))
        modules = sorted(n for n in names if n.endswith(".so"))
        kinds = sorted(os.path.basename(n).split(".")[0] for n in modules)
        if kinds != ["vantro"]:
            faults.append("modules in the wheel: %s" % (", ".join(modules) or "none"))
        if "corvanecore-stubs/py.typed" in names and z.read("corvanecore-stubs/py.typed") != b"partial\n":
            faults.append("corvanecore-stubs/py.typed does not say partial")
        for module in modules:
            facts, module_faults = check_module(z.extract(module, tmp))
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
