"""vantor-connect, the real binary, in the unit sandbox.

The WAN interface "wwan0" is one end of a veth pair inside the sandbox's network
namespace, which has no route out: the public probe addresses are unreachable unless a
test puts them on wwan0 itself and listens there. qmicli and udhcpc are fake tools that
record their arguments; the fake qmicli reports two SIM slots, the second in error.
"""

import json
import os
import re
import signal
import time

import pytest

from unitsandbox import KIT_BIN, PYTHON, TOOL_LOG

DEVICE = "/dev/cdc-wdm0"
LOG = "/var/log/vantor/vantor-connect.log"
RAW_IP = "/sys/class/net/wwan0/qmi/raw_ip"

CARD_STATUS = """[/dev/cdc-wdm0] Successfully got card status
Provisioning applications:
\tPrimary GW:   slot '1', application '1'
\tPrimary 1X:   session doesn't exist
Slot [1]:
\tCard state: 'present'
\tUPIN state: 'not-initialized'
\tApplication [1]:
\t\tApplication type:  'usim (2)'
\t\tApplication state: 'ready'
Slot [2]:
\tCard state: 'error'
\tError: 'no-atr-received'
"""

# Records like the kit's fake tools; at the card status it also notes whether wwan0 is
# up and what raw_ip holds, which shows the link steps ran before the modem ones.
FAKE_QMICLI = r'''#!%(python)s
import json, subprocess, sys
args = sys.argv[1:]
entry = {"tool": "qmicli", "args": args}
if "--uim-get-card-status" in args:
    link = subprocess.run(["ip", "-o", "link", "show", "wwan0"], capture_output=True, text=True).stdout
    entry["link_up"] = "UP" in link.partition("<")[2].partition(">")[0].split(",")
    try:
        with open(%(raw_ip)r) as f:
            entry["raw_ip"] = f.read().strip()
    except OSError:
        entry["raw_ip"] = None
with open(%(log)r, "a") as f:
    f.write(json.dumps(entry) + "\n")
if any(a in %(fail)r for a in args):
    sys.stderr.write("error: operation failed\n")
    sys.exit(1)
if any(a in %(hang)r for a in args):
    import time
    time.sleep(3600)  # a wedged modem
if "--uim-get-card-status" in args:
    sys.stdout.write(%(cards)r)
'''

LISTEN = r'''
import socket, sys, threading
def serve(addr):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((addr, 443))
    s.listen(16)
    ready.release()
    while True:
        c, _ = s.accept()
        print("accept", addr, flush=True)
        c.close()
ready = threading.Semaphore(0)
for a in sys.argv[1:]:
    threading.Thread(target=serve, args=(a,), daemon=True).start()
for a in sys.argv[1:]:
    ready.acquire()
print("listening", flush=True)
threading.Event().wait()
'''

LINE = re.compile(r"^\[[^\]]*\] \[vantor-connect\] \[(\w+)\] (.*)$")


def wait_until(cond, timeout=60):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(0.05)
    return cond()


def q(*args):
    return ["-d", DEVICE] + list(args)


class Unit:
    """A sandbox with wwan0, the fake tools and, when asked, a writable raw_ip file."""

    def __init__(self, make_sandbox, build_dir, modem_type=0, raw_ip=True, fail=(), constants=None,
                 hang=(), tools=None):
        self.build_dir = build_dir
        self.sb = make_sandbox(
            board={"wanInterface": "wwan0", "qmiDevicePath": DEVICE, "modemType": modem_type},
            constants=constants or {}, tools={"udhcpc": {}})
        self.sb.write_file(KIT_BIN + "/qmicli", FAKE_QMICLI % {
            "python": PYTHON, "raw_ip": RAW_IP, "log": TOOL_LOG, "fail": list(fail),
            "hang": list(hang), "cards": CARD_STATUS}, mode=0o755)
        for name, body in (tools or {}).items():
            self.sb.write_file(KIT_BIN + "/" + name, body, mode=0o755)
        # A probe bound to wwan0 takes an unrouted address as on-link: its ARP stays on
        # this pair and goes unanswered, so each probe runs into its timeout.
        self.sh("ip link add wwan0 type veth peer name wwpeer && ip link set wwpeer up && "
                "ip link set wwan0 up")
        if raw_ip:
            # A veth has no qmi folder; a tmpfs over its sysfs entry gives the keeper
            # the file a QMI interface would have (ioctls do not go through sysfs).
            self.sh("mount -t tmpfs qmi /sys/class/net/wwan0 && mkdir /sys/class/net/wwan0/qmi && "
                    "echo N > " + RAW_IP)
        self.monitor = None
        self.proc = None

    def sh(self, script):
        r = self.sb.run(["sh", "-c", script])
        assert r.returncode == 0, r.stderr

    def watch_link(self):
        """Records wwan0's link events from here on."""
        self.monitor = self.sb.start(["ip", "-o", "monitor", "link"], name="monitor")
        # An event of our own shows the monitor is listening before the keeper starts;
        # one made before it subscribed is lost, so it is made again until seen.
        mtu = 1400
        while not self.monitor.wait_for_output("wwpeer", timeout=0.5):
            assert self.monitor.poll() is None, self.monitor.stderr()
            self.sh("ip link set wwpeer mtu %d" % mtu)
            mtu = 2900 - mtu

    def link_states(self):
        """wwan0's up flag in each event, repeats folded."""
        states = []
        for line in self.monitor.stdout().splitlines():
            if not re.search(r"^\d+: wwan0[@:]", line):
                continue
            up = "UP" in line.partition("<")[2].partition(">")[0].split(",")
            if not states or states[-1] != up:
                states.append(up)
        return states

    def link_up(self):
        out = self.sb.run(["ip", "-o", "link", "show", "wwan0"]).stdout
        return "UP" in out.partition("<")[2].partition(">")[0].split(",")

    def start(self, *args):
        self.proc = self.sb.start([os.path.join(self.build_dir, "connect", "vantor-connect")] + list(args),
                                  name="vantor-connect")
        return self.proc

    def calls(self, tool=None):
        return [(c["tool"], c["args"]) for c in self.sb.tool_calls() if tool in (None, c["tool"])]

    def card_status_entry(self):
        return next(c for c in self.sb.tool_calls() if "--uim-get-card-status" in c["args"])

    def log_lines(self):
        if not self.sb.exists(LOG):
            return []
        text = self.sb.read_file(LOG)
        lines = [LINE.match(l) for l in text.splitlines()]
        assert all(lines), text
        return [(m.group(1), m.group(2)) for m in lines]

    def stop(self, sig=signal.SIGTERM):
        """Signals the keeper; it must end with status 0 after at most one more pass."""
        self.proc.send_signal(sig)
        assert self.proc.wait(60) == 0, self.proc.stderr()


@pytest.fixture
def unit(make_sandbox, build_dir):
    """Factory: unit(**Unit arguments)."""
    return lambda **kw: Unit(make_sandbox, build_dir, **kw)


def test_lost_connection_resets_the_link_cycles_slot_2_and_renews(unit):
    u = unit()
    u.watch_link()
    u.start("-v")
    assert wait_until(lambda: u.calls("udhcpc")), (u.calls(), u.proc.stderr())
    u.stop()

    assert u.calls()[:7] == [
        ("qmicli", q("--dms-set-operating-mode=online")),
        ("qmicli", q("--uim-get-card-status")),
        ("qmicli", q("--uim-sim-power-off=2")),
        ("qmicli", q("--uim-sim-power-on=2")),
        ("qmicli", q("--wds-set-autoconnect-settings=disabled")),
        ("qmicli", q("--wds-set-autoconnect-settings=enabled")),
        ("udhcpc", ["-i", "wwan0", "-n", "-q"]),
    ]
    # Down, raw IP and up before the modem is asked anything.
    entry = u.card_status_entry()
    assert (entry["link_up"], entry["raw_ip"]) == (True, "Y")
    assert u.link_states()[:2] == [False, True]
    assert u.calls()[-1] == ("qmicli", q("--dms-set-operating-mode=low-power"))
    lines = u.log_lines()
    assert lines[0] == ("warning", "Connection lost, reconnecting...")
    assert set(lines) == {("warning", "Connection lost, reconnecting...")}
    assert "Connection lost, reconnecting..." in u.proc.stdout()


@pytest.mark.parametrize("verbose,sig", [(True, signal.SIGINT), (False, signal.SIGTERM)])
def test_raw_ip_failure_skips_the_rest_and_leaves_the_link_up(unit, verbose, sig):
    u = unit(raw_ip=False)
    u.watch_link()
    u.start(*(["-v"] if verbose else []))
    assert wait_until(lambda: u.link_states()[:2] == [False, True]), u.monitor.stdout()
    u.stop(sig)

    assert u.link_up()
    assert u.calls() == [("qmicli", q(c)) for c in ("--dms-set-operating-mode=online",
                                                     "--dms-set-operating-mode=low-power")]
    if verbose:
        keeper = [l for l in u.log_lines() if not l[1].startswith("Cannot write ")]
        assert keeper[:3] == [("warning", "Connection lost, reconnecting..."),
                              ("critical", "Failed to set raw_ip"),
                              ("error", "Skipped dhcp resolve. Not connected...")]
    else:
        assert u.log_lines() == []
        assert u.proc.stdout() == "" and u.proc.stderr() == ""


@pytest.mark.parametrize("fail,calls,line", [
    # A slot that cannot be powered off is not powered on.
    ("--uim-sim-power-off=2", ["--uim-sim-power-off=2"], None),
    ("--uim-sim-power-on=2", ["--uim-sim-power-off=2", "--uim-sim-power-on=2"],
     ("error", "Failed to power on SIM in slot 2")),
])
def test_a_sim_step_failing_still_restarts_autoconnect(unit, fail, calls, line):
    u = unit(fail=[fail])
    u.start("-v", "-D", "/dev/cdc-wdm1")
    assert wait_until(lambda: u.calls("udhcpc")), (u.calls(), u.proc.stderr())
    u.stop()

    expected = ["--dms-set-operating-mode=online", "--uim-get-card-status"] + calls + [
        "--wds-set-autoconnect-settings=disabled", "--wds-set-autoconnect-settings=enabled"]
    assert u.calls("qmicli")[:len(expected)] == [("qmicli", ["-d", "/dev/cdc-wdm1", a]) for a in expected]
    lines = u.log_lines()
    assert ("critical", "Failed to set raw_ip") not in lines
    assert (line in lines) if line else not [l for l in lines if l[1].startswith("Failed to power on")]


def test_modem_kind_254_only_renews_the_lease(unit):
    u = unit(modem_type=254)
    u.watch_link()
    u.start("-v", "-i", "wwan0")
    assert wait_until(lambda: u.calls("udhcpc")), (u.calls(), u.proc.stderr())
    u.stop()

    assert set(map(json.dumps, u.calls())) == {json.dumps(("udhcpc", ["-i", "wwan0", "-n", "-q"]))}
    assert u.link_states() == []
    assert u.sb.read_file(RAW_IP).strip() == "N"
    assert set(u.log_lines()) == {("warning", "Connection lost, reconnecting...")}


def test_reachable_addresses_and_names_log_and_reset_nothing(unit):
    # The second name resolves (through a hosts file of the sandbox's own) to an
    # address that answers; the first does not resolve at all.
    u = unit(constants={"probeHosts": ["probe-one.invalid", "probe-two.test"]})
    u.sb.write_file("/tmp/hosts", "127.0.0.1 localhost\n1.1.1.1 probe-two.test\n")
    u.sh("mount --bind /tmp/hosts /etc/hosts && "
         "ip addr add 8.8.8.8/32 dev wwan0 && ip addr add 1.1.1.1/32 dev wwan0")
    listener = u.sb.start([PYTHON, "-c", LISTEN, "8.8.8.8", "1.1.1.1"], name="listener")
    assert listener.wait_for_output("listening"), listener.stderr()
    u.start("-v")
    # Both probes of a second pass: the first one ended without a reset or renewal.
    assert wait_until(lambda: listener.stdout().count("accept 1.1.1.1") >= 2), listener.stdout()
    u.stop()

    assert "accept 8.8.8.8" in listener.stdout()
    assert u.calls() == [("qmicli", q(c)) for c in ("--dms-set-operating-mode=online",
                                                     "--dms-set-operating-mode=low-power")]
    assert u.log_lines() == []
    assert u.sb.read_file(RAW_IP).strip() == "N"


def test_names_failing_only_renews_the_lease(unit):
    u = unit()
    u.sh("ip addr add 8.8.8.8/32 dev wwan0")
    listener = u.sb.start([PYTHON, "-c", LISTEN, "8.8.8.8"], name="listener")
    assert listener.wait_for_output("listening"), listener.stderr()
    u.start("-v")
    assert wait_until(lambda: u.calls("udhcpc")), (u.calls(), u.proc.stderr())
    u.stop()

    assert [c for c in u.calls() if c[0] == "qmicli"] == [
        ("qmicli", q(c)) for c in ("--dms-set-operating-mode=online", "--dms-set-operating-mode=low-power")]
    assert u.log_lines() == []


# Records its call like the kit's fake udhcpc, then never returns.
HANGING_UDHCPC = r"""#!%s
import json, sys, time
with open(%r, "a") as f:
    f.write(json.dumps({"tool": "udhcpc", "args": sys.argv[1:]}) + "\n")
time.sleep(3600)
""" % (PYTHON, TOOL_LOG)


@pytest.mark.parametrize("hung, kw", [
    (("qmicli", q("--uim-get-card-status")), {"hang": ["--uim-get-card-status"]}),
    (("udhcpc", ["-i", "wwan0", "-n", "-q"]), {"tools": {"udhcpc": HANGING_UDHCPC}}),
], ids=["qmicli", "udhcpc"])
def test_a_hanging_tool_is_killed_and_sigterm_still_ends_the_keeper(unit, hung, kw):
    u = unit(**kw)
    u.start("-v")
    # The keeper goes on past the hung call: the next pass calls the tool again.
    assert wait_until(lambda: u.calls().count(hung) >= 2, 180), (u.calls(), u.proc.stdout())
    sent = time.monotonic()
    u.proc.send_signal(signal.SIGTERM)
    assert u.proc.wait(60) == 0, u.proc.stderr()
    assert time.monotonic() - sent < 15
    assert "ran past its time limit" in u.sb.read_file(LOG) + u.proc.stdout()
    # Nothing the keeper started outlives it.
    ps = u.sb.run(["ps", "-eo", "args"]).stdout
    assert hung[0] not in ps.replace("vantor-connect", ""), ps


def test_a_dead_link_is_noticed_within_one_probe_time(unit):
    # Four addresses on two ports, none answering: tried one after another they took
    # eight probe times before the reset began.
    u = unit(modem_type=254)
    started = time.monotonic()
    u.start()
    assert wait_until(lambda: u.calls("udhcpc"), 60)
    assert time.monotonic() - started < 10
    u.stop()
