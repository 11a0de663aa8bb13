// CRC-16 of the token's frames and records: start 0xFFFF, reflected
// polynomial 0x8408, no final complement.
#include "zemro.h"

extern "C" uint16_t zemro_crc16(const uint8_t *buf, size_t count) {
    // The CRC runs over deciphered token blocks, which are secret, so no
    // data bit may choose a branch or an address. Eight shift-and-XOR steps
    // of the reflected polynomial fold into one step a byte: for the low
    // byte t of (register ^ byte), with t ^= t << 4 kept to eight bits,
    // the feedback is t << 8 ^ t << 3 ^ t >> 4. There is no condition left
    // for any compiler to turn back into a branch, and no table.
    uint32_t crc = 0xFFFF;
    for (size_t i = 0; i < count; ++i) {
        uint32_t t = (crc ^ buf[i]) & 0xFF;
        t = (t ^ (t << 4)) & 0xFF;
        crc = (crc >> 8) ^ (t << 8) ^ (t << 3) ^ (t >> 4);
    }
    return static_cast<uint16_t>(crc);
}
