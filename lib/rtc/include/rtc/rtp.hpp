// Views over RTP and RTCP packet bytes (RFC 3550, RFC 4585).
//
// Each view is laid over a packet buffer with reinterpret_cast and reads or writes
// the fields in place; every field is stored as bytes, so a view needs no alignment
// and values come out in host order. A view never checks the buffer it lies on: the
// caller makes sure the bytes it touches are there (see isRtp / forEachRtcp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "rtc/common.hpp"

namespace rtc {

namespace impl {
inline uint16_t loadBe16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
inline uint32_t loadBe32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline void storeBe16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
inline void storeBe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
}  // namespace impl

// The fixed RTP header; CSRCs and the header extension follow it in the buffer.
struct RtpHeader {
    static constexpr size_t FixedSize = 12;

    uint8_t version() const { return m_first >> 6; }
    bool padding() const { return (m_first >> 5) & 1; }
    bool extension() const { return (m_first >> 4) & 1; }
    uint8_t csrcCount() const { return m_first & 0x0F; }
    bool marker() const { return (m_second >> 7) & 1; }
    uint8_t payloadType() const { return m_second & 0x7F; }
    uint16_t seqNumber() const { return impl::loadBe16(m_seqNumber); }
    uint32_t timestamp() const { return impl::loadBe32(m_timestamp); }
    uint32_t ssrc() const { return impl::loadBe32(m_ssrc); }
    uint32_t csrc(size_t index) const { return impl::loadBe32(m_ssrc + 4 + 4 * index); }

    // The extension's profile word and its length in 32-bit words (only with extension()).
    uint16_t extensionProfile() const { return impl::loadBe16(extensionStart()); }
    uint16_t extensionWords() const { return impl::loadBe16(extensionStart() + 2); }

    // Header size: fixed part, CSRCs and the extension with its own 4-byte header.
    size_t getSize() const {
        return FixedSize + 4 * csrcCount() + (extension() ? 4 + 4 * size_t(extensionWords()) : 0);
    }
    byte* getBody() { return reinterpret_cast<byte*>(this) + getSize(); }
    const byte* getBody() const { return reinterpret_cast<const byte*>(this) + getSize(); }

    // Version 2 with no padding, extension, CSRC or marker; the other fields stay.
    void reset() {
        m_first = 0x80;
        m_second &= 0x7F;
    }
    void setSsrc(uint32_t ssrc) { impl::storeBe32(m_ssrc, ssrc); }
    void setTimestamp(uint32_t timestamp) { impl::storeBe32(m_timestamp, timestamp); }
    void setSeqNumber(uint16_t seq) { impl::storeBe16(m_seqNumber, seq); }
    void setPayloadType(uint8_t type) { m_second = uint8_t((m_second & 0x80) | (type & 0x7F)); }
    void setMarker(bool marker) { m_second = uint8_t((m_second & 0x7F) | (marker ? 0x80 : 0)); }

private:
    const uint8_t* extensionStart() const { return m_ssrc + 4 + 4 * size_t(csrcCount()); }

    uint8_t m_first;
    uint8_t m_second;
    uint8_t m_seqNumber[2];
    uint8_t m_timestamp[4];
    uint8_t m_ssrc[4];
};
static_assert(sizeof(RtpHeader) == RtpHeader::FixedSize && alignof(RtpHeader) == 1);

// The common RTCP header of one packet inside a compound packet.
struct RtcpHeader {
    static constexpr size_t Size = 4;

    uint8_t version() const { return m_first >> 6; }
    bool padding() const { return (m_first >> 5) & 1; }
    // Report count, source count or feedback message type, by packet type.
    uint8_t reportCount() const { return m_first & 0x1F; }
    uint8_t payloadType() const { return m_payloadType; }
    // The length field: the packet's size in 32-bit words minus one.
    uint16_t length() const { return impl::loadBe16(m_length); }
    size_t lengthInBytes() const { return (size_t(length()) + 1) * 4; }

    // Writes version 2, no padding, the count and the type, and a length for a
    // packet of `bytes` octets (a multiple of 4).
    void prepareHeader(uint8_t payloadType, uint8_t count, size_t bytes) {
        m_first = uint8_t(0x80 | (count & 0x1F));
        m_payloadType = payloadType;
        impl::storeBe16(m_length, uint16_t(bytes / 4 - 1));
    }

private:
    uint8_t m_first;
    uint8_t m_payloadType;
    uint8_t m_length[2];
};
static_assert(sizeof(RtcpHeader) == RtcpHeader::Size && alignof(RtcpHeader) == 1);

namespace rtcp {
constexpr uint8_t SR = 200;
constexpr uint8_t RR = 201;
constexpr uint8_t SDES = 202;
constexpr uint8_t BYE = 203;
constexpr uint8_t RTPFB = 205;
constexpr uint8_t PSFB = 206;
constexpr uint8_t NackFormat = 1;  // generic NACK, a transport-layer feedback
constexpr uint8_t SdesCname = 1;
}  // namespace rtcp

// A sender report without report blocks (RFC 3550 6.4.1).
struct RtcpSr {
    static constexpr size_t Size = 28;

    RtcpHeader header;

    uint32_t senderSsrc() const { return impl::loadBe32(m_ssrc); }
    uint64_t ntpTimestamp() const {
        return (uint64_t(impl::loadBe32(m_ntp)) << 32) | impl::loadBe32(m_ntp + 4);
    }
    uint32_t rtpTimestamp() const { return impl::loadBe32(m_rtpTimestamp); }
    uint32_t packetCount() const { return impl::loadBe32(m_packetCount); }
    uint32_t octetCount() const { return impl::loadBe32(m_octetCount); }

    void prepare(uint32_t ssrc, uint64_t ntp, uint32_t rtpTimestamp, uint32_t packets,
                 uint32_t octets) {
        header.prepareHeader(rtcp::SR, 0, Size);
        impl::storeBe32(m_ssrc, ssrc);
        impl::storeBe32(m_ntp, uint32_t(ntp >> 32));
        impl::storeBe32(m_ntp + 4, uint32_t(ntp));
        impl::storeBe32(m_rtpTimestamp, rtpTimestamp);
        impl::storeBe32(m_packetCount, packets);
        impl::storeBe32(m_octetCount, octets);
    }

private:
    uint8_t m_ssrc[4];
    uint8_t m_ntp[8];
    uint8_t m_rtpTimestamp[4];
    uint8_t m_packetCount[4];
    uint8_t m_octetCount[4];
};
static_assert(sizeof(RtcpSr) == RtcpSr::Size && alignof(RtcpSr) == 1);

// A generic NACK (RFC 4585 6.2.1): the feedback header, then PID/BLP entries.
struct RtcpNack {
    static constexpr size_t HeaderSize = 12;
    static constexpr size_t EntrySize = 4;

    RtcpHeader header;

    uint32_t senderSsrc() const { return impl::loadBe32(m_senderSsrc); }
    uint32_t mediaSsrc() const { return impl::loadBe32(m_mediaSsrc); }
    // Entries in a packet of `packetBytes` octets (its header's lengthInBytes()).
    static size_t entryCount(size_t packetBytes) {
        return packetBytes < HeaderSize ? 0 : (packetBytes - HeaderSize) / EntrySize;
    }
    uint16_t pid(size_t index) const { return impl::loadBe16(entry(index)); }
    uint16_t blp(size_t index) const { return impl::loadBe16(entry(index) + 2); }

    // Calls f(sequence number) for every packet the entries name, in entry order.
    template <typename F>
    void forEachLost(size_t packetBytes, F&& f) const {
        for (size_t i = 0, n = entryCount(packetBytes); i < n; ++i) {
            const uint16_t first = pid(i);
            const uint16_t mask = blp(i);
            f(first);
            for (unsigned bit = 0; bit < 16; ++bit)
                if (mask & (1u << bit)) f(uint16_t(first + bit + 1));
        }
    }

private:
    const uint8_t* entry(size_t index) const { return m_mediaSsrc + 4 + EntrySize * index; }

    uint8_t m_senderSsrc[4];
    uint8_t m_mediaSsrc[4];
};
static_assert(sizeof(RtcpNack) == RtcpNack::HeaderSize && alignof(RtcpNack) == 1);

// RTP and RTCP share one port (RFC 5761 4): the second octet of RTCP is its packet
// type, 192 to 223, which no RTP payload type with the marker bit lands on.
inline bool isRtcp(const byte* data, size_t size) {
    if (size < RtcpHeader::Size) return false;
    const auto type = std::to_integer<uint8_t>(data[1]);
    return type >= 192 && type <= 223;
}
inline bool isRtcp(const binary& packet) { return isRtcp(packet.data(), packet.size()); }

// A version 2 RTP packet whose whole header lies inside the buffer.
inline bool isRtp(const byte* data, size_t size) {
    if (size < RtpHeader::FixedSize || isRtcp(data, size)) return false;
    const auto* header = reinterpret_cast<const RtpHeader*>(data);
    if (header->version() != 2) return false;
    const size_t fixedAndCsrc = RtpHeader::FixedSize + 4 * size_t(header->csrcCount());
    if (size < fixedAndCsrc + (header->extension() ? 4 : 0)) return false;
    return header->getSize() <= size;
}
inline bool isRtp(const binary& packet) { return isRtp(packet.data(), packet.size()); }

// Calls f(const RtcpHeader&, size in bytes) for each well-formed packet of a compound
// RTCP packet; stops at the first one that does not fit the buffer.
template <typename F>
void forEachRtcp(const byte* data, size_t size, F&& f) {
    size_t pos = 0;
    while (size - pos >= RtcpHeader::Size) {
        const auto* header = reinterpret_cast<const RtcpHeader*>(data + pos);
        const size_t bytes = header->lengthInBytes();
        if (header->version() != 2 || bytes > size - pos) return;
        f(*header, bytes);
        pos += bytes;
    }
}

}  // namespace rtc
