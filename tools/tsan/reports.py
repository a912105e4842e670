"""Reads the ThreadSanitizer logs of a run (TSAN_OPTIONS=log_path=DIR/tsan
writes one file per process that had something to say, the test's own
children included) and prints a summary: the reports by kind, those with a
frame of the module in any of their stacks (each printed once, in full),
those entirely inside the interpreter (listed by TSan's SUMMARY line, and
apart those of them with a stack TSan could not restore, which may have
had a frame of the module), and the suppressions that matched, summed over
the processes.

Exit status 1 when a report has a frame of the module, or when a log holds
something of TSan's that is no report (a CHECK failure, a fatal error, a
deadly signal): anything that may have cut a process's reports short.

Usage: python tools/tsan/reports.py DIR"""

import collections
import os
import re
import sys

# A frame of the module: its library, or a source file of its own.
MODULE_FRAME = re.compile(r"\(vantro\.cpython-[^)]*\.so\+0x|/corvanecore/vantro/")
FRAME = re.compile(r"^\s+#\d+ ")
WARNING = re.compile(r"^WARNING: ThreadSanitizer: (.*?)(?: \(pid=\d+\))?\s*$")
SUMMARY = re.compile(r"^SUMMARY: ThreadSanitizer: (.*)$")
MATCHED = re.compile(r"^ThreadSanitizer: Matched (\d+) suppressions? \(pid=\d+\):")
MATCHED_ENTRY = re.compile(r"^\s*(\d+) (\S+)\s*$")
# TSan's own lines that are neither a report nor its statistics.
TROUBLE = re.compile(r"ThreadSanitizer: (CHECK failed|.*DEADLYSIGNAL)|"
                     r"^(FATAL|ERROR): ThreadSanitizer|ThreadSanitizer: can't|"
                     r"ThreadSanitizer: failed")


class Report:
    def __init__(self, kind, path):
        self.kind = kind
        self.path = path
        self.lines = []
        self.summary = None

    @property
    def in_module(self):
        return any(FRAME.match(line) and MODULE_FRAME.search(line) for line in self.lines)

    @property
    def stack_lost(self):
        # An earlier access whose stack fell out of TSan's history
        # (history_size): it may have had a frame of the module.
        return any("[failed to restore the stack]" in line for line in self.lines)

    @property
    def key(self):
        # Reports of one race at one place, in several processes or
        # several times, count once in the listing.
        return self.summary or self.kind


def read_log(path, reports, matched, trouble):
    report = None
    in_matched = False
    with open(path, errors="replace") as f:
        for raw in f:
            line = raw.rstrip("\n")
            m = WARNING.match(line)
            if m:
                report = Report(m.group(1), path)
                reports.append(report)
                in_matched = False
            if report is not None:
                report.lines.append(line)
                s = SUMMARY.match(line)
                if s:
                    report.summary = s.group(1)
                    report = None
                continue
            m = MATCHED.match(line)
            if m:
                in_matched = True
                continue
            if in_matched:
                entry = MATCHED_ENTRY.match(line)
                if entry:
                    matched[entry.group(2)] += int(entry.group(1))
                    continue
                in_matched = False
            if TROUBLE.search(line):
                trouble.append("%s: %s" % (os.path.basename(path), line.strip()))


def main(directory):
    reports, trouble = [], []
    matched = collections.Counter()
    logs = sorted(os.path.join(directory, n) for n in os.listdir(directory)
                  if n.startswith("tsan."))
    for path in logs:
        read_log(path, reports, matched, trouble)

    module = [r for r in reports if r.in_module]
    interpreter = [r for r in reports if not r.in_module]
    by_kind = collections.Counter(r.kind for r in reports)
    print("ThreadSanitizer: %d log file(s) in %s, %d report(s)%s" % (
        len(logs), directory, len(reports),
        "" if not reports else ": " + ", ".join(
            "%d %s" % (n, kind) for kind, n in sorted(by_kind.items()))))

    print("  with a frame of the module: %d" % len(module))
    shown = set()
    for r in module:
        if r.key in shown:
            continue
        shown.add(r.key)
        print("\n".join(["", "  --- %s (%s)" % (r.key, os.path.basename(r.path))]
                        + ["    " + line for line in r.lines]))
    if module:
        print("")

    print("  entirely inside the interpreter: %d" % len(interpreter))
    for key, n in sorted(collections.Counter(r.key for r in interpreter).items()):
        print("    %4d  %s" % (n, key))
    lost = [r for r in interpreter if r.stack_lost]
    if lost:
        print("  of these, with a stack TSan could not restore (it may have had a frame of the "
              "module; a larger history_size keeps more): %d" % len(lost))
        for key, n in sorted(collections.Counter(r.key for r in lost).items()):
            print("    %4d  %s" % (n, key))

    print("  suppressions matched: %d" % sum(matched.values()))
    for name, n in sorted(matched.items(), key=lambda item: (-item[1], item[0])):
        print("    %4d  %s" % (n, name))

    if trouble:
        print("  ThreadSanitizer's own trouble (a process's reports may be cut short):")
        for line in trouble:
            print("    " + line)
    return 1 if module or trouble else 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1]))
