#!/usr/bin/python3
"""The whole unit in one unit sandbox, with its outside world played by the kit.

    unitworld.py --build DIR      (what scripts/run calls; Ctrl-C stops everything)

Inside the sandbox:
    camera      framepump-testsrc serving RTSP at the settings' camUrl, and ffmpeg turning
                that stream into the camera RTP stream and the camera SDP file; while the
                build has no framepump-testsrc, ffmpeg's own test pattern stands in
    audio       /sample-<n>.opus made with ffmpeg (libopus, one 20 ms packet a file)
    serial      socat pty pairs: /dev/ttyS1 (flight controller), /dev/ttyS2 (RC receiver)
    modem       the WAN interface (eth0 towards the second host, else the machine link or
                a veth pair of its own) and a fake udhcpc that hands out the lease in
                /run/kit/lease.json: the unit's address and the public probe addresses
                (8.8.8.8, ...) on the interface itself, which the keeper's probes reach
    peers       linkserver.js (server on UDP 10000, flight controller on the ttyS1 pair),
                rcreceiver.py (CRSF on the ttyS2 pair), signalserver.py (signalling and
                the viewer page viewer/index.html on TCP 8080), httpsserver.py (the update
                server on TCP 443, its authority trusted inside); with outside=True the
                link, update and signalling servers run on the second host instead, so
                the unit reaches them over its WAN interface as on the board
    unit        skycast, vantor, vozuvaze (port 8000), vantor-connect, and vantor-updater
                once at start (a check against the update server)
A skycast that ends is started again after RESPAWN_DELAY, as the board's service manager
does. `UnitWorld` is the same for the system tests.
"""

import argparse
import hashlib
import io
import json
import os
import signal
import sys
import tarfile
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from httpsserver import HttpsServer  # noqa: E402
from opussamples import opus_packets  # noqa: E402
from ptypair import PtyPair  # noqa: E402
from unitsandbox import KIT_BIN, PYTHON, SECOND_HOST_ADDRESS, TOOL_LOG, Sandbox  # noqa: E402

KIT = os.path.dirname(os.path.abspath(__file__))
NODE = "/usr/bin/node"
IMEI = 867530900000001
TOKEN = "kit-viewer-token"
VIEWER_PORT = 8080
API_PORT = 8000
CAMERA_RTP_PORT = 5004
CAM_URL = "rtsp://127.0.0.1:554/usb/0"
SDP_FILE = "/run/vantor/camera.sdp"
ABR_FILE = "/run/vantor/abr.bin"
SETTINGS_FILE = "/etc/vantor/settings.json"
CONTROL_FILE = "/run/kit/viewer-control.json"
FC_TTY, FC_PEER = "/dev/ttyS1", "/dev/ttyKitFC"
RC_TTY, RC_PEER = "/dev/ttyS2", "/dev/ttyKitRC"
LEASE_FILE = "/run/kit/lease.json"
PROBE_ADDRESSES = ["8.8.8.8", "1.1.1.1", "8.8.4.4", "1.0.0.1"]
PROBE_HOST = "probe.kit.test"  # named in the sandbox's own hosts file, at 1.1.1.1
UPDATE_FOLDER = "/run/kit/update-server"
UPDATE_TOKEN = "kit-update-token"
UPDATER_PASSWORD = "kit-updater-password"
FIRMWARE_VERSION = 67076
WGETRC = "/run/kit/wgetrc"
RESPAWN = ("skycast",)
RESPAWN_DELAY = 2
UNIT = ("vantor", "skycast", "vozuvaze", "vantor-connect")

SERVICES = {"0x1": "vantor", "0x2": "framepump", "0x4": "skycast", "0x8": "vantor-updater",
            "0x20": "vantor-connect", "0x40": "wifi", "0x100": "setup-helper",
            "0x400": "extra-a", "0x800": "extra-b", "0x1000": "setup-ap"}
BOARD = {"modemType": 254, "imei": IMEI, "wanInterface": "eth0", "fcUartPath": FC_TTY,
         "rcUartPath": RC_TTY, "rcUartEnabled": True, "buttonEnabled": False,
         "services": SERVICES}
SETTINGS = {"token": TOKEN, "wsUrl": "ws://127.0.0.1:%d" % VIEWER_PORT, "stunServers": [],
            "turnServers": [], "camUrl": CAM_URL,
            "cameraSettings": {"codec": "h264", "bitrate": 2000, "resolutionPreset": "1280x720"},
            "wifiSettings": {}, "crsfBaud": 420000, "crsfMode": "fc", "mavBaud": 57600,
            "updaterPassword": UPDATER_PASSWORD}
CONSTANTS = {"serverUrl": "127.0.0.1"}

# The kit's DHCP client: records its call as the other fake tools do and puts the lease
# back on the interface, as a modem's DHCP would once the carrier is there.
FAKE_UDHCPC = r'''#!%(python)s
import json, subprocess, sys
args = sys.argv[1:]
with open(%(log)r, "a") as f:
    f.write(json.dumps({"tool": "udhcpc", "args": args}) + "\n")
try:
    with open(%(lease)r) as f:
        lease = json.load(f)
except (OSError, ValueError):
    sys.exit(1)
iface = args[args.index("-i") + 1] if "-i" in args else lease["interface"]
for address in lease["addresses"]:
    subprocess.run(["ip", "addr", "replace", address, "dev", iface], timeout=10)
subprocess.run(["ip", "link", "set", iface, "up"], timeout=10)
'''


def update_package(files):
    """A .tar.gz whose top level is package_overlay (Python's own tarfile)."""
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w:gz") as tar:
        for name, data in files.items():
            info = tarfile.TarInfo("package_overlay/" + name.lstrip("/"))
            info.size = len(data)
            info.mode = 0o644
            tar.addfile(info, io.BytesIO(data))
    return raw.getvalue()


def _wait(what, check, timeout, procs=()):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if check():
            return
        for p in procs:
            if p.poll() is not None:
                raise RuntimeError("%s ended (status %s) before %s:\n%s\n%s" % (
                    p.name, p.returncode, what, p.stdout()[-3000:], p.stderr()[-3000:]))
        time.sleep(0.1)
    raise RuntimeError("no %s within %s s" % (what, timeout))


def json_lines(text):
    out = []
    for line in text.splitlines():
        try:
            out.append(json.loads(line))
        except ValueError:
            pass
    return out


class UnitWorld:
    """Starts the unit and its outside world; close() ends all of it, also after a
    failure half-way. settings: overrides of SETTINGS. outside (needs second_host): the
    link, update and signalling servers on the second host. network_at_boot=False: the
    WAN interface has no lease when the unit starts (the keeper's first renewal brings
    it), and start() does not wait for the unit's sessions. respawn: skycast is started
    again when it ends. Needs root."""

    def __init__(self, build_dir, *, second_host=False, machine_link=False, settings=None,
                 control=None, seconds_of_audio=2, outside=False, network_at_boot=True,
                 respawn=False):
        if outside and not second_host:
            raise ValueError("the outside servers need the second host")
        self.build_dir = os.path.realpath(build_dir)
        self.outside = outside
        self.network_at_boot = network_at_boot
        self.respawn = respawn
        self.server_host = SECOND_HOST_ADDRESS if outside else "127.0.0.1"
        self.settings = dict(SETTINGS, **(settings or {}))
        if outside:
            self.settings["wsUrl"] = "ws://%s:%d" % (SECOND_HOST_ADDRESS, VIEWER_PORT)
        self.control = control
        self.seconds_of_audio = seconds_of_audio
        self.wan = "eth0" if second_host else "eth1" if machine_link else "wwan0"
        board = dict(BOARD, wanInterface=self.wan)
        self.sb = Sandbox(board=board, settings=self.settings,
                          constants=dict(CONSTANTS, serverUrl=self.server_host,
                                         probeHosts=[PROBE_HOST]),
                          second_host=second_host, machine_link=machine_link,
                          build_dir=self.build_dir)
        self.procs = {}
        self.argv = {}
        self.history = {}  # name -> earlier runs of a process started again
        self.respawned = {}  # name -> how often it was started again
        self.ptys = []
        self.update_server = None
        self._supervisor = None
        self._closing = threading.Event()
        self._lock = threading.RLock()

    # -- parts --------------------------------------------------------------------

    def binary(self, *parts):
        return os.path.join(self.build_dir, *parts)

    def _start(self, name, argv, **kw):
        with self._lock:
            old = self.procs.get(name)
            runs = self.history.setdefault(name, [])
            if old is not None:
                runs.append(old)
            # Each run writes files of its own; lines(name) reads them all in order.
            label = name if old is None else "%s-run%d" % (name, len(runs) + 1)
            proc = self.sb.start(argv, name=label, own_session=True, **kw)
            self.procs[name] = proc
            self.argv[name] = (argv, kw)
            return proc

    def restart(self, name, sig=signal.SIGTERM):
        """Stops a process of the world (sig, then KILL) and starts it again as it was."""
        with self._lock:  # the respawn watch waits meanwhile
            proc = self.procs[name]
            if proc.poll() is None:
                proc.send_signal(sig)
                try:
                    proc.wait(15)
                except Exception:
                    proc.kill()
                    proc.wait()
            argv, kw = self.argv[name]
            return self._start(name, argv, **kw)

    def _supervise(self):
        while not self._closing.wait(0.5):
            for name in RESPAWN:
                proc = self.procs.get(name)
                if proc is None or proc.poll() is None:
                    continue
                if self._closing.wait(RESPAWN_DELAY):
                    return
                with self._lock:
                    if self._closing.is_set():
                        return
                    if self.procs.get(name) is not proc:
                        continue  # started again meanwhile (restart)
                    self.respawned[name] = self.respawned.get(name, 0) + 1
                    argv, kw = self.argv[name]
                    self._start(name, argv, **kw)

    def has_testsrc(self):
        return os.access(self.binary("camera", "framepump-testsrc"), os.X_OK)

    def _tcp_open(self, port):
        probe = ("import socket, sys\ns = socket.socket()\ns.settimeout(2)\n"
                 "sys.exit(s.connect_ex(('127.0.0.1', %d)))\n" % port)
        return self.sb.run([PYTHON, "-c", probe], timeout=30).returncode == 0

    def start_camera(self):
        """The camera: framepump-testsrc and the RTSP to RTP relay, or the stand-in."""
        rtp = ["-f", "rtp", "-sdp_file", SDP_FILE, "rtp://127.0.0.1:%d" % CAMERA_RTP_PORT]
        if self.has_testsrc():
            self._start("framepump-testsrc", [self.binary("camera", "framepump-testsrc"), "-v"])
            _wait("RTSP server on port 554", lambda: self._tcp_open(554), 60,
                  [self.procs["framepump-testsrc"]])
            self._start("ffmpeg-relay", ["ffmpeg", "-nostdin", "-loglevel", "error", "-i",
                                         self.settings["camUrl"], "-an", "-c", "copy"] + rtp)
        else:
            self._start("ffmpeg-camera", [
                "ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                "testsrc=size=1280x720:rate=30", "-pix_fmt", "yuv420p", "-c:v", "libx264",
                "-profile:v", "baseline", "-bf", "0", "-g", "30",
                "-b:v", "%dk" % self.settings["cameraSettings"]["bitrate"]] + rtp)
        _wait("camera SDP file", lambda: self.sb.exists(SDP_FILE), 60, self.camera_procs())

    def camera_procs(self):
        return [p for n, p in self.procs.items() if n.startswith(("ffmpeg-", "framepump"))]

    def start(self):
        try:
            self._start_all()
        except BaseException:
            self.close()
            raise
        return self

    def _lease(self):
        address = {"eth0": "10.99.0.1/24", "eth1": "%s/24" % self.sb.link_address,
                   "wwan0": "10.64.0.2/24"}[self.wan]
        return {"interface": self.wan, "addresses": [address] + [a + "/32" for a in PROBE_ADDRESSES]}

    def set_lease(self, addresses):
        """What the fake udhcpc hands out from now on (the first is the unit's address)."""
        self.sb.write_json(LEASE_FILE, {"interface": self.wan,
                                        "addresses": list(addresses) + [a + "/32" for a in PROBE_ADDRESSES]})

    def wan_addresses(self):
        out = self.sb.run(["ip", "-o", "-4", "addr", "show", "dev", self.wan], timeout=30).stdout
        return [line.split()[3] for line in out.splitlines()]

    def drop_wan(self):
        """The carrier goes: the lease's addresses leave the WAN interface."""
        self.sb.run(["ip", "addr", "flush", "dev", self.wan], check=True, timeout=30)

    def _start_modem(self):
        if self.wan == "wwan0":
            self.sb.run(["sh", "-c", "ip link add wwan0 type veth peer name wwpeer && "
                         "ip link set wwpeer up && ip link set wwan0 up"], check=True, timeout=30)
        self.sb.write_json(LEASE_FILE, self._lease())
        self.sb.write_file("/run/kit/hosts", "127.0.0.1 localhost\n1.1.1.1 %s\n" % PROBE_HOST)
        self.sb.run(["mount", "--bind", "/run/kit/hosts", "/etc/hosts"], check=True, timeout=30)
        self.sb.write_file(KIT_BIN + "/udhcpc", FAKE_UDHCPC % {
            "python": PYTHON, "log": TOOL_LOG, "lease": LEASE_FILE}, mode=0o755)
        if self.network_at_boot:
            for address in self._lease()["addresses"]:
                self.sb.run(["ip", "addr", "replace", address, "dev", self.wan], check=True, timeout=30)
        else:
            self.drop_wan()

    def _start_update_server(self):
        server = HttpsServer(UPDATE_FOLDER, sandbox=self.sb, python=PYTHON, port=443,
                             bind="0.0.0.0", names=[self.server_host, "localhost"])
        # Out of the terminal's Ctrl-C like the other peers; on the second host with
        # outside (the same files either way).
        server.sandbox = _Starter(self.sb, peer=self.outside)
        self.update_server = server.start()
        self.procs["update-server"] = server.proc
        self.sb.trust_authority(server.ca_file)
        self.sb.write_file(WGETRC, "ca_certificate = %s\nuse_proxy = off\n" % server.ca_file)
        base = "/api/ov"
        server.route(base + "/login", method="POST", body=json.dumps({"accessToken": UPDATE_TOKEN}))
        server.route(base + "/login", method="GET", body="{}")
        server.route(base + "/config", method="GET", body="{}")
        server.route(base + "/status", method="POST", body="{}")
        self.order_update(None)

    def order_update(self, files):
        """The update server's answer to the next version report: no update (None), or a
        forced update with a package of {path: bytes} laid over the unit's root."""
        base = "/api/ov"
        if files is None:
            self.update_server.route(base + "/version", method="POST", body=json.dumps(
                {"firmwareVersion": FIRMWARE_VERSION, "forcedUpdate": False}))
            return
        pkg = update_package(files)
        self.sb.write_file(UPDATE_FOLDER + "/pkg/update.tar.gz", pkg)
        self.sb.write_file(UPDATE_FOLDER + "/pkg/update.tar.gz.md5",
                           hashlib.md5(pkg).hexdigest() + "  update.tar.gz\n")
        for name in ("update.tar.gz", "update.tar.gz.md5"):
            self.update_server.route("/pkg/" + name, method="GET", file="pkg/" + name)
        self.update_server.route(base + "/version", method="POST", body=json.dumps(
            {"firmwareVersion": FIRMWARE_VERSION, "forcedUpdate": True,
             "url": "https://%s/pkg/update.tar.gz" % self.server_host}))

    def run_updater(self):
        """vantor-updater once, as its service script starts it; it runs in the
        background under the name "vantor-updater"."""
        return self._start("vantor-updater", [self.binary("updater", "vantor-updater"), "-v"],
                           env={"WGETRC": WGETRC})

    def _start_all(self):
        with tempfile.TemporaryDirectory() as tmp:
            for i, packet in enumerate(opus_packets(tmp, self.seconds_of_audio)):
                self.sb.write_file("/sample-%d.opus" % i, packet)
        if self.control is not None:
            self.set_control(self.control)
        self._start_modem()
        for a, b in ((FC_TTY, FC_PEER), (RC_TTY, RC_PEER)):
            self.ptys.append(PtyPair(a, b, self.sb).start())
        out = {"peer": True} if self.outside else {}
        self._start("linkserver", [NODE, os.path.join(KIT, "linkserver.js"), "server",
                                   "--port", "10000"] + (["--host", "0.0.0.0"] if self.outside else []),
                    **out)
        self._start("flightcontroller", [NODE, os.path.join(KIT, "linkserver.js"), "fc",
                                         "--tty", FC_PEER])
        self._start("rcreceiver", [PYTHON, os.path.join(KIT, "rcreceiver.py"), RC_PEER])
        self._start("viewer", [PYTHON, os.path.join(KIT, "signalserver.py"), "--listen",
                               "0.0.0.0", "--port", str(VIEWER_PORT), "--token", TOKEN,
                               "--control", CONTROL_FILE, "--ask-again",
                               "--page", os.path.join(KIT, "viewer", "index.html")], **out)
        peers = [self.procs[n] for n in ("linkserver", "flightcontroller", "rcreceiver", "viewer")]
        _wait("peers ready", lambda: all(
            ('"listening"' in p.stdout() or '"open"' in p.stdout()) for p in peers), 60, peers)
        self._start_update_server()
        self.start_camera()
        self._start("vozuvaze", [self.binary("setup-api", "vozuvaze"), "-v"])
        self._start("skycast", [self.binary("streamer", "skycast"), "-v"])
        self._start("vantor", [self.binary("link-client", "vantor"), "-v"])
        self._start("vantor-connect", [self.binary("connect", "vantor-connect"), "-v"])
        if self.respawn:
            self._supervisor = threading.Thread(target=self._supervise, name="respawn", daemon=True)
            self._supervisor.start()
        if not self.network_at_boot:
            return
        _wait("streamer on the signalling server",
              lambda: any(l.get("event") == "connected" for l in self.lines("viewer")), 60,
              [self.procs["skycast"]])
        _wait("setup API on port %d" % API_PORT, lambda: self._tcp_open(API_PORT), 60,
              [self.procs["vozuvaze"]])
        _wait("link client session", lambda: '"AUTH_RESULT"' in self.procs["linkserver"].stdout(),
              60, [self.procs["vantor"]])
        self.run_updater()

    # -- what the peers saw -------------------------------------------------------

    def output(self, name):
        """stdout of every run of a process, in order."""
        with self._lock:
            runs = self.history.get(name, []) + [self.procs[name]]
        return "".join(p.stdout() for p in runs)

    def lines(self, name):
        return json_lines(self.output(name))

    def set_control(self, control):
        """What every viewer page does: {"channels", "available", "telemetry"}."""
        self.sb.write_json(CONTROL_FILE + ".tmp", control)
        os.replace(self.sb.host_path(CONTROL_FILE + ".tmp"), self.sb.host_path(CONTROL_FILE))

    def page_reports(self):
        return [l["report"] for l in self.lines("viewer") if isinstance(l.get("report"), dict)]

    def ended(self):
        """Names of the processes that are no longer running (the one-shot updater
        aside; with respawn, a skycast about to be started again aside)."""
        with self._lock:
            procs = list(self.procs.items())
        skip = ("vantor-updater",) + (RESPAWN if self.respawn else ())
        return [n for n, p in procs if n not in skip and p.poll() is not None]

    # -- end ----------------------------------------------------------------------

    def close(self):
        # The unit first (the link client runs its stop sequence), then its world.
        self._closing.set()
        if self._supervisor is not None:
            self._supervisor.join(RESPAWN_DELAY + 15)
        order = ["vantor", "skycast", "vozuvaze", "vantor-connect", "vantor-updater"]
        order += [n for n in self.procs if n not in order]
        for name in order:
            proc = self.procs.get(name)
            if proc is not None:
                try:
                    proc.stop(timeout=15)
                except Exception:  # one that will not end must not keep the rest alive
                    pass
        for pair in self.ptys:
            pair.stop()
        self.sb.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()


class _Starter:
    """The start() of a sandbox for HttpsServer: in a session of its own, on the second
    host when peer."""

    def __init__(self, sb, peer):
        self.sb = sb
        self.peer = peer

    def start(self, argv, **kw):
        return self.sb.start(argv, peer=self.peer, own_session=True, **kw)


class _Say:
    """Prints for the run; an output that has gone (a closed pipe or terminal) is let
    go, so that nothing the run still has to do, its cleanup above all, waits on it."""

    def __init__(self):
        self.lost = False

    def __call__(self, text):
        if self.lost:
            return
        try:
            sys.stdout.write(text + "\n")
            sys.stdout.flush()
        except OSError:
            self.lost = True
            # Later writes, the interpreter's last flush included, go nowhere.
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, sys.stdout.fileno())
            os.dup2(devnull, sys.stderr.fileno())
            os.close(devnull)


def main():
    ap = argparse.ArgumentParser(usage=__doc__)
    ap.add_argument("--build", required=True)
    args = ap.parse_args()
    say = _Say()
    stop = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, lambda *_: stop.set())
    world = UnitWorld(args.build, machine_link=True, respawn=True)
    try:
        say("starting the unit in a sandbox (state in %s) ..." % world.sb.state)
        world.start()
        camera = "framepump-testsrc" if world.has_testsrc() else "ffmpeg's test pattern (no framepump-testsrc built)"
        say("\nthe unit runs; camera: %s" % camera)
        say("  programs:     %s, %s" % (", ".join(UNIT), "vantor-updater (once, against the kit's update server)"))
        say("  viewer page:  http://%s:%d/" % (world.sb.link_address, VIEWER_PORT))
        say("  setup API:    http://%s:%d/api/getSettings" % (world.sb.link_address, API_PORT))
        say("Ctrl-C stops everything.")
        reported = {}
        while not stop.wait(1):
            updater = world.procs.get("vantor-updater")
            if updater is not None and updater.poll() is not None and "updater" not in reported:
                reported["updater"] = True
                say("vantor-updater: check against the kit's update server ended with status %s"
                    % updater.returncode)
            for name, count in list(world.respawned.items()):
                if reported.get(name) != count:
                    reported[name] = count
                    say("%s ended and was started again (%d time(s))" % (name, count))
            gone = world.ended()
            if gone:
                say("ended: %s; stopping" % ", ".join(gone))
                for name in gone:
                    say("--- %s:\n%s%s" % (name, world.procs[name].stdout()[-2000:],
                                           world.procs[name].stderr()[-2000:]))
                return 1
        return 0
    finally:
        say("stopping ...")
        world.close()
        say("stopped; nothing of the unit is left running.")


if __name__ == "__main__":
    sys.exit(main())
