#!/usr/bin/python3
"""RTP and RTCP written and read by aiortc, an implementation independent of ours.

  rtp-samples            JSON list of RTP packets with CSRCs, extensions and padding
  rtp HEX                one RTP packet parsed, as JSON
  rtcp HEX               a compound RTCP packet parsed, as a JSON list
  nack SENDER MEDIA SEQ  a receiver report and a generic NACK for the sequence
                         numbers (comma separated), as hex
"""
import json
import sys

from aiortc.rtcrtpparameters import RTCRtpHeaderExtensionParameters, RTCRtpParameters
from aiortc.rtp import (RtcpPacket, RtcpRrPacket, RtcpRtpfbPacket, RtcpSdesPacket,
                        RtcpSrPacket, RtpPacket, HeaderExtensionsMap)


def extension_map():
    m = HeaderExtensionsMap()
    m.configure(RTCRtpParameters(headerExtensions=[
        RTCRtpHeaderExtensionParameters(id=1, uri="urn:ietf:params:rtp-hdrext:sdes:mid"),
        RTCRtpHeaderExtensionParameters(
            id=3, uri="http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time"),
    ]))
    return m


def rtp_samples():
    cases = []
    for csrcs, mid, padding, marker, pt, seq, ts, ssrc in [
        ([], None, 0, 0, 96, 0, 0, 1),
        ([], None, 0, 1, 127, 65535, 0xFFFFFFFF, 0xFFFFFFFF),
        ([0x01020304, 0xA0B0C0D0], None, 0, 1, 111, 4660, 0x80000000, 42),
        (list(range(1, 16)), None, 0, 0, 0, 1, 2, 3),
        ([], "video-send", 0, 0, 102, 300, 90000, 0xDEADBEEF),
        ([7], "a", 8, 1, 96, 12, 3000, 2),
        ([], None, 4, 0, 97, 77, 960, 5),
    ]:
        p = RtpPacket(payload_type=pt, marker=marker, sequence_number=seq,
                      timestamp=ts, ssrc=ssrc, payload=b"\x11\x22\x33\x44\x55")
        p.csrc = csrcs
        if mid is not None:
            p.extensions.mid = mid
            p.extensions.abs_send_time = 0x123456
        p.padding_size = padding
        data = p.serialize(extension_map())
        header_size = len(data) - len(p.payload) - padding
        cases.append({"hex": data.hex(), "marker": bool(marker), "payloadType": pt,
                      "seq": seq, "timestamp": ts, "ssrc": ssrc, "csrc": csrcs,
                      "padding": padding > 0, "extension": mid is not None,
                      "headerSize": header_size})
    return cases


def rtp(hexdata):
    p = RtpPacket.parse(bytes.fromhex(hexdata))
    return {"marker": bool(p.marker), "payloadType": p.payload_type,
            "seq": p.sequence_number, "timestamp": p.timestamp, "ssrc": p.ssrc,
            "csrc": p.csrc, "payload": p.payload.hex()}


def rtcp(hexdata):
    out = []
    for p in RtcpPacket.parse(bytes.fromhex(hexdata)):
        if isinstance(p, RtcpSrPacket):
            i = p.sender_info
            out.append({"type": "sr", "ssrc": p.ssrc, "ntp": i.ntp_timestamp,
                        "rtp": i.rtp_timestamp, "packets": i.packet_count,
                        "octets": i.octet_count, "reports": len(p.reports)})
        elif isinstance(p, RtcpSdesPacket):
            out.append({"type": "sdes", "chunks": [
                {"ssrc": c.ssrc, "items": [[t, v.decode()] for t, v in c.items]}
                for c in p.chunks]})
        else:
            out.append({"type": type(p).__name__})
    return out


def nack(sender, media, seqs):
    lost = [int(s) for s in seqs.split(",")]
    data = bytes(RtcpRrPacket(ssrc=int(sender)))
    data += bytes(RtcpRtpfbPacket(fmt=1, ssrc=int(sender), media_ssrc=int(media), lost=lost))
    return data.hex()


def main(argv):
    cmd = argv[1]
    if cmd == "rtp-samples":
        print(json.dumps(rtp_samples()))
    elif cmd == "rtp":
        print(json.dumps(rtp(argv[2])))
    elif cmd == "rtcp":
        print(json.dumps(rtcp(argv[2])))
    elif cmd == "nack":
        print(nack(argv[2], argv[3], argv[4]))
    else:
        sys.exit("unknown command " + cmd)


if __name__ == "__main__":
    main(sys.argv)
