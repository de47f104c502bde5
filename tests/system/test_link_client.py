"""The link client `vantor` in the unit sandbox, against node-mavlink peers: a server on
UDP 10000 and a flight controller on a socat pty; a plain UDP listener on 9010 and the
RC pty read raw. Bytes are compared as they travel, never decoded by the project's code.
"""

import json
import os
import signal
import struct
import subprocess
import time

import pytest

from ptypair import read_for
from unitsandbox import PYTHON

KIT = os.path.join(os.environ.get("VANTOR_SOURCE_DIR", ""), "tests", "kit")
PEER = os.path.join(KIT, "mavlink_link_peer.js")
IMEI = 860123456789012
FIRMWARE = 0x00010604
FC_TTY, FC_PEER = "/dev/ttyS1", "/run/kit/fc-peer"
RC_TTY, RC_PEER = "/dev/ttyS2", "/run/kit/rc-peer"
CRSF_RX_ADDRESS = 0xEC  # crsfMode "rx"

BOARD = {
    "fcUartPath": FC_TTY, "rcUartPath": RC_TTY, "rcUartEnabled": True,
    "buttonEnabled": False, "modemType": 254, "imei": IMEI,
    "services": {"0x1": "S84vantor", "0x2": "S82ipcamera", "0x4": "S83streamer",
                 "0x1000": "S90other"},
}
SETTINGS = {"crsfMode": "rx", "crsfBaud": 420000, "mavBaud": 921600}
CONSTANTS = {"serverUrl": "127.0.0.1"}

# Every datagram to 127.0.0.1:9010, as hex lines.
UDP_LISTEN = r'''
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", int(sys.argv[1])))
print("ready", flush=True)
while True:
    data, _ = s.recvfrom(4096)
    print(data.hex(), flush=True)
'''

UDP_SEND = r'''
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.sendto(bytes.fromhex(sys.argv[1]), ("127.0.0.1", 9000))
'''


def wait_until(what, timeout=60, step=0.05):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        got = what()
        if got:
            return got
        time.sleep(step)
    return what()


class Peer:
    """A mavlink_link_peer.js process inside the sandbox."""

    def __init__(self, sandbox, name, *args, peer=False):
        self.proc = sandbox.start(["node", PEER] + list(args), name=name, stdin=subprocess.PIPE,
                                  peer=peer)
        assert self.proc.wait_for_output('{"ready":true}'), self.proc.stderr()

    def lines(self):
        return [json.loads(l) for l in self.proc.stdout().splitlines() if l.startswith("{")]

    def frames(self, **match):
        return [dict(l["frame"], t=l["t"]) for l in self.lines() if "frame" in l
                and all(l["frame"].get(k) == v for k, v in match.items())]

    def received_bytes(self):
        return "".join(l["bytes"] for l in self.lines() if "bytes" in l)

    def datagrams(self):
        return [l["datagram"] for l in self.lines() if "datagram" in l]

    def send(self, **cmd):
        before = len([l for l in self.lines() if "sent" in l])
        self.proc.popen.stdin.write((json.dumps(cmd) + "\n").encode())
        self.proc.popen.stdin.flush()
        sent = wait_until(lambda: [l["sent"] for l in self.lines() if "sent" in l][before:], 30)
        assert sent, self.proc.stderr()
        return sent[0]

    def wait_frames(self, count, timeout=60, **match):
        got = wait_until(lambda: len(self.frames(**match)) >= count and self.frames(**match), timeout)
        assert got, "wanted %d frames %s, have %s" % (count, match, self.frames(**match))
        return got


def crc8_dvb_s2(data):
    crc = 0
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = ((crc << 1) ^ 0xD5) & 0xFF if crc & 0x80 else (crc << 1) & 0xFF
    return crc


def crsf_value(raw):
    if raw in (0, 65534, 65535):
        return 992
    value = int((int((raw - 988) * 3278 / 1024) + 345) / 2)
    return min(max(value, 0), 2047)


def crsf_channels(frame):
    bits = int.from_bytes(frame[3:25], "little")
    return [(bits >> (11 * k)) & 0x7FF for k in range(16)]


@pytest.fixture
def unit(make_sandbox, pty_pair):
    sb = make_sandbox(board=BOARD, settings=SETTINGS, constants=CONSTANTS)
    fc = pty_pair(FC_TTY, FC_PEER, sb)
    rc = pty_pair(RC_TTY, RC_PEER, sb)
    return sb, fc, rc


def start_vantor(sb, build_dir):
    return sb.start([os.path.join(build_dir, "link-client", "vantor"), "-v"], name="vantor")


def stop_and_time(proc, sig):
    began = time.monotonic()
    proc.send_signal(sig)
    status = proc.wait(60)
    return status, time.monotonic() - began


def test_session_relay_rc_override_and_stop(unit, build_dir):
    sb, _, rc = unit
    server = Peer(sb, "server", "udp", "10000")
    relay = sb.start([PYTHON, "-c", UDP_LISTEN, "9010"], name="relay")
    assert relay.wait_for_output("ready"), relay.stderr()
    fcpeer = Peer(sb, "fc", "serial", FC_PEER)
    rc_fd = os.open(rc.host_b, os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        vantor = start_vantor(sb, build_dir)

        # AUTH every 500 ms with the IMEI and the firmware, and nothing else yet.
        auths = server.wait_frames(4, msgid=52020)
        for a in auths:
            assert (a["sysid"], a["compid"], a["magic"]) == (1, 191, 253)
            assert a["fields"] == {"imei": str(IMEI), "firmware": str(FIRMWARE)}
        gaps = [b["t"] - a["t"] for a, b in zip(auths, auths[1:])]
        assert min(gaps) > 400 and sorted(gaps)[len(gaps) // 2] < 2000, gaps
        assert {f["msgid"] for f in server.frames()} == {52020}
        assert sb.service_log()[:3] == ["S82ipcamera restart", "S83streamer restart",
                                        "S90other stop"]

        server.send(msg="AuthResult", fields={"result": 0}, sysid=1, compid=1)
        heartbeats = server.wait_frames(3, msgid=0)
        timestamps = server.wait_frames(3, msgid=8004)
        for h in heartbeats:
            assert (h["sysid"], h["compid"], h["fields"]["type"], h["fields"]["mavlink_version"]) \
                == (1, 191, 18, 3)
        now_ms = time.time() * 1000
        for t in timestamps:
            assert t["fields"]["kind"] == 2
            assert abs(int(t["fields"]["time_ms"]) - now_ms) < 120000
        hb_gaps = [b["t"] - a["t"] for a, b in zip(heartbeats, heartbeats[1:])]
        assert min(hb_gaps) > 400, hb_gaps

        # Flight controller to server and relay, byte for byte: v2, v1, signed, an
        # untrimmed v2 frame ending in zeros (its checksum no longer fits: relayed all
        # the same), with junk between frames that must not travel.
        fc_frames = [
            fcpeer.send(msg="Heartbeat", fields={"type": 2, "autopilot": 3, "baseMode": 81,
                                                 "systemStatus": 4, "mavlinkVersion": 3},
                        sysid=1, compid=1, seq=40),
            fcpeer.send(msg="StatusText", fields={"severity": 6, "text": "from fc v1"},
                        sysid=1, compid=1, seq=41, v1=True),
            fcpeer.send(msg="ParamRequestList", fields={"targetSystem": 255, "targetComponent": 0},
                        sysid=1, compid=1, seq=42, sign=True),
        ]
        fc_frames.append(fcpeer.send(msg="Attitude", fields={"roll": 0.5}, sysid=1, compid=1,
                                     seq=43))
        untrimmed = bytes.fromhex(fc_frames[-1])
        padded = bytes([0xFD, 28]) + untrimmed[2:10] + untrimmed[10:10 + untrimmed[1]] \
            + bytes(28 - untrimmed[1]) + untrimmed[-2:]
        fcpeer.send(raw="0011223344")
        fc_frames.append(fcpeer.send(raw=padded.hex()))
        fcpeer.send(raw="55fe")  # junk; a lone v1 start byte is left incomplete
        got_relay = wait_until(lambda: relay.stdout().split()[1:] if
                               len(relay.stdout().split()) > len(fc_frames) else None, 30)
        assert got_relay == fc_frames
        at_server = wait_until(lambda: [d for d in server.datagrams() if d in fc_frames]
                               if len([d for d in server.datagrams() if d in fc_frames])
                               >= len(fc_frames) else None, 30)
        assert at_server == fc_frames
        assert not any("0011223344" in d or d.startswith("55") for d in server.datagrams())

        # Server to flight controller unchanged; the client's own messages stay with it.
        for_fc = [
            server.send(msg="CommandLong", fields={"targetSystem": 1, "targetComponent": 1,
                                                   "command": 400, "param1": 1}, seq=7),
            server.send(msg="Heartbeat", fields={"type": 6, "autopilot": 8, "mavlinkVersion": 3},
                        seq=8, v1=True),
            server.send(msg="ParamRequestList", fields={"targetSystem": 1, "targetComponent": 1},
                        seq=9, sign=True),
            server.send(msg="ParamSet", fields={"targetSystem": 1, "targetComponent": 1,
                                                "paramId": "RC_MAP", "paramValue": 2,
                                                "paramType": 9}, seq=10),
        ]
        server.send(msg="Timestamp", fields={"time_ms": "1700000000123", "kind": 2}, sysid=1, compid=1)
        server.send(msg="AuthResult", fields={"result": 1}, sysid=1, compid=1)
        # A request for the client whose checksum does not verify is not answered: it
        # goes on to the flight controller like any frame the client cannot vouch for.
        bad = bytearray.fromhex(server.send(msg="ParamRequestRead", fields={
            "targetSystem": 1, "targetComponent": 191, "paramIndex": 1}, seq=11, dry=True))
        bad[-1] ^= 0xFF
        server.send(raw=bad.hex())
        marker = server.send(msg="CommandLong", fields={"targetSystem": 1, "targetComponent": 1,
                                                        "command": 511}, seq=12)
        fcpeer.wait_frames(1, raw=marker)
        seen = [f["raw"] for f in fcpeer.frames()]
        assert seen == for_fc + [marker]
        assert bad.hex() in fcpeer.received_bytes()
        assert server.frames(msgid=22) == []

        # RC override: a short datagram is dropped, a 20-byte one becomes one
        # RC_CHANNELS_OVERRIDE for the flight controller and CRSF frames on the RC port.
        channels = [65535, 1000, 1100, 1200, 1300, 1500, 1700, 1900, 2012, 2500]
        sb.run([PYTHON, "-c", UDP_SEND, struct.pack("<9H", *channels[:9]).hex() + "dc"], check=True)
        sb.run([PYTHON, "-c", UDP_SEND, struct.pack("<10H", *channels).hex()], check=True)
        chunks = read_for(rc_fd, 1.5)
        overrides = fcpeer.wait_frames(1, msgid=70)
        assert len(overrides) == 1
        o = overrides[0]
        assert (o["magic"], o["sysid"], o["compid"], o["seq"]) == (253, 255, 190, 0)
        assert o["fields"]["target_system"] == 1 and o["fields"]["target_component"] == 1
        assert [o["fields"]["chan%d_raw" % k] for k in range(1, 19)] == channels + [0] * 8

        stream = b"".join(c for _, c in chunks)
        assert stream and len(stream) % 26 == 0, stream.hex()
        frames = [stream[i:i + 26] for i in range(0, len(stream), 26)]
        assert 10 <= len(frames) <= 52, len(frames)
        expected = [crsf_value(v) for v in channels] + [992] * 6
        for f in frames:
            assert (f[0], f[1], f[2]) == (CRSF_RX_ADDRESS, 0x18, 0x16)
            assert crsf_channels(f) == expected
            assert f[25] == crc8_dvb_s2(f[2:25])
        assert read_for(rc_fd, 1.0) == []  # silent once the frame is 500 ms old

        # A long datagram counts by its first 20 bytes; its override takes the next number.
        longer = [1500] * 10
        sb.run([PYTHON, "-c", UDP_SEND, struct.pack("<10H", *longer).hex() + "ab" * 44], check=True)
        second = fcpeer.wait_frames(2, msgid=70)[1]
        assert second["seq"] == 1
        assert [second["fields"]["chan%d_raw" % k] for k in range(1, 11)] == longer

        # Stop: SIGTERM ends the process with status 15 in about a second.
        status, took = stop_and_time(vantor, signal.SIGTERM)
        assert status == 15, vantor.stderr()
        assert took < 5, took
        log = sb.read_file("/var/log/vantor/vantor.log")
        assert "Exit with code: " in log and "(15)" in log and "status: CONNECTED" in log
        assert log.count("TOR-VANE ZEL terminated") == 1
        assert "ERROR" not in vantor.stdout()
    finally:
        os.close(rc_fd)


def test_parameter_requests_for_the_client(unit, build_dir):
    sb, fc, _ = unit
    server = Peer(sb, "server", "udp", "10000")
    fcpeer = Peer(sb, "fc", "serial", FC_PEER)
    vantor = start_vantor(sb, build_dir)
    server.wait_frames(1, msgid=52020)
    server.send(msg="AuthResult", fields={"result": 0}, sysid=1, compid=1)
    server.wait_frames(1, msgid=0)

    server.send(msg="ParamRequestList", fields={"targetSystem": 1, "targetComponent": 191})
    value = server.wait_frames(1, msgid=22)[0]
    assert value["fields"] == {"param_value": 0, "param_count": 0, "param_index": 0,
                               "param_id": "ZEL_CAM_TYPE", "param_type": 1}
    texts = [t["fields"]["text"] for t in server.wait_frames(2, msgid=253)]
    assert texts == ["TOR-VANE ZEL: IMEI %d" % IMEI, "TOR-VANE ZEL: Connected to 127.0.0.1"]
    assert vantor.wait_for_output("Response param list")

    # (index, name) -> the answer's (param_index, param_id); None: no answer. Each
    # request is followed by one for index 1, so an answer missing shows as the next one.
    table = [
        ((1, ""), (1, "ZEL_DOMAIN")),
        ((7, ""), (7, "ZEL_CAM_TYPE")),
        ((-1, "ZEL_DOMAIN"), (1, "ZEL_DOMAIN")),
        ((-1, "ZEL_CAM_TYPE"), (0, "ZEL_CAM_TYPE")),
        ((-1, "SYSID_THISMAV"), None),
    ]
    for (index, name), answer in table:
        before = len(server.frames(msgid=22))
        server.send(msg="ParamRequestRead", fields={"targetSystem": 1, "targetComponent": 191,
                                                    "paramIndex": index, "paramId": name})
        server.send(msg="ParamRequestRead", fields={"targetSystem": 1, "targetComponent": 191,
                                                    "paramIndex": 1})
        want = ([answer] if answer else []) + [(1, "ZEL_DOMAIN")]
        got = server.wait_frames(before + len(want), msgid=22)[before:]
        assert [(g["fields"]["param_index"], g["fields"]["param_id"]) for g in got] == want, index
    time.sleep(0.5)
    assert fcpeer.frames(msgid=20) == [] and fcpeer.frames(msgid=21) == []

    # The flight controller's end goes away: a hang-up reads as an error, reported once
    # a second, and the rest of the client goes on.
    fc.stop()
    assert wait_until(lambda: vantor.stdout().count("Read ERROR") >= 2, 30), vantor.stdout()
    server.send(msg="ParamRequestList", fields={"targetSystem": 1, "targetComponent": 191})
    server.wait_frames(2, msgid=22)

    status, took = stop_and_time(vantor, signal.SIGINT)
    assert status == 2, vantor.stderr()
    assert took < 5, took


def test_missing_button_chip_leaves_the_session_running(make_sandbox, build_dir):
    sb = make_sandbox(board=dict(BOARD, rcUartEnabled=False, buttonEnabled=True,
                                 buttonGpioChip="gpiochip-none", buttonGpioLine=3),
                      settings=SETTINGS, constants=CONSTANTS)
    server = Peer(sb, "server", "udp", "10000")
    vantor = start_vantor(sb, build_dir)
    server.wait_frames(1, msgid=52020)
    server.send(msg="AuthResult", fields={"result": 0}, sysid=1, compid=1)
    assert vantor.wait_for_output("Open chip failed: ", stream="stderr"), vantor.stderr()
    server.wait_frames(3, msgid=0)
    server.wait_frames(3, msgid=8004)
    ends_on_sigterm(vantor)


def test_sigint_while_authenticating(unit, build_dir):
    sb, _, _ = unit
    server = Peer(sb, "server", "udp", "10000")
    vantor = start_vantor(sb, build_dir)
    server.wait_frames(2, msgid=52020)
    status, took = stop_and_time(vantor, signal.SIGINT)
    assert status == 2, vantor.stderr()
    assert took < 5, took
    log = sb.read_file("/var/log/vantor/vantor.log")
    assert "(2)" in log and log.count("TOR-VANE ZEL terminated") == 1
    assert "status: CONNECTED" not in log


def test_help_prints_the_options_and_touches_nothing(sandbox, build_dir):
    r = sandbox.run([os.path.join(build_dir, "link-client", "vantor"), "-h"])
    assert r.returncode == 0, r.stderr
    assert "Allowed options" in r.stdout and "--verbose" in r.stdout
    assert sandbox.service_log() == []


# -- the link in the field: the network comes late, moves and goes; bad input -------

SERVER_ADDRESS = "10.99.0.2"  # the sandbox's second host


def field_unit(make_sandbox, pty_pair, server_url=SERVER_ADDRESS, **board):
    sb = make_sandbox(board=dict(BOARD, **board), settings=SETTINGS,
                      constants={"serverUrl": server_url}, second_host=True)
    fc = pty_pair(FC_TTY, FC_PEER, sb)
    rc = pty_pair(RC_TTY, RC_PEER, sb)
    return sb, fc, rc


def field_server(make_sandbox, pty_pair, **kw):
    """The field unit and its server on the second host."""
    sb, _, _ = field_unit(make_sandbox, pty_pair, **kw)
    return sb, Peer(sb, "server", "udp", "10000", peer=True)


def ends_on_sigterm(vantor):
    status, _ = stop_and_time(vantor, signal.SIGTERM)
    assert status == 15, vantor.stderr()


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def connect(server):
    # an AUTH that went out from now on: the way back is open
    server.wait_frames(len(server.frames(msgid=52020)) + 1, msgid=52020)
    server.send(msg="AuthResult", fields={"result": 0}, sysid=1, compid=1)
    server.wait_frames(1, msgid=0)


@pytest.mark.parametrize("missing", ["route", "name"])
def test_network_that_comes_late_still_gets_a_session(make_sandbox, pty_pair, build_dir, missing):
    sb, server = field_server(make_sandbox, pty_pair, server_url="link-server.test"
                              if missing == "name" else SERVER_ADDRESS)
    if missing == "route":
        sb.run(["ip", "link", "set", "eth0", "down"], check=True)
    vantor = start_vantor(sb, build_dir)
    time.sleep(4)
    assert vantor.poll() is None, vantor.stderr()
    assert server.frames(msgid=52020) == []
    if missing == "route":
        sb.run(["ip", "link", "set", "eth0", "up"], check=True)
    else:
        sb.write_file("/etc/hosts", sb.read_file("/etc/hosts") + "\n%s link-server.test\n"
                      % SERVER_ADDRESS)
    began = time.monotonic()
    server.wait_frames(1, timeout=30, msgid=52020)
    assert time.monotonic() - began < 10
    connect(server)
    ends_on_sigterm(vantor)


def test_a_new_address_keeps_the_session(make_sandbox, pty_pair, build_dir):
    sb, server = field_server(make_sandbox, pty_pair)
    vantor = start_vantor(sb, build_dir)
    connect(server)
    # The carrier hands out another address: the old one goes, a new one comes.
    sb.run(["ip", "addr", "del", "10.99.0.1/24", "dev", "eth0"], check=True)
    sb.run(["ip", "addr", "add", "10.99.0.3/24", "dev", "eth0"], check=True)
    moved = time.monotonic()
    time.sleep(1)  # what was in flight at the move has arrived
    before = {m: len(server.frames(msgid=m)) for m in (0, 8004)}
    for msgid in (0, 8004):
        server.wait_frames(before[msgid] + 2, timeout=30, msgid=msgid)
    # and the answers of the server reach the client at its new address
    server.send(msg="ParamRequestList", fields={"targetSystem": 1, "targetComponent": 191})
    server.wait_frames(1, timeout=30, msgid=22)
    assert time.monotonic() - moved < 30
    ends_on_sigterm(vantor)


def test_link_down_costs_no_cpu(make_sandbox, pty_pair, build_dir):
    sb, server = field_server(make_sandbox, pty_pair)
    vantor = start_vantor(sb, build_dir)
    server.wait_frames(2, msgid=52020)
    sb.run(["ip", "link", "set", "eth0", "down"], check=True)
    time.sleep(4)  # the AUTH sends fail and the socket is made again
    pid = vantor.pid
    used, began = cpu_seconds(pid), time.monotonic()
    time.sleep(10)
    share = (cpu_seconds(pid) - used) / (time.monotonic() - began)
    assert share < 0.1, "%.0f %% of a core with the link down" % (share * 100)
    sb.run(["ip", "link", "set", "eth0", "up"], check=True)
    connect(server)
    ends_on_sigterm(vantor)


def corrupted(frame_hex):
    frame = bytearray.fromhex(frame_hex)
    frame[-1] ^= 0xFF
    return frame.hex()


def test_session_messages_count_only_from_the_server(unit, build_dir):
    sb, _, _ = unit
    server = Peer(sb, "server", "udp", "10000")
    relay = Peer(sb, "relay", "udp", "9010")
    fcpeer = Peer(sb, "fc", "serial", FC_PEER)
    vantor = start_vantor(sb, build_dir)
    server.wait_frames(1, msgid=52020)
    # An RC override starts the flight-controller reader; its first frame tells the
    # relay where the client is.
    sb.run([PYTHON, "-c", UDP_SEND, struct.pack("<10H", *[1500] * 10).hex()], check=True)
    fcpeer.wait_frames(1, msgid=70)
    fcpeer.send(msg="Heartbeat", fields={"type": 2, "autopilot": 3, "mavlinkVersion": 3},
                sysid=1, compid=1)
    assert wait_until(lambda: relay.datagrams(), 30)

    # From the relay: session messages, verified or corrupted, change nothing and never
    # reach the flight controller; other traffic goes on as before.
    relay.send(msg="AuthResult", fields={"result": 0}, sysid=1, compid=1)
    relay.send(msg="Timestamp", fields={"time_ms": "1700000000123", "kind": 2}, sysid=1, compid=1)
    marker = relay.send(msg="CommandLong", fields={"targetSystem": 1, "targetComponent": 1,
                                                   "command": 511}, seq=3)
    fcpeer.wait_frames(1, raw=marker)
    time.sleep(1.5)
    assert "status: CONNECTED" not in sb.read_file("/var/log/vantor/vantor.log")
    assert server.frames(msgid=0, compid=191) == []

    # From the server, with a bad checksum: neither at the flight controller nor acted on.
    bad = [corrupted(server.send(msg="AuthResult", fields={"result": 0}, sysid=1, compid=1,
                                 dry=True)),
           corrupted(server.send(msg="Timestamp", fields={"time_ms": "5", "kind": 2}, dry=True)),
           "fd01000007010124cb0007aaaa"]  # message 52004, checksum not its own
    for b in bad:
        server.send(raw=b)
    marker = server.send(msg="CommandLong", fields={"targetSystem": 1, "targetComponent": 1,
                                                    "command": 512}, seq=4)
    fcpeer.wait_frames(1, raw=marker)
    time.sleep(1)
    assert "status: CONNECTED" not in sb.read_file("/var/log/vantor/vantor.log")
    at_fc = fcpeer.received_bytes()
    for b in bad:
        assert b not in at_fc
    assert [f["msgid"] for f in fcpeer.frames()] == [70, 76, 76]

    # The server's own AUTH_RESULT still opens the session.
    server.send(msg="AuthResult", fields={"result": 0}, sysid=1, compid=1)
    server.wait_frames(1, msgid=0)
    ends_on_sigterm(vantor)


def test_rc_output_after_a_pause_carries_only_new_values(unit, build_dir):
    sb, _, rc = unit
    server = Peer(sb, "server", "udp", "10000")
    rc_fd = os.open(rc.host_b, os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        vantor = start_vantor(sb, build_dir)
        server.wait_frames(1, msgid=52020)
        for values in ([1100] * 10, [1900] * 10):
            sb.run([PYTHON, "-c", UDP_SEND, struct.pack("<10H", *values).hex()], check=True)
            stream = b"".join(c for _, c in read_for(rc_fd, 1.5))
            frames = [stream[i:i + 26] for i in range(0, len(stream), 26)]
            assert frames, "no CRSF output"
            want = [crsf_value(v) for v in values] + [992] * 6
            assert [crsf_channels(f) for f in frames] == [want] * len(frames), values
        ends_on_sigterm(vantor)
    finally:
        os.close(rc_fd)


def test_a_modem_not_ready_at_start_is_waited_for(make_sandbox, pty_pair, build_dir):
    sb = make_sandbox(board=dict(BOARD, modemType=0, qmiDevicePath="/dev/cdc-wdm0"),
                      settings=SETTINGS, constants=CONSTANTS)
    pty_pair(FC_TTY, FC_PEER, sb)
    sb.add_tool("qmicli", stdout="error: couldn't open the QmiDevice\n", status=1)
    server = Peer(sb, "server", "udp", "10000")
    vantor = start_vantor(sb, build_dir)
    assert wait_until(lambda: len(sb.tool_calls("qmicli")) >= 2, 30), vantor.stderr()
    assert vantor.poll() is None, vantor.stderr()
    sb.add_tool("qmicli", stdout="[/dev/cdc-wdm0] Device IDs retrieved:\n\tIMEI: '%d'\n" % 359876543210987)
    auth = server.wait_frames(1, timeout=30, msgid=52020)[0]
    assert auth["fields"]["imei"] == "359876543210987"
    ends_on_sigterm(vantor)


def test_long_press_resets_the_settings_but_keeps_the_updater_login(make_sandbox, build_dir):
    # The server never answers: the button works all the same.
    sb = make_sandbox(board=dict(BOARD, rcUartEnabled=False, buttonEnabled=True,
                                 buttonGpioChip="gpiochip0", buttonGpioLine=3),
                      settings=dict(SETTINGS, crsfBaud=115200, updaterPassword="s3cret"),
                      constants=CONSTANTS)
    server = Peer(sb, "server", "udp", "10000")
    sb.write_file("/run/kit/button", "0")  # held down from the start
    # Preloaded into vantor alone (through env), not into the tools that start it.
    preload = {"LD_PRELOAD": os.path.join(build_dir, "link-client", "libfake-gpiod.so"),
               "FAKE_GPIO_CHIP": "gpiochip0", "FAKE_GPIO_VALUE": "/run/kit/button",
               # a sanitizer build: the preloaded chip comes before its runtime
               "ASAN_OPTIONS": ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"),
                                                      "verify_asan_link_order=0"]))}
    vantor = sb.start(["env"] + ["%s=%s" % kv for kv in preload.items()]
                      + [os.path.join(build_dir, "link-client", "vantor"), "-v"], name="vantor")
    server.wait_frames(1, msgid=52020)
    assert vantor.wait_for_output("Send BIND", timeout=30), vantor.stderr()
    assert vantor.wait_for_output("RESET PARAMS", timeout=120), vantor.stderr()
    assert vantor.stdout().count("RESET PARAMS") == 1
    stored = sb.read_json("/etc/vantor/settings.json")
    assert stored["updaterPassword"] == "s3cret"
    assert stored["crsfBaud"] == 420000  # the user's setting is back at its default
    ends_on_sigterm(vantor)
