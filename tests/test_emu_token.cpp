// The token model on its own: frames in, reports out, no USB.
#include "token.h"

#include <span>
#include <string>

#include <gtest/gtest.h>

#include <functional>
#include <numeric>

namespace {

using zmemu::Frame;
using zmemu::Report;
using zmemu::Token;
using zmemu::TokenOptions;

// Bytes 0 to 63 are the payload, 64 the command, 65 and 66 the CRC. A payload must not exceed 64
// bytes, or its tail is overwritten by the fields set after the copy.
Frame make_frame(uint8_t command, const std::vector<uint8_t> &payload = {}) {
    Frame f{};
    std::copy(payload.begin(), payload.end(), f.begin());
    f[64] = command;
    // The CRC covers the 64 payload bytes only, so the command byte is not protected by it. It is
    // stored low byte first.
    uint16_t crc = zmemu::crc16(std::span(f).first(64));
    f[65] = crc & 0xFF;
    f[66] = crc >> 8;
    return f;
}

// Cuts report k, 0 to 9, out of a frame: seven data bytes from offset 7 * k, then 0x80 plus the
// chunk number. Chunk 9 holds bytes 63 to 69, so the command and CRC travel in it, under 0x89.
Report chunk(const Frame &f, int k) {
    Report r{};
    std::copy_n(f.begin() + 7 * k, 7, r.begin());
    r[7] = uint8_t(0x80 + k);
    return r;
}

// As the host sends a frame: chunks 0 and 9 always, the others when not zero.
void send_frame(Token &t, uint8_t command, const std::vector<uint8_t> &payload = {}) {
    Frame f = make_frame(command, payload);
    for (int k = 0; k < 10; ++k) {
        Report r = chunk(f, k);
        // Only the seven data bytes are tested, since byte 7 is never zero. With an empty payload
        // just chunks 0 and 9 go out, and the token has to take the skipped ones as zeros.
        if (k == 0 || k == 9 || std::any_of(r.begin(), r.begin() + 7, [](uint8_t b) { return b; }))
            t.receive(r);
    }
}

// The data comes in whole chunks of seven bytes, padding included, so callers cut it to the length
// they expect.
struct Response {
    std::vector<uint8_t> data;
    std::vector<int> seqs;
};

// Reads chunks until the report that ends the response.
Response read_response(Token &t) {
    Response out;
    // The bound stops a response that never ends from hanging the test; the longest one here takes
    // 37 chunks and the end report.
    for (int i = 0; i < 100; ++i) {
        Report r = t.send();
        EXPECT_TRUE(r[7] & zmemu::kResponseReady) << "report " << i;
        int seq = r[7] & zmemu::kSeqMask;
        // The first chunk is also numbered 0, so a zero means the end only from the second report
        // on.
        if (i > 0 && seq == 0) {
            EXPECT_EQ(r, (Report{0, 0, 0, 0, 0, 0, 0, 0x40}));
            break;
        }
        out.seqs.push_back(seq);
        out.data.insert(out.data.end(), r.begin(), r.begin() + 7);
    }
    return out;
}

// Each send() is one poll and moves the token on, so the returned flag bytes are a timeline that
// cannot be read twice.
std::vector<uint8_t> states(Token &t, int polls) {
    std::vector<uint8_t> s;
    for (int i = 0; i < polls; ++i)
        s.push_back(t.send()[7]);
    return s;
}

// A slot configuration record whose check field is filled in.
std::vector<uint8_t> config_record(uint8_t fill) {
    // with_check appends two bytes, so the whole record is 52 bytes long.
    std::vector<uint8_t> record(50, fill);
    return zmemu::with_check(record);
}

TEST(EmuCrc, KnownValueAndResidue) {
    std::vector<uint8_t> zeros(64, 0);
    EXPECT_EQ(zmemu::crc16(zeros), 0x5B6B);
    // Running the CRC over data and its check field together leaves a fixed residue, so a block
    // can be checked without comparing the field itself.
    EXPECT_EQ(zmemu::crc16(zmemu::with_check({0x00, 0x00, 0x01, 0x02})), zmemu::kGoodResidue);
}

TEST(EmuToken, IdleStatusReport) {
    Token plain;
    EXPECT_EQ(plain.send(), (Report{0, 3, 4, 0, 7, 3, 0, 0}));
    TokenOptions o;
    o.version = {2, 5, 9};
    o.pgm_seq = 200;
    o.touch_level = 0x1203;
    Token custom(o);
    // The touch level goes out low byte first: 0x1203 becomes 0x03, 0x12.
    EXPECT_EQ(custom.send(), (Report{0, 2, 5, 9, 200, 0x03, 0x12, 0}));
}

TEST(EmuToken, SerialResponseEndsAndRepeatsUntilReset) {
    TokenOptions o;
    o.serial = 258;
    Token t(o);
    send_frame(t, 0x10);
    auto check = zmemu::with_check({0, 0, 1, 2});
    // Serial 258 is 0x0102, sent high byte first as 0, 0, 1, 2. With the two check bytes that
    // makes six, so one chunk with a zero pad byte holds it all.
    EXPECT_EQ(t.send(), (Report{0, 0, 1, 2, check[4], check[5], 0, 0x40}));
    Report end{0, 0, 0, 0, 0, 0, 0, 0x40};
    EXPECT_EQ(t.send(), end);
    EXPECT_EQ(t.send(), end);
    // The reset report: the flag byte carries number 15, which is no chunk number of a frame. It
    // ends the repeated end report but leaves last_command as it was.
    t.receive({0, 0, 0, 0, 0, 0, 0, 0x8F});
    EXPECT_EQ(t.send()[7], 0);
    EXPECT_EQ(t.state().last_command, 0x10);
    EXPECT_EQ(t.state().resets, 1u);
}

TEST(EmuToken, FrameReassembly) {
    // A payload that only chunk 2 carries, so chunk 1 may be skipped.
    std::vector<uint8_t> payload(21, 0);
    // Offsets 14 and 20 are the first and last bytes of chunk 2, so a copy that is off by one at
    // either end shows up.
    payload[14] = 0xAA;
    payload[20] = 0xBB;
    Frame f = make_frame(0x30, payload);
    struct Case {
        const char *name;
        std::vector<int> chunks;
        // Counts frames completed by chunk 9, whether or not their CRC holds. A second chunk 0
        // drops what came before, so that case still completes a frame, but with chunk 2 missing
        // its CRC fails. A number that does not rise discards the frame, and the later chunk 9
        // completes nothing.
        unsigned frames;
        bool crc_ok;
    };
    const Case cases[] = {
        {"every chunk", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 1, true},
        {"zero chunks skipped", {0, 2, 9}, 1, true},
        {"chunk 0 restarts, chunk 2 lost", {0, 2, 0, 9}, 1, false},
        {"falling order discards", {0, 3, 2, 9}, 0, false},
        {"repeated chunk discards", {0, 2, 2, 9}, 0, false},
        {"no chunk 0", {2, 9}, 0, false},
    };
    for (const auto &c : cases) {
        Token t;
        for (int k : c.chunks)
            t.receive(chunk(f, k));
        EXPECT_EQ(t.state().frames, c.frames) << c.name;
        EXPECT_EQ(t.state().last_crc_ok, c.crc_ok) << c.name;
        if (c.crc_ok) {
            EXPECT_EQ(t.state().last_frame, f) << c.name;
        }
        // Only a whole frame with a good CRC gets an answer.
        EXPECT_EQ(t.send()[7], c.crc_ok ? 0x40 : 0x00) << c.name;
    }
}

TEST(EmuToken, BadFrameCrcIsIgnored) {
    Token t;
    Frame f = make_frame(0x10);
    // Changed after make_frame has computed the CRC, so the frame is complete and counted but does
    // not match.
    f[65] ^= 1;
    t.receive(chunk(f, 0));
    t.receive(chunk(f, 9));
    EXPECT_EQ(t.state().frames, 1u);
    EXPECT_FALSE(t.state().last_crc_ok);
    EXPECT_EQ(t.send()[7], 0);
}

TEST(EmuToken, LongResponseWrapsSequenceNumbersPast31) {
    TokenOptions o;
    o.capabilities.resize(256);
    std::iota(o.capabilities.begin(), o.capabilities.end(), uint8_t(0));
    // 255 is also the number of bytes that follow it in the 256.
    o.capabilities[0] = 255;
    Token t(o);
    send_frame(t, 0x13);
    Response r = read_response(t);
    // After 31 the numbering goes on at 1, not 0, because 0 would read as the end: 0, then 1 to
    // 31, then 1 to 5.
    std::vector<int> seqs{0};
    for (int i = 1; i <= 31; ++i)
        seqs.push_back(i);
    for (int i = 1; i <= 5; ++i)
        seqs.push_back(i);
    EXPECT_EQ(r.seqs, seqs);  // 37 chunks: ceil(256 / 7)
    auto padded = o.capabilities;
    // 37 chunks hold 259 bytes, so three zeros follow the 256. Check bytes appended to this
    // response would show up here.
    padded.resize(37 * 7, 0);
    EXPECT_EQ(r.data, padded);
}

TEST(EmuToken, ChallengeAnswersWithTheSlotKey) {
    TokenOptions o;
    o.keys[0].fill(0x11);
    o.keys[1].fill(0x22);
    // The zero before 'd' belongs to the challenge; only zeros after the last other byte are
    // dropped.
    std::vector<uint8_t> challenge{'a', 'b', 'c', 0, 'd'};
    struct Case {
        uint8_t command;
        int slot;
        size_t size;
    };
    for (auto c : {Case{0x20, 0, 16}, Case{0x28, 1, 16}, Case{0x30, 0, 20}, Case{0x38, 1, 20}}) {
        Token t(o);
        auto sent = challenge;
        sent.resize(64, 0);  // trailing zeros do not belong to the challenge
        send_frame(t, c.command, sent);
        Response r = read_response(t);
        auto expected =
            zmemu::with_check(zmemu::challenge_answer(o.keys[c.slot], challenge, c.size));
        // An answer of 16 or 20 bytes plus its check is 18 or 22, read as 21 or 28 bytes of whole
        // chunks.
        r.data.resize(expected.size());
        EXPECT_EQ(r.data, expected) << int(c.command);
    }
    // Published answers: RFC 2202 HMAC-SHA1 case 1, FIPS-197 appendix C.1.
    std::array<uint8_t, 20> hmac_key;
    hmac_key.fill(0x0b);
    const std::string hi = "Hi There";
    const std::span hi_bytes(reinterpret_cast<const uint8_t *>(hi.data()), hi.size());
    EXPECT_EQ(zmemu::challenge_answer(hmac_key, hi_bytes, 20),
              (std::vector<uint8_t>{0xb6, 0x17, 0x31, 0x86, 0x55, 0x05, 0x72, 0x64, 0xe2, 0x8b,
                                    0xc0, 0xb6, 0xfb, 0x37, 0x8c, 0x8e, 0xf1, 0x46, 0xbe, 0x00}));
    // The size argument picks the algorithm: 20 gives HMAC-SHA1, 16 gives AES-128. The AES key
    // fills only the first 16 bytes of the array and the last four stay zero.
    std::array<uint8_t, 20> aes_key{};
    std::vector<uint8_t> block(16);
    for (uint8_t i = 0; i < 16; ++i) {
        aes_key[i] = i;
        block[i] = static_cast<uint8_t>(i * 0x11);
    }
    EXPECT_EQ(zmemu::challenge_answer(aes_key, block, 16),
              (std::vector<uint8_t>{0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30, 0xd8, 0xcd,
                                    0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a}));
}

TEST(EmuToken, BadCrcInvertsACheckByte) {
    TokenOptions o;
    o.bad_crc = true;
    Token t(o);
    send_frame(t, 0x10);
    Response r = read_response(t);
    // Four serial bytes and two check bytes; the pad byte must go, or the residue would not be
    // meaningful.
    r.data.resize(6);
    EXPECT_NE(zmemu::crc16(r.data), zmemu::kGoodResidue);
}

TEST(EmuToken, ProgrammingRule) {
    // none and zero both leave the record bytes zero; the two names only say whether the command
    // is meant to carry a record.
    enum Record { none, zero, valid, bad };
    struct Case {
        const char *name;
        uint16_t touch;
        uint8_t seq;
        uint8_t command;
        Record record;
        bool refuse;
        uint16_t touch_after;
        uint8_t seq_after;
    };
    // A valid record sets the slot's touch bit, 1 or 2, and a zero record clears it. An accepted
    // write steps the counter, with 255 going to 1, but sets it to 0 when neither slot bit is
    // left. A refused write changes neither value.
    const Case cases[] = {
        {"slot 1 programmed", 0, 5, 0x01, valid, false, 1, 6},
        {"slot 2 programmed, counter wraps to 1", 1, 255, 0x03, valid, false, 3, 1},
        {"slot 1 cleared, none left", 1, 9, 0x01, zero, false, 0, 0},
        {"slot 1 cleared, slot 2 left", 3, 9, 0x01, zero, false, 2, 10},
        {"bad record refused", 0, 5, 0x01, bad, false, 0, 5},
        {"other touch bits kept", 0x0300, 5, 0x01, valid, false, 0x0301, 6},
        {"NDEF with a slot programmed", 2, 4, 0x08, none, false, 2, 5},
        {"device config with no slot", 0, 3, 0x11, none, false, 0, 0},
        {"scan map refused by option", 3, 4, 0x12, none, true, 3, 4},
    };
    for (const auto &c : cases) {
        TokenOptions o;
        o.touch_level = c.touch;
        o.pgm_seq = c.seq;
        o.refuse_writes = c.refuse;
        Token t(o);
        std::vector<uint8_t> payload(58, 0);
        if (c.record == valid || c.record == bad) {
            auto record = config_record(0x5A);
            // Spoils the record after its check was made. send_frame computes the frame CRC later,
            // so the frame is good and only the record's own check can refuse it.
            if (c.record == bad)
                record[10] ^= 1;
            std::copy(record.begin(), record.end(), payload.begin());
        }
        // Byte 52 is the first one after the record. It is nonzero in the clearing cases too, so a
        // slot is cleared on the record bytes alone.
        payload[52] = 0xAC;  // an access code, which the token does not check
        send_frame(t, c.command, payload);
        EXPECT_EQ(t.state().touch_level, c.touch_after) << c.name;
        EXPECT_EQ(t.state().pgm_seq, c.seq_after) << c.name;
        EXPECT_EQ(t.send()[7], 0) << c.name << ": no answer";
    }
}

TEST(EmuToken, PollTimelines) {
    using Setup = std::function<void(TokenOptions &)>;
    struct Case {
        const char *name;
        Setup setup;
        uint8_t command;
        // The expected flag byte of each poll: 0x80 busy, 0x20 waiting for touch, 0x40 plus a
        // number for a response chunk, 0 idle. An answer to 0x20 is 18 bytes, hence 0x40, 0x41,
        // 0x42 and the closing 0x40.
        std::vector<uint8_t> states;
    };
    // A challenge waits polls polls for its touch, then answers.
    auto touch_after = [](unsigned polls) {
        // polls is captured by value because the returned lambda outlives this call.
        return [polls](TokenOptions &o) {
            o.touch = zmemu::TouchMode::answer;
            o.touch_polls = polls;
        };
    };
    const Case cases[] = {
        {"busy after a write", [](auto &o) { o.busy_polls = 2; }, 0x08, {0x80, 0x80, 0x00}},
        {"delay before a response", [](auto &o) { o.delay_polls = 2; }, 0x10,
         {0x80, 0x80, 0x40, 0x40}},
        {"touch, then the answer", touch_after(2), 0x20, {0x20, 0x20, 0x40, 0x41, 0x42, 0x40}},
        {"touch only for challenges", touch_after(2), 0x10, {0x40, 0x40}},
        {"touch for ever", [](auto &o) { o.touch = zmemu::TouchMode::forever; }, 0x30,
         {0x20, 0x20, 0x20, 0x20}},
        {"touch abandoned", [](auto &o) { o.touch = zmemu::TouchMode::abandon; o.touch_polls = 2; },
         0x38, {0x20, 0x20, 0x00, 0x00}},
        {"delay, then touch",
         [touch_after](auto &o) {
             o.delay_polls = 1;
             touch_after(1)(o);
         },
         0x28, {0x80, 0x20, 0x40}},
        {"ready drops mid-response", [](auto &o) { o.ready_drop = 1; }, 0x30, {0x40, 0x00, 0x00}},
        {"ready drops instead of the end", [](auto &o) { o.ready_drop = 1; }, 0x10, {0x40, 0x00}},
        {"padded response", [](auto &o) { o.pad_chunks = 2; }, 0x10,
         {0x40, 0x41, 0x42, 0x40, 0x40}},
        {"write pending stuck", [](auto &o) { o.write_pending_stuck = true; }, 0x10, {0xC0, 0xC0}},
        {"unknown command", [](auto &) {}, 0x55, {0x00}},
    };
    for (const auto &c : cases) {
        TokenOptions o;
        c.setup(o);
        Token t(o);
        send_frame(t, c.command, {1});
        // Polls just as often as the case lists states; what the token does afterwards is not
        // checked.
        EXPECT_EQ(states(t, int(c.states.size())), c.states) << c.name;
    }
}

TEST(EmuToken, NewFrameOrResetAbandonsWhatWasGoingOn) {
    TokenOptions o;
    o.touch = zmemu::TouchMode::forever;
    Token t(o);
    send_frame(t, 0x30, {1});
    EXPECT_EQ(t.send()[7], 0x20);
    // A reset ends even a touch wait that would otherwise never finish.
    t.receive({0, 0, 0, 0, 0, 0, 0, 0x8F});
    EXPECT_EQ(t.send()[7], 0x00);

    send_frame(t, 0x13);
    EXPECT_EQ(t.send()[7], 0x40);
    // Chunk 0 alone is enough to drop the response being read, and the unfinished frame gets no
    // answer of its own.
    t.receive(chunk(make_frame(0x10), 0));  // a new frame begins
    EXPECT_EQ(t.send()[7], 0x00);
}

}  // namespace
