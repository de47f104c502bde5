#!/usr/bin/python3
"""A viewer of the streamer built on aiortc: asks signalserver.py's /viewer for the
stream, answers the offer and decodes what comes.

    aiortcviewer.py ws://HOST:PORT/viewer?id=ID [--every S]

Prints JSON lines: {"event": "state", "state"} on every connection state, and every S
seconds (default 0.5) {"t": monotonic seconds, "video": frames decoded so far,
"audio": audio frames decoded so far, "video_packets", "audio_packets"} (RTP packets
the receivers took in, whatever became of them).
"""
import argparse
import asyncio
import json
import sys
import time

import websockets
from aiortc import RTCPeerConnection, RTCSessionDescription
from aiortc import rtcrtpreceiver
from aiortc.mediastreams import MediaStreamError

counts = {"video": 0, "audio": 0, "video_packets": 0, "audio_packets": 0}


def out(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


_original_handle = rtcrtpreceiver.RTCRtpReceiver._handle_rtp_packet


async def _count_packets(self, packet, arrival_time_ms):
    counts[self._RTCRtpReceiver__kind + "_packets"] += 1
    return await _original_handle(self, packet, arrival_time_ms)


rtcrtpreceiver.RTCRtpReceiver._handle_rtp_packet = _count_packets


async def consume(track):
    while True:
        try:
            await track.recv()
        except MediaStreamError:
            return
        counts[track.kind] += 1


async def report(every):
    while True:
        out(dict(counts, t=time.monotonic()))
        await asyncio.sleep(every)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("url")
    parser.add_argument("--every", type=float, default=0.5)
    args = parser.parse_args()
    vid = args.url.split("id=", 1)[1] if "id=" in args.url else None
    pc = RTCPeerConnection()
    tasks = []

    @pc.on("track")
    def on_track(track):
        out({"event": "track", "kind": track.kind})
        tasks.append(asyncio.ensure_future(consume(track)))

    @pc.on("connectionstatechange")
    async def on_state():
        out({"event": "state", "state": pc.connectionState})

    tasks.append(asyncio.ensure_future(report(args.every)))
    async with websockets.connect(args.url, max_size=None) as ws:
        await ws.send(json.dumps({"id": vid, "type": "request"}))
        async for raw in ws:
            message = json.loads(raw)
            if message.get("type") != "offer":
                continue
            vid = message.get("id", vid)
            await pc.setRemoteDescription(RTCSessionDescription(message["sdp"], "offer"))
            await pc.setLocalDescription(await pc.createAnswer())
            await ws.send(json.dumps({"id": vid, "type": "answer",
                                      "sdp": pc.localDescription.sdp}))
            out({"event": "answered"})
        # Signalling gone: the media goes on until the program is ended.
        await asyncio.Event().wait()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
