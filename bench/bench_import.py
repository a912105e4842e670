"""What importing the module costs a host, beside a plain-Python module of
the same surface (plain_vantro.py).

    python bench/bench_import.py [--runs N] [LABEL=DIR ...]

Each run is a fresh interpreter that first imports `requests` and the host
stand-ins (what a host has loaded before it imports the module) and then
times the one import statement of the candidate.  The candidates alternate
run by run, so a change of the machine's load touches them alike.  They are:

- `module`: `corvanecore.vantro` as this interpreter finds it (installed, or
  on PYTHONPATH);
- `plain`: the plain-Python module of the same surface (plain_vantro.py),
  imported under the same name, `corvanecore.vantro`, from a directory laid
  out as an installed one (corvanecore/vantro.py with its compiled file), so
  that finding it costs the import system what finding the module does;
- each LABEL=DIR: `corvanecore.vantro` from DIR (a directory holding
  corvanecore/vantro*.so, such as build/dev/pkg or an unpacked wheel), to
  compare builds in one run.

Prints the median, mean and best of each, in milliseconds, each
candidate's median over the plain module's, and the median of its ratios to
the plain module's run of the same round.  Target: `module` no slower than
`plain` at the median; exits non-zero when missed.
"""

import importlib.util
import os
import py_compile
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
STANDINS = os.path.join(os.path.dirname(HERE), "standins")

CHILD = """\
import sys, time
sys.path[:0] = %(path)r
import requests
import corvanecore.systemutils, corvanecore.messages
t = time.perf_counter()
import %(module)s
t = time.perf_counter() - t
assert %(module)s.__file__.startswith(%(expect)r), %(module)s.__file__
print(repr(t))
"""


def candidate(label, module, path, expect=""):
    code = CHILD % {"path": [STANDINS] + path, "module": module, "expect": expect}
    return label, code


# Children run in an empty directory: `python -c` puts the working
# directory on sys.path, and a source tree there (this one has a corvanecore/
# of its own) would add a directory to every search.
EMPTY_CWD = tempfile.mkdtemp(prefix="bench-import-cwd-")


def time_once(code):
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, universal_newlines=True, cwd=EMPTY_CWD)
    out, err = proc.communicate(timeout=120)
    if proc.returncode != 0:
        sys.exit("a run failed:\n" + err)
    return float(out)


def main(argv):
    runs = 40
    extra = []
    args = list(argv)
    while args:
        arg = args.pop(0)
        if arg == "--runs":
            runs = int(args.pop(0))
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

    candidates = [
        candidate("module", "corvanecore.vantro", []),
        candidate("plain", "corvanecore.vantro", [plain_root], plain_root),
    ] + [candidate(label, "corvanecore.vantro", [d], d) for label, d in extra]
    try:
        return run(candidates, extra, runs)
    finally:
        shutil.rmtree(plain_root, ignore_errors=True)
        shutil.rmtree(EMPTY_CWD, ignore_errors=True)


def run(candidates, extra, runs):
    found = subprocess.check_output(
        [sys.executable, "-c", "import sys; sys.path.insert(0, %r); import corvanecore.vantro as m; "
         "print(m.__file__)" % STANDINS], universal_newlines=True, cwd=EMPTY_CWD).strip()
    print("Python %s; module: %s" % (sys.version.split()[0], found))
    for label, directory in extra:
        print("%s: %s" % (label, directory))

    # Warm-up: files in the page cache.
    for _ in range(3):
        for _, code in candidates:
            time_once(code)
    # Each round runs every candidate once, in reverse order every other
    # round, so that neither a place in the round nor a slow spell of the
    # machine favours one.
    times = {label: [] for label, _ in candidates}
    for i in range(runs):
        for label, code in (candidates if i % 2 == 0 else candidates[::-1]):
            times[label].append(time_once(code))

    plain = statistics.median(times["plain"])
    print("%d runs each, time of the import statement beyond requests and the host stand-ins"
          % runs)
    print("%-12s %10s %10s %10s %12s %10s" % ("candidate", "median", "mean", "best", "vs plain",
                                              "paired"))
    for label, _ in candidates:
        t = times[label]
        median = statistics.median(t)
        # The median of the ratios of runs of one round: a load that comes
        # and goes touches both sides of each ratio alike.
        paired = statistics.median(a / b for a, b in zip(t, times["plain"]))
        print("%-12s %7.3f ms %7.3f ms %7.3f ms %11.2fx %9.2fx" % (
            label, median * 1e3, statistics.mean(t) * 1e3, min(t) * 1e3, median / plain, paired))
    ok = statistics.median(times["module"]) <= plain
    print("target: module no slower than plain at the median: %s" % ("ok" if ok else "MISSED"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
