// CRC-8 over a polynomial: initial 0, no reflection, no final XOR.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vantor {

class GENERIC_CRC8 {
public:
    explicit GENERIC_CRC8(uint8_t polynomial);
    uint8_t calc(const uint8_t* data, std::size_t length) const;

private:
    uint8_t m_table[256];
};

}  // namespace vantor
