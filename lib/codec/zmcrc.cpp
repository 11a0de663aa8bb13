// CRC-16 of the token's frames and records: start 0xFFFF, reflected
// polynomial 0x8408, no final complement.
#include "zemro.h"

extern "C" uint16_t zemro_crc16(const uint8_t *buf, size_t count) {
    uint32_t crc = 0xFFFF;
    for (size_t i = 0; i < count; ++i) {
        crc ^= buf[i];
        // No table: eight shift-and-XOR steps a byte. Compilers turn the
        // conditional into a short select, which beats a computed mask.
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0x8408 : crc >> 1;
    }
    return static_cast<uint16_t>(crc);
}
