"""Throughput and peak memory of VantroClient._get_stream.

Downloads a generated body from the stand-in model server (a separate
process on 127.0.0.1, so the two do not share one interpreter lock) into a
file in a temporary directory, through the module and through two
plain-Python loops over requests' iter_content(65536), alternating over a
few rounds, and reports the throughput of each and the growth of the peak
resident memory over the idle process.  Every timed download overwrites
the file that the one before it left (a single link in a writable
directory: the module's fast path, a temporary file flushed, renamed over
the target, and its directory flushed).  The flushing loop does what the
module does to put the body on disk: a temporary file, os.fsync before
os.replace, the directory's fsync after; the plain loop writes the target
in place and flushes nothing, which shows what the flushes cost.

    python bench/bench_download.py [SIZE]

SIZE in bytes, with an optional K, M or G suffix (powers of 1024); it may
also come from VANTRO_BENCH_SIZE.  Default 1G.  VANTRO_BENCH_ROUNDS sets
the number of rounds (default 5); the file goes into a temporary directory
under TMPDIR and is deleted afterwards.  Run with the module importable,
e.g. PYTHONPATH=build/dev/pkg.  On a shared machine the wall-clock figures
scatter: the target is judged on the best round of each, as timeit
reports; the medians and the throughput per CPU second are shown beside.

Targets: the module's throughput at least 0.95 of the flushing loop's; its
peak memory less than 32 MiB above the idle process.
"""

import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STANDINS = os.path.join(ROOT, "standins")
sys.path.insert(0, STANDINS)

MIB = 1024 * 1024
UNITS = {"K": 1024, "M": MIB, "G": 1024 * MIB}


def parse_size(text):
    text = text.strip().upper().rstrip("B").rstrip("I")
    if text and text[-1] in UNITS:
        return int(float(text[:-1]) * UNITS[text[-1]])
    return int(text)


def status_kib(field):
    """A field of /proc/self/status, in KiB."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def reset_peak():
    """Resets VmHWM to the current resident size; False where the kernel
    does not allow it."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def plain_loop(requests, url, path):
    r = requests.get(url, stream=True)
    with open(path, "wb") as f:
        for chunk in r.iter_content(65536):
            if chunk:
                f.write(chunk)


def flushing_loop(requests, url, path):
    r = requests.get(url, stream=True)
    temporary = path + ".part"
    with open(temporary, "wb") as f:
        for chunk in r.iter_content(65536):
            if chunk:
                f.write(chunk)
        f.flush()
        os.fsync(f.fileno())
    os.replace(temporary, path)
    fd = os.open(os.path.dirname(path), os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def main():
    size = parse_size(sys.argv[1] if len(sys.argv) > 1 else os.environ.get("VANTRO_BENCH_SIZE",
                                                                           "1G"))
    rounds = int(os.environ.get("VANTRO_BENCH_ROUNDS", "5"))
    server = subprocess.Popen([sys.executable, os.path.join(STANDINS, "model_server.py"),
                               str(size)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              universal_newlines=True)
    try:
        address = server.stdout.readline().strip()
        run(address, size, rounds)
    finally:
        server.stdin.close()
        server.wait(10)


def run(address, size, rounds):
    import requests

    import corvanecore.vantro as vantro

    client = vantro.VantroClient(address)
    url = address + "/3/Generated"
    with tempfile.TemporaryDirectory(prefix="vantro-bench-") as tmp:
        path = os.path.join(tmp, "body.bin")
        # Warm up both paths on a small body: imports, first connection.
        client._get_stream("3/Small", None, path)
        plain_loop(requests, address + "/3/Small", path)
        flushing_loop(requests, address + "/3/Small", path)
        resettable = reset_peak()
        idle_rss = status_kib("VmRSS")
        idle_hwm = status_kib("VmHWM")

        contenders = {
            "module _get_stream": lambda: client._get_stream("3/Generated", None, path),
            "flushing loop": lambda: flushing_loop(requests, url, path),
            "plain loop, no flush": lambda: plain_loop(requests, url, path),
        }
        seconds = {name: [] for name in contenders}
        cpu = {name: [] for name in contenders}
        peak_growth = {name: 0 for name in contenders}
        for i in range(rounds):
            names = list(contenders)
            order = names[i % len(names):] + names[:i % len(names)]
            for name in order:
                if resettable:
                    reset_peak()
                start, start_cpu = time.perf_counter(), time.process_time()
                contenders[name]()
                seconds[name].append(time.perf_counter() - start)
                cpu[name].append(time.process_time() - start_cpu)
                assert os.path.getsize(path) == size, name
                base = idle_rss if resettable else idle_hwm
                peak_growth[name] = max(peak_growth[name], status_kib("VmHWM") - base)

    print(f"body {size / MIB:.0f} MiB from {address}, {rounds} rounds, chunks of 64 KiB")
    best, median, per_cpu = {}, {}, {}
    for name, times in seconds.items():
        best[name] = size / min(times) / MIB
        median[name] = size / statistics.median(times) / MIB
        per_cpu[name] = size / statistics.median(cpu[name]) / MIB
        print(f"  {name:21s} best {best[name]:7.1f} MiB/s   median {median[name]:7.1f} MiB/s   "
              f"per CPU second {per_cpu[name]:7.1f} MiB   "
              f"peak memory +{peak_growth[name] / 1024:.1f} MiB")
    module, plain, bare = "module _get_stream", "flushing loop", "plain loop, no flush"
    print(f"  ratios module/flushing loop: best {best[module] / best[plain]:.3f}, median "
          f"{median[module] / median[plain]:.3f}, per CPU second "
          f"{per_cpu[module] / per_cpu[plain]:.3f}")
    print(f"  what flushing costs (flushing loop/plain loop, median): "
          f"{median[plain] / median[bare]:.3f}")
    # Best of the rounds, as timeit reports: on a shared machine the slower
    # rounds measure the machine's other work, not the contenders.
    ratio = best[module] / best[plain]
    growth = peak_growth["module _get_stream"] / 1024
    how = "VmHWM reset per run" if resettable else "VmHWM over the whole run"
    print(f"  idle process: VmRSS {idle_rss / 1024:.1f} MiB; memory measured as {how}")
    print(f"  throughput ratio (best rounds): {ratio:.3f} (target >= 0.95): "
          f"{'met' if ratio >= 0.95 else 'MISSED'}")
    print(f"  peak memory growth of the module: {growth:.1f} MiB (target < 32 MiB): "
          f"{'met' if growth < 32 else 'MISSED'}")


if __name__ == "__main__":
    main()
