"""Streamed download, which file a target names: a relative or "~" path is
made absolute and normalised and its missing directories are made; a
directory, or a symlink to one, is refused; a symlink is followed to the
file it points to and stays a link; a place or a name that the file system
refuses is a failed write, logged (a name that no path can hold
raises)."""

import os

import pytest

from downloads import BODY, OLD, cannot_write, listing, rebind_os
from downloads import client, errors, files  # noqa: F401 (fixtures)


# ---------------------------------------------------------------------------
# Paths and directories


@pytest.mark.parametrize("save_to, expected", [
    ("out.bin", "work/out.bin"),
    ("a/b/c/out.bin", "work/a/b/c/out.bin"),
    ("a/../b/./out.bin", "work/b/out.bin"),
    ("./a//out.bin", "work/a/out.bin"),
    ("a~b/out.bin", "work/a~b/out.bin"),
    ("~/out.bin", "home/out.bin"),
    ("~/dl/new/out.bin", "home/dl/new/out.bin"),
    ("{tmp}/abs/x/out.bin", "abs/x/out.bin"),
])
def test_target_paths(client, tmp_path, monkeypatch, save_to, expected):
    """Relative and "~" paths are made absolute and normalised; missing
    parent directories are created."""
    (tmp_path / "work").mkdir()
    (tmp_path / "home").mkdir()
    monkeypatch.chdir(tmp_path / "work")
    monkeypatch.setenv("HOME", str(tmp_path / "home"))

    result = client._get_stream("3/Blob", None, save_to.format(tmp=tmp_path))

    assert result == {"saved_to": str(tmp_path / expected)}
    assert (tmp_path / expected).read_bytes() == BODY


@pytest.mark.parametrize("save_to", ["{tmp}", "{tmp}/", "{tmp}/new/", "{tmp}/new/deeper/", "~",
                                     "~/", "."])
def test_directory_target_is_refused(client, tmp_path, monkeypatch, errors, save_to):
    (tmp_path / "home").mkdir()
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    monkeypatch.chdir(tmp_path)

    assert client._get_stream("3/Blob", None, save_to.format(tmp=tmp_path)) is None

    assert errors() == [("root", "ERROR", "Must have full path to save to")]
    assert listing(tmp_path) == ["home"] and listing(tmp_path / "home") == []


@pytest.mark.parametrize("below", ["file.txt/out.bin", "file.txt/sub/out.bin"])
def test_target_below_a_regular_file(client, tmp_path, errors, below):
    (tmp_path / "file.txt").write_bytes(OLD)
    full = str(tmp_path / below)

    assert client._get_stream("3/Blob", None, full) is None

    ((name, level, message),) = errors()
    assert (name, level) == ("root", "ERROR")
    assert message.startswith(cannot_write(full) + "[Errno 20] Not a directory")
    assert listing(tmp_path) == ["file.txt"]
    assert (tmp_path / "file.txt").read_bytes() == OLD


def test_missing_directory_below_the_root(vantro, client, monkeypatch, errors):
    """Every missing level is counted, up to the root (which makedirs,
    refusing here, never gets to write in)."""
    top = "/vantro-missing-%d" % os.getpid()
    assert not os.path.exists(top)

    def makedirs(p):
        raise PermissionError(13, "Permission denied", p)

    rebind_os(vantro, monkeypatch, makedirs=makedirs)
    assert client._get_stream("3/Blob", None, top + "/a/out.bin") is None
    assert errors() == [("root", "ERROR", cannot_write(top + "/a/out.bin") +
                         "[Errno 13] Permission denied: '%s/a'" % top)]
    assert not os.path.exists(top)


def test_missing_makedirs_propagates(vantro, client, tmp_path, monkeypatch):
    rebind_os(vantro, monkeypatch, os_missing=["makedirs"])

    with pytest.raises(AttributeError):
        client._get_stream("3/Blob", None, str(tmp_path / "new" / "out.bin"))
    assert listing(tmp_path) == []


def test_expanduser_that_raises_propagates(vantro, client, tmp_path, monkeypatch):
    def expanduser(p):
        raise LookupError("no home")

    rebind_os(vantro, monkeypatch, path={"expanduser": expanduser})
    with pytest.raises(LookupError):
        client._get_stream("3/Blob", None, "~/out.bin")


def test_isdir_that_raises_after_makedirs_found_a_name_propagates(vantro, client, tmp_path,
                                                                 monkeypatch):
    new = str(tmp_path / "new")

    def makedirs(p):
        raise FileExistsError(17, "File exists", p)

    def isdir(p):
        if p == new:
            raise LookupError("isdir gave up")
        return os.path.isdir(p)

    rebind_os(vantro, monkeypatch, makedirs=makedirs, path={"isdir": isdir})
    with pytest.raises(LookupError) as info:
        client._get_stream("3/Blob", None, new + "/out.bin")
    assert isinstance(info.value.__context__, FileExistsError)
    assert listing(tmp_path) == []


# ---------------------------------------------------------------------------
# Symlinks


@pytest.mark.parametrize("existing", [True, False], ids=["to-a-file", "dangling"])
def test_symlinked_target_writes_the_file_it_points_to(client, tmp_path, existing):
    """The file the link points to gets the body, created if missing, as a
    plain open would; the link stays a link."""
    (tmp_path / "real").mkdir()
    real = tmp_path / "real" / "data.bin"
    if existing:
        real.write_bytes(OLD)
    link = tmp_path / "link.bin"
    link.symlink_to(real)

    assert client._get_stream("3/Blob", None, str(link)) == {"saved_to": str(link)}

    assert link.is_symlink() and os.readlink(str(link)) == str(real)
    assert real.read_bytes() == BODY
    assert listing(tmp_path / "real") == ["data.bin"]


@pytest.mark.parametrize("existing", [True, False], ids=["to-a-file", "dangling"])
def test_symlink_that_realpath_gives_back_is_never_replaced(vantro, client, tmp_path,
                                                            monkeypatch, errors, existing):
    """os.path.realpath gives back a symlink whose lstat or readlink failed
    as if it were a file of its own (here: as the link itself).  The file it
    points to gets the body, or, when the system cannot resolve the link
    either, the download fails; the link stays a link."""
    real = tmp_path / "real.bin"
    if existing:
        real.write_bytes(OLD)
    link = tmp_path / "link.bin"
    link.symlink_to(real)
    rebind_os(vantro, monkeypatch, path={"realpath": lambda p: p})

    saved = client._get_stream("3/Blob", None, str(link))

    assert link.is_symlink() and os.readlink(str(link)) == str(real)
    if existing:
        assert saved == {"saved_to": str(link)} and errors() == []
        assert real.read_bytes() == BODY
        assert listing(tmp_path) == ["link.bin", "real.bin"]
    else:
        assert saved is None
        assert errors() == [("root", "ERROR", cannot_write(link) +
                             "[Errno 2] No such file or directory: '%s'" % link)]
        assert listing(tmp_path) == ["link.bin"]


def test_realpath_that_answers_a_relative_path(vantro, client, tmp_path, monkeypatch, errors):
    """A relative answer names the file from the working directory, where
    the temporary file goes too."""
    (tmp_path / "work").mkdir()
    monkeypatch.chdir(tmp_path / "work")
    rebind_os(vantro, monkeypatch, path={"realpath": lambda p: os.path.basename(p)})

    assert client._get_stream("3/Blob", None, str(tmp_path / "out.bin")) == \
        {"saved_to": str(tmp_path / "out.bin")}

    assert (tmp_path / "work" / "out.bin").read_bytes() == BODY
    assert listing(tmp_path / "work") == ["out.bin"] and errors() == []


@pytest.mark.parametrize("pointing_to, logged", [
    ("nowhere/data.bin", "[Errno 2] "),  # a dangling link into a missing directory
    ("link.bin", "[Errno 40] "),  # a link to itself
])
def test_symlink_that_resolves_to_no_file(client, tmp_path, errors, pointing_to, logged):
    link = tmp_path / "link.bin"
    link.symlink_to(tmp_path / pointing_to)

    assert client._get_stream("3/Blob", None, str(link)) is None

    ((_, level, message),) = errors()
    assert level == "ERROR" and message.startswith(cannot_write(link) + logged)
    assert listing(tmp_path) == ["link.bin"] and link.is_symlink()


def test_symlink_to_a_directory_is_refused(client, tmp_path, errors):
    (tmp_path / "dir").mkdir()
    (tmp_path / "link").symlink_to(tmp_path / "dir")

    assert client._get_stream("3/Blob", None, str(tmp_path / "link")) is None

    assert errors() == [("root", "ERROR", "Must have full path to save to")]
    assert listing(tmp_path / "dir") == []


# ---------------------------------------------------------------------------
# Target names the file system refuses


@pytest.mark.parametrize("name, refusal", [
    ("bad\0name", ValueError),
    ("bad\ud800name", UnicodeEncodeError),
    ("x" * 300, "[Errno 36] File name too long"),
    ("x" * 300 + "/out.bin", "[Errno 36] File name too long"),
], ids=["nul", "unencodable", "long-name", "long-directory"])
def test_target_names_the_file_system_refuses(client, tmp_path, errors, name, refusal):
    full = str(tmp_path / name)

    if isinstance(refusal, str):
        assert client._get_stream("3/Blob", None, full) is None
        ((_, level, message),) = errors()
        assert level == "ERROR" and message.startswith(cannot_write(full) + refusal)
    else:
        with pytest.raises(refusal):
            client._get_stream("3/Blob", None, full)
    assert listing(tmp_path) == []
