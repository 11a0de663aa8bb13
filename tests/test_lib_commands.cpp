// The command set: the reading commands and the verified writes.
#include "token_fixture.h"

#include <array>
#include <climits>
#include <cstring>
#include <functional>

namespace {

using zmemu::Report;

// Each test starts an emulated token with the options it needs, calls the library through key_,
// then checks the return value, the outputs and the recorded transfers. The open's own transfer is
// not in that record, so an empty traffic() means the call under test sent nothing. A test that
// tries several tokens calls stop() before the next start().
class Commands : public TokenTest {};

TEST_F(Commands, SerialExchangeIsExactlySevenTransfers) {
    // 258 is 0x0102, so a wrong byte order in the answer would show as a different number.
    start({"--serial=258"});
    uint32_t serial = 0;
    ASSERT_EQ(zm_get_serial(key_, 1, 0, &serial), 1);
    EXPECT_EQ(serial, 258u);  // bytes 00 00 01 02, most significant first
    // A 70-byte frame goes out as ten chunks of 7 bytes, each followed by a byte holding 0x80 plus
    // the chunk number. Chunks 1 to 8 are all zero here and are left out, while chunk 0 is sent
    // even when zero. Chunk 9 covers frame bytes 63 to 69, so the command code at byte 64 is its
    // second byte and the CRC follows.
    EXPECT_EQ(written(), (std::vector<Report>{{0, 0, 0, 0, 0, 0, 0, 0x80},
                                              {0x00, 0x10, 0x6B, 0x5B, 0, 0, 0, 0x89},
                                              kReset}));
    const auto t = traffic();
    // Two chunks with a poll each make four transfers. The serial and its CRC are 6 bytes and fit
    // one response chunk, then come the report that ends the response and the reset.
    ASSERT_EQ(t.size(), 7u);
    EXPECT_EQ(t[4].data[7], ZM_STATE_RESPONSE_READY);  // first chunk, sequence 0
    EXPECT_EQ(std::vector<uint8_t>(t[4].data.begin(), t[4].data.begin() + 4),
              (std::vector<uint8_t>{0, 0, 1, 2}));
    // Four of the seven transfers are reads but only three sleeps happen, so the exchange does not
    // sleep before every read.
    EXPECT_EQ(sleeps(), (std::vector<unsigned int>{1, 1, 1}));
}

TEST_F(Commands, SerialFailuresLeaveTheSerialAlone) {
    // The output is written only once the whole answer has been accepted. The preset 7 differs
    // from the token's 99, so a value stored too early would be seen.
    for (const char *fault : {"--bad-crc", "--pad-response=1", "--delay=20"}) {
        SCOPED_TRACE(fault);
        start({"--serial=99", fault});
        uint32_t serial = 7;
        EXPECT_EQ(zm_get_serial(key_, 1, 0, &serial), 0);
        EXPECT_EQ(serial, 7u);
        stop();
    }
}

TEST_F(Commands, CapabilitiesLengthIsTheFirstBytePlusOne) {
    start({"--capabilities=05aabbccddee"});
    std::array<uint8_t, 64> buffer;
    // The length works both ways: the buffer's size going in, the record's length coming out.
    unsigned int length = buffer.size();
    ASSERT_EQ(zm_get_capabilities(key_, 1, 0, buffer.data(), &length), 1);
    EXPECT_EQ(length, 6u);
    EXPECT_EQ(buffer[5], 0xEE);
}

TEST_F(Commands, CapabilitiesLengthIsNotBoundedByTheBuffer) {
    // The first byte ff gives 255 + 1 = 256 although the buffer holds 20. The length is what the
    // record claims, not a count of bytes stored.
    start({"--capabilities=ff01"});
    std::array<uint8_t, 20> buffer;
    unsigned int length;
    length = 20;
    ASSERT_EQ(zm_get_capabilities(key_, 1, 0, buffer.data(), &length), 1);
    EXPECT_EQ(length, 256u);  // whatever the buffer size
}

TEST_F(Commands, CapabilitiesBufferTooSmallIsRefusedBeforeSending) {
    start({});
    std::array<uint8_t, ZM_CAPABILITIES_MIN_SIZE> buffer;
    // A refusal must leave the caller's length as it was. The last size is one below the minimum,
    // and the accepted call further down uses exactly the minimum, so the two together pin the
    // bound.
    for (unsigned int size : {0u, 6u, ZM_CAPABILITIES_MIN_SIZE - 1}) {
        unsigned int length = size;
        EXPECT_EQ(zm_get_capabilities(key_, 1, 0, buffer.data(), &length), 0);
        EXPECT_EQ(zm_errno, ZM_ERR_WRONG_SIZE);
        EXPECT_EQ(length, size);
    }
    // This has to come before the accepted call, which does send. One check covers all three
    // refusals.
    EXPECT_TRUE(traffic().empty());
    unsigned int length = buffer.size();
    ASSERT_EQ(zm_get_capabilities(key_, 1, 0, buffer.data(), &length), 1);
    EXPECT_EQ(length, 7u);  // the emulated token's record: 06 and six bytes
}

// The emulated token answers with published algorithms, so the answers are
// known ones: RFC 2202 HMAC-SHA1 case 1 and the FIPS-197 AES-128 example.
TEST_F(Commands, ChallengeResponse) {
    // The first key serves CHALLENGE20_1 and the second CHALLENGE16_2, so each slot answers with
    // its own secret.
    start({"--hmac-key=0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b",
           "--hmac-key2=009e604a6e419cd6a010ed980eea3d8a"});
    const std::string hi = "Hi There";
    std::array<uint8_t, ZM_CHALLENGE20_MIN_SIZE> response;
    ASSERT_EQ(zm_challenge_response(key_, ZM_CMD_CHALLENGE20_1, 0, hi.size(),
                                    reinterpret_cast<const uint8_t *>(hi.data()), response.size(),
                                    response.data()),
              1);
    EXPECT_EQ(std::vector<uint8_t>(response.begin(), response.begin() + 20),
              (std::vector<uint8_t>{0xb6, 0x17, 0x31, 0x86, 0x55, 0x05, 0x72, 0x64, 0xe2, 0x8b,
                                    0xc0, 0xb6, 0xfb, 0x37, 0x8c, 0x8e, 0xf1, 0x46, 0xbe, 0x00}));
    // The buffer receives the token's check bytes too. A CRC run over the 20 answer bytes and the
    // 2 check bytes together ends in a fixed residue when they agree.
    EXPECT_EQ(zemro_crc16(response.data(), 22), ZM_CRC_OK_RESIDUE);

    std::array<uint8_t, 16> block;
    // This gives 00, 11, 22 up to ff; the largest product, 15 * 17 = 255, still fits a byte.
    for (uint8_t i = 0; i < 16; ++i) block[i] = static_cast<uint8_t>(i * 0x11);
    ASSERT_EQ(zm_challenge_response(key_, ZM_CMD_CHALLENGE16_2, 0, block.size(), block.data(),
                                    ZM_CHALLENGE16_MIN_SIZE, response.data()),
              1);
    EXPECT_EQ(std::vector<uint8_t>(response.begin(), response.begin() + 16),
              (std::vector<uint8_t>{0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30, 0xd8, 0xcd,
                                    0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a}));
}

TEST_F(Commands, ChallengeWaitsForATouchOnlyWhenAllowed) {
    start({"--touch=3"});
    const uint8_t challenge[] = {1};
    std::array<uint8_t, 64> response;
    EXPECT_EQ(zm_challenge_response(key_, ZM_CMD_CHALLENGE16_2, 0, 1, challenge, response.size(),
                                    response.data()),
              0);
    EXPECT_EQ(zm_errno, ZM_ERR_WOULD_BLOCK);
    // The reset ends the token's wait for a touch, so the second call below starts from an idle
    // token.
    EXPECT_EQ(written().back(), kReset);
    EXPECT_EQ(zm_challenge_response(key_, ZM_CMD_CHALLENGE16_2, 1, 1, challenge, response.size(),
                                    response.data()),
              1);
}

// The caller's bound on the wait for a touch counts from the token's
// request, in the sleeps between polls: a bound that runs out is a timeout
// after the reset report, which leaves the token idle for the next
// exchange. The bound is capped at the library's own extension; 0 is
// may_block 0.
TEST_F(Commands, ChallengeWaitBoundsTheWaitForATouch) {
    // The touch never comes, so every bound runs out and the time slept depends on the bound
    // alone.
    start({"--touch=forever", "--serial=31"});
    const uint8_t challenge[] = {1};
    std::array<uint8_t, ZM_CHALLENGE20_MIN_SIZE> response;
    auto slept_for = [&](unsigned int bound) {
        SCOPED_TRACE(bound);
        // The recorded sleeps are emptied so that slept() counts this call only.
        sleeps().clear();
        EXPECT_EQ(zm_challenge_response_wait(key_, ZM_CMD_CHALLENGE20_1, bound, 1, challenge,
                                             response.size(), response.data()),
                  0);
        EXPECT_EQ(zm_errno, bound == 0 ? ZM_ERR_WOULD_BLOCK : ZM_ERR_TIMEOUT);
        EXPECT_EQ(written().back(), kReset);
        // Taken before the serial exchange, which sleeps as well and would add to the sum.
        const unsigned long waited = slept();
        uint32_t serial = 0;
        // A correct serial right after the timeout shows that the reset left the token ready for
        // another command.
        EXPECT_EQ(zm_get_serial(key_, 1, 0, &serial), 1);
        EXPECT_EQ(serial, 31u);
        return waited;
    };
    // Bound 0 gives the time spent sending the frame and polling until the request shows. The
    // later cases subtract it, so 300 must add exactly 300.
    const unsigned long refused = slept_for(0);  // up to the poll that saw the request
    EXPECT_EQ(slept_for(300), refused + 300);
    EXPECT_EQ(slept_for(700), refused + 700);
    EXPECT_EQ(slept_for(UINT_MAX), refused + ZM_TOUCH_EXTENSION_MS);
}

TEST_F(Commands, ChallengeWaitAnswersATouchWithinItsBound) {
    start({"--touch=3"});
    const uint8_t challenge[] = {1};
    std::array<uint8_t, ZM_CHALLENGE20_MIN_SIZE> waited;
    std::array<uint8_t, ZM_CHALLENGE20_MIN_SIZE> blocked;
    ASSERT_EQ(zm_challenge_response_wait(key_, ZM_CMD_CHALLENGE20_1, 1000, 1, challenge,
                                         waited.size(), waited.data()),
              1);
    ASSERT_EQ(zm_challenge_response(key_, ZM_CMD_CHALLENGE20_1, 1, 1, challenge, blocked.size(),
                                    blocked.data()),
              1);
    // The bounded and the blocking call differ only in how long they wait, so the same challenge
    // gives the same answer.
    EXPECT_EQ(waited, blocked);
    // Three polls of touch take more than one millisecond.
    EXPECT_EQ(zm_challenge_response_wait(key_, ZM_CMD_CHALLENGE20_1, 1, 1, challenge, waited.size(),
                                         waited.data()),
              0);
    EXPECT_EQ(zm_errno, ZM_ERR_TIMEOUT);
}

// The frame carries no length: a challenge's trailing zero bytes never
// reach the token.
TEST_F(Commands, TrailingZerosOfAChallengeMakeNoDifference) {
    start({});
    const uint8_t challenge[] = {1, 0, 0};
    std::array<uint8_t, ZM_CHALLENGE20_MIN_SIZE> one;
    std::array<uint8_t, ZM_CHALLENGE20_MIN_SIZE> three;
    ASSERT_EQ(
        zm_challenge_response(key_, ZM_CMD_CHALLENGE20_1, 0, 1, challenge, one.size(), one.data()),
        1);
    const auto frame = written();
    // Without this, written() would return both exchanges and could not equal the first one.
    bus_->clear_log();
    ASSERT_EQ(zm_challenge_response(key_, ZM_CMD_CHALLENGE20_1, 0, 3, challenge, three.size(),
                                    three.data()),
              1);
    EXPECT_EQ(written(), frame);
    EXPECT_EQ(one, three);
}

TEST_F(Commands, RefusedBeforeAnythingIsSent) {
    start({});
    // One byte more than the longest challenge, so the case of 65 still points at real storage.
    std::array<uint8_t, 65> bytes = {};
    std::array<uint8_t, 64> response;
    zm_slot_config config = {};
    zm_ndef_record ndef = {};
    // The size cases follow from 7-byte chunks and an 8-byte report. An answer of 20 + 2 bytes
    // takes four chunks, 28 bytes, and with 8 more needs 36, so 35 is one short. An answer of 16 +
    // 2 takes three chunks, 21 bytes, and needs 29, so 28 is one short.
    auto challenge = [&](uint8_t code, unsigned int length, unsigned int size) {
        return zm_challenge_response(key_, code, 0, length, bytes.data(), size, response.data());
    };
    struct {
        const char *what;
        // The lambdas hold references to the locals above, so they may run only inside this test.
        std::function<int()> call;
        int error;
    } cases[] = {
        {"config slot 0", [&] { return zm_write_config(key_, &config, 0, nullptr); },
         ZM_ERR_INVALID_COMMAND},
        {"config slot 3", [&] { return zm_write_config(key_, nullptr, 3, nullptr); },
         ZM_ERR_INVALID_COMMAND},
        {"ndef slot 3", [&] { return zm_write_ndef2(key_, &ndef, 3); }, ZM_ERR_INVALID_COMMAND},
        {"challenge code", [&] { return challenge(ZM_CMD_READ_SERIAL, 1, 64); },
         ZM_ERR_INVALID_COMMAND},
        {"challenge of 65", [&] { return challenge(ZM_CMD_CHALLENGE20_2, 65, 64); },
         ZM_ERR_WRONG_SIZE},
        // The answer and its check would fit, but not the chunks they
        // come in with a report of room behind them.
        {"response of 22", [&] { return challenge(ZM_CMD_CHALLENGE20_2, 1, 22); },
         ZM_ERR_WRONG_SIZE},
        {"response of 35", [&] { return challenge(ZM_CMD_CHALLENGE20_1, 1, 35); },
         ZM_ERR_WRONG_SIZE},
        {"response of 28", [&] { return challenge(ZM_CMD_CHALLENGE16_2, 1, 28); },
         ZM_ERR_WRONG_SIZE},
        {"response of 6", [&] { return challenge(ZM_CMD_CHALLENGE16_1, 1, 6); },
         ZM_ERR_WRONG_SIZE},
    };
    for (const auto &c : cases) {
        // Neighbouring cases expect the same code, so a value left from the previous case would
        // hide a call that sets none.
        zm_errno = 0;
        EXPECT_EQ(c.call(), 0) << c.what;
        EXPECT_EQ(zm_errno, c.error) << c.what;
    }
    EXPECT_TRUE(traffic().empty());
}

TEST_F(Commands, ChallengeOfSixtyFourBytesIsAccepted) {
    start({});
    std::array<uint8_t, 64> challenge;
    // The fill must not be zero, because trailing zeros would make the frame equal to that of a
    // shorter challenge. 64 is the upper limit; the test above refuses 65.
    challenge.fill(0x11);
    std::array<uint8_t, 64> response;
    EXPECT_EQ(zm_challenge_response(key_, ZM_CMD_CHALLENGE16_1, 0, 64, challenge.data(),
                                    response.size(), response.data()),
              1);
}

TEST_F(Commands, WriteCommandFillsTheCheckFieldFirst) {
    start({"--fail=transfer:2+:EPIPE"});  // every transfer after the open fails
    zm_slot_config config;
    for (size_t i = 0; i < sizeof config.content; ++i)
        config.content[i] = static_cast<uint8_t>(i * 7);
    // The copy proves that the call changes only the check field of the caller's record, not its
    // content.
    zm_slot_config before = config;
    EXPECT_EQ(zm_write_command(key_, &config, ZM_CMD_PROGRAM_SLOT1, nullptr), 0);
    EXPECT_EQ(std::memcmp(config.content, before.content, sizeof config.content), 0);
    // The check field was never set here, so the residue over the whole record shows that the call
    // filled it in even though nothing could be sent.
    EXPECT_EQ(zemro_crc16(reinterpret_cast<const uint8_t *>(&config), sizeof config),
              ZM_CRC_OK_RESIDUE);
}

TEST_F(Commands, EmptyConfigWriteIsTwoChunksWithTheSlotsCode) {
    for (int slot : {1, 2}) {
        // With no slot programmed before or after, a sequence number staying at 0 counts as
        // success, so an empty write passes.
        start({"--touch-level=0", "--pgm-seq=0"});
        EXPECT_EQ(zm_write_config(key_, nullptr, slot, nullptr), 1);
        const auto out = written();
        // Unlike the serial exchange, a successful write sends no reset report after its chunks.
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[0], (Report{0, 0, 0, 0, 0, 0, 0, 0x80}));
        EXPECT_EQ(out[1][1], slot == 1 ? ZM_CMD_PROGRAM_SLOT1 : ZM_CMD_PROGRAM_SLOT2);
        EXPECT_EQ(out[1][7], 0x89);
        stop();
    }
}

TEST_F(Commands, WriteCarriesRecordAndAccessCode) {
    start({"--touch-level=1", "--pgm-seq=5"});
    zm_slot_config config = {};
    config.content[0] = 0x42;
    zm_access_code access = {{1, 2, 3, 4, 5, 6}};
    ASSERT_EQ(zm_write_config(key_, &config, 2, &access), 1);
    // The frame holds the record's content in bytes 0 to 49, its check in 50 and 51, the access
    // code in 52 to 57 and the command code in byte 64.
    const auto frame = bus_->token(0).last_frame;
    EXPECT_EQ(frame[0], 0x42);
    EXPECT_EQ(frame[50], config.check[0]);
    EXPECT_EQ(frame[51], config.check[1]);
    EXPECT_EQ(std::vector<uint8_t>(frame.begin() + 52, frame.begin() + 58),
              (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(frame[64], ZM_CMD_PROGRAM_SLOT2);
    // Slot 1 was programmed at the start, bit 0, and writing slot 2 adds bit 1, giving 3. The mask
    // ignores the other bits of the touch level.
    EXPECT_EQ(bus_->token(0).touch_level & 3, 3);
}

// The judgement of a verified write, by what the token shows before and
// after (the emulator's rule: a taken write moves pgm_seq on while a slot
// stays programmed and sets it to 0 when none does).
TEST_F(Commands, VerifiedWriteJudgement) {
    // An unchanged number means failure while a slot is programmed, but 0 with no slot left is a
    // success. A null config empties the slot, which is how 3 becomes 0. After 255 the number goes
    // to 1, since 0 is kept for a token with no slot programmed.
    zm_slot_config some = {};
    some.content[3] = 9;
    struct {
        const char *name;
        std::vector<std::string> token;
        zm_slot_config *config;
        int ok;
        int pgm_seq_after;
    } cases[] = {
        {"5 to 6, slot 1 programmed", {"--pgm-seq=5", "--touch-level=1"}, &some, 1, 6},
        {"5 and 5", {"--pgm-seq=5", "--touch-level=1", "--refuse-writes"}, &some, 0, 5},
        {"0 and 0, no slot", {"--pgm-seq=0", "--touch-level=0"}, nullptr, 1, 0},
        {"3 to 0, no slot left", {"--pgm-seq=3", "--touch-level=1"}, nullptr, 1, 0},
        {"0 and 0, slot 2", {"--pgm-seq=0", "--touch-level=2", "--refuse-writes"}, &some, 0, 0},
        {"255 wraps", {"--pgm-seq=255", "--touch-level=1"}, &some, 1, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        start(c.token);
        zm_errno = 0;
        EXPECT_EQ(zm_write_config(key_, c.config, 1, nullptr), c.ok);
        if (!c.ok) {
            EXPECT_EQ(zm_errno, ZM_ERR_WRITE);
        }
        EXPECT_EQ(bus_->token(0).pgm_seq, c.pgm_seq_after);
        stop();
    }
}

TEST_F(Commands, VerifiedWriteWaitsForTheTokenToFinish) {
    // Four busy polls and a fifth that finds the token done make the five polls counted below. The
    // closing status is read only after that, so the comparison uses the number the finished write
    // left.
    start({"--pgm-seq=5", "--touch-level=1", "--busy=4"});
    zm_device_config device = {{1, 2, 3, 4}};
    ASSERT_EQ(zm_write_device_config(key_, &device), 1);
    // status, chunk 0 and 9 with a poll each, five polls of the wait, status
    EXPECT_EQ(reads(), 1u + 2u + 5u + 1u);
    EXPECT_EQ(bus_->token(0).last_command, ZM_CMD_SET_DEVICE_CONFIG);
}

TEST_F(Commands, OtherProgrammingCommandsSendTheirRecordsWhole) {
    start({"--pgm-seq=5", "--touch-level=1"});
    zm_ndef_record ndef;
    // Each byte is nonzero and differs from its neighbours, so a cut or shifted record cannot
    // match.
    for (size_t i = 0; i < sizeof ndef.bytes; ++i) ndef.bytes[i] = static_cast<uint8_t>(i + 1);
    ASSERT_EQ(zm_write_ndef(key_, &ndef), 1);
    EXPECT_EQ(bus_->token(0).last_command, ZM_CMD_STORE_NDEF1);
    EXPECT_EQ(std::memcmp(bus_->token(0).last_frame.data(), ndef.bytes, 62), 0);
    ASSERT_EQ(zm_write_ndef2(key_, &ndef, 2), 1);
    EXPECT_EQ(bus_->token(0).last_command, ZM_CMD_STORE_NDEF2);
    zm_scan_map map;
    std::memset(map.bytes, 0x33, sizeof map.bytes);
    ASSERT_EQ(zm_write_scan_map(key_, &map), 1);
    EXPECT_EQ(bus_->token(0).last_command, ZM_CMD_SET_SCAN_MAP);
    // The map ends at byte 44 and the frame is zero after it. The NDEF record sent just before had
    // 46 at byte 45, so leftovers of that frame would show.
    EXPECT_EQ(bus_->token(0).last_frame[44], 0x33);
    EXPECT_EQ(bus_->token(0).last_frame[45], 0);
}

TEST_F(Commands, WriteFailsWhenTheFirstStatusReadFails) {
    // Transfer 1 is the open's status read, so transfer 2 is the status read taken before the
    // write. Without that starting number the write could not be judged, so no chunk goes out.
    start({"--fail=transfer:2:EPIPE"});
    zm_device_config device = {};
    EXPECT_EQ(zm_write_device_config(key_, &device), 0);
    EXPECT_EQ(zm_errno, ZM_ERR_USB);
    EXPECT_TRUE(written().empty());
}

}  // namespace
