"""Fixtures of the system tests: the unit sandbox, pty pairs and the HTTPS test server.

Every fixture cleans up what it started, also when the test fails.
"""

import os
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get("VANTOR_SOURCE_DIR", os.path.dirname(os.path.dirname(HERE)))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "kit"))

from httpsserver import HttpsServer  # noqa: E402
from ptypair import PtyPair  # noqa: E402
from unitsandbox import PYTHON, Sandbox  # noqa: E402

# The status of a run in which nothing failed but something skipped: ctest's
# SKIP_RETURN_CODE, so a skipped check is never counted as a passed one.
SKIPPED_STATUS = 77


def pytest_sessionfinish(session, exitstatus):
    if exitstatus != 0:
        return
    reporter = session.config.pluginmanager.get_plugin("terminalreporter")
    if reporter is not None and reporter.stats.get("skipped"):
        session.exitstatus = SKIPPED_STATUS


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    # A fixture's teardown can then see how its test went (item.rep_call).
    outcome = yield
    report = outcome.get_result()
    if report.when == "call":
        item.rep_call = report


@pytest.fixture
def build_dir():
    path = os.environ.get("VANTOR_BUILD_DIR")
    if not path:
        pytest.fail("VANTOR_BUILD_DIR names no build folder (run the tests through ctest)")
    return path


def _need_root():
    if os.geteuid() != 0:
        pytest.skip("the unit sandbox needs root")


@pytest.fixture
def make_sandbox():
    """Factory: make_sandbox(**Sandbox arguments); all are closed after the test."""
    _need_root()
    made = []

    def make(**kw):
        kw.setdefault("build_dir", os.environ.get("VANTOR_BUILD_DIR"))
        sb = Sandbox(**kw)
        made.append(sb)
        return sb

    yield make
    for sb in reversed(made):
        sb.close()


@pytest.fixture
def sandbox(make_sandbox):
    return make_sandbox()


@pytest.fixture
def pty_pair():
    """Factory: pty_pair(a, b, sandbox=None) gives a started PtyPair."""
    pairs = []

    def make(a, b, sandbox=None):
        pair = PtyPair(a, b, sandbox).start()
        pairs.append(pair)
        return pair

    yield make
    for pair in pairs:
        pair.stop()


@pytest.fixture
def https_server(tmp_path):
    """Factory: https_server(folder=None, sandbox=None, **HttpsServer arguments)."""
    servers = []

    def make(folder=None, sandbox=None, **kw):
        if folder is None:
            folder = "/tmp/https-%d" % len(servers) if sandbox else str(tmp_path / ("https-%d" % len(servers)))
        server = HttpsServer(folder, sandbox=sandbox, python=PYTHON, **kw).start()
        servers.append(server)
        return server

    yield make
    for server in servers:
        server.stop()
