"""The setup API `vozuvaze` in the unit sandbox, with curl (and the kit's HTTPS server,
ffmpeg, ffprobe, xmllint and ip) as the outside world."""

import json
import os
import stat
import subprocess
import threading
import time

import pytest

from unitsandbox import PYTHON

API = "http://127.0.0.1:8000"
IMEI = 867530900000001
SERVICES = {"0x1": "vantor", "0x2": "framepump", "0x4": "skycast", "0x8": "vantor-updater",
            "0x20": "vantor-connect", "0x40": "wifi", "0x100": "setup-helper",
            "0x400": "extra-a", "0x800": "extra-b", "0x10": "not-in-mask"}
BOARD = {"modemType": 254, "imei": IMEI, "wanInterface": "eth0", "services": SERVICES}
SETTINGS_FILE = "/etc/vantor/settings.json"
SDP = "/run/vantor/camera.sdp"
SHOT = "/run/vantor/camshot.jpg"
SCRIPT = "/opt/vantor/bin/camshot.sh"
JSON_ROUTES = ["/api/imei", "/api/version", "/api/getSettings", "/api/getNetworkInterfaces",
               "/api/isOnline", "/api/getUsbCameraResolutions"]


def reply_form(value):
    """The reply form written by an independent serialiser: indent 0, sorted keys."""
    return json.dumps(value, indent=0, sort_keys=True, ensure_ascii=False,
                      separators=(",", ": ")).encode()


def binary():
    return os.path.join(os.environ["VANTOR_BUILD_DIR"], "setup-api", "vozuvaze")


class Unit:
    """A sandbox with the unit's files and a running vozuvaze."""

    def __init__(self, make_sandbox, *, board=BOARD, settings=None, constants=None,
                 services=None, tools=None, script=None, args=(), second_host=False):
        kw = {} if tools is None else {"tools": tools}
        self.sb = make_sandbox(board=board, services=services, second_host=second_host, **kw,
                               settings={"mavBaud": 57600} if settings is None else settings)
        # The program opens the modes of all of /opt: give it an /opt of its own.
        self.sb.run(["mount", "-t", "tmpfs", "-o", "mode=755", "opt", "/opt"], check=True)
        self.sb.write_json("/opt/vantor/constants.json",
                           constants or {"serverUrl": "localhost", "probeHosts": ["192.0.2.1"]})
        if script is not None:
            self.sb.write_file(SCRIPT, script, mode=0o755)
        self.args = list(args)
        self.proc = None

    def start(self):
        # No core file from the SIGSEGV test.
        self.proc = self.sb.start(["sh", "-c", 'ulimit -c 0; exec "$@"', "vozuvaze", binary(),
                                   "-v"] + self.args, name="vozuvaze")
        assert self.proc.wait_for_output("Server running at http://0.0.0.0:8000", 60), \
            self.proc.stdout() + self.proc.stderr()
        return self

    def curl(self, path, *args, method=None, timeout=120):
        """(status, headers with lower-case names, body bytes) of one request."""
        head, body = "/tmp/reply.head", "/tmp/reply.body"
        argv = ["curl", "-sS", "--max-time", "90", "-D", head, "-o", body]
        argv += ["-X", method] if method else []
        r = self.sb.run(argv + list(args) + [API + path], timeout=timeout)
        assert r.returncode == 0, r.stderr
        lines = self.sb.read_file(head).split("\r\n")
        status = int(lines[0].split()[1])
        headers = {}
        for line in lines[1:]:
            if ":" in line:
                name, value = line.split(":", 1)
                headers[name.strip().lower()] = value.strip()
        return status, headers, self.sb.read_file(body, binary=True)

    def json(self, path, *args, **kw):
        status, headers, body = self.curl(path, *args, **kw)
        check_json_reply(headers, body)
        return status, json.loads(body)

    def save(self, document):
        data = document if isinstance(document, (str, bytes)) else json.dumps(document)
        self.sb.write_file("/tmp/save.json", data)
        return self.json("/api/saveSettings", "--data-binary", "@/tmp/save.json")


def check_json_reply(headers, body):
    assert headers["content-type"] == "application/json"
    assert headers["access-control-allow-origin"] == "*"
    assert int(headers["content-length"]) == len(body)
    assert body == reply_form(json.loads(body))


@pytest.fixture
def unit(make_sandbox):
    return lambda **kw: Unit(make_sandbox, **kw)


def test_routes_exact_form_and_any_method_alike(unit):
    u = unit().start()
    status, headers, body = u.curl("/api/version")
    assert status == 200 and body == b'{\n"version": "1.6.4"\n}'
    assert headers["content-length"] == "22"
    status, _, body = u.curl("/api/imei")
    assert status == 200 and body == b'{\n"imei": "867530900000001"\n}'
    for path in JSON_ROUTES:
        first = u.curl(path)
        check_json_reply(first[1], first[2])
        for method in ("POST", "PUT", "DELETE", "PATCH"):
            status, headers, body = u.curl(path, method=method)
            check_json_reply(headers, body)
            assert (status, body) == (first[0], first[2]), (path, method)
    status, settings = u.json("/api/getSettings")
    assert status == 200 and settings == {
        "cameraSettings": {"bitrate": 2000, "codec": "h264", "resolutionPreset": "1280x720"},
        "crsfBaud": 420000, "crsfMode": "fc", "error": "", "mavBaud": 57600, "wifiSettings": {}}
    # The sandbox has no USB camera.
    assert u.json("/api/getUsbCameraResolutions") == (400, {"error": "USB devices not found!"})
    assert u.json("/api/isOnline") == (200, {"online": False, "error": ""})
    # A path not in the table is civetweb's.
    assert u.curl("/api/unknown")[0] == 404


GOOD = {"cameraSettings": {"codec": "h265", "bitrate": 3500, "resolutionPreset": "1920x1080"},
        "wifiSettings": {"ssid": "field", "password": "pa'ss\"word"},
        "crsfBaud": 416666, "crsfMode": "rx", "mavBaud": 921600}


def test_save_settings_stores_and_echoes_what_is_stored(unit):
    u = unit().start()
    document = dict(GOOD, extra=1, cameraSettings={"codec": "H265"})
    status, echo = u.save(document)
    assert status == 200
    # The camera object is merged over the stored one, and so echoed.
    camera = {"bitrate": 2000, "codec": "h265", "resolutionPreset": "1280x720"}
    assert echo == {"cameraSettings": camera, "wifiSettings": GOOD["wifiSettings"],
                    "crsfBaud": 416666, "crsfMode": "rx", "mavBaud": 921600, "error": ""}
    stored = u.sb.read_json(SETTINGS_FILE)
    assert stored["cameraSettings"] == camera and stored["crsfBaud"] == 416666
    assert stored["wifiSettings"] == GOOD["wifiSettings"] and "extra" not in stored
    assert stat.S_IMODE(os.stat(u.sb.host_path(SETTINGS_FILE)).st_mode) == 0o600
    assert u.json("/api/getSettings") == (200, echo)
    # The largest 32-bit values fit.
    status, echo = u.save(dict(GOOD, crsfBaud=4294967295, mavBaud=0))
    assert status == 200 and (echo["crsfBaud"], echo["mavBaud"]) == (4294967295, 0)


def without(key):
    return {k: v for k, v in GOOD.items() if k != key}


REFUSED = [
    ("crsfBaud -1", dict(GOOD, crsfBaud=-1), None),
    ("crsfBaud 5e9", json.dumps(GOOD).replace("416666", "5e9"), None),
    ("mavBaud 2^32", dict(GOOD, mavBaud=4294967296), None),
    ("mavBaud 3.7", dict(GOOD, mavBaud=3.7), None),
    ("mavBaud text", dict(GOOD, mavBaud="115200"), None),
    ("crsfMode number", dict(GOOD, crsfMode=1), None),
    ("crsfMode unknown", dict(GOOD, crsfMode="sideways"), None),
    ("camera not an object", dict(GOOD, cameraSettings="h264"), None),
    ("camera codec unknown", dict(GOOD, cameraSettings={"codec": "vp8"}), None),
    ("wifi an array", dict(GOOD, wifiSettings=[]), None),
    ("an array", [GOOD], "missing fields in JSON"),
    ("a string", '"text"', "missing fields in JSON"),
    ("a number", "42", "missing fields in JSON"),
    ("not JSON", "{\"crsfBaud\": ", None),
    ("not UTF-8", b'{"crsfMode": "\xff"}', None),
] + [("missing " + key, without(key), "missing fields in JSON") for key in GOOD]


def test_save_settings_refused_stores_nothing(unit):
    u = unit().start()
    before = u.sb.read_file(SETTINGS_FILE, binary=True)
    inode = os.stat(u.sb.host_path(SETTINGS_FILE)).st_ino
    for what, document, error in REFUSED:
        status, reply = u.save(document)
        assert status == 400, what
        assert list(reply) == ["error"] and reply["error"], what
        if error:
            assert reply["error"] == error, what
        assert u.sb.read_file(SETTINGS_FILE, binary=True) == before, what
        assert os.stat(u.sb.host_path(SETTINGS_FILE)).st_ino == inode, what
    assert u.json("/api/getSettings")[1]["mavBaud"] == 57600
    # A body that is only a NUL counts as empty.
    assert u.save(b"\0") == (400, {"error": "empty save settings body"})


def test_failed_save_answers_500(unit):
    u = unit().start()
    # The store's folder cannot take the temporary file.
    u.sb.run(["mount", "-t", "tmpfs", "-o", "ro", "ro", "/etc/vantor"], check=True)
    status, reply = u.save(GOOD)
    assert status == 500 and reply == {"error": "failed to save settings"}
    assert u.json("/api/getSettings")[1]["crsfMode"] == "fc"


SHORT_BODY = r'''
import socket, sys
s = socket.create_connection(("127.0.0.1", 8000))
s.sendall(b"POST /api/saveSettings HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"a\": 1}")
s.shutdown(socket.SHUT_WR)
data = b""
while True:
    chunk = s.recv(4096)
    if not chunk:
        break
    data += chunk
sys.stdout.write(data.decode())
'''


def test_content_length_table(unit):
    u = unit().start()
    before = u.sb.read_file(SETTINGS_FILE, binary=True)
    u.sb.write_file("/tmp/big", b"x" * 70000)
    cases = [
        ("none", ["-X", "POST"], 400, b"Invalid Content-Length"),
        ("zero", ["-H", "Content-Length: 0", "--data-binary", ""], 400, b"Invalid Content-Length"),
        ("over the bound", ["--data-binary", "@/tmp/big"], 400, b"Invalid Content-Length"),
        # civetweb itself refuses these before any handler runs.
        ("not a number", ["-H", "Content-Length: abc", "--data-binary", "x"], 411, None),
        ("negative", ["-H", "Content-Length: -5", "--data-binary", "x"], 411, None),
    ]
    for what, args, status, body in cases:
        got, headers, data = u.curl("/api/saveSettings", *args)
        assert got == status, what
        if body is not None:
            assert data == body, what
            assert headers["content-type"] == "text/plain", what
            assert headers["access-control-allow-origin"] == "*", what
            assert "content-length" not in headers, what
    r = u.sb.run([PYTHON, "-c", SHORT_BODY], timeout=120)
    assert r.stdout.startswith("HTTP/1.1 400 "), r.stdout + r.stderr
    assert r.stdout.endswith("\n\nFailed to read full request body")  # text mode: \r\n read as \n
    assert u.sb.read_file(SETTINGS_FILE, binary=True) == before


PARALLEL = r'''
import json, sys, threading, urllib.request
bad = []
def call(path, body=None):
    req = urllib.request.Request("http://127.0.0.1:8000" + path, data=body)
    with urllib.request.urlopen(req, timeout=120) as r:
        return json.loads(r.read())
def consistent(d):
    return d["crsfBaud"] == d["mavBaud"] == d["cameraSettings"]["bitrate"]
def saver(n):
    for i in range(10):
        k = 1000 + n * 100 + i
        doc = {"cameraSettings": {"bitrate": k}, "wifiSettings": {"k": k}, "crsfBaud": k,
               "crsfMode": "tx", "mavBaud": k}
        echo = call("/api/saveSettings", json.dumps(doc).encode())
        if (echo["crsfBaud"], echo["mavBaud"], echo["cameraSettings"]["bitrate"],
                echo["wifiSettings"]) != (k, k, k, {"k": k}):
            bad.append(("echo", k, echo))
def reader():
    for i in range(20):
        d = call("/api/getSettings")
        if not consistent(d):
            bad.append(("read", d))
threads = [threading.Thread(target=saver, args=(n,)) for n in range(4)]
threads += [threading.Thread(target=reader) for n in range(3)]
for t in threads: t.start()
for t in threads: t.join()
print(json.dumps(bad))
'''


def test_parallel_saves_and_reads_stay_whole(unit):
    settings = {"crsfBaud": 7, "mavBaud": 7, "cameraSettings": {"bitrate": 7}}
    u = unit(settings=settings).start()
    r = u.sb.run([PYTHON, "-c", PARALLEL], timeout=600)
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout) == []
    stored = u.sb.read_json(SETTINGS_FILE)
    assert stored["crsfBaud"] == stored["mavBaud"] == stored["cameraSettings"]["bitrate"]
    assert stored["wifiSettings"] == {"k": stored["crsfBaud"]}


def test_imei_read_failure_gives_zero(unit):
    board = dict(BOARD, modemType=0, qmiDevicePath="/dev/cdc-wdm0")
    u = unit(board=board, tools={"qmicli": {"stdout": "error: no device", "status": 1}}).start()
    assert u.curl("/api/imei")[2] == b'{\n"imei": "0"\n}'
    out = u.proc.stdout()
    assert "Cannot read the IMEI:" in out and "checkImei: 0" in out


# -- the server's health ---------------------------------------------------------------

def test_health_check(unit, https_server):
    u = unit()
    server = https_server(sandbox=u.sb, port=5001, names=["localhost", "127.0.0.1"])
    u.sb.trust_authority(server.ca_file)
    u.start()
    cases = [({"status": 200, "body": "ok"}, True, ""),
             ({"status": 503, "body": "busy"}, False, "")]
    for route, online, error in cases:
        server.route("/healthCheck", **route)
        status, reply = u.json("/api/healthCheck")
        assert (status, reply) == (200, {"server_host": "localhost", "online": online,
                                         "error": error}), route
    seen = server.requests()[-1]
    assert (seen["method"], seen["path"]) == ("GET", "/healthCheck")
    assert ["Host", "localhost:5001"] in seen["headers"]
    # A server that never answers: the 10 s timeout, well within the bound.
    server.route("/healthCheck", silent=True)
    start = time.monotonic()
    assert u.json("/api/healthCheck") == (200, {"server_host": "localhost", "online": False,
                                                "error": "Timeout was reached"})
    assert time.monotonic() - start < 90
    server.stop()
    assert u.json("/api/healthCheck") == (200, {"server_host": "localhost", "online": False,
                                                "error": "Couldn't connect to host"})


@pytest.mark.parametrize("skip, online", [(False, False), (True, True)])
def test_health_check_untrusted_certificate(unit, https_server, skip, online):
    u = unit(args=["--skip-validate"] if skip else [])
    server = https_server(sandbox=u.sb, port=5001, untrusted=True, names=["localhost"])
    server.route("/healthCheck", status=200, body="ok")
    u.sb.trust_authority(server.ca_file)  # trusted: the authority that did not sign it
    u.start()
    assert u.json("/api/healthCheck") == (200, {"server_host": "localhost", "online": online,
                                                "error": ""})
    assert len(server.requests()) == (1 if skip else 0)
    if skip:
        assert "TLS certificates of the server are not checked" in u.proc.stdout()


# -- the camera snapshot ---------------------------------------------------------------

CAMSHOT = """#!/bin/sh
# camshot.sh SDP IMAGE SECONDS: one frame of the camera's RTP stream as a JPEG.
exec timeout "$3" ffmpeg -nostdin -loglevel error -protocol_whitelist file,udp,rtp \\
    -i "$1" -frames:v 1 -y "$2"
"""


def ffprobe_size(u, path):
    r = u.sb.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                  "stream=codec_name,width,height", "-of", "json", path])
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)["streams"][0]


def test_snapshot_from_the_camera_stream(unit):
    u = unit(script=CAMSHOT).start()
    source = u.sb.start(["ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                         "testsrc=size=320x240:rate=10", "-c:v", "libx264", "-g", "5",
                         "-tune", "zerolatency", "-f", "rtp", "-sdp_file", SDP,
                         "rtp://127.0.0.1:5004"], name="rtp-source")
    assert u.sb.wait_for_file(SDP), source.stderr()
    status, headers, body = u.curl("/api/camshot")
    assert status == 200 and headers["content-type"] == "image/jpeg", body[:300]
    assert headers["access-control-allow-origin"] == "*"
    assert int(headers["content-length"]) == len(body) and body[:2] == b"\xff\xd8"
    u.sb.write_file("/tmp/got.jpg", body)
    assert ffprobe_size(u, "/tmp/got.jpg") == {"codec_name": "mjpeg", "width": 320,
                                                "height": 240}
    # The image stays in place.
    assert u.sb.read_file(SHOT, binary=True) == body


def check_placeholder(u, shown):
    status, headers, body = u.curl("/api/camshot")
    assert status == 200 and headers["content-type"] == "image/svg+xml"
    assert headers["access-control-allow-origin"] == "*"
    assert int(headers["content-length"]) == len(body)
    u.sb.write_file("/tmp/got.svg", body)
    r = u.sb.run(["xmllint", "--noout", "/tmp/got.svg"])
    assert r.returncode == 0, r.stderr
    r = u.sb.run(["xmllint", "--xpath", "string(//*[local-name()='text'])", "/tmp/got.svg"])
    assert r.stdout == shown + "\n\t\t\t\n", r.stdout  # xmllint ends with a line break
    r = u.sb.run(["xmllint", "--xpath", "concat(/*/@width, ' ', /*/@height, ' ', //*[local-name()='rect']/@fill)", "/tmp/got.svg"])
    assert r.stdout == "400 300 #ccc\n"


@pytest.mark.parametrize("script, shown", [
    ("#!/bin/sh\nprintf '%s' '<no camera> & \"it\" failed'\n", '<no camera> & "it" failed'),
    ("#!/bin/sh\nprintf 'bad \\377 byte'\n", "bad \ufffd byte"),
    ("#!/bin/sh\n: > \"$2\"\nprintf 'empty'\n", "empty"),
    ("#!/bin/sh\nhead -c 2000 /dev/zero | tr '\\0' 'a'\n", "a" * 512),
], ids=["markup", "not UTF-8", "empty file", "long"])
def test_snapshot_placeholder(unit, script, shown):
    u = unit(script=script).start()
    # An image from an earlier snapshot must not pass for this one.
    u.sb.write_file(SHOT, b"\xff\xd8 old image")
    check_placeholder(u, shown)


SLOW_WRITER = """#!/bin/sh
# Writes the image in two steps, so a reader between them sees half a file.
head -c 1000 /opt/vantor/source.jpg > "$2"
sleep 1
tail -c +1001 /opt/vantor/source.jpg >> "$2"
"""


def test_snapshots_at_once_each_get_a_whole_image(unit):
    u = unit(script=SLOW_WRITER)
    r = u.sb.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                  "testsrc=size=320x240", "-frames:v", "1", "-y", "/opt/vantor/source.jpg"])
    assert r.returncode == 0, r.stderr
    source = u.sb.read_file("/opt/vantor/source.jpg", binary=True)
    assert len(source) > 1000
    u.start()
    got = []

    def shot(i):
        r = u.sb.run(["curl", "-sS", "--max-time", "90", "-o", "/tmp/shot-%d" % i,
                      API + "/api/camshot"])
        got.append((r.returncode, u.sb.read_file("/tmp/shot-%d" % i, binary=True)))

    threads = [threading.Thread(target=shot, args=(i,)) for i in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert got == [(0, source)] * 3


# -- interfaces, restart and the end ----------------------------------------------------

def add_links(sb, names):
    """Dummy interfaces; where the kernel has none, veth pairs (one end each)."""
    if sb.run(["ip", "link", "add", names[0], "type", "dummy"]).returncode == 0:
        for name in names[1:]:
            sb.run(["ip", "link", "add", name, "type", "dummy"], check=True)
        return
    for name in names:
        sb.run(["ip", "link", "add", name, "type", "veth", "peer", "name", name + "p"], check=True)


def test_network_interfaces_match_ip(unit):
    u = unit()
    add_links(u.sb, ["dum0", "dum1", "dum2"])
    for cmd in (["ip", "addr", "add", "10.1.2.3/24", "dev", "dum0"],
                ["ip", "link", "set", "dum0", "up"],
                ["ip", "addr", "add", "192.168.7.9/16", "dev", "dum1"],
                ["ip", "addr", "add", "172.16.0.1/30", "dev", "dum1"]):
        u.sb.run(cmd, check=True)
    u.start()
    status, reply = u.json("/api/getNetworkInterfaces")
    assert status == 200 and list(reply) == ["interfaces"]

    def mask(prefix):
        bits = (0xFFFFFFFF << (32 - prefix)) & 0xFFFFFFFF
        return ".".join(str((bits >> s) & 0xFF) for s in (24, 16, 8, 0))

    expected = []
    for link in json.loads(u.sb.run(["ip", "-j", "addr"], check=True).stdout):
        state = "UP" if "UP" in link["flags"] else "DOWN"
        v4 = [a for a in link.get("addr_info", []) if a["family"] == "inet"]
        for a in v4:
            expected.append({"name": link["ifname"], "ip": a["local"], "netmask": mask(a["prefixlen"]),
                             "cidr": a["prefixlen"], "status": state})
        if not v4:
            expected.append({"name": link["ifname"], "ip": "", "netmask": "", "cidr": -1,
                             "status": state})
    assert reply["interfaces"] == expected
    names = {(i["name"], i["status"]) for i in reply["interfaces"]}
    assert {("dum0", "UP"), ("dum1", "DOWN"), ("dum2", "DOWN")} <= names


def test_restart_answers_after_six_seconds_with_the_status(unit):
    u = unit(services=dict({name: 0 for name in SERVICES.values()}, **{"vantor-updater": 3}))
    u.start()
    before = u.sb.service_log()
    assert before == ["setup-helper restart"]
    start = time.monotonic()
    status, reply = u.json("/api/restart", method="POST")
    assert time.monotonic() - start >= 5.9
    assert (status, reply) == (200, {"error": 3})
    stopped = ["vantor", "framepump", "skycast", "vantor-updater", "vantor-connect", "wifi",
               "extra-a", "extra-b"]
    assert u.sb.service_log()[1:] == [n + " stop" for n in stopped] + ["vantor-updater restart"]


def test_sigterm_ends_with_zero(unit):
    u = unit().start()
    assert u.curl("/api/version")[0] == 200
    u.proc.terminate()
    assert u.proc.wait(60) == 0
    out = u.proc.stdout()
    assert "Exit with code: " in out and "(15)" in out and "Server stopped" in out


def test_sigsegv_ends_the_process(unit):
    u = unit().start()
    u.proc.send_signal(11)
    assert u.proc.wait(60) == -11


# -- hostile bodies, damaged files and other writers of the store ------------------------

def nested(depth, open_, close):
    return open_ * depth + close * depth


HOSTILE = [
    ("arrays 1,000 deep", '{"x": %s}' % nested(1000, "[", "]")),
    ("objects 1,000 deep", '{"x": %s}' % nested(1000, '{"a":', "}").replace('}', '1}', 1)),
    ("a number out of range", '{"x": 1e400}'),
]


@pytest.mark.parametrize("what, wifi", HOSTILE, ids=[h[0] for h in HOSTILE])
def test_hostile_body_is_refused_and_the_api_goes_on(unit, what, wifi):
    u = unit().start()
    before = u.sb.read_file(SETTINGS_FILE, binary=True)
    body = json.dumps(dict(GOOD, wifiSettings="@")).replace('"@"', wifi)
    status, reply = u.save(body)
    assert status == 400 and list(reply) == ["error"], what
    assert u.sb.read_file(SETTINGS_FILE, binary=True) == before
    assert u.proc.poll() is None, u.proc.stdout()
    assert u.curl("/api/version")[0] == 200
    assert u.save(GOOD)[0] == 200


SECRETS = {"token": "unit-token", "updaterPassword": "unit-password",
           "wsUrl": "wss://server.example/ws", "stunServers": ["stun:stun.example:3478"]}


@pytest.mark.parametrize("damage", ["{truncated", '{"token": 1e400}'])
def test_save_over_a_damaged_store_keeps_the_file(unit, damage):
    u = unit().start()
    u.sb.write_file(SETTINGS_FILE, damage, mode=0o600)
    status, reply = u.save(GOOD)
    assert status == 500 and reply == {"error": "failed to save settings"}
    assert u.sb.read_file(SETTINGS_FILE) == damage
    assert "kept for repair" in u.proc.stdout()
    # Once repaired, saves go on and keep what the file holds.
    u.sb.write_json(SETTINGS_FILE, SECRETS, mode=0o600)
    assert u.save(GOOD)[0] == 200
    stored = u.sb.read_json(SETTINGS_FILE)
    assert {k: stored[k] for k in SECRETS} == SECRETS and stored["mavBaud"] == GOOD["mavBaud"]


@pytest.mark.parametrize("file", ["/etc/vantor/settings.json", "/etc/vantor/board.json",
                                  "/opt/vantor/constants.json"])
def test_number_out_of_range_in_a_file_gives_its_defaults(unit, file):
    u = unit()
    u.sb.write_file(file, '{"mavBaud": 1e400, "modemType": 1e400, "serverUrl": 1e400}')
    u.start()
    assert u.curl("/api/version")[0] == 200
    # Read before the log is set up: the line goes to standard error.
    said = u.proc.stdout() + u.proc.stderr()
    assert file in said and "using the defaults" in said
    assert u.sb.read_file(file) == '{"mavBaud": 1e400, "modemType": 1e400, "serverUrl": 1e400}'


SAVER = r'''
import json, sys, time, urllib.request
good = json.loads(sys.argv[1])
answers = []
end = time.monotonic() + float(sys.argv[2])
i = 0
while time.monotonic() < end:
    i += 1
    doc = dict(good, mavBaud=100000 + i)
    req = urllib.request.Request("http://127.0.0.1:8000/api/saveSettings", data=json.dumps(doc).encode())
    try:
        with urllib.request.urlopen(req, timeout=60) as r:
            status = r.status
    except urllib.error.HTTPError as e:
        status = e.code
    with open("/etc/vantor/settings.json") as f:
        on_disk = json.load(f)["mavBaud"]
    answers.append([100000 + i, status, on_disk])
print(json.dumps(answers))
'''


def test_two_programs_saving_at_once_keep_every_answer_true(unit, https_server):
    u = unit(settings={"updaterPassword": "12345678"}).start()
    sb = u.sb
    server = https_server(sandbox=sb, port=443, names=["localhost"])
    base = "/api/ov"
    server.route(base + "/login", method="POST", body=json.dumps({"accessToken": "t"}))
    server.route(base + "/version", method="POST", body=json.dumps({"firmwareVersion": 67076}))
    server.route(base + "/status", method="POST", body="{}")
    saver = sb.start([PYTHON, "-c", SAVER, json.dumps(GOOD), "40"], name="saver")
    updater = os.path.join(os.environ["VANTOR_BUILD_DIR"], "updater", "vantor-updater")
    for n in range(1, 5):
        cam = "rtsp://10.0.0.%d/cam" % n
        server.route(base + "/login", method="GET", body=json.dumps({"camUrl": cam}))
        server.route(base + "/config", method="GET", body=json.dumps({"camUrl": cam}))
        r = sb.run([updater, "--skip-validate"], timeout=120)
        assert r.returncode == 0, r.stdout + r.stderr
        assert sb.read_json(SETTINGS_FILE)["camUrl"] == cam
    assert saver.wait(120) == 0, saver.stderr()
    answers = json.loads(saver.stdout())
    assert len(answers) > 50
    assert [a for a in answers if a[1] != 200 or a[2] != a[0]] == []
    stored = sb.read_json(SETTINGS_FILE)
    assert stored["updaterPassword"] == "12345678" and stored["camUrl"] == "rtsp://10.0.0.4/cam"


NOT_ROUTES = ["/api/imeiXYZ", "/api/imei/", "/api/imei/x", "/api/versions",
              "/api/getSettingsAll", "/api/restart2", "/api/camshot.jpg"]


def test_paths_that_only_start_with_a_route_are_not_found(unit):
    u = unit().start()
    restarts = len(u.sb.service_log())
    for path in NOT_ROUTES:
        status, _, body = u.curl(path)
        assert status == 404, (path, body)
        assert str(IMEI).encode() not in body, path
    assert len(u.sb.service_log()) == restarts
    assert u.curl("/api/imei")[0] == 200


# Slow and idle clients: each kind opens its connections, says it is ready, then
# keeps them as it is told; it prints when the server closed each one.
SLOW_CLIENTS = r'''
import socket, sys, threading, time
kind, count = sys.argv[1], int(sys.argv[2])
def client(i):
    s = socket.create_connection(("127.0.0.1", 8000))
    if kind == "trickle":          # a header line, then one byte every 2 s
        s.sendall(b"GET /api/version HTTP/1.1\r\n")
        data = b"X-Slow: " + b"a" * 100
    elif kind == "short-body":     # a body shorter than its Content-Length
        s.sendall(b"POST /api/saveSettings HTTP/1.1\r\nContent-Length: 100\r\n\r\n{\"a\":")
        data = b""
    else:                          # connected, nothing sent
        data = b""
    ready.release()
    s.settimeout(2)
    start = time.monotonic()
    for b in data or iter(int, 1):
        try:
            if data:
                s.sendall(bytes([b]))
            if s.recv(4096) == b"":
                break
        except socket.timeout:
            continue
        except OSError:
            break
        if time.monotonic() - start > 120:
            break
    print("closed %d after %.1f" % (i, time.monotonic() - start), flush=True)
ready = threading.Semaphore(0)
threads = [threading.Thread(target=client, args=(i,)) for i in range(count)]
for t in threads: t.start()
for t in threads: ready.acquire()
print("ready", flush=True)
for t in threads: t.join()
'''


@pytest.mark.parametrize("kind, count", [("trickle", 8), ("short-body", 8), ("idle", 8)])
def test_slow_clients_leave_the_api_answering(unit, kind, count):
    u = unit().start()
    slow = u.sb.start([PYTHON, "-c", SLOW_CLIENTS, kind, str(count)], name="slow-" + kind)
    assert slow.wait_for_output("ready", 60), slow.stderr()
    for _ in range(3):
        started = time.monotonic()
        status, _, body = u.curl("/api/version")
        assert status == 200 and b"1.6.4" in body
        assert time.monotonic() - started < 4, "a well-behaved client waited behind slow ones"
    # The server lets each of them go within its request deadline.
    assert slow.wait(60) == 0, slow.stdout()
    closed = [float(l.split()[-1]) for l in slow.stdout().splitlines() if l.startswith("closed")]
    assert len(closed) == count and max(closed) < 20, closed


@pytest.mark.parametrize("target, online", [("http://localhost:8080/healthCheck", False),
                                            ("https://localhost:5001/real", True)])
def test_health_check_follows_redirects_over_https_only(unit, https_server, target, online):
    u = unit()
    server = https_server(sandbox=u.sb, port=5001, names=["localhost", "127.0.0.1"])
    plain = https_server(sandbox=u.sb, plain=True, port=8080)
    u.sb.trust_authority(server.ca_file)
    server.route("/healthCheck", redirect=target)
    server.route("/real", status=200, body="ok")
    plain.route("/healthCheck", status=200, body="ok")
    u.start()
    status, reply = u.json("/api/healthCheck")
    assert status == 200 and reply["online"] is online, reply
    assert plain.requests() == []


# A flood from another host on the network: COUNT connections kept open at all times,
# each sending as its kind says; one the server closes is opened again a second later.
# Prints "ready" once all have been connected, then a line a second with how many are
# open and how many have been opened in all.
FLOOD = r'''
import selectors, socket, sys, time
kind, count, host = sys.argv[1], int(sys.argv[2]), sys.argv[3]
first = {"trickle": b"GET /api/version HTTP/1.1\r\n",
         "short-body": b"POST /api/saveSettings HTTP/1.1\r\nContent-Length: 100\r\n\r\n{",
         "idle": b""}[kind]
sel = selectors.DefaultSelector()
next_byte = {}                      # open socket -> when it sends its next byte
reopen = [0.0] * count              # when each closed slot is opened again
opened = 0
ready = False
last_report = 0.0
def close(s):
    sel.unregister(s)
    del next_byte[s]
    s.close()
    reopen.append(time.monotonic() + 1)
while True:
    now = time.monotonic()
    due = [t for t in reopen if t <= now]
    reopen = [t for t in reopen if t > now]
    for _ in due:
        try:
            s = socket.create_connection((host, 8000), timeout=5)
            s.sendall(first)
            s.setblocking(False)
        except OSError:
            reopen.append(now + 1)
            continue
        opened += 1
        sel.register(s, selectors.EVENT_READ)
        next_byte[s] = now + 5
    if not ready and opened >= count:
        ready = True
        print("ready", flush=True)
    for key, _ in sel.select(0.2):
        try:
            if key.fileobj.recv(4096) == b"":
                close(key.fileobj)
        except OSError:
            close(key.fileobj)
    now = time.monotonic()
    for s, t in list(next_byte.items()):
        if kind == "trickle" and t <= now:
            try:
                s.send(b"a")
                next_byte[s] = now + 5
            except OSError:
                close(s)
    if now - last_report >= 1:
        last_report = now
        print("open %d opened %d" % (len(next_byte), opened), flush=True)
'''


def timed_version(u, *, peer=False, host="127.0.0.1"):
    """Seconds until /api/version answered 200 (None when it did not within 60 s)."""
    started = time.monotonic()
    r = u.sb.run(["curl", "-sS", "--max-time", "60", "-o", "/dev/null", "-w", "%{http_code}",
                  "http://%s:8000/api/version" % host], peer=peer, timeout=120)
    return time.monotonic() - started if r.stdout == "200" else None


@pytest.mark.parametrize("kind", ["trickle", "short-body", "idle"])
def test_a_flood_of_slow_connections_leaves_the_api_answering(unit, kind):
    u = unit(second_host=True).start()
    flood = u.sb.start([PYTHON, "-c", FLOOD, kind, "300", "10.99.0.1"], peer=True,
                       name="flood-" + kind)
    assert flood.wait_for_output("ready", 120), flood.stdout()[-500:] + flood.stderr()
    # Another client, and the flooding host itself with a request sent whole.
    for peer, host in ((False, "127.0.0.1"), (True, "10.99.0.1")) * 2:
        took = timed_version(u, peer=peer, host=host)
        assert took is not None and took < 10, "a well-behaved client waited %s s" % took
        time.sleep(1)
    assert flood.poll() is None, flood.stderr()
    flood.terminate()
    flood.wait(30)
    # Right after it, the flooding host itself is a client like any other.
    for peer, host in ((False, "127.0.0.1"), (True, "10.99.0.1")):
        took = timed_version(u, peer=peer, host=host)
        assert took is not None and took < 10, (host, took)
