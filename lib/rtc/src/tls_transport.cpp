/*
 * Puts TLS on a connected TCP stream. The constructor sets up the context and the checks, then
 * drives the handshake to its end, waiting on the socket whenever OpenSSL asks for it. Later reads
 * and writes do not wait: both go through result, which turns OpenSSL's outcome into an IoResult
 * and notes whether the socket must become writable first.
 */
#include "tls_transport.hpp"

#include <arpa/inet.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <openssl/err.h>
#include <openssl/x509v3.h>

namespace rtc::impl {
namespace {

std::string opensslErrors() {
    std::string text;
    // ERR_get_error removes what it returns, so this empties the thread's queue and a second call
    // would find nothing.
    while (unsigned long code = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        if (!text.empty()) text += "; ";
        text += buf;
    }
    return text.empty() ? "unknown error" : text;
}

// Literal addresses take a different route below: no server name is sent, and the certificate is
// matched by IP entry.
bool isAddress(const std::string& host) {
    unsigned char buf[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

TlsTransport::TlsTransport(std::unique_ptr<TcpTransport> tcp, const std::string& host,
                           const TlsOptions& options, Clock::time_point deadline, int wakeFd)
    : m_tcp(std::move(tcp)) {
    ERR_clear_error();
    m_ctx.reset(SSL_CTX_new(TLS_client_method()));
    if (!m_ctx) throw std::runtime_error("TLS context: " + opensslErrors());
    SSL_CTX_set_min_proto_version(m_ctx.get(), TLS1_2_VERSION);
    // WebSocket frames carry their own lengths, so a missing close_notify truncates nothing.
    SSL_CTX_set_options(m_ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    // The send buffer may grow between retries of a write that would block.
    SSL_CTX_set_mode(m_ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (options.verify) {
        int ok = options.caFile ? SSL_CTX_load_verify_locations(m_ctx.get(), options.caFile->c_str(), nullptr)
                                : SSL_CTX_set_default_verify_paths(m_ctx.get());
        if (ok != 1) throw std::runtime_error("TLS trust store: " + opensslErrors());
        SSL_CTX_set_verify(m_ctx.get(), SSL_VERIFY_PEER, nullptr);
    } else {
        SSL_CTX_set_verify(m_ctx.get(), SSL_VERIFY_NONE, nullptr);
    }

    m_ssl.reset(SSL_new(m_ctx.get()));
    if (!m_ssl || SSL_set_fd(ssl(), m_tcp->fd()) != 1) throw std::runtime_error("TLS session: " + opensslErrors());
    const bool address = isAddress(host);
    // Server name indication is defined for DNS names only, so an address is left out.
    if (!address) SSL_set_tlsext_host_name(ssl(), host.c_str());
    if (options.verify) {
        // Chain verification alone would accept a valid certificate of another host. This ties it
        // to the requested one and must be set before the handshake.
        int ok = address ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl()), host.c_str())
                         : SSL_set1_host(ssl(), host.c_str());
        if (ok != 1) throw std::runtime_error("TLS host check: " + opensslErrors());
    }

    for (;;) {
        // SSL_get_error looks at the thread's error queue as well as rc, so leftovers from earlier
        // calls would distort its answer.
        ERR_clear_error();
        int rc = SSL_connect(ssl());
        if (rc == 1) return;
        int err = SSL_get_error(ssl(), rc);
        if (err == SSL_ERROR_WANT_READ) {
            waitFor(m_tcp->fd(), POLLIN, deadline, wakeFd, "in the TLS handshake");
        } else if (err == SSL_ERROR_WANT_WRITE) {
            waitFor(m_tcp->fd(), POLLOUT, deadline, wakeFd, "in the TLS handshake");
        } else {
            // A rejected certificate also shows up as a general handshake failure, so the
            // verification result is asked first for the more precise message.
            long verify = SSL_get_verify_result(ssl());
            if (verify != X509_V_OK)
                throw std::runtime_error(std::string("TLS certificate verification failed: ") +
                                         X509_verify_cert_error_string(verify));
            throw std::runtime_error("TLS handshake failed: " +
                                     (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0
                                          ? std::string("connection closed by peer")
                                          : opensslErrors()));
        }
    }
}

// Members are destroyed in reverse order: the session, then the context, then the TCP stream, so
// the descriptor stays open as long as the session refers to it.
TlsTransport::~TlsTransport() = default;

IoResult TlsTransport::result(int rc, const char* what) {
    m_wantsWritable = false;
    if (rc > 0) return {IoResult::Done, static_cast<std::size_t>(rc)};
    int err = SSL_get_error(ssl(), rc);
    switch (err) {
        case SSL_ERROR_WANT_READ: return {IoResult::WouldBlock};
        // A read can end here too, because TLS may have to send protocol data before it can go on.
        // The flag is cleared at the start of each result, so it describes the latest call only.
        case SSL_ERROR_WANT_WRITE: m_wantsWritable = true; return {IoResult::WouldBlock};
        case SSL_ERROR_ZERO_RETURN: return {IoResult::Closed};
        case SSL_ERROR_SYSCALL:
            // An empty error queue with errno set points to a failed socket call, so errno gives
            // the reason. Otherwise the queue's text is used.
            if (ERR_peek_error() == 0 && errno != 0) {
                m_error = std::string("TLS ") + what + ": " + std::strerror(errno);
                return {IoResult::Failed};
            }
            [[fallthrough]];
        default:
            m_error = std::string("TLS ") + what + ": " + opensslErrors();
            return {IoResult::Failed};
    }
}

IoResult TlsTransport::read(std::uint8_t* data, std::size_t size) {
    ERR_clear_error();
    // OpenSSL takes an int length, so larger requests are cut to 1 << 30 bytes, and the caller
    // continues from the returned size.
    return result(SSL_read(ssl(), data, static_cast<int>(std::min<std::size_t>(size, 1 << 30))), "read");
}

IoResult TlsTransport::write(const std::uint8_t* data, std::size_t size) {
    ERR_clear_error();
    return result(SSL_write(ssl(), data, static_cast<int>(std::min<std::size_t>(size, 1 << 30))), "write");
}

void TlsTransport::shutdown() {
    ERR_clear_error();
    SSL_shutdown(ssl());  // one non-blocking attempt at close_notify
    // The sending side of TCP closes second, since close_notify could no longer go out after it.
    m_tcp->shutdown();
}

}  // namespace rtc::impl
