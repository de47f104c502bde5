/*
 * Computes a CRC-8 one byte at a time from a 256-entry table built for the given polynomial.
 */
#include "vantor/crc8.h"

namespace vantor {

GENERIC_CRC8::GENERIC_CRC8(uint8_t polynomial) {
    for (int byte = 0; byte < 256; ++byte) {
        uint8_t crc = static_cast<uint8_t>(byte);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint8_t>((crc & 0x80) ? (crc << 1) ^ polynomial : crc << 1);
        m_table[byte] = crc;
    }
}

uint8_t GENERIC_CRC8::calc(const uint8_t* data, std::size_t length) const {
    uint8_t crc = 0;
    // Starting from 0, empty input gives 0.
    for (std::size_t i = 0; i < length; ++i) crc = m_table[crc ^ data[i]];
    return crc;
}

}  // namespace vantor
