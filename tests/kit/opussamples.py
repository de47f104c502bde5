"""Opus packets for the streamer's audio: a tone made by ffmpeg (libopus, 20 ms frames),
split out of its Ogg pages into one packet each."""

import os
import subprocess


def opus_packets(folder, seconds=2):
    ogg = os.path.join(folder, "tone.ogg")
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "sine=frequency=440:sample_rate=48000:duration=%g" % seconds, "-c:a", "libopus",
                    "-frame_duration", "20", "-ac", "2", ogg], check=True, timeout=120)
    with open(ogg, "rb") as f:
        data = f.read()
    packets, pending, pos = [], b"", 0
    while pos + 27 <= len(data):
        if data[pos:pos + 4] != b"OggS":
            raise ValueError("not an Ogg page at %d" % pos)
        count = data[pos + 26]
        lacing = data[pos + 27:pos + 27 + count]
        pos += 27 + count
        for size in lacing:
            pending += data[pos:pos + size]
            pos += size
            if size < 255:
                packets.append(pending)
                pending = b""
    # The first two packets are the Opus identification and comment headers.
    if not (packets[0].startswith(b"OpusHead") and packets[1].startswith(b"OpusTags")):
        raise ValueError("no Opus headers")
    return packets[2:]
