#!/usr/bin/python3
"""Answering peer for the peer connection tests, built on aiortc.

Reads one JSON line {"sdp": offer} on stdin, prints {"event": "answer", "sdp": ...}
and then one JSON line per thing it sees: data channels, messages, RTP packets
(payload type, sequence number, SSRC) and RTCP it sends. Every text message is
echoed back as "echo:" + text, every binary one as b"echo:" + bytes; on a new
channel it sends "hello from aiortc" and b"\\x01\\x02\\x03".
"""
import asyncio
import json
import sys

from aiortc import RTCPeerConnection, RTCSessionDescription
from aiortc import rtcrtpreceiver


def out(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


_original_handle = rtcrtpreceiver.RTCRtpReceiver._handle_rtp_packet


async def _spy_handle(self, packet, arrival_time_ms):
    out({"event": "rtp", "pt": packet.payload_type, "seq": packet.sequence_number, "ssrc": packet.ssrc})
    return await _original_handle(self, packet, arrival_time_ms)


rtcrtpreceiver.RTCRtpReceiver._handle_rtp_packet = _spy_handle

_original_nack = rtcrtpreceiver.RTCRtpReceiver._send_rtcp_nack


async def _spy_nack(self, media_ssrc, lost):
    out({"event": "nack", "ssrc": media_ssrc, "lost": list(lost)})
    return await _original_nack(self, media_ssrc, lost)


rtcrtpreceiver.RTCRtpReceiver._send_rtcp_nack = _spy_nack


async def main():
    loop = asyncio.get_event_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    offer = json.loads(await reader.readline())
    pc = RTCPeerConnection()
    done = asyncio.Event()

    @pc.on("datachannel")
    def on_datachannel(channel):
        out({"event": "datachannel", "label": channel.label, "ordered": channel.ordered,
             "maxRetransmits": channel.maxRetransmits, "id": channel.id})
        channel.send("hello from aiortc")
        channel.send(b"\x01\x02\x03")

        @channel.on("message")
        def on_message(message):
            if isinstance(message, str):
                out({"event": "text", "label": channel.label, "data": message})
                channel.send("echo:" + message)
            else:
                out({"event": "binary", "label": channel.label, "data": message.hex()})
                channel.send(b"echo:" + message)

    @pc.on("track")
    def on_track(track):
        out({"event": "track", "kind": track.kind})

    @pc.on("connectionstatechange")
    async def on_state():
        out({"event": "state", "state": pc.connectionState})

    await pc.setRemoteDescription(RTCSessionDescription(offer["sdp"], "offer"))
    answer = await pc.createAnswer()
    await pc.setLocalDescription(answer)
    out({"event": "answer", "sdp": pc.localDescription.sdp})

    async def wait_stdin():
        # "close" closes the connection properly; end of input ends the peer.
        while True:
            line = await reader.readline()
            if not line or line.strip() == b"close":
                break
        done.set()

    asyncio.ensure_future(wait_stdin())
    await done.wait()
    await pc.close()
    out({"event": "closed"})


asyncio.run(main())
