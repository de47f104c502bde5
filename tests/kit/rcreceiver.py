#!/usr/bin/python3
"""A CRSF radio-control receiver on a serial device: reads frames, checks them, reports.

    rcreceiver.py TTY

Frames are found by their length byte and CRC-8/DVB-S2 (polynomial 0xD5 over type and
payload), written from the CRSF protocol, independent of the unit's code. One JSON line
on standard output each time the channels change:
    {"address": A, "type": 22, "channels": [16 values of 11 bits], "frames": N, "bad": M}
"frames" counts the good RC_CHANNELS_PACKED frames so far, "bad" the bytes skipped.
"""

import json
import os
import signal
import sys

RC_CHANNELS_PACKED = 0x16


def crc8_dvb_s2(data):
    crc = 0
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = ((crc << 1) ^ 0xD5) & 0xFF if crc & 0x80 else (crc << 1) & 0xFF
    return crc


def unpack_channels(payload):
    """16 channels of 11 bits, least significant bit first, from 22 bytes."""
    bits = int.from_bytes(payload, "little")
    return [(bits >> (11 * k)) & 0x7FF for k in range(16)]


class Decoder:
    """Feeds bytes; yields (address, type, payload) for every frame whose CRC verifies."""

    def __init__(self):
        self.buf = bytearray()
        self.skipped = 0

    def feed(self, data):
        self.buf += data
        while len(self.buf) >= 2:
            length = self.buf[1]
            if length < 2 or length > 62:
                del self.buf[0]
                self.skipped += 1
                continue
            if len(self.buf) < length + 2:
                return
            frame = bytes(self.buf[:length + 2])
            if crc8_dvb_s2(frame[2:-1]) != frame[-1]:
                del self.buf[0]
                self.skipped += 1
                continue
            del self.buf[:length + 2]
            yield frame[0], frame[2], frame[3:-1]


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(0))
    fd = os.open(sys.argv[1], os.O_RDONLY | os.O_NOCTTY)
    decoder, last, frames = Decoder(), None, 0
    print(json.dumps({"event": "open", "tty": sys.argv[1]}), flush=True)
    try:
        while True:
            data = os.read(fd, 4096)
            if not data:
                break
            for address, kind, payload in decoder.feed(data):
                if kind != RC_CHANNELS_PACKED or len(payload) != 22:
                    continue
                frames += 1
                channels = unpack_channels(payload)
                if (address, channels) != last:
                    last = (address, channels)
                    print(json.dumps({"address": address, "type": kind, "channels": channels,
                                      "frames": frames, "bad": decoder.skipped}), flush=True)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
