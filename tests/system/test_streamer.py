"""skycast in the unit sandbox against a real signalling server (tests/kit/signalserver.py),
real viewers (headless Chromium on the sandbox's second host), a camera played by ffmpeg
and the link client's UDP ends (tests/kit/linkpeer.py).
"""

import json
import os
import shutil
import signal
import struct
import subprocess
import time

import pytest

from opussamples import opus_packets
from unitsandbox import HOST_ADDRESS, PYTHON
from webpeers import chromium_flags

KIT = os.path.join(os.environ.get("VANTOR_SOURCE_DIR", ""), "tests", "kit")
SIGNAL_PORT = 8090
CAMERA_PORT = 5004
TOKEN = "t ok/\u00e9&=x"
TOKEN_QUERY = "token=t%20ok%2F%C3%A9%26%3Dx"
CHROMIUM = shutil.which("chromium")
JOYSTICK = bytes(range(20))


def settings(port=SIGNAL_PORT):
    return {"wsUrl": "ws://127.0.0.1:%d" % port, "token": TOKEN,
            "stunServers": [], "turnServers": []}


def json_lines(proc):
    out = []
    for line in proc.stdout().splitlines():
        try:
            out.append(json.loads(line))
        except ValueError:
            pass
    return out


def assert_clean(proc):
    """No sanitizer report (a sanitized build's exit status alone can hide one)."""
    err = proc.stderr()
    for mark in ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"):
        assert mark not in err, err[-6000:]


def wait_until(what, timeout, *procs):
    """Polls what() until it gives a true value; None when timeout passes or a process ends."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = what()
        if value:
            return value
        if any(p.poll() is not None for p in procs):
            return what()
        time.sleep(0.2)
    return None


class Rig:
    """The streamer and its signalling server in one sandbox."""

    def __init__(self, sb, page=False):
        self.sb = sb
        args = [PYTHON, os.path.join(KIT, "signalserver.py"), "--port", str(SIGNAL_PORT)]
        if page:
            args += ["--page", os.path.join(KIT, "viewer.html")]
        self.server = sb.start(args, name="signal", stdin=subprocess.PIPE)
        assert self.server.wait_for_output('"listening"', timeout=60), self.server.stderr()

    def start_streamer(self):
        self.streamer = self.sb.start([os.path.join(self.sb_build, "streamer", "skycast"), "-v"],
                                      name="skycast")
        return self.streamer

    def order(self, **order):
        self.server.popen.stdin.write((json.dumps(order) + "\n").encode())
        self.server.popen.stdin.flush()

    def events(self):
        return json_lines(self.server)

    def from_streamer(self):
        return [e["streamer"] for e in self.events() if "streamer" in e]

    def log(self):
        return self.streamer.stdout()

    def dump(self):
        return "\n--- skycast:\n%s\n%s\n--- server:\n%s\n%s" % (
            self.log()[-6000:], self.streamer.stderr()[-3000:],
            self.server.stdout()[-3000:], self.server.stderr()[-2000:])


@pytest.fixture
def rig(make_sandbox, build_dir):
    def make(page=False, **kw):
        sb = make_sandbox(settings=settings(), **kw)
        r = Rig(sb, page)
        r.sb_build = build_dir
        return r
    return make


# -- signalling ------------------------------------------------------------------------

PING_AFTER = '{"id":"after-%d","type":"ping"}'
NESTED = '{"id":"deep","type":"ping","x":' + "[" * 100000 + "]" * 100000 + "}"
OVERSIZED = '{"id":"big","type":"ping","pad":"' + "x" * 300000 + '"}'
# (what the server sends, the log text it causes, what the streamer answers, if anything)
SIGNALLING_CASES = [
    # The reply names the ping and carries nothing else back.
    ({"text": '{"extra":[1,{"b":null}],"id":"v \u00e9","type":"ping"}'}, "pong: ",
     '{"id":"v \u00e9","type":"ping"}'),
    ({"text": '{"type":"ping"}'}, "message missing 'id' or 'type'", None),
    ({"text": '{"id":"x"}'}, "message missing 'id' or 'type'", None),
    ({"text": '["id","type"]'}, "message missing 'id' or 'type'", None),
    ({"text": '"ping"'}, "message missing 'id' or 'type'", None),
    ({"text": "not json"}, "WebSocket: JSON parse error", None),
    ({"text": '{"id":"n","type":"ping","n":1e400}'}, "WebSocket: JSON parse error", None),
    ({"text": NESTED}, "message nested deeper than 32 levels dropped", None),
    ({"text": OVERSIZED}, "WebSocket message over 262144 bytes dropped", None),
    ({"text": '{"id":"nobody","type":"answer","sdp":"v=0\\r\\n"}'}, "client id 'nobody' not found", None),
    ({"text": '{"id":"nobody","type":"answer"}'}, "message missing 'sdp' for answer", None),
    ({"text": '{"id":7,"type":"ping"}'}, "type must be string", None),
    ({"text": '{"id":"a","type":"hello"}'}, "Unknown message type: hello", None),
    ({"binary": "7b226964223a2262222c2274797065223a2270696e67227d"}, None, None),
]


def test_signalling_messages_good_and_bad(rig):
    r = rig()
    r.start_streamer()
    connected = wait_until(lambda: [e for e in r.events() if e.get("event") == "connected"],
                           60, r.streamer)
    assert connected, r.dump()
    # The token travels percent-encoded and never shows in the log.
    assert connected[0]["query"] == TOKEN_QUERY
    assert r.streamer.wait_for_output("WebSocket is open", timeout=30), r.dump()

    for n, (order, log_text, reply) in enumerate(SIGNALLING_CASES):
        before_log = r.log()
        before_sent = len(r.from_streamer())
        r.order(**order)
        # A good message after the bad one is still handled: its echo marks the end.
        r.order(text=PING_AFTER % n)
        assert wait_until(lambda: PING_AFTER % n in r.from_streamer(), 30, r.streamer), \
            "case %d: %r%s" % (n, order, r.dump())
        sent = r.from_streamer()[before_sent:]
        expected = ([reply] if reply else []) + [PING_AFTER % n]
        assert sent == expected, (n, order, sent)
        new_log = r.log()[len(before_log):]
        if log_text:
            assert log_text in new_log, (n, order, new_log[-3000:])
        else:
            assert new_log.count("WebSocket: onMessage") == 1, (n, order, new_log)

    assert r.streamer.poll() is None, r.dump()
    assert TOKEN not in r.log() and "t%20ok" not in r.log()
    assert_clean(r.streamer)


@pytest.mark.parametrize("refuse", [False, True], ids=["nobody-listening", "upgrade-refused"])
def test_a_connection_that_never_opens_exits_1(make_sandbox, build_dir, refuse):
    sb = make_sandbox(settings=settings())
    if refuse:
        server = sb.start([PYTHON, os.path.join(KIT, "signalserver.py"), "--port",
                           str(SIGNAL_PORT), "--refuse"], name="signal", stdin=subprocess.PIPE)
        assert server.wait_for_output('"listening"', timeout=60), server.stderr()
    streamer = sb.start([os.path.join(build_dir, "streamer", "skycast"), "-v"], name="skycast")
    try:
        status = streamer.wait(timeout=120)
    except subprocess.TimeoutExpired:
        pytest.fail("skycast did not end:\n" + streamer.stdout()[-3000:])
    assert status == 1, streamer.stdout()[-3000:] + streamer.stderr()[-3000:]
    assert "WebSocket is open" not in streamer.stdout()
    assert TOKEN not in streamer.stdout()
    assert_clean(streamer)


# One reading of the address: a fragment ends it, and a host no host can be is refused.
@pytest.mark.parametrize("ws_url,connects", [
    ("ws://127.0.0.1:%d#x" % SIGNAL_PORT, True),
    ("ws://127.0.0.1#@10.99.0.9:%d" % SIGNAL_PORT, False),
    ("ws://127.0.0.1^x:%d" % SIGNAL_PORT, False),
    ("ws://127.0.0.1\\x:%d" % SIGNAL_PORT, False),
], ids=["fragment", "fragment-before-user", "caret", "backslash"])
def test_the_signalling_address_has_one_reading(make_sandbox, build_dir, ws_url, connects):
    sb = make_sandbox(settings=dict(settings(), wsUrl=ws_url))
    r = Rig(sb)
    r.sb_build = build_dir
    r.start_streamer()
    if connects:
        connected = wait_until(lambda: [e for e in r.events() if e.get("event") == "connected"],
                               60, r.streamer)
        assert connected and connected[0]["query"] == TOKEN_QUERY, r.dump()
        return
    try:
        status = r.streamer.wait(timeout=120)
    except subprocess.TimeoutExpired:
        pytest.fail("skycast did not end" + r.dump())
    # Refused as no URL (the error path), or read as the host before the fragment,
    # where nobody listens on port 80: never a connection elsewhere.
    assert status in (255, 1), r.dump()
    if "#" not in ws_url:
        assert status == 255 and "Error: " in r.log(), r.dump()
    assert not [e for e in r.events() if e.get("event") == "connected"], r.dump()
    assert TOKEN not in r.log()


# -- viewers ---------------------------------------------------------------------------

class Viewers:
    """Headless Chromium pages on the second host, one browser each."""

    def __init__(self, rig):
        self.rig = rig
        self.browsers = {}

    def open(self, vid, tag):
        profile = "/tmp/chromium-" + tag
        self.rig.sb.run(["mkdir", "-p", profile], check=True, peer=True)
        flags = chromium_flags(profile)
        url = "http://%s:%d/?id=%s&tag=%s" % (HOST_ADDRESS, SIGNAL_PORT, vid, tag)
        self.browsers[tag] = self.rig.sb.start([CHROMIUM] + flags + [url], name="chromium-" + tag,
                                               peer=True)
        return self.browsers[tag]

    def reports(self, tag):
        return [e["report"] for e in self.rig.events()
                if "page" in e and e["report"].get("tag") == tag]

    def last(self, tag):
        found = self.reports(tag)
        return found[-1] if found else None


def inbound(report, kind):
    for s in report["stats"]["inbound"]:
        if s["kind"] == kind:
            return s
    return {}


def media_problems(report):
    if report is None:
        return ["no report"]
    if "error" in report:
        return [report["error"]]
    missing = []
    video, audio = inbound(report, "video"), inbound(report, "audio")
    if not video.get("framesDecoded"):
        missing.append("no video frames decoded")
    if not audio.get("packetsReceived"):
        missing.append("no audio packets")
    reported = {s["ssrc"] for s in report["stats"]["remoteOutbound"] if s.get("reportsSent")}
    for kind, stream in (("video", video), ("audio", audio)):
        if stream.get("ssrc") not in reported:
            missing.append("no sender report for " + kind)
    return missing


@pytest.mark.skipif(CHROMIUM is None, reason="chromium is not installed")
def test_viewers_get_media_and_bridge_the_channels(rig, tmp_path):
    r = rig(page=True, second_host=True, mode="overlay")
    sb = r.sb
    for i, packet in enumerate(opus_packets(str(tmp_path))):
        sb.write_file("/sample-%d.opus" % i, packet)
    camera = sb.start(["ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                       "testsrc=size=320x240:rate=30", "-pix_fmt", "yuv420p", "-c:v", "libx264",
                       "-profile:v", "baseline", "-bf", "0", "-g", "30", "-f", "rtp",
                       "rtp://127.0.0.1:%d" % CAMERA_PORT, "-sdp_file", "/run/vantor/camera.sdp"],
                      name="camera")
    assert sb.wait_for_file("/run/vantor/camera.sdp", timeout=60), camera.stderr()
    link = sb.start([PYTHON, os.path.join(KIT, "linkpeer.py"), "--long", "281"], name="link")
    assert link.wait_for_output('"ready"', timeout=30), link.stderr()
    r.start_streamer()
    assert r.streamer.wait_for_output("WebSocket is open", timeout=60), r.dump()
    viewers = Viewers(r)
    procs = (r.streamer, camera, link)

    def fail(why, *tags):
        pages = "".join("\n--- page %s:\n%s" % (t, json.dumps(viewers.last(t))[-3000:]) for t in tags)
        pytest.fail(why + pages + r.dump())

    # One viewer: media, sender reports and the three channels.
    viewers.open("alpha", "a1")
    if wait_until(lambda: not media_problems(viewers.last("a1")), 120, *procs) is None:
        fail("alpha: %s" % media_problems(viewers.last("a1")), "a1")
    rc = lambda: [bytes.fromhex(e["rc"]) for e in json_lines(link) if "rc" in e]
    if not wait_until(lambda: JOYSTICK in rc(), 60, *procs):
        fail("no joystick datagram at 9000", "a1")
    assert all(d == JOYSTICK for d in rc()), rc()[:5]
    replies = lambda: [bytes.fromhex(e["reply"]) for e in json_lines(link) if "reply" in e]
    if not wait_until(lambda: b"page alpha" in replies(), 60, *procs):
        fail("the page's telemetry did not come back to the link peer", "a1")
    tele = lambda t: viewers.last(t)["channels"].get("telemetry", {}).get("last", [])
    if not wait_until(lambda: any(bytes(m).startswith(b"link ") for m in tele("a1")), 60, *procs):
        fail("relay datagrams did not reach the page", "a1")
    # Datagrams longer than a frame are dropped whole, never cut.
    assert all(bytes(m).startswith(b"link ") for m in tele("a1")), tele("a1")
    record = struct.pack("<ii", 2500, 2000)
    abr = lambda: sb.exists("/run/vantor/abr.bin") and sb.read_file("/run/vantor/abr.bin", binary=True)
    if wait_until(lambda: abr() == record, 60, *procs) is None:
        fail("abr.bin holds %r" % (abr(),), "a1")

    # About 50 Opus packets a second (generous bounds: this is no speed test).
    first = viewers.last("a1")
    time.sleep(5)
    second = viewers.last("a1")
    rate = ((inbound(second, "audio")["packetsReceived"] - inbound(first, "audio")["packetsReceived"])
            * 1000.0 / (second["t"] - first["t"]))
    assert 30 <= rate <= 70, rate

    # A second viewer joins the running stream; then its id asks again and replaces it.
    viewers.open("beta", "b1")
    if wait_until(lambda: not media_problems(viewers.last("b1")), 120, *procs) is None:
        fail("beta: %s" % media_problems(viewers.last("b1")), "b1")
    assert r.log().count("Stream started") == 1, r.dump()
    viewers.open("beta", "b2")
    if wait_until(lambda: not media_problems(viewers.last("b2")), 120, *procs) is None:
        fail("beta again: %s" % media_problems(viewers.last("b2")), "b2")
    # The replaced peer ends, and its end does not take its successor along.
    ended = ("failed", "closed", "disconnected")
    if not wait_until(lambda: viewers.last("b1")["connectionState"] in ended, 90, *procs):
        fail("the replaced peer did not end", "b1", "b2")
    decoded = inbound(viewers.last("b2"), "video")["framesDecoded"]
    mark = len(r.log())
    if not wait_until(lambda: r.log().count("Clients: 2", mark) and
                      inbound(viewers.last("b2"), "video")["framesDecoded"] > decoded, 30, *procs):
        fail("the new beta lost its place", "b2")
    viewers.browsers["b1"].kill()

    # The signalling connection goes: the viewers stay and the program drains.
    r.order(close=True)
    if not wait_until(lambda: "WebSocket is closed" in r.log(), 30, *procs):
        fail("no closed state in the status pass")
    assert r.streamer.poll() is None
    decoded = inbound(viewers.last("a1"), "video")["framesDecoded"]
    assert wait_until(lambda: inbound(viewers.last("a1"), "video")["framesDecoded"] > decoded, 30)

    # alpha leaves with a goodbye, beta's browser just goes: both are removed, the stream
    # stops with the last one, and the program ends as the service manager expects.
    r.order(viewer="alpha", message={"type": "leave"})
    viewers.browsers["b2"].kill()
    if not wait_until(lambda: "Stream stopped" in r.log(), 120, r.streamer):
        fail("the stream did not stop")
    try:
        status = r.streamer.wait(timeout=120)
    except subprocess.TimeoutExpired:
        fail("skycast did not drain")
    assert status == 2, r.dump()
    assert "Cleaning up..." in r.log()
    assert TOKEN not in r.log()
    assert_clean(r.streamer)


# -- the camera fails under connected viewers ----------------------------------------------

AIORTC_VIEWER = os.path.join(KIT, "aiortcviewer.py")


def start_camera(sb, name):
    """The camera's RTP step as ffmpeg: every start has a new SSRC, sequence and timestamp
    base. Noise keeps it at about 3 Mbit/s, so 8 s of backlog is more than a socket holds."""
    camera = sb.start(["ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                       "testsrc=size=640x480:rate=30,noise=alls=30:allf=t", "-pix_fmt", "yuv420p",
                       "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency",
                       "-b:v", "3M", "-maxrate", "3M", "-bufsize", "1M",
                       "-profile:v", "baseline", "-bf", "0", "-g", "30", "-f", "rtp",
                       "rtp://127.0.0.1:%d" % CAMERA_PORT, "-sdp_file", "/run/vantor/camera.sdp"],
                      name=name)
    assert sb.wait_for_file("/run/vantor/camera.sdp", timeout=60), camera.stderr()
    return camera


class Counts:
    """What an aiortc viewer decoded, from its JSON lines."""

    def __init__(self, proc):
        self.proc = proc

    def reports(self):
        return [e for e in json_lines(self.proc) if "t" in e]

    def rate(self, kind, seconds=2.0):
        """Frames a second over the latest `seconds`; 0 while there is too little to say."""
        found = self.reports()
        if not found or found[-1]["t"] - found[0]["t"] < seconds:
            return 0.0
        last = found[-1]
        first = next(e for e in reversed(found) if last["t"] - e["t"] >= seconds)
        return (last[kind] - first[kind]) / (last["t"] - first["t"])

    def worst_audio_second(self, since):
        """The fewest audio frames decoded in any one second after `since` (monotonic)."""
        found = [e for e in self.reports() if e["t"] >= since]
        worst = None
        for i, e in enumerate(found):
            later = [f for f in found[i:] if f["t"] - e["t"] >= 1.0]
            if later:
                got = (later[0]["audio"] - e["audio"]) / (later[0]["t"] - e["t"])
                worst = got if worst is None else min(worst, got)
        return worst


def test_viewers_keep_video_and_audio_through_a_camera_restart_and_stall(rig, tmp_path):
    r = rig(second_host=True, mode="overlay")
    sb = r.sb
    for i, packet in enumerate(opus_packets(str(tmp_path))):
        sb.write_file("/sample-%d.opus" % i, packet)
    camera = start_camera(sb, "camera")
    r.start_streamer()
    assert r.streamer.wait_for_output("WebSocket is open", timeout=60), r.dump()
    viewer = sb.start([PYTHON, AIORTC_VIEWER, "ws://%s:%d/viewer?id=air" % (HOST_ADDRESS, SIGNAL_PORT)],
                      name="aiortc", peer=True)
    counts = Counts(viewer)

    def settled(why):
        # Video back at about the camera's 30 fps within a few seconds (generous bounds).
        if wait_until(lambda: counts.rate("video") >= 24, 20, r.streamer, viewer) is None:
            pytest.fail("%s: video at %.1f fps\n--- viewer:\n%s%s" % (
                why, counts.rate("video"), viewer.stdout()[-2000:] + viewer.stderr()[-2000:],
                r.dump()))

    settled("first picture")
    assert r.log().count("Stream started") == 1, r.dump()

    # The camera's RTP step is killed and started again: a new SSRC, sequence and timestamps.
    since = time.monotonic()
    camera.kill()
    camera.wait(timeout=30)
    time.sleep(2)
    camera = start_camera(sb, "camera-2")
    settled("after the restart")

    # The camera stalls for 8 s, then goes on and sends its backlog at once.
    camera.send_signal(signal.SIGSTOP)
    time.sleep(8)
    camera.send_signal(signal.SIGCONT)
    # nsenter, the camera's parent, stopped itself along with its child.
    camera.popen.send_signal(signal.SIGCONT)
    settled("after the stall")
    # Still there a while later: the backlog did not leave the stream behind for good.
    time.sleep(6)
    settled("a while after the stall")
    # The audio went on at its pace through all of it (50 a second; generous bound).
    worst = counts.worst_audio_second(since + 1)
    assert worst is not None and worst >= 30, (worst, viewer.stdout()[-3000:])
    assert r.streamer.poll() is None and viewer.poll() is None, r.dump()
    assert_clean(r.streamer)


SDP_HEAD = ("v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=camera\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
            "m=video %d RTP/AVP 96\r\n" % CAMERA_PORT)


def test_a_camera_sdp_without_a_usable_rtpmap_fails_only_that_viewer(rig):
    r = rig(second_host=True)  # an address to gather candidates on
    r.sb.write_file("/run/vantor/camera.sdp", SDP_HEAD)
    r.start_streamer()
    assert r.streamer.wait_for_output("WebSocket is open", timeout=60), r.dump()
    offers = lambda vid: [m for m in map(json.loads, r.from_streamer())
                          if m.get("id") == vid and m.get("type") == "offer"]

    r.order(text='{"id":"v1","type":"request"}')
    r.order(text=PING_AFTER % 1)
    assert wait_until(lambda: PING_AFTER % 1 in r.from_streamer(), 30, r.streamer), r.dump()
    # The library's type error for that viewer; the program goes on.
    assert "type must be number, but is null" in r.log(), r.dump()
    assert r.streamer.poll() is None, r.dump()

    # The camera's SDP becomes usable: the next viewer gets its offer.
    r.sb.write_file("/run/vantor/camera.sdp", SDP_HEAD + "a=rtpmap:96 H264/90000\r\n")
    r.order(text='{"id":"v2","type":"request"}')
    assert wait_until(lambda: offers("v2"), 60, r.streamer), r.dump()
    assert "m=video" in offers("v2")[0]["sdp"]
    assert not offers("v1")
    assert_clean(r.streamer)
