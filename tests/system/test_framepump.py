"""framepump-testsrc in the unit sandbox: the real encoder and RTSP server against
ffprobe, ffmpeg, GStreamer and the kit's RFC-only RTSP client."""

import json
import os
import signal
import time

import pytest

from unitsandbox import PYTHON

URL = "rtsp://127.0.0.1:554/usb/0"
HANDOVER = "/run/vantor/abr.bin"
KIT = os.path.join(os.environ.get("VANTOR_SOURCE_DIR", ""), "tests", "kit")


def binary():
    return os.path.join(os.environ["VANTOR_BUILD_DIR"], "camera", "framepump-testsrc")


def record(available, incoming):
    return available.to_bytes(4, "little", signed=True) + incoming.to_bytes(4, "little", signed=True)


class Unit:
    """A sandbox whose settings name the camera; framepump-testsrc started in it."""

    def __init__(self, make_sandbox, codec="h264", size="640x360", bitrate=2000, args=(), second_host=False):
        self.sb = make_sandbox(second_host=second_host, settings={
            "camUrl": URL,
            "cameraSettings": {"codec": codec, "bitrate": bitrate, "resolutionPreset": size}})
        self.proc = self.sb.start([binary(), "-v"] + list(args), name="framepump")
        probe = "import socket; socket.create_connection(('127.0.0.1', 554), timeout=2).close()"
        end = time.monotonic() + 60
        while self.sb.run([PYTHON, "-c", probe]).returncode != 0:
            assert self.proc.poll() is None, self.proc.stdout() + self.proc.stderr()
            assert time.monotonic() < end, "no RTSP server on port 554"
            time.sleep(0.1)

    def run(self, argv, timeout=120):
        return self.sb.run(argv, timeout=timeout)

    def client(self, *args, name=None):
        """The kit's RTSP client in the background; its JSON lines come out on stdout."""
        return self.sb.start([PYTHON, os.path.join(KIT, "rtspclient.py"), URL] + list(args), name=name)

    def client_lines(self, proc):
        return [json.loads(l) for l in proc.stdout().splitlines() if l.strip()]

    def summary(self, proc, timeout=120):
        proc.wait(timeout)
        assert proc.returncode == 0, proc.stderr()
        return self.client_lines(proc)[-1]["summary"]

    def set_handover(self, available, incoming):
        # As the streamer writes it: a whole new file put in place.
        tmp = self.sb.host_path(HANDOVER + ".new")
        with open(tmp, "wb") as f:
            f.write(record(available, incoming))
        os.replace(tmp, self.sb.host_path(HANDOVER))

    def alive(self):
        return self.proc.poll() is None


@pytest.mark.parametrize("codec,size,name", [("h264", "640x360", "h264"), ("h265", "320x240", "hevc")])
@pytest.mark.parametrize("transport", ["udp", "tcp"])
def test_ffprobe_and_ffmpeg_decode_the_configured_stream(make_sandbox, codec, size, name, transport):
    unit = Unit(make_sandbox, codec=codec, size=size)
    width, height = (int(v) for v in size.split("x"))

    probe = unit.run(["ffprobe", "-v", "error", "-rtsp_transport", transport, "-select_streams", "v",
                      "-show_entries", "stream=codec_name,profile,width,height", "-of", "json", URL])
    assert probe.returncode == 0, probe.stderr
    stream = json.loads(probe.stdout)["streams"][0]
    assert stream == {"codec_name": name, "profile": "Main", "width": width, "height": height}

    decode = unit.run(["ffmpeg", "-v", "error", "-rtsp_transport", transport, "-i", URL,
                       "-frames:v", "60", "-f", "framemd5", "-"])
    assert decode.returncode == 0, decode.stderr
    frames = [l for l in decode.stdout.splitlines() if l and not l.startswith("#")]
    assert len(frames) == 60
    # A moving pattern: the decoded pictures differ.
    assert len({l.split(",")[-1] for l in frames}) > 30
    assert unit.alive()


def test_gstreamer_rtspsrc_over_tcp(make_sandbox):
    unit = Unit(make_sandbox)
    gst = unit.run(["gst-launch-1.0", "-q", "rtspsrc", "location=" + URL, "protocols=tcp", "!",
                    "rtph264depay", "!", "h264parse", "!", "avdec_h264", "!",
                    "identity", "eos-after=30", "!", "fakesink"])
    assert gst.returncode == 0, gst.stdout + gst.stderr
    assert unit.alive()


def test_udp_and_tcp_clients_share_sequence_numbers_with_own_ssrcs(make_sandbox):
    unit = Unit(make_sandbox)
    udp = unit.client("--transport", "udp", "--seconds", "4", name="udp")
    tcp = unit.client("--transport", "tcp", "--seconds", "4", name="tcp")
    got = {}
    for kind, proc in (("udp", udp), ("tcp", tcp)):
        summary = unit.summary(proc)
        assert summary["bad"] == 0
        got[kind] = summary
        ssrcs = {p[2] for p in summary["packets"]}
        assert ssrcs == {unit.client_lines(proc)[0]["ssrc"]}, kind
    assert got["udp"]["packets"][0][2] != got["tcp"]["packets"][0][2]
    by_seq = {p[0]: p for p in got["udp"]["packets"]}
    common = [p for p in got["tcp"]["packets"] if p[0] in by_seq]
    assert len(common) > 100
    for p in common:
        # The same packet: timestamp, marker and payload, only the SSRC is the client's.
        assert by_seq[p[0]][1] == p[1] and by_seq[p[0]][3:] == p[3:]
    assert got["tcp"]["rtcp"] > 0


@pytest.mark.parametrize("transport", ["tcp", "udp"])
def test_client_killed_mid_stream_leaves_the_server_serving(make_sandbox, transport):
    unit = Unit(make_sandbox)
    victim = unit.sb.start(["ffmpeg", "-v", "error", "-rtsp_transport", transport, "-i", URL,
                            "-c", "copy", "-f", "null", "-", "-progress", "pipe:1"], name="victim")
    end = time.monotonic() + 60
    while "frame=" not in victim.stdout() or victim.stdout().rsplit("frame=", 1)[1].startswith("0\n"):
        assert victim.poll() is None, victim.stderr()
        assert time.monotonic() < end, "the first client got no frames"
        time.sleep(0.1)
    victim.send_signal(signal.SIGKILL)
    victim.wait(30)

    summary = unit.summary(unit.client("--transport", "tcp", "--seconds", "2"))
    assert len(summary["packets"]) > 30 and summary["bad"] == 0
    assert unit.alive()


def test_slow_tcp_reader_gets_clean_interleaved_frames(make_sandbox):
    unit = Unit(make_sandbox, size="1280x720", bitrate=4000)
    summary = unit.summary(unit.client("--transport", "tcp", "--seconds", "4", "--pause", "0.05"))
    assert summary["bad"] == 0
    assert len(summary["packets"]) > 10
    assert unit.alive()


def test_handover_record_lowers_and_restores_the_bitrate(make_sandbox):
    unit = Unit(make_sandbox, bitrate=2000)
    watch = unit.client("--transport", "tcp", "--seconds", "90", "--report-every", "1", name="watch")

    def windows():
        return [l["kbps"] for l in unit.client_lines(watch) if "kbps" in l]

    def wait_window(accept, after, what):
        end = time.monotonic() + 60
        while time.monotonic() < end:
            seen = windows()[after:]
            if any(accept(k) for k in seen):
                return len(windows())
            assert watch.poll() is None, watch.stderr()
            time.sleep(0.2)
        pytest.fail("%s: windows %s" % (what, windows()[after:]))

    # A steady start near the configured 2000 kbit/s.
    at = wait_window(lambda k: k > 1300, 1, "configured bitrate")
    unit.set_handover(500, 450)     # 90 % of 500: 450 kbit/s
    at = wait_window(lambda k: k < 700, at, "lowered bitrate")
    unit.set_handover(5000, 4000)   # above the configured: back to it
    wait_window(lambda k: k > 1300, at + 1, "restored bitrate")
    assert unit.alive()
    watch.kill()


@pytest.mark.parametrize("args,line", [
    ([], "[critical] USB devices not found!"),
    (["-D", "/dev/null"], "[error] Error: '/dev/null' is not a V4L2 device"),
])
def test_camera_program_without_a_camera_ends_with_status_1(make_sandbox, args, line):
    sb = make_sandbox(settings={"camUrl": URL})
    done = sb.run([os.path.join(os.environ["VANTOR_BUILD_DIR"], "camera", "framepump"), "-v"] + args)
    assert done.returncode == 1, done.stdout + done.stderr
    assert line in done.stdout


# Opens N TCP connections to the RTSP port and holds them; each one silent, or with the
# start of a request that never ends. Prints {"open": n} once all are made (or the time
# is up), then {"closed": n} each second: how many the server has closed so far.
HOLD_CONNECTIONS = r'''
import json, select, socket, sys, time
count, kind = int(sys.argv[1]), sys.argv[2]
socks, pending, made = [], [], 0
end = time.monotonic() + 120
while (pending or made < count) and time.monotonic() < end:
    # A few at a time, as one host would: none lost to a full listen queue.
    while made < count and len(pending) < 64:
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", 554))
        pending.append(s)
        made += 1
    poll = select.poll()
    by_fd = {s.fileno(): s for s in pending}
    for fd in by_fd:
        poll.register(fd, select.POLLOUT)
    for fd, _ in poll.poll(1000):
        s = by_fd[fd]
        pending.remove(s)
        if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
            if kind == "partial":
                try:
                    s.send(b"OPTIONS rtsp://127.0.0.1:554/usb/0 RTSP/1.0\r\nCSeq: 1\r\n")
                except OSError:
                    pass
            socks.append(s)
print(json.dumps({"open": len(socks)}), flush=True)
closed = set()
while True:
    for s in socks:
        if s in closed:
            continue
        try:
            if s.recv(4096) == b"":
                closed.add(s)
        except BlockingIOError:
            pass
        except OSError:
            closed.add(s)
    print(json.dumps({"closed": len(closed)}), flush=True)
    time.sleep(1)
'''

# An interleaved client that SETUPs and PLAYs, then never reads again. A small receive
# buffer, so the server's output stops moving soon.
STALLED_CLIENT = r'''
import socket, sys, time
host = sys.argv[1]
url = "rtsp://%s:554/usb/0" % host
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
s.settimeout(20)
s.connect((host, 554))
buf = b""
def ask(lines):
    global buf
    s.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
    while b"\r\n\r\n" not in buf:
        buf += s.recv(65536)
    head, _, buf = buf.partition(b"\r\n\r\n")
    length = 0
    for l in head.decode().split("\r\n"):
        if l.lower().startswith("content-length:"):
            length = int(l.split(":")[1])
    while len(buf) < length:
        buf += s.recv(65536)
    buf = buf[length:]
    return head.decode()
ask(["DESCRIBE %s RTSP/1.0" % url, "CSeq: 1", "Accept: application/sdp"])
head = ask(["SETUP %s/track1 RTSP/1.0" % url, "CSeq: 2", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1"])
session = [l.split(":", 1)[1].strip().split(";")[0] for l in head.split("\r\n") if l.lower().startswith("session:")][0]
ask(["PLAY %s RTSP/1.0" % url, "CSeq: 3", "Session: " + session])
print("playing", flush=True)
time.sleep(600)
'''


def rtsp_connections(unit):
    """The server's established RTSP connections."""
    ss = unit.run(["ss", "-Htn", "state", "established", "( sport = :554 )"])
    assert ss.returncode == 0, ss.stderr
    return len([l for l in ss.stdout.splitlines() if l.strip()])


def ffprobe_plays(unit, transport="tcp", timeout=60):
    """ffprobe finds the stream's codec; the error text when it does not."""
    try:
        probe = unit.run(["ffprobe", "-v", "error", "-rtsp_transport", transport, "-select_streams", "v",
                          "-show_entries", "stream=codec_name", "-of", "csv=p=0", URL], timeout=timeout)
    except Exception as e:  # noqa: BLE001 - a hang is a failure like any other
        return "ffprobe: %s" % e
    if probe.returncode != 0 or probe.stdout.strip() != "h264":
        return "ffprobe %d: %s %s" % (probe.returncode, probe.stdout, probe.stderr)
    return None


@pytest.mark.parametrize("kind", ["silent", "partial"])
def test_idle_connections_leave_room_for_a_new_client(make_sandbox, kind):
    unit = Unit(make_sandbox)
    # More than select can watch: without limits they take every descriptor the server has.
    count = 1200
    hold = unit.sb.start([PYTHON, "-c", HOLD_CONNECTIONS, str(count), kind], name="idle")
    assert hold.wait_for_output('"open"', timeout=150), hold.stderr()
    opened = json.loads(hold.stdout().splitlines()[0])["open"]
    assert opened >= 1000, hold.stdout()

    def taken():
        out = unit.proc.stdout()
        return out.count("new rtsp client ") + out.count("refuse rtsp client ")

    # Time for the server to take every one of them (it used to take one each frame).
    end = time.monotonic() + 90
    while taken() < opened and time.monotonic() < end:
        time.sleep(0.5)
    assert ffprobe_plays(unit) is None, ffprobe_plays(unit)
    # The idle ones are closed within seconds, not left to the keep-alive.
    end = time.monotonic() + 30
    while rtsp_connections(unit) > 0:
        assert time.monotonic() < end, "%d connections still held" % rtsp_connections(unit)
        time.sleep(0.5)
    assert unit.alive()
    hold.kill()


@pytest.mark.parametrize("vanishes", [False, True], ids=["stops-reading", "vanishes"])
def test_stalled_interleaved_client_is_dropped(make_sandbox, vanishes):
    unit = Unit(make_sandbox, size="1280x720", bitrate=4000, second_host=vanishes)
    host = "10.99.0.1" if vanishes else "127.0.0.1"
    client = unit.sb.start([PYTHON, "-c", STALLED_CLIENT, host], name="stalled", peer=vanishes)
    assert client.wait_for_output("playing", timeout=60), client.stderr()
    assert rtsp_connections(unit) == 1
    if vanishes:
        # The viewer's host goes away: nothing the server sends is acknowledged any more.
        unit.sb.run(["ip", "link", "set", "eth0", "down"], peer=True, check=True)

    end = time.monotonic() + 90
    while rtsp_connections(unit) != 0:
        assert time.monotonic() < end, "the stalled client is still held"
        time.sleep(1)
    # The server goes on serving.
    assert ffprobe_plays(unit) is None, ffprobe_plays(unit)
    assert unit.alive()


@pytest.mark.parametrize("call", ["SendFrame", "GetStream"])
def test_an_encoder_that_fails_every_frame_ends_the_program(make_sandbox, call):
    sb = make_sandbox(settings={"camUrl": URL, "cameraSettings": {"codec": "h264", "bitrate": 2000,
                                                                  "resolutionPreset": "320x240"}})
    # The stand-in's fault seam: the named call fails every time.
    proc = sb.start([binary(), "-v"], name="framepump", env={"RKMPI_FAIL": call})
    try:
        proc.wait(60)
    except Exception:  # noqa: BLE001
        pytest.fail("framepump still runs with an encoder that fails every frame")
    assert proc.returncode == 1, proc.stdout() + proc.stderr()
    log = sb.read_file("/var/log/vantor/framepump.log")
    assert "too much errors, exiting..." in log
    assert "RK_MPI_VENC_%s fail" % call in log


def ffprobe_packets(unit, seconds, transport):
    """(pts seconds, bytes) of each video packet ffprobe reads in the first seconds."""
    probe = unit.run(["ffprobe", "-v", "error", "-rtsp_transport", transport, "-select_streams", "v:0",
                      "-show_entries", "packet=pts_time,size", "-of", "csv=p=0",
                      "-read_intervals", "%%+%d" % seconds, URL], timeout=60)
    assert probe.returncode == 0, probe.stderr
    packets = []
    for line in probe.stdout.splitlines():
        fields = line.split(",")
        # The very first packet may come before any timestamp is known.
        if len(fields) >= 2 and fields[0] != "N/A":
            packets.append((float(fields[0]), int(fields[1])))
    return packets


def window_kbps(packets, width=2.0):
    """kbit/s of each whole window of the packets' media time."""
    start, end = packets[0][0], packets[-1][0]
    windows = []
    t = start
    while t + width <= end:
        size = sum(s for p, s in packets if t <= p < t + width)
        windows.append(size * 8 / 1000.0 / width)
        t += width
    return windows


@pytest.mark.parametrize("codec,transport", [("h264", "tcp"), ("h265", "udp")])
def test_ffprobe_measures_the_configured_constant_bitrate_and_each_change(make_sandbox, codec, transport):
    unit = Unit(make_sandbox, codec=codec, size="640x360", bitrate=4000)
    for available, expected in ((None, 4000), (3000, 2700), (5000, 4000)):
        if available is not None:
            unit.set_handover(available, available)
            time.sleep(1.0)  # a change shows within about a second
        packets = ffprobe_packets(unit, 5, transport)
        pts = [p for p, _ in packets]
        assert all(b > a for a, b in zip(pts, pts[1:])), "timestamps not increasing: %s" % pts
        windows = window_kbps(packets)
        assert len(windows) >= 2, packets
        assert all(abs(k - expected) <= expected * 0.1 for k in windows), (expected, windows)
    assert unit.alive()
