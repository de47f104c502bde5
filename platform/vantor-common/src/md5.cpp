/*
 * Computes a file's MD5 with OpenSSL, reading in 64 KiB pieces so memory use does not grow with
 * the file; on failure it returns -1 and leaves digest untouched.
 */
#include "vantor/md5.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace vantor {

int md5sum(const std::string& path, unsigned char digest[16]) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) == 1;
    unsigned char buffer[64 * 1024];
    while (ok) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        // Zero is the end of the file and keeps ok true; a read error has just cleared it.
        if (n <= 0) break;
        ok = EVP_DigestUpdate(ctx.get(), buffer, static_cast<size_t>(n)) == 1;
    }
    ::close(fd);
    unsigned int length = 0;
    unsigned char out[EVP_MAX_MD_SIZE];
    if (!ok || EVP_DigestFinal_ex(ctx.get(), out, &length) != 1 || length != 16) return -1;
    for (unsigned int i = 0; i < 16; ++i) digest[i] = out[i];
    return 0;
}

}  // namespace vantor
