#!/usr/bin/env python3
"""What a viewer costs the streamer: skycast in the unit sandbox with a 2 Mbit/s camera
stream (ffmpeg), its signalling server, and aiortc viewers on the sandbox's second host,
added one by one up to VIEWERS. Prints, for each count, skycast's resident memory and
its CPU time per packet sent (video and audio, all viewers), then the memory each added
viewer costs. Needs root; run by scripts/bench."""

import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
KIT = os.path.join(SOURCE, "tests", "kit")
sys.path.insert(0, KIT)
from opussamples import opus_packets  # noqa: E402
from unitsandbox import HOST_ADDRESS, PYTHON, Sandbox  # noqa: E402

VIEWERS = int(os.environ.get("VIEWERS", "8"))
SETTLE = 8      # seconds for a new viewer to connect and the memory to settle
WINDOW = 10     # seconds of measuring at each count
PORT = 8090


def proc_stats(pid):
    with open("/proc/%d/status" % pid) as f:
        rss = next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = int(fields[11]) + int(fields[12])
    return rss, ticks / os.sysconf("SC_CLK_TCK")


def received(viewers):
    total = 0
    for v in viewers:
        last = [json.loads(l) for l in v.stdout().splitlines() if l.startswith('{"video"')]
        if last:
            total += last[-1]["video_packets"] + last[-1]["audio_packets"]
    return total


def main():
    build = os.environ.get("VANTOR_BUILD_DIR", os.path.join(SOURCE, "build"))
    settings = {"wsUrl": "ws://127.0.0.1:%d" % PORT, "token": "bench", "stunServers": [],
                "turnServers": []}
    with Sandbox(settings=settings, build_dir=build, second_host=True, mode="overlay") as sb:
        tmp = tempfile.mkdtemp()
        for i, packet in enumerate(opus_packets(tmp)):
            sb.write_file("/sample-%d.opus" % i, packet)
        server = sb.start([PYTHON, os.path.join(KIT, "signalserver.py"), "--port", str(PORT)],
                          name="signal", stdin=subprocess.PIPE)
        server.wait_for_output('"listening"', timeout=60)
        sb.start(["ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                  "testsrc=size=640x480:rate=30", "-pix_fmt", "yuv420p", "-c:v", "libx264",
                  "-profile:v", "baseline", "-bf", "0", "-g", "30", "-b:v", "2M", "-maxrate", "2M",
                  "-bufsize", "1M", "-f", "rtp", "rtp://127.0.0.1:5004", "-sdp_file",
                  "/run/vantor/camera.sdp"], name="camera")
        sb.wait_for_file("/run/vantor/camera.sdp", timeout=60)
        skycast = sb.start([os.path.join(build, "streamer", "skycast")], name="skycast")
        time.sleep(3)
        pid = skycast.pid
        viewers, rows = [], []
        for n in range(1, VIEWERS + 1):
            viewers.append(sb.start([PYTHON, os.path.join(KIT, "aiortcviewer.py"), "--every", "1",
                                     "ws://%s:%d/viewer?id=v%d" % (HOST_ADDRESS, PORT, n)],
                                    name="viewer-%d" % n, peer=True))
            time.sleep(SETTLE)
            rss0, cpu0 = proc_stats(pid)
            got0 = received(viewers)
            time.sleep(WINDOW)
            rss1, cpu1 = proc_stats(pid)
            got1 = received(viewers)
            packets = max(got1 - got0, 1)
            rows.append((n, rss1, (cpu1 - cpu0) / packets * 1e6, packets / WINDOW))
            print("%d viewer(s): RSS %.2f MB, CPU %.1f us per packet sent (%.0f packets/s)"
                  % (n, rss1 / 1024.0, rows[-1][2], rows[-1][3]), flush=True)
        if skycast.poll() is not None:
            sys.exit("skycast ended: " + skycast.stderr()[-2000:])
        if len(rows) > 1:
            per = (rows[-1][1] - rows[0][1]) / 1024.0 / (rows[-1][0] - rows[0][0])
            print("memory per added viewer: %.2f MB (1 -> %d viewers)" % (per, rows[-1][0]))


if __name__ == "__main__":
    main()
