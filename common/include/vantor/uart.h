// A serial port in raw mode at any speed. A read returns within 100 ms; -1 means an
// error, a hang-up or end of file. One thread may read while another writes.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

namespace vantor {

class UART {
public:
    static constexpr int kReadTimeoutMs = 100;

    // Opens and configures the port; failures are logged and leave it closed.
    UART(std::string device, int baud);
    UART(const UART&) = delete;
    UART& operator=(const UART&) = delete;
    virtual ~UART();

    bool isOpen() const;
    // Above 0: bytes stored; 0: nothing within the timeout; -1: error or hang-up.
    int read(void* buffer, unsigned size);
    // Bytes written, -1 on error.
    int write(const void* data, unsigned size);
    void close();

    const std::string& device() const { return m_device; }
    int baud() const { return m_baud; }

private:
    std::string m_device;
    int m_baud;
    std::atomic<int> m_fd{-1};
    // close() takes both, so a descriptor is never closed under a read or a write.
    std::mutex m_readMutex;
    std::mutex m_writeMutex;
};

}  // namespace vantor
