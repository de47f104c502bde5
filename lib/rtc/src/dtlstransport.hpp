// DTLS 1.2 over the ICE component (OpenSSL), with the DTLS-SRTP key export.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct bio_st BIO;
typedef struct bio_method_st BIO_METHOD;

namespace rtc::impl {

// The process' certificate: an ECDSA P-256 key and self-signed certificate made on
// first use.
struct Certificate {
    static const Certificate& instance();
    std::string fingerprint;  // SHA-256, upper-case hex pairs joined by ':'
    void* x509 = nullptr;
    void* key = nullptr;
};

class DtlsTransport {
public:
    struct Callbacks {
        std::function<bool(const uint8_t* data, size_t size)> send;       // a datagram to the peer
        std::function<void()> connected;                                  // handshake done, peer verified
        std::function<void(const std::string& error)> failed;             // handshake or verification failed
        std::function<void(const uint8_t* data, size_t size)> data;       // application data
        std::function<void()> closed;                                     // the peer closed the association
    };
    static constexpr size_t SrtpKeyMaterialSize = 30;  // 16 key + 14 salt

    DtlsTransport(bool client, std::string remoteFingerprint, Callbacks callbacks);
    ~DtlsTransport();
    DtlsTransport(const DtlsTransport&) = delete;
    DtlsTransport& operator=(const DtlsTransport&) = delete;

    bool isClient() const { return m_client; }
    void start();                                 // the client sends its hello
    void input(const uint8_t* data, size_t size); // a DTLS datagram from the peer
    bool send(const uint8_t* data, size_t size);  // application data
    void handleTimeout();                         // retransmits lost flights
    bool handshakeDone() const;
    void shutdown();
    // After the handshake: this side's and the peer's SRTP master key and salt.
    bool exportSrtpKeys(uint8_t local[SrtpKeyMaterialSize], uint8_t remote[SrtpKeyMaterialSize]);

private:
    static int bioWrite(BIO* bio, const char* data, int size);
    static long bioCtrl(BIO* bio, int cmd, long num, void* ptr);
    static BIO_METHOD* outputMethod();
    void continueHandshake(std::string& error, bool& nowConnected);

    bool m_client;
    std::string m_remoteFingerprint;
    Callbacks m_callbacks;
    mutable std::mutex m_mutex;
    SSL_CTX* m_ctx = nullptr;
    SSL* m_ssl = nullptr;
    BIO* m_in = nullptr;
    bool m_connected = false;
    bool m_failed = false;
    bool m_closed = false;
};

}  // namespace rtc::impl
