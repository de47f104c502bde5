"""The test kit itself: the sandbox keeps its writes, ports and processes to itself."""

import os
import stat
import subprocess
import time

import pytest

from unitsandbox import HOST_ADDRESS, PYTHON, SECOND_HOST_ADDRESS

KIT = os.path.join(os.environ.get("VANTOR_SOURCE_DIR", ""), "tests", "kit")

UDP_ECHO = r'''
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], int(sys.argv[2])))
print("ready", flush=True)
while True:
    data, peer = s.recvfrom(2048)
    s.sendto(data, peer)
'''

UDP_ASK = r'''
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(2)
for _ in range(30):
    s.sendto(b"ping " + sys.argv[1].encode(), (sys.argv[1], int(sys.argv[2])))
    try:
        data, peer = s.recvfrom(2048)
        print(data.decode(), peer[0])
        break
    except socket.timeout:
        pass
'''

HOLD_PORTS = r'''
import socket, time
held = []
for kind, port in ((socket.SOCK_STREAM, 8000), (socket.SOCK_STREAM, 554),
                   (socket.SOCK_DGRAM, 9000), (socket.SOCK_DGRAM, 9010),
                   (socket.SOCK_DGRAM, 10000)):
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", port))
    if kind == socket.SOCK_STREAM:
        s.listen()
    held.append(s)
print("bound", flush=True)
time.sleep(600)
'''


@pytest.mark.parametrize("mode", ["auto", "folders"])
def test_writes_stay_in_the_sandbox(make_sandbox, mode):
    before = os.path.exists("/etc/vantor/x")
    sb = make_sandbox(mode=mode, board={"fcUartPath": "/dev/ttyS1", "services": {"0x1": "vantor"}},
                      settings={"token": "secret"}, constants={"serverUrl": "example.test"})
    r = sb.run(["sh", "-c", "echo inside > /etc/vantor/x && cat /etc/vantor/board.json && "
                            "/etc/init.d/vantor restart && mtd write '/tmp/a b' 'firm$(x)' && "
                            "echo private > /tmp/kit-private-%d" % os.getpid()])
    assert r.returncode == 0, r.stderr
    assert '"fcUartPath": "/dev/ttyS1"' in r.stdout
    assert sb.read_file("/etc/vantor/x") == "inside\n"
    assert os.path.exists("/etc/vantor/x") == before
    assert sb.read_file("/tmp/kit-private-%d" % os.getpid()) == "private\n"
    assert not os.path.exists("/tmp/kit-private-%d" % os.getpid())
    assert stat.S_IMODE(os.stat(sb.host_path("/etc/vantor/settings.json")).st_mode) == 0o600
    assert sb.read_json("/opt/vantor/constants.json") == {"serverUrl": "example.test"}
    assert sb.service_log() == ["vantor restart"]
    assert sb.tool_calls("mtd") == [["write", "/tmp/a b", "firm$(x)"]]
    # The build folder is the live one, not a copy taken at start.
    marker = os.path.join(os.environ["VANTOR_BUILD_DIR"], ".sandbox-marker-%d" % os.getpid())
    try:
        with open(marker, "w") as f:
            f.write("live")
        assert sb.run(["cat", marker]).stdout == "live"
    finally:
        os.unlink(marker)


def test_fixed_ports_are_free_in_every_sandbox(make_sandbox):
    holders = []
    for _ in range(2):
        sb = make_sandbox()
        proc = sb.start([PYTHON, "-c", HOLD_PORTS])
        holders.append(proc)
    for proc in holders:
        assert proc.wait_for_output("bound"), proc.stderr()


def test_processes_share_one_sandbox(sandbox):
    echo = sandbox.start([PYTHON, "-c", UDP_ECHO, "127.0.0.1", "9010"], name="echo")
    assert echo.wait_for_output("ready"), echo.stderr()
    r = sandbox.run([PYTHON, "-c", UDP_ASK, "127.0.0.1", "9010"])
    assert r.stdout.startswith("ping 127.0.0.1 127.0.0.1"), r.stderr
    # Each process can be signalled on its own and its end is seen.
    echo.send_signal(15)
    assert echo.wait(60) == -15


def test_second_host_answers_over_the_veth_pair(make_sandbox):
    sb = make_sandbox(second_host=True)
    peer = sb.start([PYTHON, "-c", UDP_ECHO, SECOND_HOST_ADDRESS, "7000"], peer=True)
    assert peer.wait_for_output("ready"), peer.stderr()
    r = sb.run([PYTHON, "-c", UDP_ASK, SECOND_HOST_ADDRESS, "7000"])
    assert r.stdout.strip() == "ping %s %s" % (SECOND_HOST_ADDRESS, SECOND_HOST_ADDRESS), r.stderr
    addrs = sb.run(["ip", "-4", "-o", "addr", "show", "eth0"]).stdout
    assert HOST_ADDRESS + "/24" in addrs


@pytest.mark.parametrize("inside", [False, True])
def test_pty_pair_carries_bytes_both_ways(make_sandbox, pty_pair, tmp_path, inside):
    sb = make_sandbox() if inside else None
    a, b = ("/dev/ttyS1", "/run/kit/fc-peer") if inside else (str(tmp_path / "a"), str(tmp_path / "b"))
    pair = pty_pair(a, b, sb)
    if inside:
        # The program's end is the tty path the board configuration names.
        assert sb.run(["test", "-c", "/dev/ttyS1"]).returncode == 0
    fa = os.open(pair.host_a, os.O_RDWR | os.O_NOCTTY)
    fb = os.open(pair.host_b, os.O_RDWR | os.O_NOCTTY)
    try:
        payload = bytes(range(256))
        os.write(fa, payload)
        got = b""
        end = time.monotonic() + 30
        while len(got) < len(payload) and time.monotonic() < end:
            got += os.read(fb, 4096)
        assert got == payload
        os.write(fb, b"\x00back\n")
        assert os.read(fa, 100) == b"\x00back\n"
    finally:
        os.close(fa)
        os.close(fb)


def test_https_server_inside_a_sandbox_with_curl(sandbox, https_server):
    server = https_server(sandbox=sandbox, port=5001, names=["localhost", "127.0.0.1"])
    server.route("/healthCheck", status=200, body="up", headers={"X-Kit": "1"})
    server.route("/slow", method="GET", status=503, body="busy")
    r = sandbox.run(["curl", "-sS", "-i", "--cacert", server.ca_file, "-H", "Host: example.test:5001",
                     "https://localhost:5001/healthCheck"])
    assert r.returncode == 0, r.stderr
    assert "X-Kit: 1" in r.stdout and r.stdout.endswith("up")
    r = sandbox.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--cacert",
                     server.ca_file, "-d", '{"a":1}', "https://127.0.0.1:5001/slow"])
    assert r.stdout == "404"  # the slow route is for GET only
    seen = server.requests()
    assert [(q["method"], q["path"]) for q in seen] == [("GET", "/healthCheck"), ("POST", "/slow")]
    assert ["Host", "example.test:5001"] in seen[0]["headers"]
    assert seen[1]["body"] == '{"a":1}'


def test_untrusted_certificate_is_refused_by_curl(https_server):
    server = https_server(untrusted=True)
    server.route("/", body="x")
    r = subprocess.run(["curl", "-s", "--cacert", server.ca_file, server.url("localhost") + "/"])
    assert r.returncode == 60
    r = subprocess.run(["curl", "-s", "-k", server.url("localhost") + "/"], capture_output=True, text=True)
    assert r.returncode == 0 and r.stdout == "x"


def test_command_line_launcher(build_dir):
    if os.geteuid() != 0:
        pytest.skip("the unit sandbox needs root")
    r = subprocess.run([os.path.join(KIT, "sandbox"), "--build", build_dir, "--",
                        "sh", "-c", "echo cli > /etc/vantor/cli && cat /etc/vantor/cli && exit 7"],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 7, r.stderr
    assert r.stdout == "cli\n"
    assert not os.path.exists("/etc/vantor/cli")
