"""What the module costs a host before it does any work, beside a
plain-Python module of the same surface (plain_vantro.py).

    python bench/bench_import.py [--runs N] [--mappings N] [LABEL=DIR ...]

Each run is a fresh interpreter that first imports `requests` and the host
stand-ins (what a host has loaded before it imports the module) and then
times, one by one, the import statement and the first call of the
constructor and of each encoder, with tiny inputs:

    import corvanecore.vantro
    VantroClient("http://127.0.0.1:1")
    prepare_data_payload({"x": 1})
    list_to_str([1])
    prepare_data_payload_proxy({"x": 1})

A second measurement times the first `list_to_str([1])` alone in a process
that holds many memory mappings (20,000 by default; `--mappings`), made
before the module is imported, as in a host that has mapped many files.

The candidates alternate run by run, so a change of the machine's load
touches them alike.  They are:

- `module`: `corvanecore.vantro` as this interpreter finds it (installed, or
  on PYTHONPATH);
- `plain`: the plain-Python module of the same surface (plain_vantro.py),
  imported under the same name, `corvanecore.vantro`, from a directory laid
  out as an installed one (corvanecore/vantro.py with its compiled file), so
  that finding it costs the import system what finding the module does;
- each LABEL=DIR: `corvanecore.vantro` from DIR (a directory holding
  corvanecore/vantro*.so, such as build/dev/pkg or an unpacked wheel), to
  compare builds in one run.

Prints the median of each step and of the total for each candidate, in
milliseconds, and each median over the plain module's; then the median
first `list_to_str` with the mappings.  Targets: the module's total (import
and first calls) at most 2x the plain module's, at the median; its first
`list_to_str` with the mappings at most 0.05 ms, at the median.  Exits
non-zero when one is missed.
"""

import importlib.util
import json
import os
import py_compile
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
STANDINS = os.path.join(os.path.dirname(HERE), "standins")

STEPS = ["import", "VantroClient", "prepare_data_payload", "list_to_str", "prepare_data_payload_proxy"]
TOTAL_TARGET = 2.0  # the module's total over the plain module's
MAPPED_TARGET = 0.05e-3  # seconds, the first list_to_str with the mappings

PRELUDE = """\
import sys, time
sys.path[:0] = %(path)r
import requests
import corvanecore.systemutils, corvanecore.messages
"""

FIRST_CALLS = PRELUDE + """\
clock = time.perf_counter
t0 = clock()
import corvanecore.vantro as m
t1 = clock()
m.VantroClient("http://127.0.0.1:1")
t2 = clock()
m.prepare_data_payload({"x": 1})
t3 = clock()
m.list_to_str([1])
t4 = clock()
m.prepare_data_payload_proxy({"x": 1})
t5 = clock()
assert m.__file__.startswith(%(expect)r), m.__file__
print([t1 - t0, t2 - t1, t3 - t2, t4 - t3, t5 - t4])
"""

# Mappings that the kernel cannot merge: one anonymous reservation (no access)
# whose every other page is made readable, each page a mapping of
# its own.
MAPPED = PRELUDE + """\
import ctypes, mmap
libc = ctypes.CDLL(None, use_errno=True)
libc.mmap.restype = ctypes.c_void_p
libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                      ctypes.c_long]
libc.mprotect.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
page = mmap.PAGESIZE
wanted = %(mappings)d
base = libc.mmap(None, wanted * page, 0, mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS, -1, 0)
assert base not in (None, ctypes.c_void_p(-1).value), ctypes.get_errno()
for i in range(1, wanted, 2):
    assert libc.mprotect(base + i * page, page, mmap.PROT_READ) == 0, ctypes.get_errno()
with open("/proc/self/maps") as f:
    mapped = len(f.readlines())
assert mapped >= wanted, mapped
import corvanecore.vantro as m
assert m.__file__.startswith(%(expect)r), m.__file__
t = time.perf_counter()
m.list_to_str([1])
t = time.perf_counter() - t
print([t, mapped])
"""


# Children run in an empty directory: `python -c` puts the working
# directory on sys.path, and a source tree there (this one has a corvanecore/
# of its own) would add a directory to every search.
EMPTY_CWD = tempfile.mkdtemp(prefix="bench-import-cwd-")


def run_child(code):
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, universal_newlines=True, cwd=EMPTY_CWD)
    out, err = proc.communicate(timeout=120)
    if proc.returncode != 0:
        sys.exit("a run failed:\n" + err)
    return json.loads(out)


def rounds(candidates, runs):
    """{label: [child result, ...]}: every candidate once a round, in reverse
    order every other round, so that neither a place in the round nor a slow
    spell of the machine favours one; after a warm-up that puts the files in
    the page cache."""
    for _ in range(2):
        for _, code in candidates:
            run_child(code)
    results = {label: [] for label, _ in candidates}
    for i in range(runs):
        for label, code in (candidates if i % 2 == 0 else candidates[::-1]):
            results[label].append(run_child(code))
    return results


def ms(seconds):
    return "%.3f" % (seconds * 1e3)


def main(argv):
    runs, mappings = 40, 20000
    extra = []
    args = list(argv)
    while args:
        arg = args.pop(0)
        if arg == "--runs":
            runs = int(args.pop(0))
        elif arg == "--mappings":
            mappings = int(args.pop(0))
        elif "=" in arg:
            label, directory = arg.split("=", 1)
            extra.append((label, os.path.abspath(directory)))
        else:
            sys.exit(__doc__)

    # The plain module as an installed corvanecore/vantro.py, loaded from its
    # compiled file (written here even where PYTHONDONTWRITEBYTECODE is set).
    plain_root = tempfile.mkdtemp(prefix="bench-import-")
    plain_file = os.path.join(plain_root, "corvanecore", "vantro.py")
    os.mkdir(os.path.dirname(plain_file))
    shutil.copyfile(os.path.join(HERE, "plain_vantro.py"), plain_file)
    py_compile.compile(plain_file, cfile=importlib.util.cache_from_source(plain_file),
                       doraise=True)

    where = [("module", [], ""), ("plain", [plain_root], plain_root)]
    where += [(label, [d], d) for label, d in extra]
    try:
        return run(where, extra, runs, mappings)
    finally:
        shutil.rmtree(plain_root, ignore_errors=True)
        shutil.rmtree(EMPTY_CWD, ignore_errors=True)


def run(where, extra, runs, mappings):
    found = subprocess.check_output(
        [sys.executable, "-c", "import sys; sys.path.insert(0, %r); import corvanecore.vantro as m; "
         "print(m.__file__)" % STANDINS], universal_newlines=True, cwd=EMPTY_CWD).strip()
    print("Python %s; module: %s" % (sys.version.split()[0], found))
    for label, directory in extra:
        print("%s: %s" % (label, directory))

    def codes(template):
        return [(label, template % {"path": [STANDINS] + path, "expect": expect, "mappings": mappings})
                for label, path, expect in where]

    labels = [label for label, _, _ in where]
    first = rounds(codes(FIRST_CALLS), runs)
    medians = {}
    for label in labels:
        steps = list(zip(*first[label]))
        medians[label] = [statistics.median(s) for s in steps]
        medians[label].append(statistics.median(sum(r) for r in first[label]))
    print()
    print("%d runs each: the import statement and the first call of each, beyond requests and the "
          "host stand-ins; medians in ms, and over the plain module's" % runs)
    header = STEPS + ["total"]
    widths = [max(len(h), 8) for h in header]
    print("%-10s %s" % ("", " ".join(h.rjust(w) for h, w in zip(header, widths))))
    for label in labels:
        print("%-10s %s" % (label, " ".join(ms(v).rjust(w) for v, w in zip(medians[label], widths))))
        if label != "plain":
            ratios = ["%.2fx" % (v / p) for v, p in zip(medians[label], medians["plain"])]
            print("%-10s %s" % ("", " ".join(r.rjust(w) for r, w in zip(ratios, widths))))
    total_ratio = medians["module"][-1] / medians["plain"][-1]
    total_ok = total_ratio <= TOTAL_TARGET
    print("target: module's total at most %gx the plain module's: %.2fx, %s"
          % (TOTAL_TARGET, total_ratio, "ok" if total_ok else "MISSED"))

    mapped = rounds(codes(MAPPED), runs)
    print()
    print("%d runs each: the first list_to_str([1]) with %d memory mappings in the process "
          "(%d lines in /proc/self/maps at the median)"
          % (runs, mappings, statistics.median(r[1] for rs in mapped.values() for r in rs)))
    mapped_medians = {label: statistics.median(r[0] for r in mapped[label]) for label in labels}
    for label in labels:
        print("%-10s %10s ms" % (label, ms(mapped_medians[label])))
    mapped_ok = mapped_medians["module"] <= MAPPED_TARGET
    print("target: module's at most %s ms: %s" % (ms(MAPPED_TARGET), "ok" if mapped_ok else "MISSED"))
    return 0 if total_ok and mapped_ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
