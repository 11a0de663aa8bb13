// CRC-16 of the token's frames and records: start 0xFFFF, reflected
// polynomial 0x8408, no final complement.
#include "zemro.h"

extern "C" uint16_t zemro_crc16(const uint8_t *buf, size_t count) {
    // The CRC runs over deciphered token blocks, which are secret, so no
    // data bit may choose a branch or an address. Eight shift-and-XOR steps
    // of the reflected polynomial fold into one step a byte: for the low
    // byte t of (register ^ byte) and its low nibble n, the feedback is
    //   u << 8 ^ u << 3 ^ u >> 4   with u = t ^ (n << 4),
    // spelled out below in terms of t and n alone so that the terms do not
    // wait on each other. No condition is left for any compiler to turn
    // back into a branch, and there is no table.
    uint32_t crc = 0xFFFF;
    for (size_t i = 0; i < count; ++i) {
        const uint32_t t = (crc ^ buf[i]) & 0xFF, n = t & 0x0F;
        crc = (crc >> 8) ^ (t << 8) ^ (t << 3) ^ (t >> 4) ^ (n << 12) ^ (n << 7) ^ n;
    }
    return static_cast<uint16_t>(crc);
}
