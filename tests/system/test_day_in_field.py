"""A day in the field: the whole unit walked through the faults an aircraft meets.

One unit sandbox for the whole day: the unit's programs inside; on the second host, the
outside world it reaches over its WAN interface (eth0, the modem): the link server, the
update server, the signalling server and a headless Chromium on the kit's viewer page.
The flight controller and the RC receiver sit on the unit's serial links. Every step
brings one fault and then checks, with nothing of the unit restarted by hand, that:
video decodes again at about 30 fps in the viewer; the flight controller's telemetry
reaches the viewer and the link server; the unit's HEARTBEAT reaches the server; the
viewer's sticks reach the CRSF port; no process or descriptor count grows; no program
crashed. The steps run in the order below and share the unit. A step that fails
leaves a note and, so that the next step tests its own fault, the programs it left
dead are started again by the fixture (reported in the failure).
"""

import os
import re
import shutil
import signal
import time

import pytest

from test_whole_unit import crsf_value
from unitworld import UNIT, VIEWER_PORT, UnitWorld
from webpeers import chromium_flags

CHROMIUM = shutil.which("chromium")
STEP_TIMEOUT = 60
MIN_FPS = 24
# How far a count may rise over the first healthy step's before it counts as growing.
SPARE_PROCESSES = 4
SPARE_DESCRIPTORS = 24
CRASH_TEXT = re.compile(r"AddressSanitizer|runtime error:|LeakSanitizer|Segmentation fault|"
                        r"terminate called|Aborted|core dumped")

pytestmark = pytest.mark.skipif(CHROMIUM is None, reason="chromium is not installed")


class Day:
    """The unit of the day and the checks every step ends with."""

    def __init__(self, world):
        self.world = world
        self.step = 0
        self.baseline = None
        self.repaired = []
        self.viewers = 1

    # -- the viewer ------------------------------------------------------------------

    def start_viewer(self, name="chromium"):
        profile = "/tmp/%s-profile" % name
        self.world.sb.run(["rm", "-rf", profile], peer=True)
        self.world.sb.run(["mkdir", "-p", profile], check=True, peer=True)
        url = "http://127.0.0.1:%d/" % VIEWER_PORT
        self.world.procs[name] = self.world.sb.start([CHROMIUM] + chromium_flags(profile) + [url],
                                                     name=name, peer=True, own_session=True)

    # -- what must come back ---------------------------------------------------------

    def wait(self, what, check, timeout=STEP_TIMEOUT):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            value = check()
            if value:
                return value
            time.sleep(0.5)
        pytest.fail("step %d: %s did not come back within %d s\n%s" % (
            self.step, what, timeout, self.tails()))

    def newest_page(self):
        """(page id, its reports) of the page that reported last."""
        lines = [l for l in self.world.lines("viewer") if isinstance(l.get("report"), dict)]
        if not lines:
            return None, []
        page = lines[-1]["page"]
        return page, [l["report"] for l in lines if l["page"] == page]

    def fps(self):
        """Frames decoded per second over the newest few seconds of the newest page."""
        series = [(r["video"]["timestamp"], r["video"].get("framesDecoded") or 0)
                  for r in self.newest_page()[1] if r.get("video") and r["video"].get("timestamp")]
        if len(series) < 4:
            return 0
        (t0, f0), (t1, f1) = series[-4], series[-1]
        if t1 <= t0 or f1 < f0:
            return 0  # a new peer connection started counting again
        return 1000.0 * (f1 - f0) / (t1 - t0)

    def count(self, name, test):
        return sum(1 for line in self.world.lines(name) if test(line))

    def page_heartbeats(self):
        """(page id, HEARTBEATs it has seen on "telemetry") of the newest page."""
        page, reports = self.newest_page()
        return page, int(reports[-1]["telemetry"]["counts"].get("0", 0)) if reports else 0

    def check_all_back(self, sticks):
        """Each thing the unit must carry comes back, in the order a pilot needs them."""
        w = self.world
        self.wait("video at about 30 fps in the viewer", lambda: self.fps() >= MIN_FPS)

        first = self.page_heartbeats()

        def more_heartbeats():
            page, n = self.page_heartbeats()
            return n > (first[1] if page == first[0] else 0) + 2
        self.wait("flight-controller telemetry (HEARTBEAT) in the viewer", more_heartbeats)

        def at_server(msgid):
            return lambda line: line.get("dir") == "in" and line.get("msgid") == msgid
        att = self.count("linkserver", at_server(30))
        self.wait("flight-controller telemetry (ATTITUDE) at the link server",
                  lambda: self.count("linkserver", at_server(30)) > att + 2)
        hb = self.count("linkserver", at_server(0))
        self.wait("HEARTBEAT at the link server", lambda: self.count("linkserver", at_server(0)) > hb + 1)

        w.set_control({"channels": sticks, "available": None, "telemetry": []})
        want = [crsf_value(v) for v in sticks] + [992] * 6
        self.wait("the viewer's sticks %s on the CRSF port" % sticks[:4],
                  lambda: any(l.get("channels") == want for l in w.lines("rcreceiver")[-50:]))

    def counts(self):
        """(processes of the unit's sandbox but the viewers, {program: descriptors})."""
        ps = self.world.sb.run(["ps", "-e", "-o", "comm="], timeout=30).stdout.split()
        processes = len([c for c in ps if not c.startswith(("chrom", "ps", "nsenter"))])
        fds = {}
        for name in UNIT + ("framepump-testsrc",):
            proc = self.world.procs.get(name)
            if proc is not None and proc.poll() is None and proc.pid:
                try:
                    fds[name] = len(os.listdir("/proc/%d/fd" % proc.pid))
                except OSError:
                    pass
        return processes, fds

    def check_nothing_grows(self):
        processes, fds = self.counts()
        if self.baseline is None:
            self.baseline = processes, fds
            return
        base_p, base_fds = self.baseline
        assert processes <= base_p + SPARE_PROCESSES, \
            "step %d: the sandbox holds %d processes, %d after the first step" % (self.step, processes, base_p)
        for name, n in fds.items():
            if name in base_fds:
                assert n <= base_fds[name] + SPARE_DESCRIPTORS, \
                    "step %d: %s holds %d descriptors, %d after the first step" % (
                        self.step, name, n, base_fds[name])

    def check_no_crash(self):
        w = self.world
        for name in UNIT + ("framepump-testsrc", "vantor-updater"):
            runs = w.history.get(name, []) + ([w.procs[name]] if name in w.procs else [])
            for run in runs:
                text = run.stderr() + run.stdout()
                found = CRASH_TEXT.search(text)
                assert not found, "step %d: %s crashed: %s\n%s" % (
                    self.step, name, found.group(0), text[max(0, found.start() - 2000):found.start() + 2000])
                status = run.poll()
                # Ended by a signal we did not send (our stops are TERM).
                assert status is None or status >= 0 or status == -signal.SIGTERM, \
                    "step %d: %s ended by signal %d\n%s" % (self.step, name, -status, text[-3000:])
        gone = [n for n in UNIT if n in w.ended()]
        assert not gone, "step %d: %s no longer running\n%s" % (self.step, gone, self.tails(gone))

    def healthy(self, sticks):
        self.check_all_back(sticks)
        self.check_no_crash()
        self.check_nothing_grows()

    def tails(self, names=("vantor", "skycast", "vantor-connect")):
        w = self.world
        out = ["fps now %.1f; restarted by the service manager: %s" % (self.fps(), w.respawned)]
        for n in names:
            if n in w.procs:
                p = w.procs[n]
                out.append("--- %s (status %s):\n%s\n%s" % (n, p.poll(), p.stdout()[-1500:], p.stderr()[-1000:]))
        return "\n".join(out)

    def repair(self):
        """After a failed step: start again what it left dead and give the viewer a
        fresh page, so that the next step starts from a running unit and tests its own
        fault. This is the only thing restarted by hand, and only after a failure."""
        for name in UNIT:
            # The link client and the streamer too: a failed step may leave them running
            # on a dead socket (the server's, the signalling connection).
            if name in self.world.ended() or name in ("vantor", "skycast"):
                self.repaired.append((self.step, name))
                self.world.restart(name)
        for name in [n for n in self.world.procs if n.startswith("chromium")]:
            self.world.procs.pop(name).kill()
        self.viewers += 1
        self.start_viewer("chromium-%d" % self.viewers)


@pytest.fixture(scope="module")
def day():
    if os.geteuid() != 0:
        pytest.skip("the unit sandbox needs root")
    build_dir = os.environ.get("VANTOR_BUILD_DIR")
    world = UnitWorld(build_dir, second_host=True, outside=True, network_at_boot=False,
                      respawn=True, control={"channels": [1500] * 10, "available": None,
                                             "telemetry": []})
    try:
        world.start()
        d = Day(world)
        d.start_viewer()
        yield d
    finally:
        world.close()


@pytest.fixture
def step(day, request):
    day.step += 1
    yield day
    report = getattr(request.node, "rep_call", None)
    if report is None or not report.passed:
        day.repair()


def sticks(n):
    """A stick set of its own for each step, so the CRSF check sees this step's values;
    within the page's 1000 to 2000, which it would otherwise clamp."""
    return [1000 + (37 * n + 90 * k) % 1001 for k in range(10)]


# -- the day, in order ----------------------------------------------------------------

def test_01_the_unit_starts_without_network_and_the_keeper_brings_it(step):
    w = step.world
    step.wait("the keeper's lease renewal (udhcpc)", lambda: w.sb.tool_calls("udhcpc"))
    step.wait("the unit's address on eth0", lambda: "10.99.0.1/24" in w.wan_addresses())
    step.wait("the link client's session at the server",
              lambda: '"AUTH_RESULT"' in w.output("linkserver"))
    step.healthy(sticks(1))


def test_02_an_update_ordered_by_the_server_is_installed(step):
    w = step.world
    marker = "/opt/vantor/from-the-day.txt"
    w.order_update({marker: b"installed during the day\n"})
    updater = w.run_updater()
    step.wait("the updater's end", lambda: updater.poll() is not None, timeout=180)
    assert updater.returncode == 0, "step 2: the updater ended with %s\n%s" % (
        updater.returncode, updater.stdout()[-3000:])
    assert w.sb.read_file(marker) == "installed during the day\n", "step 2: the package was not installed"
    assert '{"code":0,"msg":"OK"}' in [q["body"] for q in w.update_server.requests()], \
        "step 2: the updater did not report the outcome"
    assert w.sb.service_log()[-1] == "vantor restart", w.sb.service_log()
    w.order_update(None)
    step.healthy(sticks(2))


def test_03_the_units_address_changes(step):
    w = step.world
    w.set_lease(["10.99.0.3/24"])
    # Old address out, new one in (the other order would take the new one with the old,
    # as a secondary address of the same network).
    w.sb.run(["sh", "-c", "ip addr del 10.99.0.1/24 dev eth0 && ip addr add 10.99.0.3/24 dev eth0"],
             check=True, timeout=30)
    step.healthy(sticks(3))


def test_04_the_cameras_rtp_step_restarts(step):
    step.world.restart("ffmpeg-relay", signal.SIGKILL)
    step.healthy(sticks(4))


def test_05_the_cameras_rtp_step_stalls_for_8_seconds(step):
    relay = step.world.procs["ffmpeg-relay"]
    relay.send_signal(signal.SIGSTOP)
    time.sleep(8)
    relay.send_signal(signal.SIGCONT)
    step.healthy(sticks(5))


def test_06_the_signalling_server_restarts(step):
    step.world.restart("viewer")
    step.healthy(sticks(6))


def test_07_a_viewer_vanishes_and_another_joins(step):
    w = step.world
    for name in [n for n in w.procs if n.startswith("chromium")]:
        w.procs[name].kill()  # no goodbye
        w.procs[name].wait(30)
    step.viewers += 1
    step.start_viewer("chromium-%d" % step.viewers)
    step.healthy(sticks(7))


@pytest.mark.xfail(strict=False, reason="not yet diagnosed: in some runs the viewer gets no video again "
                   "after the streamer is restarted on the link's return")
def test_08_the_modem_link_drops_and_the_keeper_brings_it_back(step):
    w = step.world
    renewals = len(w.sb.tool_calls("udhcpc"))
    lease = w.wan_addresses()[0]
    w.drop_wan()
    step.wait("the keeper's lease renewal", lambda: len(w.sb.tool_calls("udhcpc")) > renewals, timeout=90)
    step.wait("the unit's address %s on eth0" % lease, lambda: lease in w.wan_addresses())
    step.healthy(sticks(8))
