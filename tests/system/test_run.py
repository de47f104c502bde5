"""How the unit is run and its tests are counted: scripts/run's world (tests/kit/unitworld.py,
which scripts/run starts once the build is there) leaves nothing behind whatever ends it,
and a skipped system test reaches ctest as skipped."""

import os
import re
import select
import signal
import subprocess
import sys
import time

import pytest

from conftest import SKIPPED_STATUS, SOURCE_DIR
from unitsandbox import PYTHON

HERE = os.path.dirname(os.path.abspath(__file__))
UNITWORLD = os.path.join(SOURCE_DIR, "tests", "kit", "unitworld.py")


def read_until(proc, text, timeout):
    """The run's output up to the line holding text."""
    seen = b""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        ready, _, _ = select.select([proc.stdout], [], [], 1)
        if ready:
            chunk = os.read(proc.stdout.fileno(), 65536)
            if not chunk:
                break
            seen += chunk
            if text.encode() in seen:
                return seen.decode(errors="replace")
    pytest.fail("the run did not print %r within %s s:\n%s" % (text, timeout, seen.decode(errors="replace")))


def in_namespace(ns_links):
    """PIDs of processes in any of the given namespaces ({"pid": link, "net": link})."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        for kind, link in ns_links.items():
            try:
                if os.readlink("/proc/%s/ns/%s" % (entry, kind)) == link:
                    found.append(int(entry))
                    break
            except OSError:
                pass
    return found


def started(pid):
    """A process's start time (clock ticks after boot), None when it is gone: a PID
    or a namespace's number can be given again once freed, the pair cannot."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return int(f.read().rpartition(")")[2].split()[19])
    except (OSError, ValueError, IndexError):
        return None


def mentioning(words):
    """PIDs of processes whose command line holds one of the words (nsenter's wrappers)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                cmd = f.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if any(w in cmd for w in words):
            found.append((int(entry), cmd))
    return found


def links():
    return subprocess.run(["ip", "-o", "link", "show"], capture_output=True, text=True,
                          check=True).stdout


def end_by_kill(run):
    run.kill()


def end_by_closed_terminal(run):
    # `scripts/run | tee run.log` and the terminal closed: the pipe's reader is gone
    # and the run is hung up on.
    run.stdout.close()
    run.send_signal(signal.SIGHUP)


@pytest.mark.parametrize("end, clean", [(end_by_kill, False), (end_by_closed_terminal, True)],
                         ids=["SIGKILL", "closed output pipe and SIGHUP"])
def test_whatever_ends_the_run_ends_its_sandbox(build_dir, end, clean):
    if os.geteuid() != 0:
        pytest.skip("the unit sandbox needs root")
    run = subprocess.Popen([PYTHON, UNITWORLD, "--build", build_dir], stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
    try:
        out = read_until(run, "Ctrl-C stops everything.", 240)
        state = re.search(r"state in ([^\s)]+)", out).group(1)
        holder = [pid for pid, cmd in mentioning([state]) if cmd.startswith("unshare ")]
        assert holder, "no namespace holder for %s" % state
        with open("/proc/%d/task/%d/children" % (holder[0], holder[0])) as f:
            init = int(f.read().split()[0])
        ns = {kind: os.readlink("/proc/%d/ns/%s" % (init, kind)) for kind in ("pid", "net", "mnt")}
        veth = "vkm%d" % init
        assert veth in links()
        inside = {pid: started(pid) for pid in in_namespace(ns)}
        assert len(inside) > 10, "the unit's processes are not all in the sandbox"
        outside = {pid: started(pid) for pid, _ in mentioning([state, "nsenter -t %d " % init])}

        end(run)
        assert run.wait(120) is not None

        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            left = ([p for p, t in inside.items() if started(p) == t],
                    [p for p, t in outside.items() if started(p) == t], veth in links())
            if not any(left):
                break
            time.sleep(0.5)
        assert not left[0], "processes left in the sandbox's namespaces: %s" % left[0]
        assert not left[1], "processes of the run left on the machine: %s" % left[1]
        assert not left[2], "the machine link %s is still there" % veth
        if clean:
            # The run's own cleanup ran to its end: status 0 and its state folder gone.
            assert run.returncode == 0, run.returncode
            assert not os.path.exists(state)
    finally:
        if run.poll() is None:
            run.kill()
            run.wait()


SKIPPING = """
import pytest

def test_ran():
    pass

def test_skipped():
    pytest.skip("a tool is missing")

def test_failed():
    assert False
"""


@pytest.mark.parametrize("chosen, status", [
    ("test_ran", 0),
    ("test_ran or test_skipped", SKIPPED_STATUS),
    ("test_skipped", SKIPPED_STATUS),
    ("test_skipped or test_failed", 1),
])
def test_a_skip_ends_the_file_as_skipped_unless_something_failed(tmp_path, chosen, status):
    (tmp_path / "test_sample.py").write_text(SKIPPING)
    # This folder's conftest as a plugin, as it runs for every system test file.
    r = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p",
                        "conftest", "-k", chosen, str(tmp_path / "test_sample.py")],
                       env=dict(os.environ, PYTHONPATH=HERE), capture_output=True, text=True,
                       cwd=str(tmp_path), timeout=120)
    assert r.returncode == status, r.stdout + r.stderr
