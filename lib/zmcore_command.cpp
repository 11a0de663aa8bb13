// The token's command set: verified writes for the programming commands,
// and the reading commands with their responses.
#include "zm_internal.h"
#include "zm_wipe.h"

#include <array>
#include <cstring>

using zm::fail;

namespace {

constexpr unsigned int kAccessCodeOffset = sizeof(zm_slot_config);
constexpr unsigned int kWritePayloadSize = sizeof(zm_slot_config) + sizeof(zm_access_code);
constexpr unsigned int kSerialDataSize = 4;
constexpr unsigned int kSerialBufferSize = 16;  // one chunk plus a whole report of room
static_assert(kSerialBufferSize >= ZM_RESPONSE_MIN_SIZE(kSerialDataSize));


// The response size that a challenge command asks for, or 0 for a code
// that is not a challenge command.
unsigned int challenge_answer_size(uint8_t command) {
    switch (command) {
    case ZM_CMD_CHALLENGE16_1:
    case ZM_CMD_CHALLENGE16_2:
        return 16;
    case ZM_CMD_CHALLENGE20_1:
    case ZM_CMD_CHALLENGE20_2:
        return 20;
    default:
        return 0;
    }
}

// A challenge sent and its answer read, the wait for a touch as touch says.
int challenge_response(zm_key *key, uint8_t command, zm::touch_rule touch,
                       unsigned int challenge_length, const uint8_t *challenge,
                       unsigned int response_size, uint8_t *response) {
    const unsigned int answer_size = challenge_answer_size(command);
    if (answer_size == 0) return fail(ZM_ERR_INVALID_COMMAND);
    if (!zm_response_buffer_fits(response_size, answer_size)) return fail(ZM_ERR_WRONG_SIZE);
    unsigned int read = 0;
    if (!zm_write_to_key(key, command, challenge, challenge_length)) return 0;
    return zm::read_response(key, touch, response, response_size, answer_size, &read);
}

// Slot 1 or 2 to its command code, or 0 for any other slot.
uint8_t slot_command(int slot, uint8_t slot1, uint8_t slot2) {
    return slot == 1 ? slot1 : slot == 2 ? slot2 : 0;
}

}  // namespace

extern "C" {

int _zm_write(zm_key *key, uint8_t command, const uint8_t *payload, unsigned int length) {
    if (zm::cancel_requested()) return fail(ZM_ERR_CANCELLED);  // before the first status read
    zm_status before;
    zm_status after;
    if (!zm_get_status(key, &before)) return 0;
    if (!zm_write_to_key(key, command, payload, length)) return 0;
    if (!zm_wait_for_key_status(key, command, 0, ZM_WRITE_WAIT_MS, false,
                                ZM_STATE_WRITE_PENDING, nullptr))
        return 0;
    if (!zm_get_status(key, &after)) return 0;

    // A token that keeps a slot programmed must show a new sequence; one
    // left with no slot programmed may report 0 instead.
    const bool changed = after.pgm_seq != before.pgm_seq;
    const bool no_slots =
        (after.touch_level & (ZM_TOUCH_SLOT1_PROGRAMMED | ZM_TOUCH_SLOT2_PROGRAMMED)) == 0;
    if (changed || (no_slots && after.pgm_seq == 0)) return 1;
    return fail(ZM_ERR_WRITE);
}

// see zemro.h
int zm_write_command(zm_key *key, zm_slot_config *config, int command,
                     const zm_access_code *access_code) {
    // The slot's key and the access code: wiped on every way out.
    zm::wiped_bytes<kWritePayloadSize> payload = {};
    if (config != nullptr) {
        const uint16_t check = static_cast<uint16_t>(
            ~zemro_crc16(config->content, sizeof(config->content)));
        config->check[0] = static_cast<uint8_t>(check & 0xFF);
        config->check[1] = static_cast<uint8_t>(check >> 8);
        std::memcpy(payload.data(), config, sizeof(*config));
    }
    if (access_code != nullptr)
        std::memcpy(payload.data() + kAccessCodeOffset, access_code, sizeof(*access_code));
    return _zm_write(key, static_cast<uint8_t>(command), payload.data(), payload.size());
}

// see zemro.h
int zm_write_config(zm_key *key, zm_slot_config *config, int slot,
                    const zm_access_code *access_code) {
    const uint8_t command = slot_command(slot, ZM_CMD_PROGRAM_SLOT1, ZM_CMD_PROGRAM_SLOT2);
    if (command == 0) return fail(ZM_ERR_INVALID_COMMAND);
    return zm_write_command(key, config, command, access_code);
}

// see zemro.h
int zm_write_ndef(zm_key *key, const zm_ndef_record *ndef) {
    return zm_write_ndef2(key, ndef, 1);
}

// see zemro.h
int zm_write_ndef2(zm_key *key, const zm_ndef_record *ndef, int slot) {
    const uint8_t command = slot_command(slot, ZM_CMD_STORE_NDEF1, ZM_CMD_STORE_NDEF2);
    if (command == 0) return fail(ZM_ERR_INVALID_COMMAND);
    return _zm_write(key, command, ndef->bytes, sizeof(ndef->bytes));
}

// see zemro.h
int zm_write_device_config(zm_key *key, const zm_device_config *device_config) {
    return _zm_write(key, ZM_CMD_SET_DEVICE_CONFIG, device_config->bytes,
                     sizeof(device_config->bytes));
}

// see zemro.h
int zm_write_scan_map(zm_key *key, const zm_scan_map *scan_map) {
    return _zm_write(key, ZM_CMD_SET_SCAN_MAP, scan_map->bytes, sizeof(scan_map->bytes));
}

// see zemro.h
int zm_get_serial(zm_key *key, uint8_t slot, uint32_t flags, uint32_t *serial) {
    std::array<uint8_t, kSerialBufferSize> response;
    unsigned int read = 0;
    if (!zm_write_to_key(key, ZM_CMD_READ_SERIAL, nullptr, 0)) return 0;
    if (!zm_read_response_from_key(key, slot, flags, response.data(), response.size(),
                                   kSerialDataSize, &read))
        return 0;
    *serial = static_cast<uint32_t>(response[0]) << 24 | static_cast<uint32_t>(response[1]) << 16 |
              static_cast<uint32_t>(response[2]) << 8 | response[3];
    return 1;
}

// see zemro.h
int zm_get_capabilities(zm_key *key, uint8_t slot, uint32_t flags, uint8_t *buffer,
                        unsigned int *length) {
    if (!zm_response_buffer_fits(*length, 0)) return fail(ZM_ERR_WRONG_SIZE);
    unsigned int read = 0;
    if (!zm_write_to_key(key, ZM_CMD_READ_CAPABILITIES, nullptr, 0)) return 0;
    if (!zm_read_response_from_key(key, slot, flags, buffer, *length, 0, &read)) return 0;
    *length = buffer[0] + 1u;
    return 1;
}

// see zemro.h
int zm_challenge_response(zm_key *key, uint8_t command, int may_block,
                          unsigned int challenge_length, const uint8_t *challenge,
                          unsigned int response_size, uint8_t *response) {
    return challenge_response(key, command,
                              zm::touch_rule_of(may_block ? ZM_FLAG_ALLOW_BLOCKING : 0),
                              challenge_length, challenge, response_size, response);
}

// see zemro.h
int zm_challenge_response_wait(zm_key *key, uint8_t command, unsigned int touch_wait_ms,
                               unsigned int challenge_length, const uint8_t *challenge,
                               unsigned int response_size, uint8_t *response) {
    return challenge_response(key, command, zm::touch_rule{touch_wait_ms, true}, challenge_length,
                              challenge, response_size, response);
}

}  // extern "C"
