"""What any extension module pays to be imported, beside the module itself.

    python bench/import_floor.py [--runs N] [MODULE_SO]

Builds three stand-in extension modules named `corvanecore.vantro` with the
release toolchain (zig from tools/wheels.sh's .venv-wheels, or $VANTRO_ZIG)
and the interpreter's headers, and times them with bench_import.py beside
the module and the plain-Python module:

- `empty`: an init function that creates an empty module, nothing else;
- `symbols`: the same, but importing every dynamic symbol that MODULE_SO
  imports (the interpreter's C API and libc), as a table of addresses;
- `norelro`: `symbols` linked without RELRO (`-z norelro`), which the
  release build keeps.

The interpreter loads extensions with RTLD_NOW, so every symbol a module
imports is looked up when it is imported, whether or not it is used then.
`symbols` minus `empty` is what those look-ups cost; the module minus
`symbols` is what its own loading and initialisation cost.  `symbols` minus
`norelro` is what RELRO costs at load: the loader write-protects the
relocated page after relocation, and the writable data that follows needs a
page of its own.

MODULE_SO defaults to the module this interpreter imports; one given is
timed too, as `given`.  Needs `nm`.
"""

import glob
import os
import subprocess
import sys
import sysconfig
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

INIT = r"""
#include <Python.h>
static PyModuleDef def = {PyModuleDef_HEAD_INIT, "corvanecore.vantro", NULL, -1, NULL};
__attribute__((visibility("default"))) PyObject* PyInit_vantro(void) {
    return PyModule_Create(&def);
}
"""


def zig():
    found = os.environ.get("VANTRO_ZIG") or next(iter(glob.glob(os.path.join(
        ROOT, ".venv-wheels", "lib", "python3*", "site-packages", "ziglang", "zig"))), None)
    if not found:
        sys.exit("no zig: run tools/wheels.sh once, or set VANTRO_ZIG")
    return found


def imported_symbols(so):
    out = subprocess.check_output(["nm", "-D", "--undefined-only", so], universal_newlines=True)
    return sorted({line.split()[-1].split("@")[0] for line in out.splitlines() if line.strip()})


def build(directory, sources, libs, flags=()):
    target = os.path.join(directory, "corvanecore")
    os.makedirs(target)
    out = os.path.join(target, "vantro" + sysconfig.get_config_var("EXT_SUFFIX"))
    subprocess.check_call([zig(), "cc", "-target", "x86_64-linux-gnu.2.17", "-O2", "-fPIC",
                           "-shared", "-fvisibility=hidden", "-fno-builtin", "-w", "-s",
                           "-I", sysconfig.get_paths()["include"], "-o", out]
                          + list(flags) + sources + libs)


def main(argv):
    runs = ["--runs", "40"]
    if argv[:1] == ["--runs"]:
        runs, argv = argv[:2], argv[2:]
    if argv:
        so = argv[0]
    else:
        so = subprocess.check_output(
            [sys.executable, "-c", "import sys; sys.path.insert(0, %r); import corvanecore.vantro "
             "as m; print(m.__file__)" % os.path.join(ROOT, "standins")],
            universal_newlines=True).strip()
    symbols = imported_symbols(so)
    print("%s imports %d dynamic symbols" % (so, len(symbols)))
    with tempfile.TemporaryDirectory(prefix="import-floor-") as tmp:
        init = os.path.join(tmp, "init.c")
        with open(init, "w") as f:
            f.write(INIT)
        table = os.path.join(tmp, "table.c")
        with open(table, "w") as f:
            f.writelines("extern char %s[];\n" % s for s in symbols)
            f.write("__attribute__((used, retain)) void* volatile imported[] = {%s};\n"
                    % ", ".join(symbols))
        build(os.path.join(tmp, "empty"), [init], [])
        libs = ["-Wl,--as-needed", "-lpthread", "-ldl"]
        build(os.path.join(tmp, "symbols"), [init, table], libs)
        build(os.path.join(tmp, "norelro"), [init, table], libs, ["-Wl,-z,norelro"])
        # The given module too, when it is not the one imported by default.
        given = ["given=" + os.path.dirname(os.path.dirname(os.path.abspath(so)))] if argv else []
        return subprocess.call([sys.executable, os.path.join(HERE, "bench_import.py")] + runs +
                               given + ["empty=" + os.path.join(tmp, "empty"),
                                        "symbols=" + os.path.join(tmp, "symbols"),
                                        "norelro=" + os.path.join(tmp, "norelro")])


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
