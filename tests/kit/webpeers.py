"""What the tests with browser viewers share: Opus sample packets and Chromium's flags."""

import os
import subprocess


def opus_packets(folder, seconds=2):
    """A tone as Opus, split out of ffmpeg's Ogg into its packets of 20 ms each."""
    ogg = os.path.join(folder, "tone.ogg")
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "sine=frequency=440:sample_rate=48000:duration=%d" % seconds,
                    "-c:a", "libopus", "-frame_duration", "20", "-ac", "2", ogg],
                   check=True, timeout=120)
    data = open(ogg, "rb").read()
    packets, pending, pos = [], b"", 0
    while pos + 27 <= len(data):
        assert data[pos:pos + 4] == b"OggS"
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
    assert packets[0].startswith(b"OpusHead") and packets[1].startswith(b"OpusTags")
    return packets[2:]


def chromium_flags(profile):
    """Headless Chromium that plays media without a gesture and shows real addresses."""
    flags = ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
             "--disable-component-update", "--disable-sync",
             "--disable-features=WebRtcHideLocalIpsWithMdns",
             "--autoplay-policy=no-user-gesture-required", "--use-fake-ui-for-media-stream",
             "--user-data-dir=" + profile, "--enable-logging=stderr", "--v=0"]
    if os.geteuid() == 0:
        flags.append("--no-sandbox")
    return flags
