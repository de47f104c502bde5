// TLS over a connected TCP stream, for wss:// (OpenSSL).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <openssl/ssl.h>

#include "tcp_transport.hpp"

namespace rtc::impl {

struct TlsOptions {
    bool verify = true;                   // chain and host name
    std::optional<std::string> caFile;    // else the system's trust store
};

class TlsTransport : public Transport {
public:
    // Runs the handshake (SNI for names, the host name or address checked against the
    // certificate unless verification is off); throws runtime_error or Interrupted.
    TlsTransport(std::unique_ptr<TcpTransport> tcp, const std::string& host, const TlsOptions& options,
                 Clock::time_point deadline, int wakeFd);
    ~TlsTransport() override;

    IoResult read(std::uint8_t* data, std::size_t size) override;
    IoResult write(const std::uint8_t* data, std::size_t size) override;
    bool wantsWritable() const override { return m_wantsWritable; }
    void shutdown() override;
    std::string lastError() const override { return m_error; }
    int fd() const override { return m_tcp->fd(); }

private:
    IoResult result(int rc, const char* what);

    std::unique_ptr<TcpTransport> m_tcp;
    // Owned through deleters so that a handshake that throws releases them too.
    std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> m_ctx{nullptr, SSL_CTX_free};
    std::unique_ptr<SSL, void (*)(SSL*)> m_ssl{nullptr, SSL_free};
    SSL* ssl() const { return m_ssl.get(); }
    bool m_wantsWritable = false;
    std::string m_error;
};

}  // namespace rtc::impl
