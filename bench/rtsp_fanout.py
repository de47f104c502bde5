#!/usr/bin/env python3
"""The camera encoder's fan-out: framepump-testsrc at 1280x720 and 4 Mbit/s in the unit
sandbox with sixteen RTSP clients (half over TCP, half over UDP) for ten seconds. Prints,
per client, the frames (distinct RTP timestamps) and packets it got and the sequence
gaps it saw, next to what one client alone gets. Needs root; run by scripts/bench."""

import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
KIT = os.path.join(os.path.dirname(HERE), "tests", "kit")
sys.path.insert(0, KIT)
from unitsandbox import PYTHON, Sandbox  # noqa: E402

URL = "rtsp://127.0.0.1:554/usb/0"
SECONDS = 10


def client_result(proc):
    proc.wait(SECONDS + 60)
    summary = [json.loads(l) for l in proc.stdout().splitlines() if l.strip()][-1]["summary"]
    packets = summary["packets"]
    frames = len({p[1] for p in packets})
    gaps = sum(1 for a, b in zip(packets, packets[1:]) if (b[0] - a[0]) & 0xFFFF != 1)
    return frames, len(packets), gaps


def run(sb, count):
    procs = [sb.start([PYTHON, os.path.join(KIT, "rtspclient.py"), URL, "--seconds", str(SECONDS),
                       "--transport", "tcp" if i % 2 == 0 else "udp"], name="client-%d" % i)
             for i in range(count)]
    return [client_result(p) for p in procs]


def main():
    build = os.environ.get("VANTOR_BUILD_DIR", os.path.join(os.path.dirname(HERE), "build"))
    settings = {"camUrl": URL,
                "cameraSettings": {"codec": "h264", "bitrate": 4000, "resolutionPreset": "1280x720"}}
    with Sandbox(settings=settings, build_dir=build) as sb:
        camera = sb.start([os.path.join(build, "camera", "framepump-testsrc")], name="framepump")
        probe = "import socket; socket.create_connection(('127.0.0.1', 554), timeout=2).close()"
        while sb.run([PYTHON, "-c", probe]).returncode != 0:
            if camera.poll() is not None:
                sys.exit("framepump-testsrc ended: " + camera.stderr())
            time.sleep(0.2)
        alone = run(sb, 1)[0]
        print("one client: %d frames, %d packets, %d gaps in %d s" % (alone + (SECONDS,)))
        results = run(sb, 16)
        for i, (frames, packets, gaps) in enumerate(results):
            print("client %2d (%s): %d frames, %d packets, %d gaps"
                  % (i, "tcp" if i % 2 == 0 else "udp", frames, packets, gaps))
        worst = min(r[0] for r in results)
        print("sixteen clients: the worst got %d frames, %.0f %% of one client alone"
              % (worst, 100.0 * worst / max(alone[0], 1)))


if __name__ == "__main__":
    main()
