// Exception types the programs and the library throw; each carries its text.
#pragma once

#include <stdexcept>
#include <string>

namespace vantor {

// An HTTP status (or a failed transfer's code) that the caller did not expect.
class http_error : public std::runtime_error {
public:
    explicit http_error(long code);
    long code() const noexcept { return m_code; }

private:
    long m_code;
};

class modem_error : public std::runtime_error {
public:
    explicit modem_error(const std::string& text) : std::runtime_error(text) {}
};

class update_error : public std::runtime_error {
public:
    explicit update_error(const std::string& text) : std::runtime_error(text) {}
};

class lockfile_error : public std::runtime_error {
public:
    explicit lockfile_error(const std::string& text) : std::runtime_error(text) {}
};

}  // namespace vantor
