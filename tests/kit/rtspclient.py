"""A minimal RTSP/1.0 client for tests (RFC 2326): DESCRIBE, SETUP (RTP over UDP or
interleaved in the TCP connection), PLAY, TEARDOWN, and the RTP packets it receives
with their header fields (RFC 3550). Written from the RFCs only, for checking what
a server sends."""

import re
import select
import socket
import struct
import time


class RtpPacket:
    __slots__ = ("seq", "timestamp", "ssrc", "marker", "payload_type", "payload", "at")

    def __init__(self, data, at):
        if len(data) < 12 or data[0] >> 6 != 2:
            raise ValueError("not an RTP packet")
        cc = data[0] & 0x0F
        self.marker = bool(data[1] & 0x80)
        self.payload_type = data[1] & 0x7F
        self.seq, self.timestamp, self.ssrc = struct.unpack("!HII", data[2:12])
        self.payload = data[12 + 4 * cc:]
        self.at = at


class RtspClient:
    def __init__(self, url, transport="tcp", host="127.0.0.1", port=554, timeout=20):
        self.url = url
        self.transport = transport
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.cseq = 0
        self.session = None
        self.buffer = b""
        self.packets = []
        self.rtcp = []
        self.bad_frames = 0
        self.server_ssrc = None
        self.udp = None
        if transport == "udp":
            # An even RTP port and the odd RTCP port after it.
            for base in range(50000, 60000, 2):
                try:
                    rtp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                    rtp.bind(("127.0.0.1", base))
                    rtcp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                    rtcp.bind(("127.0.0.1", base + 1))
                except OSError:
                    rtp.close()
                    continue
                self.udp = (rtp, rtcp, base)
                break

    # -- requests -------------------------------------------------------------------

    def request(self, method, url=None, headers=None):
        self.cseq += 1
        lines = ["%s %s RTSP/1.0" % (method, url or self.url), "CSeq: %d" % self.cseq]
        if self.session:
            lines.append("Session: %s" % self.session)
        for k, v in (headers or {}).items():
            lines.append("%s: %s" % (k, v))
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        return self._response()

    def _response(self):
        while True:
            # Interleaved frames may come before the answer.
            while self.buffer.startswith(b"$"):
                if not self._take_frame():
                    self._fill()
            end = self.buffer.find(b"\r\n\r\n")
            if end >= 0 and not self.buffer.startswith(b"$"):
                head = self.buffer[:end].decode("utf-8", "replace")
                status_line, *header_lines = head.split("\r\n")
                headers = {}
                for line in header_lines:
                    k, _, v = line.partition(":")
                    headers[k.strip().lower()] = v.strip()
                length = int(headers.get("content-length", "0"))
                while len(self.buffer) < end + 4 + length:
                    self._fill()
                body = self.buffer[end + 4:end + 4 + length].decode("utf-8", "replace")
                self.buffer = self.buffer[end + 4 + length:]
                return int(status_line.split()[1]), headers, body
            self._fill()

    def _fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise ConnectionError("server closed the connection")
        self.buffer += data

    def _take_frame(self):
        if len(self.buffer) < 4:
            return False
        channel, length = self.buffer[1], struct.unpack("!H", self.buffer[2:4])[0]
        if len(self.buffer) < 4 + length:
            return False
        data = self.buffer[4:4 + length]
        self.buffer = self.buffer[4 + length:]
        if channel == 0:
            try:
                self.packets.append(RtpPacket(data, time.monotonic()))
            except ValueError:
                self.bad_frames += 1
        else:
            self.rtcp.append(data)
        return True

    def play(self):
        status, _, sdp = self.request("DESCRIBE", headers={"Accept": "application/sdp"})
        assert status == 200, status
        control = re.search(r"^a=control:(\S+)", sdp.split("m=video", 1)[1], re.M)
        track = control.group(1) if control else ""
        url = track if track.startswith("rtsp://") else self.url.rstrip("/") + "/" + track if track else self.url
        if self.transport == "tcp":
            transport = "RTP/AVP/TCP;unicast;interleaved=0-1"
        else:
            transport = "RTP/AVP;unicast;client_port=%d-%d" % (self.udp[2], self.udp[2] + 1)
        status, headers, _ = self.request("SETUP", url, {"Transport": transport})
        assert status == 200, status
        self.session = headers["session"].split(";")[0]
        m = re.search(r"ssrc=([0-9A-Fa-f]+)", headers.get("transport", ""))
        self.server_ssrc = int(m.group(1), 16) if m else None
        status, _, _ = self.request("PLAY", headers={"Range": "npt=0.000-"})
        assert status == 200, status
        return sdp

    # -- receiving ------------------------------------------------------------------

    def receive(self, seconds, read_pause=0.0):
        """Collects packets for a while; read_pause makes a slow reader."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            socks = [self.sock] + ([self.udp[0], self.udp[1]] if self.udp else [])
            ready, _, _ = select.select(socks, [], [], 0.2)
            for s in ready:
                if s is self.sock:
                    data = s.recv(4096 if read_pause else 65536)
                    if not data:
                        raise ConnectionError("server closed the connection")
                    self.buffer += data
                    while self.buffer.startswith(b"$") and self._take_frame():
                        pass
                    if self.buffer and not self.buffer.startswith(b"$"):
                        # Only answers may stand between frames; none is awaited here.
                        self.bad_frames += 1
                        self.buffer = b""
                elif s is self.udp[0]:
                    data = s.recv(65536)
                    try:
                        self.packets.append(RtpPacket(data, time.monotonic()))
                    except ValueError:
                        self.bad_frames += 1
                else:
                    self.rtcp.append(s.recv(65536))
            if read_pause:
                time.sleep(read_pause)
        return self.packets

    def close(self):
        try:
            self.sock.settimeout(5)
            self.request("TEARDOWN")
        except Exception:
            pass
        self.sock.close()
        if self.udp:
            self.udp[0].close()
            self.udp[1].close()


def bitrate_kbps(packets, clock=90000):
    """Payload kbit/s over the media time the packets span (RTP timestamps)."""
    if len(packets) < 2:
        return 0.0
    span = ((packets[-1].timestamp - packets[0].timestamp) & 0xFFFFFFFF) / clock
    if span <= 0:
        return 0.0
    last_ts = packets[-1].timestamp
    size = sum(len(p.payload) for p in packets if p.timestamp != last_ts)
    return size * 8 / 1000.0 / span


def main():
    import argparse
    import hashlib
    import json
    import sys
    from urllib.parse import urlparse

    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("url")
    p.add_argument("--transport", choices=("tcp", "udp"), default="tcp")
    p.add_argument("--seconds", type=float, default=3.0)
    p.add_argument("--pause", type=float, default=0.0, help="sleep between reads (a slow reader)")
    p.add_argument("--report-every", type=float, default=0.0, help="print kbit/s of each window")
    a = p.parse_args()
    u = urlparse(a.url)
    client = RtspClient(a.url, a.transport, u.hostname, u.port or 554)
    client.play()
    print(json.dumps({"ssrc": client.server_ssrc}), flush=True)
    end = time.monotonic() + a.seconds
    window = a.report_every or a.seconds
    start = 0
    while time.monotonic() < end:
        client.receive(min(window, end - time.monotonic()), a.pause)
        if a.report_every:
            print(json.dumps({"kbps": bitrate_kbps(client.packets[start:]),
                              "packets": len(client.packets) - start}), flush=True)
            start = len(client.packets)
    client.close()
    print(json.dumps({"summary": {
        "packets": [[q.seq, q.timestamp, q.ssrc, int(q.marker), hashlib.md5(q.payload).hexdigest()]
                    for q in client.packets],
        "bad": client.bad_frames, "rtcp": len(client.rtcp)}}), flush=True)
    sys.exit(0)


if __name__ == "__main__":
    main()
