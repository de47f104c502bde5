"""vantor-updater in the unit sandbox: service stops, the update server at the kit's
HTTPS server, a package overlay installed onto the sandbox's root, flashing through the
fake mtd tool."""

import hashlib
import io
import json
import os
import tarfile

import pytest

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
    # wget verifies the server against the kit's authority; nothing else is trusted.
    sb.write_file("/tmp/wgetrc", "ca_certificate = %s\nuse_proxy = off\n" % server.ca_file)
    return server


def run_updater(sb, build_dir, *args):
    return sb.run([updater(build_dir), "-v", *args], env={"WGETRC": "/tmp/wgetrc"}, timeout=600)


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
