"""The whole unit together, as on the board: skycast, vantor, vozuvaze and the camera in
one sandbox, headless Chromium as the viewer on the sandbox's second host, node-mavlink
as the link server and the flight controller, a CRSF receiver on the RC serial link."""

import json
import os
import shutil
import struct
import subprocess
import time

import pytest

from unitsandbox import HOST_ADDRESS
from unitworld import ABR_FILE, KIT, NODE, SETTINGS_FILE, VIEWER_PORT, UnitWorld, json_lines
from webpeers import chromium_flags

CHROMIUM = shutil.which("chromium")
STICKS = [1000, 1111, 1222, 1333, 1444, 1555, 1666, 1777, 1888, 2000]
QUIET = {"channels": [1500] * 10, "available": None, "telemetry": []}


def crsf_value(us):
    """The unit's CRSF scale for a pulse width in microseconds (no clamping)."""
    if us in (0, 65534, 65535):
        return 992
    scaled = (us - 988) * 3278
    scaled = int(scaled / 1024)  # both divisions truncate toward zero
    return int((scaled + 345) / 2) & 0x7FF


def poll(what, check, world, timeout=120):
    """Waits for check() to give a true value; fails with what the peers saw."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = check()
        if value:
            return value
        gone = world.ended()
        assert not gone, "%s ended while waiting for %s:\n%s" % (gone, what, tails(world, gone))
        time.sleep(0.25)
    pytest.fail("no %s within %s s\n%s" % (what, timeout, tails(world, world.procs)))


def tails(world, names):
    reports = world.page_reports()
    page = json.dumps({k: v for k, v in reports[-1].items() if k != "telemetry"}) if reports else "none"
    reported = [l for l in world.procs["skycast"].stdout().splitlines() if "available" in l][-3:]
    abr = world.sb.read_file(ABR_FILE, binary=True).hex() if world.sb.exists(ABR_FILE) else "none"
    return "--- last page report:\n" + page + "\n--- reports at the streamer:\n" + \
        "\n".join(reported) + "\n--- hand-over file: " + abr + "\n" + "\n".join("--- %s:\n%s\n%s" % (n, world.procs[n].stdout()[-1500:],
                                          world.procs[n].stderr()[-1500:]) for n in names)


def video_kbps(reports, seconds):
    """The video rate the page received over its last `seconds` of reports."""
    series = [(r["video"]["timestamp"], r["video"]["bytesReceived"]) for r in reports
              if r.get("video") and r["video"].get("bytesReceived") is not None]
    if len(series) < 2:
        return None
    last_t = series[-1][0]
    window = [s for s in series if s[0] >= last_t - 1000 * seconds]
    if len(window) < 2 or window[-1][0] - window[0][0] < 1000 * (seconds - 1.5):
        return None
    return 8 * (window[-1][1] - window[0][1]) / (window[-1][0] - window[0][0])


def start_chromium(world):
    profile = "/tmp/chromium-profile"
    world.sb.run(["mkdir", "-p", profile], check=True, peer=True)
    flags = chromium_flags(profile)
    url = "http://%s:%d/" % (HOST_ADDRESS, VIEWER_PORT)
    world.procs["chromium"] = world.sb.start([CHROMIUM] + flags + [url], name="chromium",
                                             peer=True, own_session=True)


def frame_hex(name, fields):
    """A MAVLink frame made by node-mavlink, in hex."""
    return subprocess.run([NODE, os.path.join(KIT, "linkserver.js"), "frame", name,
                           json.dumps(fields)], capture_output=True, text=True, check=True,
                          timeout=60).stdout.strip()


@pytest.fixture
def world(build_dir):
    if os.geteuid() != 0:
        pytest.skip("the unit sandbox needs root")
    if CHROMIUM is None:
        pytest.skip("chromium is not installed")
    made = UnitWorld(build_dir, second_host=True, control=QUIET)
    try:
        made.start()
        yield made
    finally:
        made.close()
    # Nothing of it is left: no process, no namespace.
    for proc in made.procs.values():
        assert proc.poll() is not None, proc.name
        assert proc.pid is None or not os.path.exists("/proc/%d" % proc.pid), proc.name
    assert made.sb.holder is None
    end = time.monotonic() + 60  # the namespace's first process is reaped by init
    while os.path.exists("/proc/%d" % made.sb.pid) and time.monotonic() < end:
        time.sleep(0.1)
    assert not os.path.exists("/proc/%d" % made.sb.pid)


def test_one_unit_end_to_end(world):
    start_chromium(world)

    # The camera's frames are decoded in the page.
    poll("decoded video", lambda: any((r.get("video") or {}).get("framesDecoded", 0) > 30
                                      for r in world.page_reports()), world)
    report = world.page_reports()[-1]
    assert report["connectionState"] == "connected"
    assert (report["video"]["frameWidth"], report["video"]["frameHeight"]) == (1280, 720)
    assert (report.get("audio") or {}).get("packetsReceived"), "no audio from the Opus samples"

    # Stick values from the page: CRSF on the RC serial link, RC_CHANNELS_OVERRIDE at the
    # flight controller (read by node-mavlink).
    world.set_control(dict(QUIET, channels=STICKS))
    want = [crsf_value(v) for v in STICKS] + [992] * 6
    poll("CRSF frame with the sticks",
         lambda: any(l.get("channels") == want for l in world.lines("rcreceiver")), world)

    def override():
        for l in world.lines("flightcontroller"):
            f = l.get("fields", {})
            if l.get("dir") == "in" and l.get("name") == "RC_CHANNELS_OVERRIDE" and \
                    [f.get("chan%d_raw" % k) for k in range(1, 11)] == STICKS:
                return l
        return None
    rc = poll("RC_CHANNELS_OVERRIDE at the flight controller", override, world)
    assert (rc["fields"]["target_system"], rc["fields"]["target_component"]) == (1, 1)
    assert all(rc["fields"]["chan%d_raw" % k] == 0 for k in range(11, 19))

    # The flight controller's frames arrive on the page's "telemetry" channel unchanged.
    def relayed():
        sent = {l["hex"] for l in world.lines("flightcontroller") if l.get("dir") == "out"}
        seen = set()
        for r in world.page_reports():
            seen.update(r["telemetry"]["recent"])
        return sent & seen
    assert poll("flight-controller frames on the page", relayed, world)
    counts = world.page_reports()[-1]["telemetry"]["counts"]
    assert counts.get("0") and counts.get("30"), counts  # HEARTBEAT and ATTITUDE

    # And a frame the page sends on "telemetry" reaches the flight controller as it was.
    command = frame_hex("CommandLong", {"targetSystem": 1, "targetComponent": 1,
                                        "command": 31010, "_param1": 42.5})
    world.set_control(dict(QUIET, channels=STICKS, telemetry=[command]))
    poll("the page's COMMAND_LONG at the flight controller",
         lambda: any(l.get("dir") == "in" and l.get("hex") == command
                     for l in world.lines("flightcontroller")), world)

    # A bitrate report below the camera's rate: the hand-over file, then a lower rate.
    before = poll("a steady video rate", lambda: video_kbps(world.page_reports(), 8), world)
    available = max(150, min(1000, int(before / 4)))
    world.set_control(dict(QUIET, available=available))

    def handed_over():
        if not world.sb.exists(ABR_FILE):
            return None
        data = world.sb.read_file(ABR_FILE, binary=True)
        return len(data) == 8 and struct.unpack("<ii", data)[0] == available and data
    record = poll("the hand-over record (ceiling %d)" % available, handed_over, world)
    assert struct.unpack("<ii", record)[1] >= 0

    # Settings saved through the setup API reach the settings store.
    document = {"cameraSettings": {"codec": "h265", "bitrate": 1200, "resolutionPreset": "1920x1080"},
                "wifiSettings": {"ssid": "field"}, "crsfBaud": 416666, "crsfMode": "rx",
                "mavBaud": 115200}
    world.sb.write_file("/tmp/save.json", json.dumps(document))
    saved = world.sb.run(["curl", "-sS", "--data-binary", "@/tmp/save.json",
                          "http://127.0.0.1:8000/api/saveSettings"], check=True)
    assert json.loads(saved.stdout)["error"] == "", saved.stdout
    stored = world.sb.read_json(SETTINGS_FILE)
    for key, value in document.items():
        assert stored[key] == value, key
    assert stored["token"] == world.settings["token"]  # what the save did not name is kept

    if not world.has_testsrc():
        pytest.skip("the encoder's reaction needs framepump-testsrc in the build")
    # framepump-testsrc sets 90 % of the ceiling; the page sees the stream shrink.
    poll("a lower video rate after the report (before %.0f kbit/s, ceiling %d)" % (before, available),
         lambda: (video_kbps(world.page_reports(), 8) or before) < min(0.6 * before, 1.5 * available),
         world, timeout=180)


def test_json_lines_skips_what_is_not_json():
    assert json_lines('{"a": 1}\nnot json\n\n[2]\n') == [{"a": 1}, [2]]


@pytest.mark.parametrize("us, value", [(988, 172), (1000, 191), (1500, 992), (1501, 993),
                                       (2000, 1792), (2012, 1811), (0, 992), (65535, 992),
                                       (2160, 0), (879, 2047), (1, 641)])
def test_crsf_scale_of_the_check(us, value):
    assert crsf_value(us) == value
