/*
 * Encrypts outgoing and decrypts incoming RTP and RTCP packets in place with libsrtp. There is one
 * session per direction, each with its own key and mutex, so sending and receiving don't block
 * each other. Each packet is first classified as RTP or RTCP, since libsrtp has separate functions
 * for the two.
 */
#include "srtpsession.hpp"

#include <srtp2/srtp.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace rtc::impl {

namespace {

void initOnce() {
    // If srtp_init fails, the throw leaves the static uninitialised, so the next session tries
    // again.
    static const bool done = [] {
        if (srtp_init() != srtp_err_status_ok) throw std::runtime_error("Failed to initialise libsrtp");
        return true;
    }();
    (void)done;
}

// The 30 bytes are a 16-byte master key followed by a 14-byte salt. The wildcard direction lets
// one session serve every SSRC that turns up, without registering them.
srtp_t makeSession(const uint8_t key[30], srtp_ssrc_type_t direction) {
    srtp_policy_t policy;
    std::memset(&policy, 0, sizeof(policy));
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
    policy.ssrc.type = direction;
    policy.key = const_cast<uint8_t*>(key);
    policy.window_size = 1024;
    // A retransmission answering a NACK is the same packet again.
    policy.allow_repeat_tx = 1;
    policy.next = nullptr;
    srtp_t session = nullptr;
    if (srtp_create(&session, &policy) != srtp_err_status_ok) throw std::runtime_error("Failed to create an SRTP session");
    return session;
}

}  // namespace

SrtpSession::SrtpSession(const uint8_t localKey[30], const uint8_t remoteKey[30]) {
    initOnce();
    m_out = makeSession(localKey, ssrc_any_outbound);
    try {
        m_in = makeSession(remoteKey, ssrc_any_inbound);
    } catch (...) {
        // The destructor doesn't run when the constructor throws, so the first session is released
        // by hand.
        srtp_dealloc(m_out);
        throw;
    }
}

SrtpSession::~SrtpSession() {
    srtp_dealloc(m_out);
    srtp_dealloc(m_in);
}

bool SrtpSession::isRtcp(const uint8_t* data, size_t size) {
    // RFC 5761: RTCP packet types 192..223 sit where RTP has marker and payload type.
    return size >= 2 && data[1] >= 192 && data[1] <= 223;
}

bool SrtpSession::protect(binary& packet) {
    if (packet.size() < 8) return false;
    const size_t plain = packet.size();
    // libsrtp appends its trailer in place, so the room must exist beforehand: 100 bytes of RTP
    // become 110 with the 10-byte tag. Resizing may move the buffer, so the data pointer is taken
    // afterwards.
    packet.resize(plain + MaxTrailer);
    int length = int(plain);
    srtp_err_status_t status;
    std::string refusal;
    {
        std::lock_guard<std::mutex> lock(m_outMutex);
        auto* data = reinterpret_cast<uint8_t*>(packet.data());
        const bool rtcp = isRtcp(data, plain);
        status = rtcp ? srtp_protect_rtcp(m_out, data, &length) : srtp_protect(m_out, data, &length);
        if (status != srtp_err_status_ok) {
            // A sender whose packets are refused must not go silent unnoticed, nor
            // flood the log at the packet rate.
            ++m_refused;
            const auto now = std::chrono::steady_clock::now();
            // Refusals within a second of the last log line are only counted, and the next line
            // reports the total. The text is built under the lock but logged after it is released.
            if (now - m_lastRefusalLog >= std::chrono::seconds(1)) {
                refusal = "SRTP protect refused " + std::to_string(m_refused) + " packet(s), last " +
                          (rtcp ? std::string("RTCP") : "RTP sequence " + std::to_string(data[2] << 8 | data[3])) +
                          ", error " + std::to_string(static_cast<int>(status));
                m_refused = 0;
                m_lastRefusalLog = now;
            }
        }
    }
    if (status != srtp_err_status_ok) {
        packet.resize(plain);
        if (!refusal.empty()) log(LogLevel::Warning, refusal);
        return false;
    }
    packet.resize(size_t(length));
    return true;
}

bool SrtpSession::unprotect(binary& packet) {
    if (packet.size() < 8) return false;
    int length = int(packet.size());
    srtp_err_status_t status;
    {
        std::lock_guard<std::mutex> lock(m_inMutex);
        auto* data = reinterpret_cast<uint8_t*>(packet.data());
        status = isRtcp(data, packet.size()) ? srtp_unprotect_rtcp(m_in, data, &length)
                                             : srtp_unprotect(m_in, data, &length);
    }
    // Also reached for replayed packets and failed authentication; the caller must drop the packet
    // then.
    if (status != srtp_err_status_ok) return false;
    packet.resize(size_t(length));
    return true;
}

}  // namespace rtc::impl
