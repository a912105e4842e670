"""The package's build backend.

Where scikit-build-core runs (CPython 3.7 and later) every hook is
scikit-build-core's own.  On CPython 3.6, which no release of it supports,
this module drives CMake itself with the same settings: it configures the
project's CMakeLists.txt for the running interpreter, builds it, lets CMake's
install() rules fill a staging tree, and zips that tree into a wheel whose
metadata comes from the `[project]` table.  CMakeLists.txt stays the one
description of what is built and what the wheel holds.

Both paths take extra configure arguments from the CMAKE_ARGS environment
variable.  VANTRO_BUILD_WITH_CMAKE=1 selects the CMake-driving path on any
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
import tarfile
import tempfile
import time
import zipfile

_USE_CMAKE = sys.version_info < (3, 7) or os.environ.get("VANTRO_BUILD_WITH_CMAKE", "") not in ("", "0")

__all__ = [
    "build_sdist",
    "build_wheel",
    "get_requires_for_build_sdist",
    "get_requires_for_build_wheel",
]

_GENERATOR = "vantro_build"
_DEFAULT_LICENSE_GLOBS = ["LICEN[CS]E*", "COPYING*", "NOTICE*", "AUTHORS*"]
_README_TYPES = {".md": "text/markdown", ".rst": "text/x-rst", ".txt": "text/plain"}


def get_requires_for_build_wheel(config_settings=None):
    # pyproject.toml names these for 3.6; another interpreter asks for them
    # here when the CMake path is chosen by hand.
    requires = ["cmake>=3.18", "ninja>=1.10"]
    if sys.version_info < (3, 11):
        requires.append("tomli<2" if sys.version_info < (3, 7) else "tomli")
    return requires


def get_requires_for_build_sdist(config_settings=None):
    return get_requires_for_build_wheel(config_settings)[2:]


# -- project settings -------------------------------------------------------


def _load_pyproject():
    try:
        import tomllib as toml_reader
    except ImportError:
        import tomli as toml_reader
    with io.open("pyproject.toml", encoding="utf-8") as f:
        return toml_reader.loads(f.read())


class _Project(object):
    """What the build needs from pyproject.toml, checked for what this
    backend supports."""

    def __init__(self, pyproject):
        project = pyproject.get("project")
        if not project:
            raise ValueError("pyproject.toml has no [project] table")
        dynamic = project.get("dynamic") or []
        if dynamic:
            raise ValueError("dynamic project metadata is not supported: %s" % ", ".join(dynamic))
        self.table = project
        self.name = project["name"]
        self.version = project["version"]
        self.dist_name = re.sub(r"[-_.]+", "_", self.name).lower()
        self.skbuild = pyproject.get("tool", {}).get("scikit-build", {})

    def setting(self, dotted, default=None):
        """A [tool.scikit-build] setting, written nested or with dotted keys."""
        table = self.skbuild
        if dotted in table:
            return table[dotted]
        for part in dotted.split("."):
            if not isinstance(table, dict) or part not in table:
                return default
            table = table[part]
        return table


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


def _people(entries):
    names, emails = [], []
    for person in entries or []:
        name, email = person.get("name"), person.get("email")
        if email:
            if name and re.search(r'[][\\()<>@,:;".]', name):
                name = '"%s"' % re.sub(r'([\\"])', r"\\\1", name)
            emails.append("%s <%s>" % (name, email) if name else email)
        elif name:
            names.append(name)
    return ", ".join(names) or None, ", ".join(emails) or None


def _requirement(text, extra=None):
    """A requirement written as packaging writes it (specifiers sorted,
    markers double-quoted), with `extra` added to its marker."""
    m = re.match(r"\s*([A-Za-z0-9][A-Za-z0-9._-]*)\s*(?:\[([^\]]*)\])?\s*([^;@]*?)\s*(?:;\s*(.*?))?\s*$", text)
    if not m:
        raise ValueError("requirement not understood: %r" % text)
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


def _readme(project):
    readme = project.table.get("readme")
    if readme is None:
        return None, None
    if isinstance(readme, str):
        readme = {"file": readme}
    content_type = readme.get("content-type")
    if "file" in readme:
        with io.open(readme["file"], encoding=readme.get("charset", "utf-8")) as f:
            text = f.read()
        if content_type is None:
            content_type = _README_TYPES.get(os.path.splitext(readme["file"])[1].lower())
            if content_type is None:
                raise ValueError("cannot tell the content type of %s" % readme["file"])
    else:
        text = readme["text"]
    return text, content_type


def _license_files(project):
    """The files copied into the metadata's licenses/ folder, as
    scikit-build-core chooses them."""
    table = project.table
    globs = table.get("license-files")
    if globs is None:
        globs = project.setting("wheel.license-files", _DEFAULT_LICENSE_GLOBS)
        lic = table.get("license")
        if isinstance(lic, dict) and lic.get("file"):
            globs = list(globs) + [lic["file"]]
    found = set()
    for pattern in globs:
        found.update(p for p in glob.glob(pattern) if os.path.isfile(p))
    return sorted(found), table.get("license-files") is not None


def _metadata_text(project):
    t = project.table
    lic = t.get("license")
    license_files, explicit_license_files = _license_files(project)
    modern = isinstance(lic, str) or explicit_license_files
    fields = [("Metadata-Version", "2.4" if modern else "2.1"), ("Name", project.name),
              ("Version", project.version)]
    if t.get("description"):
        fields.append(("Summary", t["description"]))
    if t.get("keywords"):
        fields.append(("Keywords", ",".join(t["keywords"])))
    for role, key in (("Author", "authors"), ("Maintainer", "maintainers")):
        names, emails = _people(t.get(key))
        if names:
            fields.append((role, names))
        if emails:
            fields.append((role + "-Email", emails))
    if isinstance(lic, dict):
        if "text" in lic:
            fields.append(("License", lic["text"]))
        elif "file" in lic:
            with io.open(lic["file"], encoding="utf-8") as f:
                fields.append(("License", f.read()))
    elif isinstance(lic, str):
        fields.append(("License-Expression", lic))
    if explicit_license_files:
        fields.extend(("License-File", p.replace(os.sep, "/")) for p in license_files)
    fields.extend(("Classifier", c) for c in t.get("classifiers", []))
    fields.extend(("Project-URL", "%s, %s" % (k, v)) for k, v in t.get("urls", {}).items())
    if t.get("requires-python"):
        fields.append(("Requires-Python", t["requires-python"]))
    fields.extend(("Requires-Dist", _requirement(r)) for r in t.get("dependencies", []))
    for extra, reqs in t.get("optional-dependencies", {}).items():
        extra = re.sub(r"[-_.]+", "-", extra).lower()
        fields.append(("Provides-Extra", extra))
        fields.extend(("Requires-Dist", _requirement(r, extra)) for r in reqs)
    description, content_type = _readme(project)
    if content_type:
        fields.append(("Description-Content-Type", content_type))
    lines = []
    for key, value in fields:
        # Continuation lines keep a multi-line value (a license text) in its field.
        lines.append("%s: %s" % (key, "\n        ".join(str(value).splitlines())))
    text = "\n".join(lines) + "\n"
    if description is not None:
        text += "\n" + description
    return text


def _entry_points_text(project):
    t = project.table
    groups = []
    if t.get("scripts"):
        groups.append(("console_scripts", t["scripts"]))
    if t.get("gui-scripts"):
        groups.append(("gui_scripts", t["gui-scripts"]))
    groups.extend(sorted(t.get("entry-points", {}).items()))
    if not groups:
        return None
    out = []
    for group, entries in groups:
        out.append("[%s]" % group)
        out.extend("%s = %s" % kv for kv in entries.items())
        out.append("")
    return "\n".join(out)


# -- the CMake build --------------------------------------------------------


def _tool(module_name, attr, program):
    """The cmake or ninja program of the PyPI package in the build
    environment, else the one on PATH."""
    try:
        module = __import__(module_name)
        path = os.path.join(getattr(module, attr), program)
        if os.path.exists(path):
            return path
    except ImportError:
        pass
    found = shutil.which(program)
    if not found:
        raise RuntimeError("%s not found: install the %s package" % (program, module_name))
    return found


def _run(cmd, env=None):
    sys.stderr.write("+ %s\n" % " ".join(shlex.quote(c) for c in cmd))
    sys.stderr.flush()
    status = subprocess.call(cmd, env=env)
    if status != 0:
        raise SystemExit("vantro_build: %s failed with exit status %d" % (os.path.basename(cmd[0]), status))


def _cmake_version(cmake):
    out = subprocess.check_output([cmake, "--version"]).decode("utf-8", "replace")
    m = re.search(r"version (\S+)", out)
    return m.group(1) if m else "?"


def _cmake_build(project, tag, wheel_dirs):
    """Configures, builds and installs into the staging tree; returns the
    CMake version used."""
    cmake = _tool("cmake", "CMAKE_BIN_DIR", "cmake")
    ninja = _tool("ninja", "BIN_DIR", "ninja")
    build_dir = project.setting("build-dir", "") or ""
    scratch = None
    if build_dir:
        build_dir = build_dir.replace("{wheel_tag}", tag).replace("{build_type}", "Release")
    else:
        scratch = build_dir = tempfile.mkdtemp(prefix="vantro-build-")
    build_dir = os.path.abspath(build_dir)
    build_type = project.setting("cmake.build-type", "Release")
    source_dir = os.path.abspath(project.setting("cmake.source-dir", ".") or ".")
    version = project.version
    release = ".".join(re.findall(r"\d+", version.split("+")[0])[:4]) or version
    defines = [
        ("CMAKE_BUILD_TYPE", build_type),
        ("CMAKE_MAKE_PROGRAM", ninja),
        ("CMAKE_INSTALL_PREFIX", wheel_dirs["platlib"]),
        ("SKBUILD", "2"),
        ("SKBUILD_CORE_VERSION", "0"),
        ("SKBUILD_PROJECT_NAME", project.name.replace("-", "_").replace(".", "_")),
        ("SKBUILD_PROJECT_VERSION", release),
        ("SKBUILD_PROJECT_VERSION_FULL", version),
        ("SKBUILD_STATE", "wheel"),
        ("PYTHON_EXECUTABLE", sys.executable),
        ("Python_EXECUTABLE", sys.executable),
        ("Python3_EXECUTABLE", sys.executable),
        ("Python_ROOT_DIR", sys.base_exec_prefix),
        ("Python3_ROOT_DIR", sys.base_exec_prefix),
    ]
    defines += [("SKBUILD_%s_DIR" % k.upper(), v) for k, v in sorted(wheel_dirs.items())]
    defines += sorted((project.setting("cmake.define", {}) or {}).items())
    configure = [cmake, "-S", source_dir, "-B", build_dir, "-G", "Ninja"]
    configure += ["-D%s=%s" % kv for kv in defines]
    configure += list(project.setting("cmake.args", []) or [])
    configure += shlex.split(os.environ.get("CMAKE_ARGS", ""))
    try:
        _run(configure)
        _run([cmake, "--build", build_dir, "--config", build_type])
        install = [cmake, "--install", build_dir, "--prefix", wheel_dirs["platlib"], "--config", build_type]
        if project.setting("install.strip", True):
            install.append("--strip")
        _run(install)
    finally:
        if scratch:
            shutil.rmtree(scratch, ignore_errors=True)
    return _cmake_version(cmake)


def _excluded(relpath, patterns):
    for pattern in patterns:
        pattern = pattern.lstrip("/")
        candidates = [pattern]
        while candidates[-1].startswith("**/"):
            candidates.append(candidates[-1][3:])
        for p in candidates:
            if fnmatch.fnmatchcase(relpath, p):
                return True
            if "/" not in p and fnmatch.fnmatchcase(relpath.rsplit("/", 1)[-1], p):
                return True
    return False


def _copy_packages(project, platlib):
    packages = project.setting("wheel.packages")
    if packages is None:
        # scikit-build-core's default: the first of src/<name>, python/<name>, <name>.
        packages = [p for p in ("src/" + project.dist_name, "python/" + project.dist_name, project.dist_name)
                    if os.path.isdir(p)][:1]
    if isinstance(packages, dict):
        items = list(packages.items())
    else:
        items = [(os.path.basename(p.rstrip("/")), p) for p in packages]
    for target, source in items:
        for root, dirs, files in os.walk(source):
            dirs[:] = [d for d in dirs if d != "__pycache__"]
            for name in files:
                src = os.path.join(root, name)
                dst = os.path.join(platlib, target, os.path.relpath(src, source))
                if not os.path.exists(os.path.dirname(dst)):
                    os.makedirs(os.path.dirname(dst))
                shutil.copy2(src, dst)


# -- the wheel --------------------------------------------------------------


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

    def add_tree(self, root, prefix, exclude=()):
        entries = []
        for dirpath, dirs, files in os.walk(root):
            dirs.sort()
            for name in sorted(files):
                full = os.path.join(dirpath, name)
                rel = os.path.relpath(full, root).replace(os.sep, "/")
                if not _excluded(rel, exclude):
                    entries.append((rel, full))
        for rel, full in entries:
            with open(full, "rb") as f:
                self.add(prefix + rel, f.read(), os.stat(full).st_mode)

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
    stage = tempfile.mkdtemp(prefix="vantro-wheel-")
    try:
        wheel_dirs = {}
        for kind in ("platlib", "data", "headers", "scripts", "null", "metadata"):
            wheel_dirs[kind] = os.path.join(stage, kind)
            os.makedirs(wheel_dirs[kind])
        cmake_version = _cmake_build(project, tag, wheel_dirs)
        _copy_packages(project, wheel_dirs["platlib"])

        dist_info = "%s-%s.dist-info/" % (project.dist_name, project.version)
        data_dir = "%s-%s.data/" % (project.dist_name, project.version)
        filename = "%s-%s-%s.whl" % (project.dist_name, project.version, tag)
        exclude = project.setting("wheel.exclude", []) or []
        wheel = _WheelWriter(os.path.join(wheel_directory, filename))
        wheel.add_tree(wheel_dirs["platlib"], "", exclude)
        for kind in ("data", "headers", "scripts"):
            wheel.add_tree(wheel_dirs[kind], data_dir + kind + "/", exclude)
        wheel.add_tree(wheel_dirs["metadata"], dist_info)
        license_files, _ = _license_files(project)
        for path in license_files:
            with open(path, "rb") as f:
                wheel.add(dist_info + "licenses/" + path.replace(os.sep, "/"), f.read())
        wheel.add(dist_info + "METADATA", _metadata_text(project).encode("utf-8"))
        wheel.add(dist_info + "WHEEL", (
            "Wheel-Version: 1.0\nGenerator: %s (CMake %s)\nRoot-Is-Purelib: false\nTag: %s\n\n"
            % (_GENERATOR, cmake_version, tag)
        ).encode("utf-8"))
        entry_points = _entry_points_text(project)
        if entry_points:
            wheel.add(dist_info + "entry_points.txt", entry_points.encode("utf-8"))
        wheel.close(dist_info + "RECORD")
        return filename
    finally:
        shutil.rmtree(stage, ignore_errors=True)


# -- the sdist --------------------------------------------------------------


def _source_files():
    """The files git tracks (and untracked ones it does not ignore), or, outside
    a git checkout, the tree less build products and environments."""
    try:
        out = subprocess.check_output(
            ["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
            stderr=subprocess.DEVNULL)
        return sorted(p for p in out.decode("utf-8").split("\0") if p and os.path.isfile(p))
    except (OSError, subprocess.CalledProcessError):
        pass
    skip_dirs = re.compile(r"^(\.git|build|dist|\.venv.*|__pycache__|\.pytest_cache|\.hypothesis|.*\.egg-info)$")
    found = []
    for root, dirs, files in os.walk("."):
        dirs[:] = sorted(d for d in dirs if not skip_dirs.match(d))
        found.extend(os.path.relpath(os.path.join(root, f), ".") for f in sorted(files)
                     if not f.endswith((".so", ".pyc")))
    return found


def build_sdist(sdist_directory, config_settings=None):
    project = _Project(_load_pyproject())
    base = "%s-%s" % (project.dist_name, project.version)
    filename = base + ".tar.gz"
    mtime = int(os.environ.get("SOURCE_DATE_EPOCH", "315532800"))

    def add(tar, arcname, data, mode=0o644):
        info = tarfile.TarInfo(arcname)
        info.size, info.mtime, info.mode = len(data), mtime, mode
        tar.addfile(info, io.BytesIO(data))

    with tarfile.open(os.path.join(sdist_directory, filename), "w:gz", format=tarfile.PAX_FORMAT) as tar:
        for path in _source_files():
            with open(path, "rb") as f:
                add(tar, base + "/" + path.replace(os.sep, "/"), f.read(), os.stat(path).st_mode & 0o777)
        add(tar, base + "/PKG-INFO", _metadata_text(project).encode("utf-8"))
    return filename


# Where scikit-build-core runs, its hooks replace every one above.
if not _USE_CMAKE:
    from scikit_build_core.build import *  # noqa: E402,F401,F403
    from scikit_build_core.build import __all__  # noqa: E402,F401
