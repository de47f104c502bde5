"""The rtc layer against headless Chromium: video decodes, audio arrives, sender
reports are seen for both sources, and data channel messages cross both ways.

The peer program (lib/rtc/chromium_peer) runs on the sandbox's first host, Chromium on
the second one, since Chromium gathers no candidates on loopback.
"""

import json
import os
import shutil
import time

import pytest

from opussamples import opus_packets
from unitsandbox import HOST_ADDRESS, PYTHON
from webpeers import chromium_flags

KIT = os.path.join(os.environ.get("VANTOR_SOURCE_DIR", ""), "tests", "kit")
VIDEO_PORT = 5004
RELAY_PORT = 8089
LABELS = ("joystick", "telemetry", "bitrate")
BINARY_PING = [0, 1, 2, 253, 254, 255]
CHROMIUM = shutil.which("chromium")


def latest_page_report(relay):
    last = None
    for line in relay.stdout().splitlines():
        try:
            item = json.loads(line)
        except ValueError:
            continue
        page = item.get("page")
        if isinstance(page, dict) and ("stats" in page or "error" in page):
            last = page
    return last


def problems(report):
    """What is still missing in a page report (empty when everything holds)."""
    if report is None:
        return ["no report from the page"]
    if "error" in report:
        return ["page error: " + report["error"]]
    missing = []
    inbound = {s["kind"]: s for s in report["stats"]["inbound"]}
    video, audio = inbound.get("video"), inbound.get("audio")
    if not video or not video.get("framesDecoded"):
        missing.append("no video frames decoded")
    if not audio or not audio.get("packetsReceived"):
        missing.append("no audio packets received")
    reported = {s["ssrc"] for s in report["stats"]["remoteOutbound"] if s.get("reportsSent")}
    for kind, stream in (("video", video), ("audio", audio)):
        if not stream or stream["ssrc"] not in reported:
            missing.append("no sender report for the %s source" % kind)
    for label in LABELS:
        ch = report["channels"].get(label)
        if not ch:
            missing.append("channel %s not announced" % label)
            continue
        if "ping " + label not in ch["texts"]:
            missing.append("channel %s: text not echoed" % label)
        if BINARY_PING + [len(label)] not in ch["binaries"]:
            missing.append("channel %s: binary not echoed" % label)
    return missing


@pytest.mark.skipif(CHROMIUM is None, reason="chromium is not installed")
def test_chromium_decodes_media_and_talks_on_data_channels(make_sandbox, build_dir, tmp_path):
    peer_program = os.path.join(build_dir, "lib", "rtc", "chromium_peer")
    assert os.access(peer_program, os.X_OK), "build the chromium_peer target first"
    sb = make_sandbox(second_host=True)
    for i, frame in enumerate(opus_packets(str(tmp_path))):
        sb.write_file("/tmp/opus/%05d.opus" % i, frame)

    relay = sb.start([PYTHON, os.path.join(KIT, "browserrelay.py"), "--listen", HOST_ADDRESS,
                      "--port", str(RELAY_PORT), "--", peer_program, "--video-port", str(VIDEO_PORT),
                      "--opus-dir", "/tmp/opus"], name="relay")
    assert relay.wait_for_output('"offer"', timeout=90), relay.stdout() + relay.stderr()

    ffmpeg = sb.start(["ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
              "testsrc=size=320x240:rate=30", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-profile:v", "baseline", "-bf", "0",
              "-g", "30", "-f", "rtp", "rtp://127.0.0.1:%d" % VIDEO_PORT], name="ffmpeg")

    profile = "/tmp/chromium-profile"
    sb.run(["mkdir", "-p", profile], check=True, peer=True)
    flags = chromium_flags(profile)
    browser = sb.start([CHROMIUM] + flags + ["http://%s:%d/" % (HOST_ADDRESS, RELAY_PORT)],
                       name="chromium", peer=True)

    end = time.monotonic() + 120
    missing = ["not looked yet"]
    while time.monotonic() < end and missing:
        missing = problems(latest_page_report(relay))
        if any(p.poll() is not None for p in (relay, browser, ffmpeg)):
            break
        time.sleep(0.5)
    assert not missing, "%s\n--- last page report:\n%s\n--- peer:\n%s\n%s\n--- chromium:\n%s" % (
        missing, json.dumps(latest_page_report(relay))[-4000:],
        "\n".join(l for l in relay.stdout().splitlines() if not l.startswith('{"page"'))[-4000:],
        relay.stderr()[-6000:], browser.stderr()[-4000:]) + "\n--- ffmpeg:\n" + ffmpeg.stderr()[-2000:]

    # The channels really are unordered and without retransmissions on the browser's side.
    report = latest_page_report(relay)
    for label in LABELS:
        assert report["channels"][label]["ordered"] is False
        assert report["channels"][label]["maxRetransmits"] == 0

    # A browser that goes away without a word ends the connection in bounded time.
    browser.kill()
    assert relay.wait_for_output('"ended"', timeout=120), relay.stdout()[-3000:]
    events = [json.loads(l)["peer"] for l in relay.stdout().splitlines() if l.startswith('{"peer"')]
    states = [e["state"] for e in events if e.get("event") == "state"]
    assert "disconnected" in states or "failed" in states, states
    # It ends cleanly: status 2 is its own "the peer went away" (a sanitizer report is not).
    assert [e["status"] for e in events if e.get("event") == "ended"] == [2], relay.stderr()[-4000:]
