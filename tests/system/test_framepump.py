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

    def __init__(self, make_sandbox, codec="h264", size="640x360", bitrate=2000, args=()):
        self.sb = make_sandbox(settings={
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
