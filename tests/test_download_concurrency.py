"""Streamed downloads at the same time: eight into one directory each save
their own body, eight onto one target leave one complete body; and a
target that something else removes or replaces (or whose temporary file
it removes) while the body arrives."""

import os
import threading

import pytest

from downloads import OLD, TEMPORARY_NAME, StreamResponse, cannot_write, listing
from downloads import client, errors, files  # noqa: F401 (fixtures)


# ---------------------------------------------------------------------------
# Downloads at the same time


def numbered_body(n):
    """The body that GET /3/Numbered?n=<n> answers: distinct for each n."""
    return (b"%06d:" % int(n)) * (20000 + int(n))


def overlapping_numbered_bodies(parties):
    """A handler that answers GET /3/Numbered?n=<n> with numbered_body(n):
    it sends the headers and half the body, then waits until `parties`
    requests have got that far before it sends the rest, so that the
    downloads overlap."""
    barrier = threading.Barrier(parties, timeout=10)

    def handler(rec, h):
        body = numbered_body(rec.query["n"][0])
        h.send_response(200)
        h.send_header("Content-Type", "application/octet-stream")
        h.send_header("Content-Length", str(len(body)))
        h.end_headers()
        h.wfile.write(body[:len(body) // 2])
        h.wfile.flush()
        try:
            barrier.wait()
        except threading.BrokenBarrierError:
            pass
        h.wfile.write(body[len(body) // 2:])

    return handler


def download_in_threads(client, server, targets):
    """Downloads GET /3/Numbered?n=<i> to targets[i], all at once, with the
    calling thread's own client and server."""
    client, server = client.own(), server.own()
    server.on("GET", "/3/Numbered", overlapping_numbered_bodies(len(targets)))
    results = [None] * len(targets)
    start = threading.Barrier(len(targets))

    def run(i):
        start.wait()
        results[i] = client._get_stream("3/Numbered", {"n": str(i)}, targets[i])

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(targets))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    return results


def test_downloads_of_different_files_into_one_directory(client, files, tmp_path, errors):
    targets = [str(tmp_path / ("out-%d.bin" % i)) for i in range(8)]

    results = download_in_threads(client, files, targets)

    assert results == [{"saved_to": t} for t in targets]
    for i, target in enumerate(targets):
        with open(target, "rb") as f:
            assert f.read() == numbered_body(i)
    assert listing(tmp_path) == sorted(os.path.basename(t) for t in targets)
    assert errors(every_thread=True) == []


def test_downloads_onto_one_target_leave_one_complete_body(client, files, tmp_path, errors):
    target = tmp_path / "out.bin"
    target.write_bytes(OLD)

    results = download_in_threads(client, files, [str(target)] * 8)

    assert results == [{"saved_to": str(target)}] * 8
    assert target.read_bytes() in [numbered_body(i) for i in range(8)]
    assert listing(tmp_path) == ["out.bin"]
    assert errors(every_thread=True) == []


# ---------------------------------------------------------------------------
# The target or the temporary file changing while the body arrives


def remove_temporary(directory, target):
    for name in os.listdir(str(directory)):
        if TEMPORARY_NAME.match(name):
            os.remove(os.path.join(str(directory), name))


def replace_with_directory(directory, target):
    os.remove(target)
    os.mkdir(target)


def replace_with_fifo(directory, target):
    os.remove(target)
    os.mkfifo(target)


def replace_with_link_to_dev_null(directory, target):
    os.remove(target)
    os.symlink(os.devnull, target)


# what happens to the target between the body's chunks, the outcome (the
# body saved, or the errno logged), what is left in the directory
CHANGED_CASES = {
    "target-removed": (lambda directory, target: os.remove(target), "saved", ["out.bin"]),
    "temporary-removed": (remove_temporary, "[Errno 2] No such file or directory: ", ["out.bin"]),
    "replaced-by-a-directory": (replace_with_directory, "[Errno 21] Is a directory: ",
                                ["out.bin"]),
    # nobody reads the pipe: the copy into it must fail, not wait for ever
    "replaced-by-a-fifo": (replace_with_fifo, "[Errno 6] No such device or address: ",
                           ["out.bin"]),
    "replaced-by-a-link-to-a-device": (replace_with_link_to_dev_null, "[Errno 22] Invalid argument",
                                       ["out.bin"]),
}


@pytest.mark.thread_unsafe(reason="changes one target on disk between the chunks of its "
                                   "download: the threads of a run share its tmp_path")
@pytest.mark.parametrize("case", sorted(CHANGED_CASES))
def test_target_that_changes_while_the_body_arrives(vantro, recorder, tmp_path, errors, case):
    change, outcome, names = CHANGED_CASES[case]
    target = str(tmp_path / "out.bin")
    with open(target, "wb") as f:
        f.write(OLD)

    def chunks():
        yield b"new "
        change(tmp_path, target)
        yield b"body"

    recorder.response = StreamResponse(200, chunks)
    client = vantro.VantroClient("http://server:1")
    done = []
    worker = threading.Thread(target=lambda: done.append(
        client._get_stream("3/Thing", None, target)), daemon=True)
    worker.start()
    worker.join(30)
    if worker.is_alive():  # blocked opening the pipe: a reader lets it go
        os.close(os.open(target, os.O_RDONLY | os.O_NONBLOCK))
        worker.join(30)
        pytest.fail("the download waited for a reader of the pipe")

    assert listing(tmp_path) == names
    if outcome == "saved":
        assert done == [{"saved_to": target}]
        assert (tmp_path / "out.bin").read_bytes() == b"new body"
        assert errors(every_thread=True) == []
    else:
        assert done == [None]
        ((_, level, message),) = errors(every_thread=True)
        assert level == "ERROR" and message.startswith(cannot_write(target) + outcome), message
