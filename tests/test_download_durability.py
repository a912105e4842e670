"""Streamed download, what survives: a body that VantroClient._get_stream
reports saved is on storage (a power cut right after the call keeps it), a
power cut at any moment during the call leaves the target old or whole, no
failure at any allocation leaves its temporary file behind, and downloads
that make the same directory at once never fail each other.

The power-cut checks trace the file-system calls of a download in a child
process with strace and replay them on a model of the file system that
keeps only what was flushed: a write is on storage once its file is
flushed (fsync, fdatasync), a new, renamed or removed name once its
directory is."""

import errno
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap
import threading
import time

import pytest

from conftest import IN_SUBPROCESS, STANDINS, run_isolated
from leak_hunt import in_a_child

OLD = b"the old content, which is longer than nothing"
BODY_SIZE = 3 * 65536 + 1234
TEMPORARY_NAME = re.compile(r"^\.vantro-[0-9a-f]{16}\.part$")
MARKER = "VANTRO-RETURNED"
STRACE = "/usr/bin/strace" if os.path.exists("/usr/bin/strace") else shutil.which("strace")

# The child: a download through a stand-in for `requests` that answers one
# known body in chunks, then the marker on stderr once the call returned.
DOWNLOAD = """
    import json, logging, os, sys
    import corvanecore.vantro as vantro
    logging.basicConfig(format="%(levelname)s %(message)s")
    size = int(os.environ["SIZE"])
    body = (bytes(range(256)) * (size // 256 + 1))[:size]

    class Response:
        status_code = 200
        headers = {"Content-Length": str(size)}

        def iter_content(self, chunk_size):
            return (body[i:i + chunk_size] for i in range(0, size, chunk_size))

    class Requests:
        def get(self, *args, **kwargs):
            return Response()

    vantro.requests = Requests()
    result = vantro.VantroClient("http://server")._get_stream("u", None, os.environ["TARGET"])
    os.write(2, os.environ["MARKER"].encode() + b"\\n")
    print(json.dumps(result))
"""


def body(size=BODY_SIZE):
    return (bytes(range(256)) * (size // 256 + 1))[:size]


def listing(path):
    return sorted(os.listdir(str(path)))


@pytest.fixture(scope="module")
def strace():
    """Skips unless strace is here and may trace a child."""
    if STRACE is None:
        pytest.skip("strace is not installed (tools/test.sh installs it with apt-get)")
    probe = subprocess.run([STRACE, "-f", "-o", os.devnull, "true"], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, universal_newlines=True, timeout=60)
    if probe.returncode != 0:
        pytest.skip("strace may not trace here (ptrace not permitted?): %s"
                    % probe.stderr.strip())
    return STRACE


TRACED = ["openat", "open", "creat", "write", "pwrite64", "ftruncate", "fsync", "fdatasync",
          "rename", "renameat", "renameat2", "unlink", "unlinkat", "mkdir", "mkdirat", "close"]


def traced_download(strace, tmp_path, target, extra=()):
    """Runs DOWNLOAD under strace; the completed process and the trace's
    lines."""
    trace = str(tmp_path.parent / (tmp_path.name + ".trace"))
    code = textwrap.dedent(DOWNLOAD)
    env = dict(os.environ, SIZE=str(BODY_SIZE), TARGET=str(target), MARKER=MARKER,
               PYTHONPATH=os.pathsep.join([STANDINS] + [p for p in sys.path if p]))
    proc = subprocess.run([strace, "-f", "-y", "-s", "400", "-o", trace,
                           "-e", "trace=" + ",".join(TRACED)] + list(extra)
                          + [sys.executable, "-c", code],
                          env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, timeout=120)
    with open(trace) as f:
        lines = f.read().splitlines()
    os.remove(trace)
    return proc, lines


# ---------------------------------------------------------------------------
# Reading a trace

CALL = re.compile(r"^(?:\[pid\s+)?(\d+)\]?\s+(\w+)\((.*)\)\s+=\s+(-?\d+)(.*)$")
UNFINISHED = re.compile(r"^(\d+)\s+(\w+)\((.*) <unfinished \.\.\.>$")
RESUMED = re.compile(r"^(\d+)\s+<\.\.\. (\w+) resumed>(.*)$")
FD = re.compile(r"^(-?\d+|AT_FDCWD)<(.*)>$")


def split_args(text):
    """The top-level arguments of a traced call, quoted strings unescaped."""
    args, depth, quoted, current, i = [], 0, False, "", 0
    while i < len(text):
        c = text[i]
        if quoted:
            if c == "\\" and i + 1 < len(text):
                current += text[i:i + 2]
                i += 2
                continue
            if c == '"':
                quoted = False
        elif c == '"':
            quoted = True
        elif c in "[{(":
            depth += 1
        elif c in "]})":
            depth -= 1
        elif c == "," and depth == 0:
            args.append(current.strip())
            current = ""
            i += 1
            continue
        current += c
        i += 1
    if current.strip():
        args.append(current.strip())
    return args


def text_arg(arg):
    if arg.startswith('"'):
        return arg[1:arg.rindex('"')].encode("latin-1").decode("unicode_escape")
    return arg


def parse_trace(lines):
    """The successful calls of a trace, in order: (line number, name,
    arguments, result, the path strace gives the result)."""
    calls, pending = [], {}
    for number, line in enumerate(lines, 1):
        m = UNFINISHED.match(line)
        if m:
            pending[m.group(1)] = (m.group(2), m.group(3))
            continue
        m = RESUMED.match(line)
        if m and m.group(1) in pending:
            name, head = pending.pop(m.group(1))
            line = "%s %s(%s%s" % (m.group(1), name, head, m.group(3))
        m = CALL.match(line)
        if not m:
            continue
        _, name, args, result, rest = m.groups()
        if int(result) < 0:
            continue
        path = re.match(r"^<(.*?)>", rest)
        calls.append((number, name, split_args(args), int(result),
                      path.group(1) if path else None))
    return calls


def fd_arg(arg):
    """(descriptor, path) of an argument that strace -y annotates."""
    m = FD.match(arg)
    return (m.group(1), m.group(2)) if m else (arg, None)


# ---------------------------------------------------------------------------
# A file system that keeps only what was flushed


def is_directory(entry):
    return isinstance(entry, tuple) and entry[0] == "dir"


class FileSystem:
    """The files and directories under `root`, each in two states: what the
    process sees, and what storage holds (what a power cut would leave).  A
    file's content is a token of the writes that made it, so that two files
    hold the same bytes when their tokens match."""

    def __init__(self, root):
        self.root = os.path.realpath(str(root))
        self.seen = {}  # directory -> {name: inode}
        self.stored = {}
        self.content = {}  # inode -> token, as seen
        self.stored_content = {}
        self.open = {}  # descriptor -> [inode, offset] or ("dir", path)
        self.events = []  # (inode or directory, what), in order
        for directory, dirs, files in os.walk(self.root):
            names = {}
            for name in dirs:
                names[name] = ("dir", os.path.join(directory, name))
            for name in files:
                st = os.stat(os.path.join(directory, name))
                names[name] = st.st_ino
                self.content[st.st_ino] = self.stored_content[st.st_ino] = ("old", st.st_ino)
            self.seen[directory] = dict(names)
            self.stored[directory] = dict(names)
        self.new_inodes = 0

    def mine(self, path):
        return path is not None and (path == self.root or path.startswith(self.root + os.sep))

    def resolve(self, path, stored):
        """The inode at `path` in one of the two states; None for no file."""
        names = self.stored if stored else self.seen
        relative = os.path.relpath(path, self.root).split(os.sep)
        directory = self.root
        for part in relative[:-1]:
            entry = names.get(directory, {}).get(part)
            if not is_directory(entry):
                return None
            directory = entry[1]
        return names.get(directory, {}).get(relative[-1])

    def stored_file(self, path):
        """What a power cut now leaves at `path`: None, or the content token."""
        inode = self.resolve(path, stored=True)
        if inode is None or is_directory(inode):
            return None
        return self.stored_content.get(inode, ("empty",))

    def apply(self, call):
        number, name, args, result, result_path = call
        if name in ("openat", "open", "creat"):
            path_arg = args[1] if name == "openat" else args[0]
            path = os.path.normpath(result_path or text_arg(path_arg))
            if not self.mine(path):
                return False
            flags = args[2] if name == "openat" else (args[1] if name == "open" else "O_CREAT")
            if "O_DIRECTORY" in flags:
                self.open[str(result)] = ("dir", path)
                return False
            directory, base = os.path.split(path)
            inode = self.seen.get(directory, {}).get(base)
            if inode is None:
                self.new_inodes += 1
                inode = ("new", self.new_inodes)
                self.seen.setdefault(directory, {})[base] = inode
                self.content[inode] = ("empty",)
                self.events.append((inode, "create"))
            if "O_TRUNC" in flags and self.content[inode] != ("empty",):
                self.content[inode] = ("empty",)
                self.events.append((inode, "write"))
            self.open[str(result)] = [inode, 0]
            return True
        if name == "close":
            self.open.pop(fd_arg(args[0])[0], None)
            return False
        if name in ("write", "pwrite64", "ftruncate", "fsync", "fdatasync"):
            fd = fd_arg(args[0])[0]
            entry = self.open.get(fd)
            if entry is None:
                return False
            if is_directory(entry):
                if name in ("fsync", "fdatasync"):
                    self.stored[entry[1]] = dict(self.seen.get(entry[1], {}))
                    self.events.append((entry[1], "flush"))
                    return True
                return False
            inode = entry[0]
            if name == "write":
                self.content[inode] = ("write", self.content[inode], entry[1], result)
                entry[1] += result
                self.events.append((inode, "write"))
            elif name == "pwrite64":
                self.content[inode] = ("write", self.content[inode], int(args[3]), result)
                self.events.append((inode, "write"))
            elif name == "ftruncate":
                self.content[inode] = ("truncate", self.content[inode], int(args[1]))
                self.events.append((inode, "write"))
            else:
                self.stored_content[inode] = self.content[inode]
                self.events.append((inode, "flush"))
            return True
        if name in ("rename", "renameat", "renameat2"):
            old, new = (args[0], args[1]) if name == "rename" else (args[1], args[3])
            old, new = os.path.normpath(text_arg(old)), os.path.normpath(text_arg(new))
            if not (self.mine(old) and self.mine(new)):
                return False
            od, ob = os.path.split(old)
            nd, nb = os.path.split(new)
            inode = self.seen[od].pop(ob)
            self.seen.setdefault(nd, {})[nb] = inode
            self.events.append((inode, "rename"))
            return True
        if name in ("unlink", "unlinkat"):
            path = os.path.normpath(text_arg(args[0] if name == "unlink" else args[1]))
            if self.mine(path):
                directory, base = os.path.split(path)
                self.seen.get(directory, {}).pop(base, None)
                return True
            return False
        if name in ("mkdir", "mkdirat"):
            path = os.path.normpath(text_arg(args[0] if name == "mkdir" else args[1]))
            if self.mine(path):
                directory, base = os.path.split(path)
                self.seen.setdefault(directory, {})[base] = ("dir", path)
                self.seen[path], self.stored[path] = {}, {}
                return True
        return False


def excerpt(lines):
    """Trace lines for a failure message, each cut short."""
    return "\n".join(line if len(line) < 240 else line[:200] + " ... " + line[-30:]
                     for line in lines)


def is_marker(call):
    number, name, args, result, path = call
    return name == "write" and fd_arg(args[0])[0] == "2" and MARKER in args[1]


def replay(fs, lines, target):
    """Replays a traced download on `fs`, the model of the files as they
    were before it; the target's content token before and at the marker,
    and every power-cut point as (line, call name, what storage holds at
    the target)."""
    before = fs.stored_file(target)
    cuts = [(0, "start", before)]
    calls = parse_trace(lines)
    marker = [i for i, c in enumerate(calls) if is_marker(c)]
    assert len(marker) == 1, "no single marker in the trace"
    for call in calls[:marker[0]]:
        if fs.apply(call):
            cuts.append((call[0], call[1], fs.stored_file(target)))
    final = fs.content[fs.resolve(target, stored=False)]
    return before, final, cuts


def story(fs, inode, directory):
    """What happened to the file `inode` and to `directory`, in order, with
    repeated steps folded into one: e.g. write, flush, rename, flush-dir."""
    steps = []
    for what, step in fs.events:
        if what == inode:
            word = step
        elif what == directory and step == "flush":
            word = "flush-dir"
        else:
            continue
        if not steps or steps[-1] != word:
            steps.append(word)
    return steps + ["return"]


# ---------------------------------------------------------------------------
# Power cuts


def new_in_new_directories(tmp_path):
    return tmp_path / "made" / "for" / "it" / "out.bin"


def existing(tmp_path):
    target = tmp_path / "out.bin"
    target.write_bytes(OLD * 100)
    return target


def hard_linked(tmp_path):
    target = existing(tmp_path)
    os.link(str(target), str(tmp_path / "other.bin"))
    return target


# case: (target maker, what happens to the file that ends up at the target,
# flushed in its directory after the rename)
POWER_CUT_CASES = {
    "new-target": (lambda tmp: tmp / "out.bin",
                   ["create", "write", "flush", "rename", "flush-dir", "return"]),
    "new-target-in-new-directories": (new_in_new_directories,
                                      ["create", "write", "flush", "rename", "flush-dir",
                                       "return"]),
    "existing-target": (existing, ["create", "write", "flush", "rename", "flush-dir", "return"]),
    # copied into in place: the target itself is written, then flushed
    "hard-linked-target": (hard_linked, ["write", "flush", "return"]),
}


@in_a_child
@pytest.mark.parametrize("case", sorted(POWER_CUT_CASES))
@IN_SUBPROCESS
def test_a_power_cut_keeps_the_old_or_the_whole_new_body(strace, tmp_path, case):
    make_target, expected_story = POWER_CUT_CASES[case]
    target = make_target(tmp_path)
    inode_before = target.stat().st_ino if target.exists() else None
    fs = FileSystem(tmp_path)

    proc, lines = traced_download(strace, tmp_path, target)

    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout) == {"saved_to": str(target)}
    assert target.read_bytes() == body()
    before, final, cuts = replay(fs, lines, str(target))
    # The order of the file-system steps.
    inode = fs.resolve(str(target), stored=False)
    assert story(fs, inode, os.path.dirname(str(target))) == expected_story
    if expected_story[0] == "write":
        assert inode == target.stat().st_ino == inode_before
    # A power cut at any point leaves the target as it was or whole; once
    # the call has returned, whole.
    for line, name, stored in cuts:
        assert stored in (before, final), \
            "a power cut after line %d (%s) leaves the target neither old nor new:\n%s" % (
                line, name, excerpt(lines[max(0, line - 8):line]))
    assert cuts[-1][2] == final, \
        "the body is not on storage when the call returns; the last steps:\n%s" % excerpt(
            [line for line in lines if tmp_path.name in line][-20:])
    assert not [n for n in listing(target.parent) if TEMPORARY_NAME.match(n)]


# A failing flush is a failed write; a file that cannot be flushed is no
# failure.  (syscall, which call of it fails, errno, target kind, outcome:
# "old" logged and the target as it was, "logged" logged after the rename
# with the new body in place, "new" saved)
FLUSH_FAULTS = {
    "temporary-file-eio": ("fsync", 1, "EIO", "existing", "old"),
    "temporary-file-enospc": ("fsync", 1, "ENOSPC", "new", "old"),
    "temporary-file-einval": ("fsync", 1, "EINVAL", "existing", "new"),
    "directory-eio": ("fsync", 2, "EIO", "existing", "logged"),
    "directory-einval": ("fsync", 2, "EINVAL", "existing", "new"),
    "copied-into-eio": ("fdatasync", 1, "EIO", "hard-linked", "logged"),
    "copied-into-eopnotsupp": ("fdatasync", 1, "EOPNOTSUPP", "hard-linked", "new"),
}
ERRNO_TEXT = {"EIO": "[Errno 5] Input/output error",
              "ENOSPC": "[Errno 28] No space left on device"}


@in_a_child
@pytest.mark.parametrize("case", sorted(FLUSH_FAULTS))
@IN_SUBPROCESS
def test_a_failing_flush_is_a_failed_write(strace, tmp_path, case):
    syscall, when, code, kind, outcome = FLUSH_FAULTS[case]
    target = {"existing": existing, "hard-linked": hard_linked,
              "new": lambda tmp: tmp / "out.bin"}[kind](tmp_path)
    names = listing(tmp_path) or ["out.bin"]
    inject = "inject=%s:error=%s:when=%d" % (syscall, code, when)

    proc, _ = traced_download(strace, tmp_path, target, ["-e", inject])

    assert proc.returncode == 0, proc.stderr
    logged = proc.stderr.replace(MARKER + "\n", "")
    if outcome == "new":
        assert (json.loads(proc.stdout), logged) == ({"saved_to": str(target)}, "")
    else:
        assert json.loads(proc.stdout) is None
        assert logged == "ERROR Cannot write to file %s: %s\n" % (target, ERRNO_TEXT[code])
    if outcome == "old":
        assert (target.read_bytes() if kind != "new" else None) == \
            (OLD * 100 if kind != "new" else None)
        assert listing(tmp_path) == ([] if kind == "new" else names)
    else:
        # saved, or logged once the body was in the target (renamed over it,
        # or copied into it): the links stay, no temporary file is left
        assert target.read_bytes() == body()
        assert listing(tmp_path) == names
        assert os.stat(str(target)).st_nlink == (2 if kind == "hard-linked" else 1)


# ---------------------------------------------------------------------------
# Allocation failures leave no temporary file

NOMEMORY_SWEEP = """
    import json, logging, os, sys
    import _testcapi
    import corvanecore.vantro as vantro
    logging.disable(logging.CRITICAL)
    body = b"abc" * 70000
    old = os.environ["OLD"].encode()

    class Response:
        status_code = 200
        headers = {"Content-Length": str(len(body))}

        def iter_content(self, chunk_size):
            return iter([body[:65536], body[65536:]])

    class Requests:
        def get(self, *args, **kwargs):
            return Response()

    vantro.requests = Requests()
    client = vantro.VantroClient("http://server")
    directory = os.environ["DIR"]
    target = os.path.join(directory, "out.bin")
    kind = os.environ["KIND"]

    def prepare():
        for name in os.listdir(directory):
            os.remove(os.path.join(directory, name))
        if kind != "new":
            with open(target, "wb") as f:
                f.write(old)
        if kind == "hard-linked":
            os.link(target, os.path.join(directory, "other.bin"))

    # Where the interpreter itself cannot survive a failed allocation on the
    # download's path (tests/support/memory_sweep.py): its PyList_New frees
    # a list with stale items, on the free-threaded 3.13.
    if "t" in getattr(sys, "abiflags", ""):
        import memory_sweep
        if memory_sweep.list_new_frees_stale_items():
            call = memory_sweep.Case(lambda: lambda: client._get_stream("u", None, target),
                                     reset=prepare)
            lists = memory_sweep.what_the_call_makes(call)[1]
            if lists:
                print(json.dumps({"skipped": memory_sweep.stale_lists_fault(lists)
                                  + memory_sweep.INTERPRETERS_OWN}))
                sys.exit(0)

    left, wrong, points, quiet = {}, {}, 0, 0
    start = 1
    while quiet < 50 and start < 5000:
        prepare()
        failed = False
        _testcapi.set_nomemory(start, start + 1)
        try:
            client._get_stream("u", None, target)
        except BaseException:
            failed = True
        finally:
            _testcapi.remove_mem_hooks()
        points += 1
        quiet = 0 if failed else quiet + 1
        extra = sorted(n for n in os.listdir(directory) if n not in ("out.bin", "other.bin"))
        if extra:
            left[start] = extra
        if os.path.exists(target):
            with open(target, "rb") as f:
                content = f.read()
            if content not in (old, body):
                wrong[start] = len(content)
        start += 1
    print(json.dumps({"left": left, "wrong": wrong, "points": points}))
"""


@in_a_child
@pytest.mark.parametrize("kind", ["new", "existing", "hard-linked"])
@IN_SUBPROCESS
def test_no_allocation_failure_leaves_the_temporary_file(tmp_path, kind):
    """Each allocation of a download fails in turn: whatever the call then
    does, it leaves no temporary file, and the target old or whole."""
    pytest.importorskip("_testcapi")
    import _testcapi
    if not hasattr(_testcapi, "set_nomemory"):
        pytest.skip("this interpreter's _testcapi cannot fail allocations")
    directory = tmp_path / "dir"
    directory.mkdir()

    proc = run_isolated(NOMEMORY_SWEEP, env={"DIR": str(directory), "KIND": kind,
                                             "OLD": OLD.decode()})

    assert proc.returncode == 0, proc.stderr[-3000:]
    report = json.loads(proc.stdout.splitlines()[-1])
    if report.get("skipped"):
        pytest.skip(report["skipped"])
    assert report["points"] > 50
    assert report["left"] == {}, "temporary files left at injection points %s" % report["left"]
    assert report["wrong"] == {}


# ---------------------------------------------------------------------------
# Downloads that make one directory at once


class SmallResponse:
    status_code = 200
    headers = {}

    def iter_content(self, chunk_size):
        return iter([b"body"])


def test_downloads_making_one_new_directory_never_fail_each_other(vantro, recorder, tmp_path,
                                                                   caplog):
    """Eight threads download into the same missing nested directory, round
    after round; the one whose os.makedirs finds the directory made by
    another thread saves its file as well."""
    recorder.response = SmallResponse()
    client = vantro.VantroClient("http://s")
    base = tmp_path / ("thread-%d" % threading.get_ident())
    base.mkdir()
    threads = 8
    barrier = threading.Barrier(threads, timeout=30)
    lost = []
    rounds_done = [0]
    deadline = time.monotonic() + 3
    stop = [False]

    def run(i):
        recorder.response = SmallResponse()  # this thread's own
        for round_ in range(200):
            barrier.wait()
            if stop[0]:
                return
            target = str(base / ("round-%d" % round_) / "a" / "b" / ("out-%d.bin" % i))
            if client._get_stream("u", None, target) != {"saved_to": target}:
                lost.append((round_, i))
            barrier.wait()
            if i == 0:
                rounds_done[0] = round_ + 1
                stop[0] = time.monotonic() > deadline
        barrier.wait()

    workers = [threading.Thread(target=run, args=(i,)) for i in range(threads)]
    for t in workers:
        t.start()
    for t in workers:
        t.join(60)

    assert lost == [], "%d of %d downloads lost: %s" % (
        len(lost), rounds_done[0] * threads,
        [r.getMessage() for r in caplog.records][:3])
    assert rounds_done[0] >= 10
    for round_ in range(rounds_done[0]):
        assert listing(base / ("round-%d" % round_) / "a" / "b") == \
            sorted("out-%d.bin" % i for i in range(threads))


def test_a_missing_directory_whose_name_is_taken_still_fails(vantro, recorder, tmp_path, caplog):
    """A dangling link where the directory should be: os.makedirs finds the
    name taken and no directory there, and the download fails as before."""
    recorder.response = SmallResponse()
    (tmp_path / "dir").symlink_to(tmp_path / "nowhere")
    target = str(tmp_path / "dir" / "out.bin")

    assert vantro.VantroClient("http://s")._get_stream("u", None, target) is None

    assert [r.getMessage() for r in caplog.records if r.thread == threading.get_ident()] == [
        "Cannot write to file %s: [Errno 17] File exists: '%s'" % (target, tmp_path / "dir")]
    assert listing(tmp_path) == ["dir"]
