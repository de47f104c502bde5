"""What the tests with browser viewers share: Chromium's flags (Opus samples are in
opussamples.py)."""

import os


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
