"""Streamed download through a temporary file beside the target, renamed
over it once the body is whole: until then the target keeps its old body,
and after it its mode (a new file gets a plain open's); each temporary
file has a random name of its own, drawn again while taken, and is private
while a private file's body arrives; a rename that fails is logged, and
the module's `os` taken away while the body arrives raises, each with the
old target in place."""

import os
import stat

import pytest

from downloads import BODY, OLD, TEMPORARY_NAME, StreamResponse, cannot_write, listing, rebind_os
from downloads import client, errors, files  # noqa: F401 (fixtures)


# ---------------------------------------------------------------------------
# Replacing the target


def test_overwrite_replaces_the_whole_file_and_keeps_its_permissions(client, tmp_path):
    target = tmp_path / "out.bin"
    target.write_bytes(OLD * 10000)
    target.chmod(0o640)

    client._get_stream("3/Empty", None, str(target))
    assert target.read_bytes() == b""
    client._get_stream("3/Blob", None, str(target))

    assert target.read_bytes() == BODY
    assert stat.S_IMODE(target.stat().st_mode) == 0o640
    assert listing(tmp_path) == ["out.bin"]


def test_new_file_gets_the_permissions_of_a_plain_open(client, tmp_path):
    with open(tmp_path / "plain", "wb"):
        pass

    client._get_stream("3/Blob", None, str(tmp_path / "out.bin"))

    assert stat.S_IMODE((tmp_path / "out.bin").stat().st_mode) == \
        stat.S_IMODE((tmp_path / "plain").stat().st_mode)


# ---------------------------------------------------------------------------
# The temporary file


def test_temporary_files_get_distinct_random_names(vantro, recorder, tmp_path):
    seen = []

    def chunks():
        seen.extend(n for n in listing(tmp_path) if n != "out.bin")
        yield b"x"

    recorder.response = StreamResponse(200, chunks)
    client = vantro.VantroClient("http://s")
    for _ in range(3):
        assert client._get_stream("u", None, str(tmp_path / "out.bin")) is not None

    assert len(seen) == 3 and len(set(seen)) == 3
    assert all(TEMPORARY_NAME.match(n) for n in seen), seen
    assert listing(tmp_path) == ["out.bin"]


def test_body_of_a_private_file_is_private_while_it_arrives(vantro, recorder, tmp_path):
    target = tmp_path / "out.bin"
    target.write_bytes(OLD)
    target.chmod(0o600)
    modes = []

    def chunks():
        (temporary,) = [n for n in listing(tmp_path) if n != "out.bin"]
        modes.append(stat.S_IMODE((tmp_path / temporary).stat().st_mode))
        yield b"x"

    recorder.response = StreamResponse(200, chunks)
    old_umask = os.umask(0o022)
    try:
        vantro.VantroClient("http://s")._get_stream("u", None, str(target))
    finally:
        os.umask(old_umask)

    assert modes == [0o600]
    assert stat.S_IMODE(target.stat().st_mode) == 0o600 and target.read_bytes() == b"x"


def test_leftover_temporary_files_do_not_block_a_download(client, tmp_path):
    """What a killed download leaves behind stays, and is no obstacle."""
    leftovers = [".vantro-%016llx.part", ".vantro-0000000000000000.part"]
    for name in leftovers:
        (tmp_path / name).write_bytes(b"left by a killed download")

    assert client._get_stream("3/Blob", None, str(tmp_path / "out.bin")) is not None

    assert (tmp_path / "out.bin").read_bytes() == BODY
    assert listing(tmp_path) == sorted(leftovers + ["out.bin"])


@pytest.mark.parametrize("collisions, saved", [(3, True), (100, False)])
def test_temporary_names_that_exist_are_drawn_again_a_hundred_times(
        vantro, client, tmp_path, monkeypatch, errors, collisions, saved):
    """A temporary name that exists already is drawn again; after 100 taken
    names the download gives up with the FileExistsError, logged."""
    taken = tmp_path / "taken"
    taken.write_bytes(b"someone else's")
    target = tmp_path / "out.bin"
    drawn = []

    def join(directory, name):
        if name.startswith(".vantro-"):
            drawn.append(name)
            if len(drawn) <= collisions:
                return str(taken)
        return os.path.join(directory, name)

    rebind_os(vantro, monkeypatch, path={"join": join})

    result = client._get_stream("3/Blob", None, str(target))

    assert taken.read_bytes() == b"someone else's"
    if saved:
        assert result == {"saved_to": str(target)} and target.read_bytes() == BODY
        assert len(drawn) == collisions + 1 and len(set(drawn)) == collisions + 1
    else:
        assert result is None and len(drawn) == 100
        ((_, level, message),) = errors()
        assert level == "ERROR" and message.startswith(cannot_write(target) + "[Errno 17] ")
    assert listing(tmp_path) == ["out.bin", "taken"] if saved else ["taken"]


def test_temporary_path_that_is_no_path_propagates(vantro, client, tmp_path, monkeypatch, errors):
    def join(directory, name):
        return 7.5 if name.startswith(".vantro-") else os.path.join(directory, name)

    rebind_os(vantro, monkeypatch, path={"join": join})

    with pytest.raises(TypeError):
        client._get_stream("3/Blob", None, str(tmp_path / "out.bin"))
    assert listing(tmp_path) == [] and errors() == []


# ---------------------------------------------------------------------------
# A rename or a removal that fails


def test_failed_removal_of_the_temporary_file_keeps_the_first_failure(
        vantro, client, tmp_path, monkeypatch, errors):
    """The commit fails with an OSError and so does removing the temporary
    file: the commit's error is the one logged; the temporary file stays."""
    target = tmp_path / "out.bin"

    def replace(src, dst):
        raise OSError(18, "Invalid cross-device link")

    def remove(path):
        raise PermissionError(13, "Permission denied", path)

    rebind_os(vantro, monkeypatch, replace=replace, remove=remove)

    assert client._get_stream("3/Blob", None, str(target)) is None

    assert errors() == [("root", "ERROR",
                         cannot_write(target) + "[Errno 18] Invalid cross-device link")]
    (temporary,) = listing(tmp_path)
    assert TEMPORARY_NAME.match(temporary)
    assert (tmp_path / temporary).read_bytes() == BODY


def test_removal_that_raises_otherwise_propagates_with_the_failure_as_context(
        vantro, client, tmp_path, monkeypatch, errors):
    def replace(src, dst):
        raise OSError(18, "Invalid cross-device link")

    def remove(path):
        raise RuntimeError("remove is broken")

    rebind_os(vantro, monkeypatch, replace=replace, remove=remove)

    with pytest.raises(RuntimeError) as info:
        client._get_stream("3/Blob", None, str(tmp_path / "out.bin"))
    assert isinstance(info.value.__context__, OSError)
    assert errors() == []


def test_os_taken_away_while_the_body_arrives_propagates_and_keeps_the_target(
        vantro, recorder, tmp_path, monkeypatch, errors):
    """The module's `os` deleted once the body is under way: the commit
    cannot look it up, and the NameError propagates; the old target stays
    (the temporary file too, which only `os` could remove)."""
    target = tmp_path / "out.bin"
    target.write_bytes(OLD)

    def chunks():
        yield b"new"
        monkeypatch.delattr(vantro, "os")

    recorder.response = StreamResponse(200, chunks)

    with pytest.raises(NameError):
        vantro.VantroClient("http://s")._get_stream("u", None, str(target))

    assert target.read_bytes() == OLD and errors() == []
    (temporary,) = [n for n in listing(tmp_path) if n != "out.bin"]
    assert TEMPORARY_NAME.match(temporary)


# ---------------------------------------------------------------------------
# What os.path.isfile answers for a target whose stat failed


def test_regular_target_that_isfile_misses_goes_through_a_temporary_file(
        vantro, recorder, tmp_path, monkeypatch, errors):
    """os.path.isfile answers False for a regular file whose stat failed
    (EIO, say) while os.path.exists answers True: the target is still a
    regular file, never truncated and written in place.  Its old body stays
    while the new one arrives beside it, and a transfer that breaks off
    leaves it."""
    target = tmp_path / "out.bin"
    target.write_bytes(OLD)
    target.chmod(0o640)
    rebind_os(vantro, monkeypatch, path={"isfile": lambda p: False})
    seen = []

    def chunks(fail):
        def body():
            yield b"new "
            seen.append((target.read_bytes(), listing(tmp_path)))
            if fail:
                raise ConnectionResetError(104, "reset")
            yield b"body"
        return body

    recorder.response = StreamResponse(200, chunks(fail=True))
    client = vantro.VantroClient("http://s")
    assert client._get_stream("u", None, str(target)) is None
    assert errors() == [("root", "ERROR", cannot_write(target) + "[Errno 104] reset")]
    assert target.read_bytes() == OLD and listing(tmp_path) == ["out.bin"]

    recorder.response = StreamResponse(200, chunks(fail=False))
    assert client._get_stream("u", None, str(target)) == {"saved_to": str(target)}
    assert target.read_bytes() == b"new body" and listing(tmp_path) == ["out.bin"]
    assert stat.S_IMODE(target.stat().st_mode) == 0o640
    for old, names in seen:
        assert old == OLD
        assert len(names) == 2 and any(TEMPORARY_NAME.match(n) for n in names)


def test_target_that_isfile_reports_and_that_is_gone_is_made_new(vantro, client, tmp_path,
                                                                 monkeypatch, errors):
    target = tmp_path / "out.bin"
    rebind_os(vantro, monkeypatch,
              path={"isfile": lambda p: p == str(target) or os.path.isfile(p)})

    assert client._get_stream("3/Blob", None, str(target)) == {"saved_to": str(target)}
    assert target.read_bytes() == BODY and listing(tmp_path) == ["out.bin"] and errors() == []
