"""A pytest plugin for the suite on a free-threaded interpreter: the run
fails when the GIL is on once the tests are collected or at its end.

    python -m pytest -p tools.pytest_gil_off      (from the clone's root)

An extension module that does not declare that it runs without the GIL
turns it on, for the rest of the process, when it is imported (with a
RuntimeWarning that the run may never show); the suite would then run as
on an interpreter with a GIL.  tools/wheels.sh runs the suite of every
free-threaded wheel with this plugin and without PYTHON_GIL.
"""

import sys

import pytest


def pytest_configure(config):
    if not hasattr(sys, "_is_gil_enabled"):
        raise pytest.UsageError("tools.pytest_gil_off needs CPython 3.13 or later")


def pytest_collection_finish(session):
    if sys._is_gil_enabled():
        pytest.exit("the GIL was on once the tests were collected: a module that they import "
                    "does not declare that it runs without it", returncode=1)


def pytest_sessionfinish(session, exitstatus):
    if sys._is_gil_enabled():
        reporter = session.config.pluginmanager.get_plugin("terminalreporter")
        if reporter is not None:
            reporter.write_line("the GIL was on at the end of the run: a module that the tests "
                                "imported does not declare that it runs without it", red=True)
        session.exitstatus = exitstatus or 1
