// token.h: the emulated token's side of the report protocol, as a plain
// state machine. It knows nothing of USB or umockdev: the bus hands it every
// SET_REPORT (receive) and asks it for every GET_REPORT (send), and keeps it
// behind its own lock. The rules it follows are listed in `zmemu --help`.
#ifndef ZMEMU_TOKEN_H
#define ZMEMU_TOKEN_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zmemu {

using Report = std::array<uint8_t, 8>;
using Frame = std::array<uint8_t, 70>;

// The wire's values, spelled out here rather than taken from the library's
// header, so that a wrong constant there cannot hide behind the same one here.
inline constexpr uint8_t kWritePending = 0x80;
inline constexpr uint8_t kResponseReady = 0x40;
inline constexpr uint8_t kAwaitingTouch = 0x20;
inline constexpr uint8_t kSeqMask = 0x1F;
inline constexpr uint8_t kResetState = 0x8F;
inline constexpr uint16_t kGoodResidue = 0xF0B8;  // CRC over data + ~CRC
inline constexpr size_t kKeySize = 20;

// CRC-16: start 0xFFFF, reflected polynomial 0x8408, no final complement.
uint16_t crc16(std::span<const uint8_t> data);

// data followed by the complement of its CRC, low byte first.
std::vector<uint8_t> with_check(std::vector<uint8_t> data);

// What the token answers to a challenge command (trailing zero bytes of the
// payload already removed): for 20 bytes, HMAC-SHA1 of the challenge under
// the slot's 20-byte key; for 16 bytes, the challenge's first 16 bytes
// (zero-padded) enciphered with AES-128 under the key's first 16 bytes.
std::vector<uint8_t> challenge_answer(std::span<const uint8_t, kKeySize> key,
                                      std::span<const uint8_t> challenge,
                                      size_t size);

enum class TouchMode { none, answer, forever, abandon };

// A token's defaults. `zmemu --help` prints them from here (options.cpp),
// and a test holds doc/zmemu.1 to them.
inline constexpr uint32_t kDefaultSerial = 1234567;
inline constexpr std::array<uint8_t, 3> kDefaultVersion{3, 4, 0};
inline constexpr uint8_t kDefaultPgmSeq = 7;
inline constexpr uint16_t kDefaultTouchLevel = 3;  // both slots programmed
inline constexpr std::array<uint8_t, 7> kDefaultCapabilities{0x06, 0x01, 0x01, 0x02,
                                                             0x02, 0x03, 0x00};
inline constexpr std::array<std::array<uint8_t, kKeySize>, 2> kDefaultKeys{
    {{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09,
      0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12, 0x13},
     {0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29,
      0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F, 0x30, 0x31, 0x32, 0x33}}};

struct TokenOptions {
    uint32_t serial = kDefaultSerial;
    std::array<uint8_t, 3> version = kDefaultVersion;
    uint8_t pgm_seq = kDefaultPgmSeq;
    uint16_t touch_level = kDefaultTouchLevel;
    std::vector<uint8_t> capabilities =
        std::vector<uint8_t>(kDefaultCapabilities.begin(), kDefaultCapabilities.end());
    std::array<std::array<uint8_t, kKeySize>, 2> keys = kDefaultKeys;
    unsigned busy_polls = 0;   // write-pending after a programming frame
    unsigned delay_polls = 0;  // write-pending before a response starts
    TouchMode touch = TouchMode::none;
    unsigned touch_polls = 0;
    bool refuse_writes = false;
    // Faults.
    bool write_pending_stuck = false;
    int ready_drop = -1;  // after this many response chunks; -1: never
    bool bad_crc = false;
    unsigned pad_chunks = 0;
};

// A snapshot for tests and statistics.
struct TokenState {
    uint8_t pgm_seq = 0;
    uint16_t touch_level = 0;
    unsigned frames = 0;        // frames completed (chunk 9 seen)
    Frame last_frame{};         // the last completed frame, as received
    int last_command = -1;      // its byte 64; -1 before the first frame
    bool last_crc_ok = false;   // whether its CRC matched
    unsigned writes_taken = 0;  // programming frames that changed the token
    unsigned writes_refused = 0;
    unsigned resets = 0;        // reset reports received
};

class Token {
public:
    explicit Token(TokenOptions options = {});

    void receive(const Report &report);  // SET_REPORT from the host
    Report send();                       // answer to a GET_REPORT

    TokenState state() const { return state_; }

private:
    enum class Phase { idle, busy, delay, touch, responding, ended };

    void complete_frame();
    void program(uint8_t command);
    bool take_write(uint8_t command);
    void start_response(std::vector<uint8_t> data, bool checked, bool challenge);
    void after_delay();
    Report status(uint8_t state) const;
    Report response_chunk(size_t index) const;

    TokenOptions opt_;
    TokenState state_;
    Frame frame_{};
    int last_chunk_ = -1;  // -1: no frame in progress
    Phase phase_ = Phase::idle;
    unsigned polls_left_ = 0;
    bool touch_due_ = false;
    std::vector<uint8_t> response_;
    size_t chunks_ = 0;
    size_t sent_ = 0;
};

}  // namespace zmemu

#endif  // ZMEMU_TOKEN_H
