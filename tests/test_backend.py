"""The build backend's own path (tools/backend/vantro_build.py, what 3.6
builds with): what it takes from pyproject.toml, what it refuses, and the
metadata it writes.  That its wheel equals scikit-build-core's is checked by
tools/test.sh with tools/compare_wheels.py."""

import copy
import email.parser
import importlib.util
import io
import os

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

pytestmark = pytest.mark.no_leak_hunt(reason="tests the build backend, which calls no part "
                                             "of the module")


def _load_backend():
    # Its own path on any interpreter, as VANTRO_BUILD_WITH_CMAKE=1 chooses.
    saved = os.environ.get("VANTRO_BUILD_WITH_CMAKE")
    os.environ["VANTRO_BUILD_WITH_CMAKE"] = "1"
    try:
        found = importlib.util.spec_from_file_location(
            "vantro_build_under_test", os.path.join(ROOT, "tools", "backend", "vantro_build.py"))
        module = importlib.util.module_from_spec(found)
        found.loader.exec_module(module)
        return module
    finally:
        if saved is None:
            del os.environ["VANTRO_BUILD_WITH_CMAKE"]
        else:
            os.environ["VANTRO_BUILD_WITH_CMAKE"] = saved


backend = _load_backend()


@pytest.fixture(scope="module")
def pyproject():
    """The project's own pyproject.toml, parsed."""
    try:
        import tomllib as reader
    except ImportError:
        reader = pytest.importorskip("tomli")
    with io.open(os.path.join(ROOT, "pyproject.toml"), encoding="utf-8") as f:
        return reader.loads(f.read())


def changed(pyproject, dotted, value):
    """A copy of pyproject with the table entry at dotted path `dotted`
    (keys split on '/') set to value, or removed when value is None."""
    out = copy.deepcopy(pyproject)
    *tables, key = dotted.split("/")
    t = out
    for name in tables:
        t = t.setdefault(name, {})
    if value is None:
        del t[key]
    else:
        t[key] = value
    return out


@pytest.mark.parametrize("path, value, field", [
    ("project/scripts", {"vantro": "corvanecore.vantro:main"}, "project.scripts"),
    ("project/gui-scripts", {"vantro": "corvanecore.vantro:main"}, "project.gui-scripts"),
    ("project/entry-points", {"group": {"a": "b:c"}}, "project.entry-points"),
    ("project/dynamic", ["version"], "project.dynamic"),
    ("project/license-files", ["LICENSE"], "project.license-files"),
    ("project/maintainers", [{"name": "someone"}], "project.maintainers"),
    ("project/license", "Apache-2.0", "project.license"),
    ("project/license", {"file": "LICENSE"}, "project.license"),
    ("project/readme", {"file": "README.md", "content-type": "text/markdown"}, "project.readme"),
    ("project/readme", "README", "project.readme"),
    ("project/authors", [{"name": "a", "email": "a@example.invalid"}], "project.authors"),
    ("tool/scikit-build/wheel/packages", ["corvanecore"], "tool.scikit-build.wheel.packages"),
    ("tool/scikit-build/wheel/packages", None, "tool.scikit-build.wheel.packages"),
    ("tool/scikit-build/wheel/license-files", ["LICENSE"], "tool.scikit-build.wheel.license-files"),
    ("tool/scikit-build/wheel/py-api", "cp37", "tool.scikit-build.wheel.py-api"),
    ("tool/scikit-build/sdist/include", ["x"], "tool.scikit-build.sdist.include"),
    ("tool/scikit-build/cmake/define", {"X": "1"}, "tool.scikit-build.cmake.define"),
    ("tool/scikit-build/cmake/version", "~=3.18", "tool.scikit-build.cmake.version"),
    ("tool/scikit-build/install/strip", False, "tool.scikit-build.install.strip"),
    ("tool/scikit-build/strict-config", True, "tool.scikit-build.strict-config"),
    # Written as one dotted key in quotes rather than a nested table.
    ("tool/scikit-build/sdist.exclude", ["x"], "tool.scikit-build.sdist.exclude"),
])
def test_refuses_what_it_does_not_build_naming_the_field(pyproject, path, value, field):
    with pytest.raises(SystemExit) as caught:
        backend._Project(changed(pyproject, path, value))
    assert str(caught.value).startswith(
        "vantro_build: pyproject.toml field '%s' is not supported by this backend" % field)


def test_accepts_the_settings_of_the_project_written_either_way(pyproject):
    project = backend._Project(pyproject)
    assert (project.min_cmake, project.build_dir, project.exclude) == (
        "3.18", "build/{wheel_tag}", ["**/*.cpp", "**/*.hpp"])
    dotted = changed(pyproject, "tool/scikit-build", {
        "cmake.version": ">= 3.20", "wheel.packages": [], "minimum-version": "0.10"})
    project = backend._Project(dotted)
    assert (project.min_cmake, project.build_dir, project.exclude) == ("3.20", "", [])


@pytest.fixture(scope="module")
def metadata(pyproject):
    """The METADATA the backend writes for the project, parsed."""
    here = os.getcwd()
    os.chdir(ROOT)  # the readme is named relative to the project
    try:
        text = backend._metadata_text(backend._Project(pyproject))
    finally:
        os.chdir(here)
    return email.parser.Parser().parsestr(text)


def test_metadata_of_the_project_carries_its_fields(pyproject, metadata):
    t = pyproject["project"]
    assert metadata["Metadata-Version"] == "2.1"
    assert (metadata["Name"], metadata["Version"]) == ("corvanecore-vantro", t["version"])
    assert metadata["Summary"] == t["description"]
    assert metadata["Keywords"] == ",".join(t["keywords"])
    assert metadata["Author"] == "The corvanecore developers"
    assert metadata["License"] == "Apache-2.0"
    assert metadata.get_all("Classifier") == t["classifiers"]
    assert metadata.get_all("Project-URL") == ["Homepage, " + t["urls"]["Homepage"]]
    assert metadata["Requires-Python"] == ">=3.6"
    assert metadata.get_all("Provides-Extra") == ["test"]


def test_metadata_requirements_are_written_as_packaging_writes_them(pyproject, metadata):
    dist = metadata.get_all("Requires-Dist")
    assert dist[:2] == ["requests<3,>=2.20", "urllib3<3,>=1.26"]
    tests = dist[2:]
    assert len(tests) == len(pyproject["project"]["optional-dependencies"]["test"])
    assert all(r.endswith('extra == "test"') for r in tests)
    assert 'mypy<2,>=1; python_version >= "3.8" and extra == "test"' in tests


def test_metadata_body_is_the_readme(metadata):
    with io.open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        assert metadata.get_payload() == f.read()
    assert metadata["Description-Content-Type"] == "text/markdown"


@pytest.mark.parametrize("text, extra, written", [
    ("requests>=2.20,<3", None, "requests<3,>=2.20"),
    ("pytest >= 7, < 10", "test", 'pytest<10,>=7; extra == "test"'),
    ("mypy>=1,<2; python_version >= '3.8'", "test",
     'mypy<2,>=1; python_version >= "3.8" and extra == "test"'),
    ("b; python_version < '3.7' or os_name == 'nt'", "t",
     'b; (python_version < "3.7" or os_name == "nt") and extra == "t"'),
    ("a[y, x] >= 1", None, "a[x,y]>=1"),
    ("c==1.*", None, "c==1.*"),
])
def test_requirement_text(text, extra, written):
    assert backend._requirement(text, extra) == written


@pytest.mark.parametrize("path, excluded", [
    ("corvanecore/vantro/module.cpp", True),
    ("corvanecore/vantro.hpp", True),
    ("top.cpp", True),
    ("corvanecore/vantro.pyi", False),
    ("corvanecore/vantro.cpython-36m-x86_64-linux-gnu.so", False),
    ("corvanecore/cpp/notes.txt", False),
])
def test_wheel_exclude_patterns_of_the_project(pyproject, path, excluded):
    patterns = pyproject["tool"]["scikit-build"]["wheel"]["exclude"]
    assert backend._excluded(path, patterns) is excluded


def test_wheel_tag_is_one_the_interpreter_installs():
    # packaging comes with pytest; pip's copy where it is older.
    try:
        from packaging import tags
        tags.sys_tags
    except (ImportError, AttributeError):
        tags = pytest.importorskip("pip._vendor.packaging.tags")
    assert backend._wheel_tag() in {str(t) for t in tags.sys_tags()}


def test_sdist_is_left_to_scikit_build_core(tmp_path):
    with pytest.raises(backend.UnsupportedOperation, match="python3 -m build --sdist"):
        backend.build_sdist(str(tmp_path))


def _working_cmake():
    """A cmake that runs here (the PyPI package's, or one on PATH), or None."""
    import shutil
    import subprocess
    import sys
    for candidate in (os.path.join(os.path.dirname(sys.executable), "cmake"), shutil.which("cmake")):
        if candidate and os.path.exists(candidate):
            try:
                subprocess.check_output([candidate, "--version"], stderr=subprocess.STDOUT)
            except (OSError, subprocess.CalledProcessError):
                continue
            return candidate
    return None


@pytest.mark.thread_unsafe(reason="configures CMake in a subprocess")
@pytest.mark.parametrize("environment, werror", [
    ({}, False),                         # a user's build from the source distribution
    ({"VANTRO_WERROR": "1"}, True),      # the project's own builds (tools/venv.sh)
])
def test_warnings_fail_only_the_projects_own_builds(tmp_path, environment, werror):
    import json
    import subprocess
    import sys
    cmake = _working_cmake()
    if cmake is None:
        pytest.skip("no cmake runs here")
    if os.environ.get("QEMU_LD_PREFIX"):
        pytest.skip("under qemu-user: the machine's CMake does not build for the emulated "
                    "interpreter")
    env = dict(os.environ)
    env.pop("VANTRO_WERROR", None)
    env.update(environment)
    subprocess.check_output([cmake, "-S", ROOT, "-B", str(tmp_path), "-DPython_EXECUTABLE=" + sys.executable],
                            env=env, stderr=subprocess.STDOUT)
    with io.open(str(tmp_path / "compile_commands.json"), encoding="utf-8") as f:
        commands = [entry["command"].split() for entry in json.load(f)]
    assert commands
    assert all(("-Werror" in command) is werror for command in commands)
    assert all("-Wall" in command and "-Wextra" in command for command in commands)
