"""The package's build backend.

Where scikit-build-core runs (CPython 3.7 and later) every hook is
scikit-build-core's own.  On CPython 3.6, which no release of it supports,
this module builds the wheel itself with the same settings: it configures
the project's CMakeLists.txt for the running interpreter, builds it, lets
CMake's install() rules fill a staging tree, and zips that tree into a wheel
whose metadata comes from the `[project]` table.  CMakeLists.txt stays the
one description of what is built and what the wheel holds.

It reads only what this project's pyproject.toml uses and refuses, naming
it, any other field of `[project]` or setting of `[tool.scikit-build]`,
rather than make a wheel that silently differs from scikit-build-core's.

It builds wheels only: pip on 3.6 asks for nothing else, from a source tree
or from the sdist, and the sdist is scikit-build-core's (tools/wheels.sh
makes it on 3.8 or later).  build_sdist here raises UnsupportedOperation.

Both paths take extra configure arguments from the CMAKE_ARGS environment
variable.  VANTRO_BUILD_WITH_CMAKE=1 selects this module's path on any
interpreter (to compare the two wheels).
"""

import base64
import csv
import fnmatch
import glob
import hashlib
import io
import os
import re
import shlex
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import time
import zipfile

_USE_CMAKE = sys.version_info < (3, 7) or os.environ.get("VANTRO_BUILD_WITH_CMAKE", "") not in ("", "0")

__all__ = ["build_sdist", "build_wheel", "get_requires_for_build_wheel"]

_GENERATOR = "vantro_build"
# scikit-build-core's default wheel.license-files.
_LICENSE_GLOBS = ["LICEN[CS]E*", "COPYING*", "NOTICE*", "AUTHORS*"]
_README_TYPES = {".md": "text/markdown", ".rst": "text/x-rst", ".txt": "text/plain"}

# What this backend reads; anything else in these tables is refused.
_PROJECT_FIELDS = frozenset([
    "name", "version", "description", "readme", "license", "authors", "keywords", "classifiers",
    "requires-python", "dependencies", "urls", "optional-dependencies",
])
_SKBUILD_SETTINGS = frozenset(["minimum-version", "cmake.version", "build-dir", "wheel.packages",
                               "wheel.exclude"])


class UnsupportedOperation(Exception):
    """PEP 517's name for a hook that this backend does not provide."""


def get_requires_for_build_wheel(config_settings=None):
    # pyproject.toml names these for 3.6; another interpreter asks for them
    # here when this path is chosen by hand.
    requires = ["cmake>=3.18", "ninja>=1.10"]
    if sys.version_info < (3, 11):
        requires.append("tomli<2" if sys.version_info < (3, 7) else "tomli")
    return requires


def build_sdist(sdist_directory, config_settings=None):
    raise UnsupportedOperation(
        "vantro_build builds wheels only; the sdist is scikit-build-core's, on Python 3.7 or later "
        "(python3 -m build --sdist)")


# -- project settings -------------------------------------------------------


def _refuse(field, how=""):
    raise SystemExit("vantro_build: pyproject.toml field '%s' is not supported by this backend%s"
                     % (field, how))


def _settings(table):
    """The [tool.scikit-build] settings, written nested or with dotted keys,
    as {"section.key" or "key": value}; any other is refused by name."""
    flat = {}
    for key, value in table.items():
        if isinstance(value, dict):
            flat.update((key + "." + k, v) for k, v in value.items())
        else:
            flat[key] = value
    for name in sorted(flat):
        if name not in _SKBUILD_SETTINGS:
            _refuse("tool.scikit-build." + name)
    return flat


class _Project(object):
    """What the build takes from pyproject.toml, checked against what this
    backend supports."""

    def __init__(self, pyproject):
        t = pyproject.get("project")
        if not t:
            raise SystemExit("vantro_build: pyproject.toml has no [project] table")
        for field in sorted(t):
            if field not in _PROJECT_FIELDS:
                _refuse("project." + field)
        for field in ("name", "version"):
            if not isinstance(t.get(field), str):
                raise SystemExit("vantro_build: pyproject.toml needs project.%s, a string" % field)
        if "readme" in t and not (isinstance(t["readme"], str)
                                  and os.path.splitext(t["readme"])[1].lower() in _README_TYPES):
            _refuse("project.readme", " in this form (only a .md, .rst or .txt file name)")
        if "license" in t and not (isinstance(t["license"], dict) and list(t["license"]) == ["text"]):
            _refuse("project.license", " in this form (only {text = ...})")
        if any(not isinstance(a, dict) or list(a) != ["name"] for a in t.get("authors", [])):
            _refuse("project.authors", " in this form (only {name = ...})")
        self.table = t
        self.name = t["name"]
        self.version = t["version"]
        self.dist_name = re.sub(r"[-_.]+", "_", self.name).lower()

        settings = _settings(pyproject.get("tool", {}).get("scikit-build", {}))
        # Left out, scikit-build-core would look for packages to copy.
        if settings.get("wheel.packages") != []:
            _refuse("tool.scikit-build.wheel.packages", " unless set to [] (it copies no Python packages)")
        self.min_cmake = None
        if "cmake.version" in settings:
            m = re.match(r"^\s*>=\s*(\d+(?:\.\d+)*)\s*$", str(settings["cmake.version"]))
            if not m:
                _refuse("tool.scikit-build.cmake.version", " in this form (only >=X.Y)")
            self.min_cmake = m.group(1)
        self.build_dir = settings.get("build-dir", "")
        self.exclude = settings.get("wheel.exclude", [])


def _load_pyproject():
    try:
        import tomllib as toml_reader
    except ImportError:
        import tomli as toml_reader
    with io.open("pyproject.toml", encoding="utf-8") as f:
        return toml_reader.loads(f.read())


# -- wheel tag --------------------------------------------------------------


def _wheel_tag():
    """The interpreter's own tag, e.g. cp36-cp36m-linux_x86_64, worked out
    as packaging.tags does for CPython: the ABI from the extension suffix."""
    impl = "cp%d%d" % sys.version_info[:2]
    ext_suffix = sysconfig.get_config_var("EXT_SUFFIX") or ""
    m = re.match(r"\.cpython-(\d+[a-z]*)", ext_suffix)
    abi = "cp" + m.group(1) if m else impl
    platform = re.sub(r"[-.]", "_", sysconfig.get_platform())
    return "%s-%s-%s" % (impl, abi, platform)


# -- metadata ---------------------------------------------------------------


def _requirement(text, extra=None):
    """A requirement written as packaging writes it (specifiers sorted,
    markers double-quoted), with `extra` added to its marker."""
    m = re.match(r"\s*([A-Za-z0-9][A-Za-z0-9._-]*)\s*(?:\[([^\]]*)\])?\s*([^;@]*?)\s*(?:;\s*(.*?))?\s*$", text)
    if not m:
        raise SystemExit("vantro_build: requirement not understood: %r" % text)
    name, extras, specs, marker = m.groups()
    out = name
    if extras:
        out += "[%s]" % ",".join(sorted(e.strip() for e in extras.split(",") if e.strip()))
    out += ",".join(sorted(s.replace(" ", "") for s in specs.split(",") if s.strip()))
    marker = (marker or "").replace("'", '"')
    if extra is not None:
        if " or " in marker:
            marker = "(%s)" % marker
        marker = ('%s and extra == "%s"' % (marker, extra)) if marker else 'extra == "%s"' % extra
    return "%s; %s" % (out, marker) if marker else out


def _metadata_text(project):
    """METADATA as scikit-build-core writes it for the fields supported."""
    t = project.table
    fields = [("Metadata-Version", "2.1"), ("Name", project.name), ("Version", project.version)]
    if t.get("description"):
        fields.append(("Summary", t["description"]))
    if t.get("keywords"):
        fields.append(("Keywords", ",".join(t["keywords"])))
    if t.get("authors"):
        fields.append(("Author", ", ".join(a["name"] for a in t["authors"])))
    if "license" in t:
        fields.append(("License", t["license"]["text"]))
    fields.extend(("Classifier", c) for c in t.get("classifiers", []))
    fields.extend(("Project-URL", "%s, %s" % kv) for kv in t.get("urls", {}).items())
    if t.get("requires-python"):
        fields.append(("Requires-Python", t["requires-python"]))
    fields.extend(("Requires-Dist", _requirement(r)) for r in t.get("dependencies", []))
    for extra, reqs in t.get("optional-dependencies", {}).items():
        extra = re.sub(r"[-_.]+", "-", extra).lower()
        fields.append(("Provides-Extra", extra))
        fields.extend(("Requires-Dist", _requirement(r, extra)) for r in reqs)
    description = None
    if "readme" in t:
        with io.open(t["readme"], encoding="utf-8") as f:
            description = f.read()
        fields.append(("Description-Content-Type", _README_TYPES[os.path.splitext(t["readme"])[1].lower()]))
    # Continuation lines keep a multi-line value (a license text) in its field.
    text = "".join("%s: %s\n" % (k, "\n        ".join(str(v).splitlines())) for k, v in fields)
    if description is not None:
        text += "\n" + description
    return text


# -- the CMake build --------------------------------------------------------


def _tool(module_name, attr, program):
    """The cmake or ninja program of the PyPI package in the build
    environment, else the one on PATH."""
    try:
        path = os.path.join(getattr(__import__(module_name), attr), program)
        if os.path.exists(path):
            return path
    except ImportError:
        pass
    found = shutil.which(program)
    if not found:
        raise SystemExit("vantro_build: %s not found: install the %s package" % (program, module_name))
    return found


def _run(cmd):
    sys.stderr.write("+ %s\n" % " ".join(shlex.quote(c) for c in cmd))
    sys.stderr.flush()
    status = subprocess.call(cmd)
    if status != 0:
        raise SystemExit("vantro_build: %s failed with exit status %d" % (os.path.basename(cmd[0]), status))


def _version_tuple(text):
    return tuple(int(n) for n in re.findall(r"\d+", text))


def _cmake_build(project, tag, platlib):
    """Configures, builds and installs into platlib; returns the CMake
    version used."""
    cmake = _tool("cmake", "CMAKE_BIN_DIR", "cmake")
    ninja = _tool("ninja", "BIN_DIR", "ninja")
    out = subprocess.check_output([cmake, "--version"]).decode("utf-8", "replace")
    m = re.search(r"version (\d+(?:\.\d+)*)", out)
    cmake_version = m.group(1) if m else "?"
    if project.min_cmake and _version_tuple(cmake_version) < _version_tuple(project.min_cmake):
        raise SystemExit("vantro_build: CMake %s is older than tool.scikit-build.cmake.version >=%s"
                         % (cmake_version, project.min_cmake))
    scratch = None
    if project.build_dir:
        build_dir = os.path.abspath(project.build_dir.replace("{wheel_tag}", tag))
    else:
        scratch = build_dir = tempfile.mkdtemp(prefix="vantro-build-")
    version = project.version
    defines = [
        ("CMAKE_BUILD_TYPE", "Release"),
        ("CMAKE_MAKE_PROGRAM", ninja),
        ("CMAKE_INSTALL_PREFIX", platlib),
        ("SKBUILD", "2"),
        ("SKBUILD_PROJECT_NAME", re.sub(r"[-.]", "_", project.name)),
        ("SKBUILD_PROJECT_VERSION", ".".join(re.findall(r"\d+", version.split("+")[0])[:4]) or version),
        ("SKBUILD_PROJECT_VERSION_FULL", version),
        ("SKBUILD_STATE", "wheel"),
        ("SKBUILD_PLATLIB_DIR", platlib),
        ("Python_EXECUTABLE", sys.executable),
        ("Python_ROOT_DIR", sys.base_exec_prefix),
    ]
    configure = [cmake, "-S", os.path.abspath("."), "-B", build_dir, "-G", "Ninja"]
    configure += ["-D%s=%s" % kv for kv in defines]
    configure += shlex.split(os.environ.get("CMAKE_ARGS", ""))
    try:
        _run(configure)
        _run([cmake, "--build", build_dir, "--config", "Release"])
        _run([cmake, "--install", build_dir, "--prefix", platlib, "--config", "Release", "--strip"])
    finally:
        if scratch:
            shutil.rmtree(scratch, ignore_errors=True)
    return cmake_version


# -- the wheel --------------------------------------------------------------


def _excluded(relpath, patterns):
    """Whether a wheel.exclude pattern (`**/*.cpp`, `*.hpp`, `sub/*.txt`)
    matches the path."""
    for pattern in patterns:
        p = pattern.lstrip("/")
        while p.startswith("**/"):
            p = p[3:]
        if fnmatch.fnmatchcase(relpath, p) or fnmatch.fnmatchcase(relpath.rsplit("/", 1)[-1], p):
            return True
    return False


def _record_hash(data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
    return "sha256=" + digest.decode("ascii")


class _WheelWriter(object):
    def __init__(self, path):
        self._zip = zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED)
        self._records = []
        self._time = time.gmtime(int(os.environ.get("SOURCE_DATE_EPOCH", "315532800")))[:6]

    def add(self, arcname, data, mode=0o644):
        info = zipfile.ZipInfo(arcname, date_time=self._time)
        info.external_attr = (mode & 0o777 | 0o100000) << 16
        info.compress_type = zipfile.ZIP_DEFLATED
        self._zip.writestr(info, data)
        self._records.append((arcname, _record_hash(data), str(len(data))))

    def close(self, record_name):
        out = io.StringIO()
        writer = csv.writer(out, lineterminator="\n")
        writer.writerows(self._records)
        writer.writerow((record_name, "", ""))
        self.add(record_name, out.getvalue().encode("utf-8"))
        self._zip.close()


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    project = _Project(_load_pyproject())
    tag = _wheel_tag()
    platlib = tempfile.mkdtemp(prefix="vantro-wheel-")
    try:
        cmake_version = _cmake_build(project, tag, platlib)
        dist_info = "%s-%s.dist-info/" % (project.dist_name, project.version)
        filename = "%s-%s-%s.whl" % (project.dist_name, project.version, tag)
        wheel = _WheelWriter(os.path.join(wheel_directory, filename))
        for dirpath, dirs, files in os.walk(platlib):
            dirs.sort()
            for name in sorted(files):
                full = os.path.join(dirpath, name)
                rel = os.path.relpath(full, platlib).replace(os.sep, "/")
                if not _excluded(rel, project.exclude):
                    with open(full, "rb") as f:
                        wheel.add(rel, f.read(), os.stat(full).st_mode)
        for path in sorted(set(p for g in _LICENSE_GLOBS for p in glob.glob(g) if os.path.isfile(p))):
            with open(path, "rb") as f:
                wheel.add(dist_info + "licenses/" + path, f.read())
        wheel.add(dist_info + "METADATA", _metadata_text(project).encode("utf-8"))
        wheel.add(dist_info + "WHEEL", (
            "Wheel-Version: 1.0\nGenerator: %s (CMake %s)\nRoot-Is-Purelib: false\nTag: %s\n\n"
            % (_GENERATOR, cmake_version, tag)
        ).encode("utf-8"))
        wheel.close(dist_info + "RECORD")
        return filename
    finally:
        shutil.rmtree(platlib, ignore_errors=True)


# Where scikit-build-core runs, its hooks replace every one above.
if not _USE_CMAKE:
    from scikit_build_core.build import *  # noqa: E402,F401,F403
    from scikit_build_core.build import __all__  # noqa: E402,F401
