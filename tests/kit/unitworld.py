#!/usr/bin/python3
"""The whole unit in one unit sandbox, with its outside world played by the kit.

    unitworld.py --build DIR      (what scripts/run calls; Ctrl-C stops everything)

Inside the sandbox:
    camera      framepump-testsrc serving RTSP at the settings' camUrl, and ffmpeg turning
                that stream into the camera RTP stream and the camera SDP file; while the
                build has no framepump-testsrc, ffmpeg's own test pattern stands in
    audio       /sample-<n>.opus made with ffmpeg (libopus, one 20 ms packet a file)
    serial      socat pty pairs: /dev/ttyS1 (flight controller), /dev/ttyS2 (RC receiver)
    peers       linkserver.js (server on UDP 10000, flight controller on the ttyS1 pair),
                rcreceiver.py (CRSF on the ttyS2 pair), signalserver.py (signalling and
                the viewer page viewer/index.html on TCP 8080)
    unit        skycast, vantor, vozuvaze (port 8000)
`UnitWorld` is the same for the system tests.
"""

import argparse
import json
import os
import signal
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from opussamples import opus_packets  # noqa: E402
from ptypair import PtyPair  # noqa: E402
from unitsandbox import PYTHON, Sandbox  # noqa: E402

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

SERVICES = {"0x1": "vantor", "0x2": "framepump", "0x4": "skycast", "0x8": "vantor-updater",
            "0x20": "vantor-connect", "0x40": "wifi", "0x100": "setup-helper",
            "0x400": "extra-a", "0x800": "extra-b", "0x1000": "setup-ap"}
BOARD = {"modemType": 254, "imei": IMEI, "wanInterface": "eth0", "fcUartPath": FC_TTY,
         "rcUartPath": RC_TTY, "rcUartEnabled": True, "buttonEnabled": False,
         "services": SERVICES}
SETTINGS = {"token": TOKEN, "wsUrl": "ws://127.0.0.1:%d" % VIEWER_PORT, "stunServers": [],
            "turnServers": [], "camUrl": CAM_URL,
            "cameraSettings": {"codec": "h264", "bitrate": 2000, "resolutionPreset": "1280x720"},
            "wifiSettings": {}, "crsfBaud": 420000, "crsfMode": "fc", "mavBaud": 57600}
CONSTANTS = {"serverUrl": "127.0.0.1"}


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
    failure half-way. settings: overrides of SETTINGS. Needs root."""

    def __init__(self, build_dir, *, second_host=False, machine_link=False, settings=None,
                 control=None, seconds_of_audio=2):
        self.build_dir = os.path.realpath(build_dir)
        self.settings = dict(SETTINGS, **(settings or {}))
        self.control = control
        self.seconds_of_audio = seconds_of_audio
        self.sb = Sandbox(board=BOARD, settings=self.settings, constants=CONSTANTS,
                          second_host=second_host, machine_link=machine_link,
                          build_dir=self.build_dir)
        self.procs = {}
        self.ptys = []

    # -- parts --------------------------------------------------------------------

    def binary(self, *parts):
        return os.path.join(self.build_dir, *parts)

    def _start(self, name, argv, **kw):
        proc = self.sb.start(argv, name=name, own_session=True, **kw)
        self.procs[name] = proc
        return proc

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

    def _start_all(self):
        with tempfile.TemporaryDirectory() as tmp:
            for i, packet in enumerate(opus_packets(tmp, self.seconds_of_audio)):
                self.sb.write_file("/sample-%d.opus" % i, packet)
        if self.control is not None:
            self.set_control(self.control)
        for a, b in ((FC_TTY, FC_PEER), (RC_TTY, RC_PEER)):
            self.ptys.append(PtyPair(a, b, self.sb).start())
        self._start("linkserver", [NODE, os.path.join(KIT, "linkserver.js"), "server",
                                   "--port", "10000"])
        self._start("flightcontroller", [NODE, os.path.join(KIT, "linkserver.js"), "fc",
                                         "--tty", FC_PEER])
        self._start("rcreceiver", [PYTHON, os.path.join(KIT, "rcreceiver.py"), RC_PEER])
        self._start("viewer", [PYTHON, os.path.join(KIT, "signalserver.py"), "--listen",
                               "0.0.0.0", "--port", str(VIEWER_PORT), "--token", TOKEN,
                               "--control", CONTROL_FILE, "--ask-again",
                               "--page", os.path.join(KIT, "viewer", "index.html")])
        peers = [self.procs[n] for n in ("linkserver", "flightcontroller", "rcreceiver", "viewer")]
        _wait("peers ready", lambda: all(
            ('"listening"' in p.stdout() or '"open"' in p.stdout()) for p in peers), 60, peers)
        self.start_camera()
        self._start("vozuvaze", [self.binary("setup-api", "vozuvaze"), "-v"])
        self._start("skycast", [self.binary("streamer", "skycast"), "-v"])
        self._start("vantor", [self.binary("link-client", "vantor"), "-v"])
        _wait("streamer on the signalling server",
              lambda: any(l.get("event") == "connected" for l in self.lines("viewer")), 60,
              [self.procs["skycast"]])
        _wait("setup API on port %d" % API_PORT, lambda: self._tcp_open(API_PORT), 60,
              [self.procs["vozuvaze"]])
        _wait("link client session", lambda: '"AUTH_RESULT"' in self.procs["linkserver"].stdout(),
              60, [self.procs["vantor"]])

    # -- what the peers saw -------------------------------------------------------

    def lines(self, name):
        return json_lines(self.procs[name].stdout())

    def set_control(self, control):
        """What every viewer page does: {"channels", "available", "telemetry"}."""
        self.sb.write_json(CONTROL_FILE + ".tmp", control)
        os.replace(self.sb.host_path(CONTROL_FILE + ".tmp"), self.sb.host_path(CONTROL_FILE))

    def page_reports(self):
        return [l["report"] for l in self.lines("viewer") if isinstance(l.get("report"), dict)]

    def ended(self):
        """Names of the processes that are no longer running."""
        return [n for n, p in self.procs.items() if p.poll() is not None]

    # -- end ----------------------------------------------------------------------

    def close(self):
        # The unit first (the link client runs its stop sequence), then its world.
        order = ["vantor", "skycast", "vozuvaze"]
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


def main():
    ap = argparse.ArgumentParser(usage=__doc__)
    ap.add_argument("--build", required=True)
    args = ap.parse_args()
    stop = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, lambda *_: stop.set())
    world = UnitWorld(args.build, machine_link=True)
    try:
        print("starting the unit in a sandbox (state in %s) ..." % world.sb.state, flush=True)
        world.start()
        camera = "framepump-testsrc" if world.has_testsrc() else "ffmpeg's test pattern (no framepump-testsrc built)"
        print("\nthe unit runs; camera: %s" % camera)
        print("  viewer page:  http://%s:%d/" % (world.sb.link_address, VIEWER_PORT))
        print("  setup API:    http://%s:%d/api/getSettings" % (world.sb.link_address, API_PORT))
        print("Ctrl-C stops everything.", flush=True)
        while not stop.wait(1):
            gone = world.ended()
            if gone:
                print("ended: %s; stopping" % ", ".join(gone), flush=True)
                for name in gone:
                    print("--- %s:\n%s%s" % (name, world.procs[name].stdout()[-2000:],
                                            world.procs[name].stderr()[-2000:]), flush=True)
                return 1
        return 0
    finally:
        print("stopping ...", flush=True)
        world.close()
        print("stopped; nothing of the unit is left running.", flush=True)


if __name__ == "__main__":
    sys.exit(main())
