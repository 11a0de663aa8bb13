// token.cpp: see token.h; the rules are documented in help.cpp.
#include "token.h"

#include "zemro.h"

#include <algorithm>
#include <utility>

namespace zmemu {

namespace {

// Rebuilds the host's 8-byte reports into 70-byte frames and plays the token's answers back, one
// report per poll. receive() gathers chunks in frame_, and chunk 9 runs complete_frame(), which
// either changes the slot state through program() or queues data through start_response(). Their
// outcome is left in phase_, which send() steps through, counting polls_left_ down. Nothing here
// locks, so calls to receive() and send() must not overlap.
constexpr size_t kChunk = 7;
constexpr size_t kPayload = 64;
constexpr size_t kCommandAt = 64;
constexpr size_t kCrcAt = 65;
constexpr int kLastChunk = 9;
constexpr size_t kConfigSize = 52;  // slot configuration incl. its check field

enum Command : uint8_t {
    program_slot1 = 0x01,
    program_slot2 = 0x03,
    store_ndef1 = 0x08,
    store_ndef2 = 0x09,
    read_serial = 0x10,
    set_device_config = 0x11,
    set_scan_map = 0x12,
    read_capabilities = 0x13,
    challenge16_1 = 0x20,
    challenge16_2 = 0x28,
    challenge20_1 = 0x30,
    challenge20_2 = 0x38,
};

bool all_zero(std::span<const uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

}  // namespace

uint16_t crc16(std::span<const uint8_t> data) {
    uint16_t crc = 0xFFFF;
    for (uint8_t byte : data) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? (crc >> 1) ^ 0x8408 : crc >> 1;
    }
    return crc;
}

// The low byte goes first so that crc16 over the whole result gives kGoodResidue. A CRC of 0x1234
// has the complement 0xEDCB and is appended as CB ED.
std::vector<uint8_t> with_check(std::vector<uint8_t> data) {
    uint16_t check = ~crc16(data);
    data.push_back(check & 0xFF);
    data.push_back(check >> 8);
    return data;
}

// A size other than 20 takes the AES path, which enciphers answer in place, so it must hold a full
// 16-byte block.
std::vector<uint8_t> challenge_answer(std::span<const uint8_t, kKeySize> key,
                                      std::span<const uint8_t> challenge,
                                      size_t size) {
    std::vector<uint8_t> answer(size);
    if (size == 20) {
        zm_hmac_sha1(key.data(), key.size(), challenge.data(), challenge.size(),
                     answer.data(), answer.size());
    } else {
        std::copy_n(challenge.begin(), std::min(challenge.size(), size), answer.begin());
        zemro_aes_encrypt(answer.data(), key.data());
    }
    return answer;
}

Token::Token(TokenOptions options) : opt_(std::move(options)) {
    state_.pgm_seq = opt_.pgm_seq;
    state_.touch_level = opt_.touch_level;
}

void Token::receive(const Report &report) {
    uint8_t s = report[7];
    // A reset works in every phase: it drops a partial frame, a pending answer and any busy or
    // touch wait.
    if (s == kResetState) {
        ++state_.resets;
        phase_ = Phase::idle;
        last_chunk_ = -1;
        return;
    }
    if ((s & 0xF0) != kWritePending || (s & 0x0F) > kLastChunk)
        return;  // not a chunk: ignored
    int k = s & 0x0F;
    if (k == 0) {
        // A new frame ends whatever the token was doing.
        phase_ = Phase::idle;
        // Chunks may be skipped as long as their numbers rise, and the gaps must read as zero. A
        // host may send just 0x80 and 0x89.
        frame_.fill(0);
    } else if (last_chunk_ < 0 || k <= last_chunk_) {
        last_chunk_ = -1;  // out of order: the frame is lost
        return;
    }
    last_chunk_ = k;
    std::copy_n(report.begin(), kChunk, frame_.begin() + kChunk * k);
    if (k == kLastChunk) {
        last_chunk_ = -1;
        complete_frame();
    }
}

void Token::complete_frame() {
    ++state_.frames;
    state_.last_frame = frame_;
    state_.last_command = frame_[kCommandAt];
    uint16_t crc = crc16(std::span(frame_).first(kPayload));
    // The CRC covers the 64 payload bytes but not the command byte. A mismatch still counts as a
    // frame, yet the token stays idle and gives no answer.
    state_.last_crc_ok = frame_[kCrcAt] == (crc & 0xFF) && frame_[kCrcAt + 1] == (crc >> 8);
    if (!state_.last_crc_ok)
        return;

    uint8_t command = frame_[kCommandAt];
    switch (command) {
    case program_slot1:
    case program_slot2:
    case store_ndef1:
    case store_ndef2:
    case set_device_config:
    case set_scan_map:
        program(command);
        break;
    case read_serial: {
        uint32_t s = opt_.serial;
        start_response({uint8_t(s >> 24), uint8_t(s >> 16), uint8_t(s >> 8), uint8_t(s)},
                       true, false);
        break;
    }
    case read_capabilities:
        start_response(opt_.capabilities, false, false);
        break;
    case challenge16_1:
    case challenge16_2:
    case challenge20_1:
    case challenge20_2: {
        auto payload = std::span(frame_).first(kPayload);
        // Searching backwards finds the last nonzero byte. A payload of 01 02 and 62 zeros gives a
        // challenge of 2 bytes, and an all-zero payload gives an empty one.
        auto end = std::find_if(payload.rbegin(), payload.rend(), [](uint8_t b) { return b; });
        auto challenge = payload.first(payload.rend() - end);
        // Bit 0x08 of the command picks the second key and bit 0x10 the 20-byte answer, so 0x28
        // means key 1 with 16 bytes.
        const auto &key = opt_.keys[(command & 0x08) ? 1 : 0];
        size_t size = (command & 0x10) ? 20 : 16;
        start_response(challenge_answer(key, challenge, size), true, true);
        break;
    }
    default:
        break;  // unknown commands are ignored
    }
}

// A configuration write sets its slot's bit, an all-zero one clears it, and
// one whose check field is wrong is refused. The counter then moves as the
// host's verified write expects: up (255 wraps to 1) while a slot is
// programmed, else to 0.
void Token::program(uint8_t command) {
    if (!opt_.refuse_writes && take_write(command)) {
        ++state_.writes_taken;
        uint8_t &seq = state_.pgm_seq;
        if (state_.touch_level & (ZM_TOUCH_SLOT1_PROGRAMMED | ZM_TOUCH_SLOT2_PROGRAMMED))
            seq = seq == 255 ? 1 : seq + 1;
        else
            seq = 0;
    } else {
        ++state_.writes_refused;
    }
    // Refused writes keep the token busy too, and the status reports sent meanwhile already show
    // the new counter.
    if (opt_.busy_polls > 0) {
        phase_ = Phase::busy;
        polls_left_ = opt_.busy_polls;
    }
}

// Commands other than the two slot writes are taken without a look at their contents, so they move
// the counter but leave the touch level alone.
bool Token::take_write(uint8_t command) {
    if (command != program_slot1 && command != program_slot2)
        return true;
    uint16_t bit = command == program_slot1 ? ZM_TOUCH_SLOT1_PROGRAMMED : ZM_TOUCH_SLOT2_PROGRAMMED;
    auto config = std::span(frame_).first(kConfigSize);
    if (all_zero(config))
        state_.touch_level &= ~bit;
    else if (crc16(config) == kGoodResidue)
        state_.touch_level |= bit;
    else
        return false;
    return true;
}

void Token::start_response(std::vector<uint8_t> data, bool checked, bool challenge) {
    if (checked)
        data = with_check(std::move(data));
    // Flips the low byte of the check field, so this has to come after with_check and before the
    // padding.
    if (checked && opt_.bad_crc)
        data[data.size() - 2] ^= 0xFF;
    // Padding adds whole chunks of zeros behind the check field. A 20-byte answer with its check
    // is 22 bytes, or 4 chunks; one pad chunk makes it 29 bytes and 5 chunks.
    data.resize(data.size() + kChunk * opt_.pad_chunks, 0);
    response_ = std::move(data);
    chunks_ = (response_.size() + kChunk - 1) / kChunk;
    sent_ = 0;
    touch_due_ = challenge && opt_.touch != TouchMode::none;
    // The delay phase is entered only with a nonzero count, because send() decrements the unsigned
    // counter before testing it and zero would wrap.
    if (opt_.delay_polls > 0) {
        phase_ = Phase::delay;
        polls_left_ = opt_.delay_polls;
    } else {
        after_delay();
    }
}

// With touch_polls at 0, answer mode responds at once and abandon mode goes idle without ever
// showing the awaiting-touch state.
void Token::after_delay() {
    if (touch_due_ && (opt_.touch_polls > 0 || opt_.touch == TouchMode::forever)) {
        phase_ = Phase::touch;
        polls_left_ = opt_.touch_polls;
    } else if (touch_due_ && opt_.touch == TouchMode::abandon) {
        phase_ = Phase::idle;
    } else {
        phase_ = Phase::responding;
    }
}

Report Token::send() {
    switch (phase_) {
    case Phase::idle:
        break;
    case Phase::busy:
        // The poll that ends a phase still reports the old state, so busy_polls of 3 gives exactly
        // three write-pending reports.
        if (--polls_left_ == 0)
            phase_ = Phase::idle;
        return status(kWritePending);
    case Phase::delay:
        if (--polls_left_ == 0)
            after_delay();
        return status(kWritePending);
    case Phase::touch:
        if (opt_.touch != TouchMode::forever && --polls_left_ == 0)
            phase_ = opt_.touch == TouchMode::abandon ? Phase::idle : Phase::responding;
        return status(kAwaitingTouch);
    case Phase::responding:
        // A ready_drop of 2 sends two chunks and then a plain status. If it equals chunks_, only
        // the ending report is lost; if larger, it has no effect.
        if (opt_.ready_drop >= 0 && sent_ == size_t(opt_.ready_drop)) {
            phase_ = Phase::idle;
            break;
        }
        if (sent_ < chunks_)
            return response_chunk(sent_++);
        // The ending report repeats on every poll until a reset or a new chunk 0 arrives.
        phase_ = Phase::ended;
        [[fallthrough]];
    case Phase::ended: {
        Report end{};
        end[7] = kResponseReady | (opt_.write_pending_stuck ? kWritePending : 0);
        return end;
    }
    }
    return status(0);
}

Report Token::status(uint8_t state) const {
    return {0,
            opt_.version[0],
            opt_.version[1],
            opt_.version[2],
            state_.pgm_seq,
            uint8_t(state_.touch_level & 0xFF),
            uint8_t(state_.touch_level >> 8),
            uint8_t(state | (opt_.write_pending_stuck ? kWritePending : 0))};
}

// Chunk 0 carries sequence number 0, later ones 1..31 and round again from
// 1, so that only the ending report ever shows 0 after the first chunk.
Report Token::response_chunk(size_t index) const {
    Report r{};
    size_t at = kChunk * index;
    // The index must be below chunks_, or the subtraction wraps. For 22 bytes, chunk 3 starts at
    // 21 and carries one byte, with zeros after it.
    size_t n = std::min(kChunk, response_.size() - at);
    std::copy_n(response_.begin() + static_cast<std::ptrdiff_t>(at), n, r.begin());
    uint8_t seq = index == 0 ? 0 : uint8_t((index - 1) % 31 + 1);
    r[7] = kResponseReady | seq | (opt_.write_pending_stuck ? kWritePending : 0);
    return r;
}

}  // namespace zmemu
