"""vantor-updater in the unit sandbox: service stops, the update server at the kit's
HTTPS server, a package overlay installed onto the sandbox's root, flashing through the
fake mtd tool."""

import hashlib
import io
import json
import os
import tarfile

import pytest

from unitsandbox import wait_until

SERVICES = {"0x1": "S84vantor", "0x2": "S82ipcamera", "0x4": "S83streamer",
            "0x8": "S80vantor-connect", "0x20": "svc-20", "0x40": "svc-40",
            "0x400": "svc-400", "0x800": "svc-800"}
# Mask 0xC67, lowest bit first; 0x8 is not in it.
STOPPED = ["S84vantor stop", "S82ipcamera stop", "S83streamer stop", "svc-20 stop",
           "svc-40 stop", "svc-400 stop", "svc-800 stop"]
IMEI = 861234567890123
PASSWORD = "12345678"
TOKEN = "token-of-the-kit"


def board(**extra):
    b = {"modemType": 1, "imei": IMEI, "services": SERVICES, "localUpdateEnabled": False}
    b.update(extra)
    return b


def updater(build_dir):
    return os.path.join(build_dir, "updater", "vantor-updater")


def package(files):
    """A .tar.gz whose top level is package_overlay, made by Python's own tarfile."""
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w:gz") as tar:
        for name, data in files.items():
            info = tarfile.TarInfo("package_overlay/" + name)
            info.size = len(data)
            info.mode = 0o644
            tar.addfile(info, io.BytesIO(data))
    return raw.getvalue()


def serve_update_server(sb, https_server, version_reply, files=None):
    server = https_server(sandbox=sb, port=443, names=["localhost"])
    base = "/api/ov"
    server.route(base + "/login", method="POST", body=json.dumps({"accessToken": TOKEN}))
    server.route(base + "/login", method="GET", body=json.dumps({"camUrl": "rtsp://127.0.0.1:8554/live"}))
    server.route(base + "/version", method="POST", body=json.dumps(version_reply))
    server.route(base + "/config", method="GET", body=json.dumps({"mavBaud": 57600}))
    server.route(base + "/status", method="POST", body="{}")
    for path, data in (files or {}).items():
        sb.write_file(os.path.join(server.folder, path.lstrip("/")), data)
        server.route(path, method="GET", file=path.lstrip("/"))
    # The download verifies the server against the system's authorities, the kit's
    # among them inside the sandbox.
    sb.trust_authority(server.ca_file)
    return server


def run_updater(sb, build_dir, *args):
    return sb.run([updater(build_dir), "-v", *args], timeout=600)


def test_stop_all_stops_the_mask_and_frees_the_modem(make_sandbox, build_dir):
    sb = make_sandbox(board=board(), settings={"updaterPassword": PASSWORD},
                      constants={"serverUrl": "localhost"})
    sb.write_file("/run/vantor/modem.lock", "1234")
    r = sb.run([updater(build_dir), "--stop-all"], timeout=120)
    assert r.returncode == 0, r.stderr
    assert sb.service_log() == STOPPED
    assert not sb.exists("/run/vantor/modem.lock")
    assert not sb.exists("/run/vantor/led")


def test_forced_update_installs_the_overlay_and_reports_ok(make_sandbox, https_server, build_dir):
    sb = make_sandbox(board=board(), settings={"updaterPassword": PASSWORD},
                      constants={"serverUrl": "localhost"})
    pkg = package({"opt/vantor/from-update.txt": b"installed by the update\n",
                   "etc/vantor/extra.conf": b"extra=1\n"})
    digest = hashlib.md5(pkg).hexdigest()
    server = serve_update_server(
        sb, https_server,
        {"firmwareVersion": 67076, "forcedUpdate": True, "url": "https://localhost/pkg/update.tar.gz"},
        {"/pkg/update.tar.gz": pkg, "/pkg/update.tar.gz.md5": digest + "  update.tar.gz\n"})

    r = run_updater(sb, build_dir, "--skip-validate")
    assert r.returncode == 0, r.stdout + r.stderr

    assert sb.read_file("/opt/vantor/from-update.txt") == "installed by the update\n"
    assert sb.read_file("/etc/vantor/extra.conf") == "extra=1\n"
    assert sb.read_file("/firmware/update.tar.gz", binary=True) == pkg
    assert sb.exists("/firmware/update.tar.gz.md5")
    assert not sb.exists("/firmware/update.tar")
    assert not sb.exists("/firmware/tmp")

    seen = server.requests()
    assert [(q["method"], q["path"]) for q in seen] == [
        ("POST", "/api/ov/login"), ("GET", "/api/ov/login"), ("POST", "/api/ov/version"),
        ("GET", "/pkg/update.tar.gz"), ("GET", "/pkg/update.tar.gz.md5"),
        ("GET", "/api/ov/config"), ("POST", "/api/ov/status")]
    auth = [dict((k.lower(), v) for k, v in q["headers"]).get("authorization") for q in seen]
    assert auth[0] is None
    assert auth[1:3] + auth[5:] == ["Bearer " + TOKEN] * 4
    assert json.loads(seen[0]["body"]) == {"name": str(IMEI), "pass": PASSWORD}
    assert seen[-1]["body"] == '{"code":0,"msg":"OK"}'

    settings = sb.read_json("/etc/vantor/settings.json")
    assert settings["camUrl"] == "rtsp://127.0.0.1:8554/live"
    assert settings["mavBaud"] == 57600
    assert settings["updaterPassword"] == PASSWORD
    assert sb.service_log() == STOPPED + ["S84vantor restart"]
    assert "certificates" in r.stdout  # the --skip-validate warning
    for secret in (PASSWORD, TOKEN):
        assert secret not in r.stdout + r.stderr
        assert secret not in sb.read_file("/var/log/vantor/vantor-updater.log")


def test_local_update_flashes_the_image_once(make_sandbox, https_server, build_dir):
    sb = make_sandbox(board=board(localUpdateEnabled=True), settings={"updaterPassword": PASSWORD},
                      constants={"serverUrl": "localhost"})
    if sb.mode != "overlay":
        pytest.skip("the flash tool's fixed path /usr/bin/mtd needs the overlay sandbox")
    sb.write_file("/usr/bin/mtd", sb.read_file("/run/kit/bin/mtd"), mode=0o755)
    image = bytes(range(256)) * 64
    sb.write_file("/firmware/sysimage-nand.img", image)
    server = serve_update_server(sb, https_server, {"firmwareVersion": 67076, "forcedUpdate": False})

    r = run_updater(sb, build_dir, "--skip-validate")
    # The files update may fail here (no MMC partition to mount); the remote update
    # alone decides the exit status.
    assert r.returncode == 0, r.stdout + r.stderr
    assert sb.tool_calls("mtd") == [["erase", "/dev/mtd0"],
                                    ["write", "/firmware/sysimage-nand.img", "/dev/mtd0"]]
    assert sb.read_file("/firmware/sysimage-nand.img.md5") == hashlib.md5(image).hexdigest()
    if "Files update error" in r.stdout:
        assert "Failed mount device '/dev/mmcblk0p2' to dir '/mnt/from'" in r.stdout
    else:
        assert sb.tool_calls("ubiattach") == [["-p", "/dev/mtd4"]]
    assert server.requests()[-1]["body"] == '{"code":0,"msg":"OK"}'
    assert sb.service_log()[-1] == "S84vantor restart"

    # The same image again: the recorded digest matches and nothing is flashed.
    r = run_updater(sb, build_dir, "--skip-validate")
    assert r.returncode == 0, r.stdout + r.stderr
    assert len(sb.tool_calls("mtd")) == 2
    assert "MD5 is equal... skip" in r.stdout


# -- hostile servers and interrupted runs ---------------------------------------------

PKG_URL = "https://localhost/pkg/update.tar.gz"


def forced(url=PKG_URL):
    return {"firmwareVersion": 67076, "forcedUpdate": True, "url": url}


def served_package(name, text):
    pkg = package({"opt/vantor/" + name: text.encode()})
    return pkg, hashlib.md5(pkg).hexdigest() + "  update.tar.gz\n"


@pytest.mark.parametrize("target, installed", [
    ("http://localhost:8080/pkg", False),   # the plain leg is never asked
    ("https://localhost/real", True),       # a redirect within https is fine
])
def test_package_redirects_are_followed_over_https_only(make_sandbox, https_server, build_dir,
                                                        target, installed):
    sb = make_sandbox(board=board(), settings={"updaterPassword": PASSWORD},
                      constants={"serverUrl": "localhost"})
    pkg, digest = served_package("redirected.txt", "from the redirect\n")
    server = serve_update_server(sb, https_server, forced(),
                                 {"/real/update.tar.gz": pkg, "/real/update.tar.gz.md5": digest})
    plain = https_server(sandbox=sb, plain=True, port=8080)
    for path, data in (("/pkg/update.tar.gz", pkg), ("/pkg/update.tar.gz.md5", digest)):
        sb.write_file(os.path.join(plain.folder, path.lstrip("/")), data)
        plain.route(path, file=path.lstrip("/"))
        server.route(path, method="GET", redirect=target + path[len("/pkg"):])

    r = run_updater(sb, build_dir)
    assert plain.requests() == []
    assert sb.exists("/opt/vantor/redirected.txt") == installed, r.stdout
    status = json.loads(server.requests()[-1]["body"])
    assert status["code"] == (0 if installed else 18), status
    assert sb.service_log()[-1] == "S84vantor restart"


def test_trickling_package_fails_in_time_and_the_services_come_back(make_sandbox, https_server,
                                                                     build_dir):
    sb = make_sandbox(board=board(), settings={"updaterPassword": PASSWORD},
                      constants={"serverUrl": "localhost"})
    pkg, digest = served_package("slow.txt", "never\n")
    server = serve_update_server(sb, https_server, forced(),
                                 {"/pkg/update.tar.gz": pkg, "/pkg/update.tar.gz.md5": digest})
    # One byte every 20 s: a read timeout alone never fires.
    server.route("/pkg/update.tar.gz", method="GET", file="pkg/update.tar.gz", trickle=20)
    proc = sb.start([updater(build_dir), "-v"], name="updater")
    try:
        assert wait_until(lambda: "S84vantor restart" in sb.service_log(), 300), proc.stdout()
        assert proc.wait(60) != 0
    finally:
        proc.kill()
    assert json.loads(server.requests()[-1]["body"])["code"] == 18
    assert not sb.exists("/opt/vantor/slow.txt")
    # The partial download does not stay on the flash.
    assert not sb.exists("/firmware/update.tar.gz")


HANGING_CP = """#!/bin/sh
if [ -e /run/kit/hang-cp ]; then
    echo $$ > /run/kit/cp.pid
    exec sleep 600
fi
exec /bin/cp "$@"
"""


def alive(sb, pid):
    return sb.run(["kill", "-0", str(pid)]).returncode == 0


def test_killed_install_leaves_no_tool_and_nothing_for_the_next_run(make_sandbox, https_server,
                                                                     build_dir):
    sb = make_sandbox(board=board(), settings={"updaterPassword": PASSWORD},
                      constants={"serverUrl": "localhost"})
    sb.write_file("/run/kit/bin/cp", HANGING_CP, mode=0o755)
    sb.write_file("/run/kit/hang-cp", "")
    first, first_md5 = served_package("first-only.txt", "from the killed run\n")
    server = serve_update_server(sb, https_server, forced(),
                                 {"/pkg/update.tar.gz": first, "/pkg/update.tar.gz.md5": first_md5})
    proc = sb.start([updater(build_dir), "-v"], name="updater-1")
    try:
        assert sb.wait_for_file("/run/kit/cp.pid", 120), proc.stdout()
        cp_pid = int(sb.read_file("/run/kit/cp.pid"))
        proc.kill()
        proc.wait(30)
        assert wait_until(lambda: not alive(sb, cp_pid), 10), "the copy of the killed run lives on"
    finally:
        proc.kill()

    sb.run(["rm", "-f", "/run/kit/hang-cp"], check=True)
    second, second_md5 = served_package("second.txt", "from the fresh run\n")
    sb.write_file(os.path.join(server.folder, "pkg/update.tar.gz"), second)
    sb.write_file(os.path.join(server.folder, "pkg/update.tar.gz.md5"), second_md5)
    r = run_updater(sb, build_dir)
    assert r.returncode == 0, r.stdout + r.stderr
    assert sb.read_file("/opt/vantor/second.txt") == "from the fresh run\n"
    assert not sb.exists("/opt/vantor/first-only.txt")


# -- replies that cannot be read ------------------------------------------------------

JUNK = b"\xff\xfe<html>502 Bad Gateway</html>"  # bytes no UTF-8 text or JSON holds
DEEP = b"[" * 200000 + b"]" * 200000             # JSON, but nested past any stack


@pytest.mark.parametrize("route, reply, code", [
    # The status report's answer carries nothing the updater needs: what was done stands.
    ("POST /status", JUNK, 0),
    ("POST /status", b"<html>ok</html>", 0),
    # Any other reply: a JSON error, reported to the server.
    ("POST /login", JUNK, 254),
    ("GET /login", DEEP, 254),
    ("POST /version", JUNK, 254),
    ("GET /config", JUNK, 254),
    ("GET /config", DEEP, 254),
], ids=["status-junk", "status-html", "login-junk", "settings-deep", "version-junk",
        "config-junk", "config-deep"])
def test_unreadable_reply_is_a_clear_error_never_a_crash(make_sandbox, https_server, build_dir,
                                                         route, reply, code):
    sb = make_sandbox(board=board(), settings={"updaterPassword": PASSWORD},
                      constants={"serverUrl": "localhost"})
    server = serve_update_server(sb, https_server, {"firmwareVersion": 67076, "forcedUpdate": False})
    method, path = route.split()
    sb.write_file(os.path.join(server.folder, "reply"), reply)
    server.route("/api/ov" + path, method=method, file="reply")

    proc = sb.start([updater(build_dir), "-v"], name="updater")
    assert proc.wait(600) == code, proc.stdout()
    out = proc.stdout()
    assert "Firmware update critical" not in out, out
    # The outcome reached the server, and the services came back.
    status = json.loads(server.requests()[-1]["body"])
    assert server.requests()[-1]["path"] == "/api/ov/status"
    assert status["code"] == code, status
    assert sb.service_log() == STOPPED + ["S84vantor restart"]
    if code == 0:
        assert status["msg"] == "OK"
        assert "Remote firmware update successfully" in out
        assert "Status reply not read" in out
        assert sb.read_json("/etc/vantor/settings.json")["mavBaud"] == 57600
        assert sb.read_file("/run/vantor/led") == "ok\n"
    else:
        assert "Unexpected error: [json.exception.parse_error" in out, out
        assert status["msg"].startswith("[json.exception.parse_error"), status
