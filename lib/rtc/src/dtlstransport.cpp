/*
 * Runs a DTLS 1.2 session over datagrams that the owner carries. Incoming packets go through input
 * into a memory BIO that OpenSSL reads, and outgoing ones leave through a custom BIO that calls
 * the send callback. The handshake advances from start, input and handleTimeout, and counts as
 * connected only once the peer's certificate matches the signalled fingerprint. One mutex guards
 * the OpenSSL session and the state flags; the connected, failed, data and closed callbacks run
 * after it is released.
 */
#include "dtlstransport.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <vector>

#include "rtc/common.hpp"

namespace rtc::impl {

namespace {

constexpr int kMtu = 1200;

// Reports the oldest queued error and discards the others, so that they can't be mistaken for the
// cause of a later failure.
std::string openSslError() {
    unsigned long code = ERR_get_error();
    if (!code) return "unknown error";
    char text[256];
    ERR_error_string_n(code, text, sizeof(text));
    ERR_clear_error();
    return text;
}

// Writes the digest as upper-case hex pairs, so the bytes 0xA3 0x0F become "A3:0F". An empty
// result means the digest failed, which the handshake treats as a mismatch.
std::string fingerprintOf(X509* cert) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!X509_digest(cert, EVP_sha256(), digest, &length)) return {};
    static const char* hex = "0123456789ABCDEF";
    std::string text;
    for (unsigned i = 0; i < length; ++i) {
        if (i) text += ':';
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 0xF];
    }
    return text;
}

// Applied to the signalled fingerprint, because the later comparison is exact and fingerprintOf
// writes capitals.
std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    return text;
}

// The peer's certificate is self-signed; it is trusted through the fingerprint of
// the signalled description, which is checked once the handshake is done.
int acceptAnyCertificate(int, X509_STORE_CTX*) { return 1; }

}  // namespace

BIO_METHOD* DtlsTransport::outputMethod() {
    // The method table is created once, also when several threads arrive together, and is shared
    // by all transports. What belongs to one transport is attached to its BIO instead.
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_TYPE_SOURCE_SINK | BIO_get_new_index(), "ice output");
        BIO_meth_set_write(m, DtlsTransport::bioWrite);
        BIO_meth_set_ctrl(m, DtlsTransport::bioCtrl);
        return m;
    }();
    return method;
}

// The key and certificate are created on first use and shared by all transports in the process, so
// they all present the same fingerprint.
const Certificate& Certificate::instance() {
    static const Certificate certificate = [] {
        Certificate c;
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* x509 = X509_new();
        if (!key || !x509) throw std::runtime_error("Failed to create the DTLS certificate key");
        unsigned char serial[8];
        RAND_bytes(serial, sizeof(serial));
        // Clearing the top bit lets the serial be encoded as a positive integer without an extra
        // leading zero byte.
        serial[0] &= 0x7F;
        BIGNUM* bn = BN_bin2bn(serial, sizeof(serial), nullptr);
        BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x509));
        BN_free(bn);
        // Version numbers are zero-based in X.509, so 2 means version 3.
        X509_set_version(x509, 2);
        // Starting a day in the past keeps the certificate valid for a peer whose clock runs
        // behind.
        X509_gmtime_adj(X509_getm_notBefore(x509), -3600L * 24);
        X509_gmtime_adj(X509_getm_notAfter(x509), 3600L * 24 * 365);
        X509_set_pubkey(x509, key);
        X509_NAME* name = X509_get_subject_name(x509);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("rtc"), -1,
                                   -1, 0);
        X509_set_issuer_name(x509, name);
        if (!X509_sign(x509, key, EVP_sha256())) throw std::runtime_error("Failed to sign the DTLS certificate");
        // The fingerprint covers the whole certificate including its signature, so it can be taken
        // only after signing.
        c.fingerprint = fingerprintOf(x509);
        c.x509 = x509;
        c.key = key;
        return c;
    }();
    return certificate;
}

DtlsTransport::DtlsTransport(bool client, std::string remoteFingerprint, Callbacks callbacks)
    : m_client(client), m_remoteFingerprint(upper(std::move(remoteFingerprint))), m_callbacks(std::move(callbacks)) {
    const Certificate& cert = Certificate::instance();
    m_ctx = SSL_CTX_new(DTLS_method());
    if (!m_ctx) throw std::runtime_error("Failed to create the DTLS context: " + openSslError());
    SSL_CTX_set_min_proto_version(m_ctx, DTLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(m_ctx, DTLS1_2_VERSION);
    SSL_CTX_set_options(m_ctx, SSL_OP_NO_QUERY_MTU);
    SSL_CTX_set_read_ahead(m_ctx, 1);
    SSL_CTX_set_cipher_list(m_ctx, "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
                                   "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA:ECDHE-RSA-AES128-GCM-SHA256:"
                                   "ECDHE-RSA-AES128-SHA");
    // These flags make the server side demand a client certificate as well; without one there
    // would be nothing to compare with the fingerprint.
    SSL_CTX_set_verify(m_ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, acceptAnyCertificate);
    // libssl returns 0 on success here
    if (SSL_CTX_set_tlsext_use_srtp(m_ctx, "SRTP_AES128_CM_SHA1_80") != 0 ||
        !SSL_CTX_use_certificate(m_ctx, static_cast<X509*>(cert.x509)) ||
        !SSL_CTX_use_PrivateKey(m_ctx, static_cast<EVP_PKEY*>(cert.key))) {
        // The destructor doesn't run when a constructor throws, so the context has to be freed
        // here.
        SSL_CTX_free(m_ctx);
        throw std::runtime_error("Failed to set up the DTLS context: " + openSslError());
    }
    m_ssl = SSL_new(m_ctx);
    m_in = BIO_new(BIO_s_mem());
    // Makes an empty buffer mean "try again later" rather than end of file, so OpenSSL reports
    // WANT_READ between datagrams instead of a broken connection.
    BIO_set_mem_eof_return(m_in, -1);
    BIO* out = BIO_new(outputMethod());
    // The BIO keeps this raw pointer for bioWrite, so the transport must stay at the same address
    // for as long as the session exists.
    BIO_set_data(out, this);
    BIO_set_init(out, 1);
    // The session takes ownership of both BIOs, which is why the destructor frees only the session
    // and the context.
    SSL_set_bio(m_ssl, m_in, out);
    SSL_set_mtu(m_ssl, kMtu);
    DTLS_set_link_mtu(m_ssl, kMtu);
    if (m_client) SSL_set_connect_state(m_ssl);
    else SSL_set_accept_state(m_ssl);
}

DtlsTransport::~DtlsTransport() {
    SSL_free(m_ssl);
    SSL_CTX_free(m_ctx);
}

// OpenSSL calls this from within the session calls, while m_mutex is held. The send callback must
// therefore not call back into this transport, or it would deadlock.
int DtlsTransport::bioWrite(BIO* bio, const char* data, int size) {
    auto* self = static_cast<DtlsTransport*>(BIO_get_data(bio));
    if (size <= 0) return 0;
    // A lost datagram is like one lost on the wire: DTLS retransmits or the peer copes.
    if (self->m_callbacks.send) self->m_callbacks.send(reinterpret_cast<const uint8_t*>(data), size_t(size));
    return size;
}

long DtlsTransport::bioCtrl(BIO*, int cmd, long, void*) {
    switch (cmd) {
    // OpenSSL flushes after writing handshake messages and takes any other answer as a failure.
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_DGRAM_QUERY_MTU: return kMtu;
    case BIO_CTRL_WPENDING:
    case BIO_CTRL_PENDING: return 0;
    default: return 0;
    }
}

void DtlsTransport::start() {
    std::string error;
    bool nowConnected = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Only the client speaks first. The server does nothing here, and its handshake begins
        // with the first datagram given to input.
        if (m_client) continueHandshake(error, nowConnected);
    }
    if (!error.empty() && m_callbacks.failed) m_callbacks.failed(error);
    if (nowConnected && m_callbacks.connected) m_callbacks.connected();
}

// Called with the mutex held.
void DtlsTransport::continueHandshake(std::string& error, bool& nowConnected) {
    // The outcome is settled once, and later calls leave it alone. It is reported through the two
    // reference parameters so that the caller can run the callbacks after unlocking.
    if (m_connected || m_failed) return;
    int ret = SSL_do_handshake(m_ssl);
    if (ret == 1) {
        X509* peer = SSL_get1_peer_certificate(m_ssl);
        std::string actual = peer ? fingerprintOf(peer) : std::string();
        X509_free(peer);
        // m_connected is set only past this check, so a peer with the wrong certificate never gets
        // to exchange data or have SRTP keys exported.
        if (actual.empty() || actual != m_remoteFingerprint) {
            m_failed = true;
            error = "DTLS peer certificate does not match the signalled fingerprint";
            return;
        }
        if (!SSL_get_selected_srtp_profile(m_ssl)) log(LogLevel::Warning, "DTLS peer negotiated no SRTP profile");
        m_connected = true;
        nowConnected = true;
        return;
    }
    int code = SSL_get_error(m_ssl, ret);
    // Wanting to read is the normal result while the next message from the peer is still on its
    // way.
    if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE) {
        m_failed = true;
        error = "DTLS handshake failed: " + openSslError();
    }
}

void DtlsTransport::input(const uint8_t* data, size_t size) {
    std::string error;
    bool nowConnected = false;
    bool closed = false;
    std::vector<std::vector<uint8_t>> records;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_failed || m_closed) return;
        BIO_write(m_in, data, int(size));
        if (!m_connected) continueHandshake(error, nowConnected);
        if (m_connected) {
            uint8_t buffer[65536];
            // A datagram can hold several records, and the one that completes the handshake may be
            // followed by data, so reading goes on until OpenSSL has nothing left.
            while (true) {
                int ret = SSL_read(m_ssl, buffer, sizeof(buffer));
                if (ret > 0) {
                    records.emplace_back(buffer, buffer + ret);
                    continue;
                }
                int code = SSL_get_error(m_ssl, ret);
                // The peer has sent its close notification.
                if (code == SSL_ERROR_ZERO_RETURN) {
                    m_closed = true;
                    closed = true;
                } else if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE) {
                    log(LogLevel::Warning, "DTLS read failed: " + openSslError());
                }
                break;
            }
        }
    }
    // The order is fixed: the owner hears about the connection before its first data, and about
    // the close after the last record.
    if (!error.empty() && m_callbacks.failed) m_callbacks.failed(error);
    if (nowConnected && m_callbacks.connected) m_callbacks.connected();
    for (const auto& record : records)
        if (m_callbacks.data) m_callbacks.data(record.data(), record.size());
    if (closed && m_callbacks.closed) m_callbacks.closed();
}

bool DtlsTransport::send(const uint8_t* data, size_t size) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_connected || m_closed || m_failed) return false;
    return SSL_write(m_ssl, data, int(size)) == int(size);
}

// Meant to be called repeatedly during the handshake. OpenSSL does nothing until its
// retransmission timer has expired, then resends the last messages, and returns a negative value
// when it gives up.
void DtlsTransport::handleTimeout() {
    std::string error;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_connected || m_failed) return;
        if (DTLSv1_handle_timeout(m_ssl) < 0) {
            m_failed = true;
            error = "DTLS handshake timed out";
        }
    }
    if (!error.empty() && m_callbacks.failed) m_callbacks.failed(error);
}

bool DtlsTransport::handshakeDone() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connected;
}

void DtlsTransport::shutdown() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The close notification is sent only on a live session and at most once. Setting m_closed
    // makes later input and send calls return early, and the closed callback is not run for a
    // local shutdown.
    if (m_connected && !m_closed) SSL_shutdown(m_ssl);
    m_closed = true;
}

bool DtlsTransport::exportSrtpKeys(uint8_t local[SrtpKeyMaterialSize], uint8_t remote[SrtpKeyMaterialSize]) {
    constexpr size_t keyLength = 16, saltLength = 14;
    // Two keys of 16 bytes and two salts of 14 make 60 bytes, with the parts starting at offsets
    // 0, 16, 32 and 46.
    uint8_t material[2 * (keyLength + saltLength)];
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_connected) return false;
        static const char label[] = "EXTRACTOR-dtls_srtp";
        // The length leaves out the terminating zero, which is not part of the label; both peers
        // must use identical label bytes to derive the same keys.
        if (SSL_export_keying_material(m_ssl, material, sizeof(material), label, sizeof(label) - 1, nullptr, 0,
                                       0) != 1)
            return false;
    }
    // client key, server key, client salt, server salt
    const uint8_t* clientKey = material;
    const uint8_t* serverKey = material + keyLength;
    const uint8_t* clientSalt = material + 2 * keyLength;
    const uint8_t* serverSalt = clientSalt + saltLength;
    auto assemble = [&](uint8_t* out, const uint8_t* key, const uint8_t* salt) {
        std::copy(key, key + keyLength, out);
        std::copy(salt, salt + saltLength, out + keyLength);
    };
    // Each side encrypts with the keys of its own role, so the client's local material is the
    // server's remote material. Each output is a key followed by its salt, 30 bytes in total.
    assemble(local, m_client ? clientKey : serverKey, m_client ? clientSalt : serverSalt);
    assemble(remote, m_client ? serverKey : clientKey, m_client ? serverSalt : clientSalt);
    return true;
}

}  // namespace rtc::impl
