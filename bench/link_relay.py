#!/usr/bin/env python3
"""The link client `vantor` in the unit sandbox, as on the board: a server that accepts
the session, a flight controller on a pty writing 1,000 frames a second for ten seconds,
the telemetry relay listening on 9010, and RC override datagrams every 20 ms. Prints
the relay's CPU per frame and its losses, the idle CPU of a connected client, and the
CRSF output's frames per second and its latency from datagram to first frame carrying
its values. Needs root; run by scripts/bench."""

import json
import os
import statistics
import struct
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
KIT = os.path.join(os.path.dirname(HERE), "tests", "kit")
sys.path.insert(0, KIT)
from ptypair import PtyPair, read_for  # noqa: E402
from unitsandbox import PYTHON, Sandbox  # noqa: E402

BOARD = {"fcUartPath": "/dev/ttyS1", "rcUartPath": "/dev/ttyS2", "rcUartEnabled": True,
         "buttonEnabled": False, "modemType": 254, "imei": 860123456789012,
         "services": {"0x1": "S84vantor", "0x2": "S82ipcamera", "0x4": "S83streamer",
                      "0x1000": "S90other"}}
SETTINGS = {"crsfMode": "rx", "crsfBaud": 420000, "mavBaud": 921600}
FRAMES_PER_SECOND, SECONDS = 1000, 10

# X.25 CRC as MAVLink frames use it; AUTH_RESULT's CRC extra is 121.
HELPERS = r'''
import socket, struct, sys, time
def x25(data, crc=0xFFFF):
    for b in data:
        t = (b ^ crc) & 0xFF
        t = (t ^ (t << 4)) & 0xFF
        crc = ((crc >> 8) ^ (t << 8) ^ (t << 3) ^ (t >> 4)) & 0xFFFF
    return crc
def frame(msgid, payload, extra, seq=0):
    head = bytes([len(payload), 0, 0, seq, 1, 1]) + msgid.to_bytes(3, "little")
    crc = x25(head + payload + bytes([extra]))
    return b"\xfd" + head + payload + struct.pack("<H", crc)
'''

# The server: answers the first AUTH with AUTH_RESULT 0, then counts datagrams.
SERVER = HELPERS + r'''
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("0.0.0.0", 10000))
print("ready", flush=True)
answered = False
while True:
    data, peer = s.recvfrom(4096)
    if not answered and len(data) > 9 and data[7:10] == (52020).to_bytes(3, "little"):
        s.sendto(frame(52021, b"\x00", 121), peer)
        answered = True
        print("answered", flush=True)
'''

# Counts datagrams on a port until told to report (a line on stdin).
COUNTER = r'''
import socket, sys, threading
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
s.bind(("127.0.0.1", int(sys.argv[1])))
count = 0
def report():
    sys.stdin.readline()
    print(count, flush=True)
threading.Thread(target=report, daemon=True).start()
print("ready", flush=True)
while True:
    s.recv(4096)
    count += 1
'''

# The flight controller: ATTITUDE-sized frames at a steady rate, on absolute deadlines.
FC = HELPERS + r'''
import os
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_NOCTTY)
rate, seconds = int(sys.argv[2]), int(sys.argv[3])
frames = [frame(30, bytes(range(1, 29)), 39, seq & 0xFF) for seq in range(256)]
start = time.monotonic()
for i in range(rate * seconds):
    deadline = start + i / rate
    delay = deadline - time.monotonic()
    if delay > 0:
        time.sleep(delay)
    os.write(fd, frames[i & 0xFF])
print(rate * seconds, flush=True)
'''

# RC override datagrams every 20 ms with changing values; prints (monotonic, value).
RC = r'''
import socket, struct, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
count = int(sys.argv[1])
start = time.monotonic()
for i in range(count):
    delay = start + i * 0.02 - time.monotonic()
    if delay > 0:
        time.sleep(delay)
    value = 1000 + (i * 7) % 1000
    print(time.monotonic(), value, flush=True)
    s.sendto(struct.pack("<10H", *([value] * 10)), ("127.0.0.1", 9000))
'''


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def crsf_value(raw):
    return ((((raw - 988) * 3278) // 1024 + 345) // 2) & 0x7FF


def read_rc(fd, seconds):
    got, buf = [], b""
    for now, chunk in read_for(fd, seconds, step=0.0005):
        buf += chunk
        while len(buf) >= 26:
            f, buf = buf[:26], buf[26:]
            got.append((now, int.from_bytes(f[3:5], "little") & 0x7FF))
    return got


def main():
    build = os.environ.get("VANTOR_BUILD_DIR", os.path.join(os.path.dirname(HERE), "build"))
    with Sandbox(board=BOARD, settings=SETTINGS, constants={"serverUrl": "127.0.0.1"},
                 build_dir=build) as sb:
        fc = PtyPair("/dev/ttyS1", "/run/kit/fc-peer", sb).start()
        rc = PtyPair("/dev/ttyS2", "/run/kit/rc-peer", sb).start()
        try:
            server = sb.start([PYTHON, "-c", SERVER], name="server")
            assert server.wait_for_output("ready"), server.stderr()
            relay = sb.start([PYTHON, "-c", COUNTER, "9010"], name="relay",
                             stdin=__import__("subprocess").PIPE)
            assert relay.wait_for_output("ready"), relay.stderr()
            vantor = sb.start([os.path.join(build, "link-client", "vantor")], name="vantor")
            assert server.wait_for_output("answered"), vantor.stderr()
            time.sleep(2)
            pid = vantor.pid

            began, used = time.monotonic(), cpu_seconds(pid)
            time.sleep(SECONDS)
            idle = (cpu_seconds(pid) - used) / (time.monotonic() - began)

            rc_fd = os.open(rc.host_b, os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
            # One datagram starts the flight-controller reader.
            sb.run([PYTHON, "-c", RC, "1"], check=True)
            time.sleep(1)
            read_rc(rc_fd, 0.1)
            used = cpu_seconds(pid)
            sb.run([PYTHON, "-c", FC, "/run/kit/fc-peer", str(FRAMES_PER_SECOND), str(SECONDS)],
                   check=True, timeout=SECONDS + 60)
            time.sleep(0.5)
            relay_cpu = cpu_seconds(pid) - used
            relay.popen.stdin.write(b"\n")
            relay.popen.stdin.flush()
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and len(relay.stdout().split()) < 2:
                time.sleep(0.05)
            relayed = int(relay.stdout().split()[1])
            sent = FRAMES_PER_SECOND * SECONDS

            count = 250  # 5 s of datagrams every 20 ms
            rc_sender = sb.start([PYTHON, "-c", RC, str(count)], name="rc")
            frames = read_rc(rc_fd, 6.0)
            rc_sender.wait(30)
            os.close(rc_fd)
            sends = [(float(t), int(v)) for t, v in
                     (l.split() for l in rc_sender.stdout().splitlines())]
            latencies = []
            for t, v in sends:
                first = next((ft for ft, fv in frames if ft >= t and fv == crsf_value(v)), None)
                if first is not None:
                    latencies.append((first - t) * 1000)
            busy = [ft for ft, _ in frames if sends[0][0] + 0.5 <= ft <= sends[-1][0]]
            span = (busy[-1] - busy[0]) if len(busy) > 1 else 0
            result = {
                "relay_us_per_frame": round(relay_cpu / sent * 1e6, 2),
                "relay_frames_sent": sent,
                "relay_frames_lost": sent - relayed,
                "idle_cpu_percent": round(idle * 100, 2),
                "crsf_frames_per_second": round((len(busy) - 1) / span, 1) if span else 0,
                "crsf_latency_ms_p50": round(statistics.median(latencies), 2) if latencies else None,
                "crsf_latency_ms_p99": round(sorted(latencies)[int(len(latencies) * 0.99) - 1], 2)
                if latencies else None,
                "crsf_datagrams_seen": "%d/%d" % (len(latencies), len(sends)),
            }
            print(json.dumps(result, indent=1))
            vantor.stop()
        finally:
            fc.stop()
            rc.stop()


if __name__ == "__main__":
    main()
