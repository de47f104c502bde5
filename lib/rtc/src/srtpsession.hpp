// SRTP and SRTCP of one peer connection (libsrtp2, AES128_CM_HMAC_SHA1_80).
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

#include "rtc/common.hpp"

typedef struct srtp_ctx_t_ srtp_ctx_t;

namespace rtc::impl {

class SrtpSession {
public:
    // Room a protected packet needs beyond the plain one.
    static constexpr size_t MaxTrailer = 148;

    SrtpSession(const uint8_t localKey[30], const uint8_t remoteKey[30]);
    ~SrtpSession();
    SrtpSession(const SrtpSession&) = delete;
    SrtpSession& operator=(const SrtpSession&) = delete;

    // Protects the packet in place; the buffer grows by the trailer (its capacity is
    // reused). False when the packet cannot be protected.
    bool protect(binary& packet);
    // Unprotects in place; false for a packet that does not authenticate.
    bool unprotect(binary& packet);

    static bool isRtcp(const uint8_t* data, size_t size);

private:
    std::mutex m_outMutex, m_inMutex;
    srtp_ctx_t* m_out = nullptr;
    srtp_ctx_t* m_in = nullptr;
    // Refused packets since the last log line, which comes at most once a second.
    unsigned m_refused = 0;
    std::chrono::steady_clock::time_point m_lastRefusalLog{};
};

}  // namespace rtc::impl
