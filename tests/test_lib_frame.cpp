// Frame exchange: chunking, polling with its back-off and touch handling,
// chunked responses and their check, the reset report.
#include "token_fixture.h"

#include <array>
#include <climits>

namespace {

using zmemu::Report;

class Frame : public TokenTest {};

// The sleeps of a wait that polls n times.
std::vector<unsigned int> backoff(size_t polls) {
    std::vector<unsigned int> out;
    for (unsigned int s = 1; out.size() < polls; s = std::min(s * 2, 500u)) out.push_back(s);
    return out;
}

TEST_F(Frame, EmptyPayloadSendsFirstAndLastChunkOnly) {
    start({});
    ASSERT_EQ(zm_write_to_key(key_, ZM_CMD_READ_SERIAL, nullptr, 0), 1);
    EXPECT_EQ(written(), (std::vector<Report>{{0, 0, 0, 0, 0, 0, 0, 0x80},
                                              {0x00, 0x10, 0x6B, 0x5B, 0, 0, 0, 0x89}}));
    EXPECT_EQ(reads(), 2u);  // one poll before each chunk
    EXPECT_EQ(sleeps(), (std::vector<unsigned int>{1, 1}));
    EXPECT_EQ(bus_->token(0).last_command, ZM_CMD_READ_SERIAL);
    EXPECT_TRUE(bus_->token(0).last_crc_ok);
}

TEST_F(Frame, ChunksCarryOnlyWhatIsNotZero) {
    start({});
    std::array<uint8_t, 64> payload = {};
    payload[15] = 0xAB;  // chunk 2
    payload[63] = 0xCD;  // first byte of chunk 9
    ASSERT_EQ(zm_write_to_key(key_, 0x1234, payload.data(), payload.size()), 1);
    const auto out = written();
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0][7], 0x80);
    EXPECT_EQ(out[1], (Report{0, 0xAB, 0, 0, 0, 0, 0, 0x82}));
    EXPECT_EQ(out[2][0], 0xCD);
    EXPECT_EQ(out[2][1], 0x34);  // only the command's low byte
    EXPECT_EQ(out[2][7], 0x89);
    EXPECT_EQ(bus_->token(0).last_frame[63], 0xCD);
}

TEST_F(Frame, PayloadLimits) {
    start({});
    std::array<uint8_t, 65> payload;
    payload.fill(0x5A);
    ASSERT_EQ(zm_write_to_key(key_, 1, payload.data(), 64), 1);
    EXPECT_EQ(written().size(), 10u);
    bus_->clear_log();
    EXPECT_EQ(zm_write_to_key(key_, 1, payload.data(), 65), 0);
    EXPECT_EQ(zm_errno, ZM_ERR_WRONG_SIZE);
    EXPECT_TRUE(traffic().empty());
}

// A token that shows write-pending for far more polls than a case counts:
// it works at the serial request it was sent.
void keep_writing(zm_key *key) {
    ASSERT_EQ(zm_write_to_key(key, ZM_CMD_READ_SERIAL, nullptr, 0), 1);
}

TEST_F(Frame, WaitLimitsCountPollsNotClocks) {
    start({"--delay=200"});
    keep_writing(key_);
    struct {
        uint32_t limit;
        size_t polls;
    } cases[] = {{0, 0}, {1, 1}, {1000, 10}, {1150, 11}, {1511, 11}, {1512, 12}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.limit);
        bus_->clear_log();
        sleeps().clear();
        zm_errno = 0;
        EXPECT_EQ(
            zm_wait_for_key_status(key_, 0, 0, c.limit, false, ZM_STATE_WRITE_PENDING, nullptr), 0);
        EXPECT_EQ(zm_errno, ZM_ERR_TIMEOUT);
        EXPECT_EQ(reads(), c.polls);
        EXPECT_EQ(sleeps(), backoff(c.polls));
    }
}

TEST_F(Frame, WaitKeepsTheLastReport) {
    start({"--delay=200", "--version=1.2.3"});
    keep_writing(key_);
    Report last;
    last.fill(0xEE);
    EXPECT_EQ(zm_wait_for_key_status(key_, 0, 0, 3, false, 0x80, last.data()), 0);
    EXPECT_EQ(last, (Report{0, 1, 2, 3, 7, 3, 0, 0x80}));
    EXPECT_EQ(zm_wait_for_key_status(key_, 0, 0, 3, true, 0x80, last.data()), 1);
}

// zm_cancel during a poll's sleep ends the wait there: the token gets the
// reset report, and the wait fails with its own code.
void cancel_at_second_poll(unsigned int ms) {
    TokenTest::sleeps().push_back(ms);
    if (TokenTest::sleeps().size() == 2) zm_cancel();
}

TEST_F(Frame, CancelEndsTheWaitWithTheResetReport) {
    start({"--delay=200"});
    keep_writing(key_);
    bus_->clear_log();
    sleeps().clear();
    zm::set_sleep_hook(cancel_at_second_poll);
    EXPECT_EQ(zm_wait_for_key_status(key_, 0, ZM_FLAG_ALLOW_BLOCKING, 1000, true,
                                     ZM_STATE_RESPONSE_READY, nullptr),
              0);
    EXPECT_EQ(zm_errno, ZM_ERR_CANCELLED);
    EXPECT_EQ(reads(), 1u);
    EXPECT_EQ(written(), std::vector<Report>{kReset});
    zm_clear_cancel();
}

// A challenge that the token answers only after a touch.
void send_challenge(zm_key *key) {
    const uint8_t challenge[] = {1, 2, 3};
    ASSERT_EQ(zm_write_to_key(key, ZM_CMD_CHALLENGE20_1, challenge, sizeof challenge), 1);
}

TEST_F(Frame, TouchWithoutBlockingEndsAtFirstPollWithReset) {
    start({"--touch=forever"});
    send_challenge(key_);
    bus_->clear_log();
    EXPECT_EQ(zm_wait_for_key_status(key_, 0, 0, 1000, true, ZM_STATE_RESPONSE_READY, nullptr), 0);
    EXPECT_EQ(zm_errno, ZM_ERR_WOULD_BLOCK);
    EXPECT_EQ(reads(), 1u);
    EXPECT_EQ(written(), std::vector<Report>{kReset});
}

TEST_F(Frame, ConditionMetWinsOverTheTouchBit) {
    start({"--touch=forever"});
    send_challenge(key_);
    bus_->clear_log();
    EXPECT_EQ(zm_wait_for_key_status(key_, 0, 0, 1000, false, ZM_STATE_WRITE_PENDING, nullptr), 1);
    EXPECT_TRUE(written().empty());
}

TEST_F(Frame, TouchExtendsTheWaitOnce) {
    // 600 polls of touch sum to more than 1000 + 256000 ms: the extended
    // wait ends first, at the poll whose sum reaches 257000.
    start({"--touch=600"});
    send_challenge(key_);
    bus_->clear_log();
    sleeps().clear();
    EXPECT_EQ(zm_wait_for_key_status(key_, 0, ZM_FLAG_ALLOW_BLOCKING, 1000, true,
                                     ZM_STATE_RESPONSE_READY, nullptr),
              0);
    EXPECT_EQ(zm_errno, ZM_ERR_TIMEOUT);
    EXPECT_EQ(reads(), 522u);
    EXPECT_EQ(slept(), 257011u);
    EXPECT_TRUE(written().empty());
}

TEST_F(Frame, TouchThenAnswerSucceedsLongAfterTheLimit) {
    start({"--touch=20"});
    send_challenge(key_);
    sleeps().clear();
    EXPECT_EQ(zm_wait_for_key_status(key_, 0, ZM_FLAG_ALLOW_BLOCKING, 1000, true,
                                     ZM_STATE_RESPONSE_READY, nullptr),
              1);
    EXPECT_EQ(sleeps().size(), 21u);
    EXPECT_GT(slept(), 1000u);
}

TEST_F(Frame, TouchAbandonedIsATimeoutOnThatPoll) {
    start({"--touch-abandon=3"});
    send_challenge(key_);
    bus_->clear_log();
    EXPECT_EQ(zm_wait_for_key_status(key_, 0, ZM_FLAG_ALLOW_BLOCKING, 1000, true,
                                     ZM_STATE_RESPONSE_READY, nullptr),
              0);
    EXPECT_EQ(zm_errno, ZM_ERR_TIMEOUT);
    EXPECT_EQ(reads(), 4u);
}

// A limit near 2^32 plus the touch extension saturates instead of wrapping
// to a limit shorter than the touch wait.
TEST_F(Frame, TouchExtensionSaturates) {
    start({"--touch=600"});
    send_challenge(key_);
    sleeps().clear();
    EXPECT_EQ(zm_wait_for_key_status(key_, 0, ZM_FLAG_ALLOW_BLOCKING, UINT32_MAX - 10, true,
                                     ZM_STATE_RESPONSE_READY, nullptr),
              1);
    EXPECT_EQ(sleeps().size(), 601u);
}

// Reads the response to a capabilities request of `bytes` bytes.
struct Read {
    int ok;
    int error;
    unsigned int bytes_read;
    std::vector<uint8_t> buffer;
};

class Response : public TokenTest {
protected:
    Read read_caps(unsigned int size, unsigned int expected = 0) {
        EXPECT_EQ(zm_write_to_key(key_, ZM_CMD_READ_CAPABILITIES, nullptr, 0), 1);
        bus_->clear_log();
        Read r{0, 0, 12345, std::vector<uint8_t>(size + 4, 0xEE)};
        zm_errno = 0;
        r.ok =
            zm_read_response_from_key(key_, 0, 0, r.buffer.data(), size, expected, &r.bytes_read);
        r.error = zm_errno;
        return r;
    }
};

TEST_F(Response, OneChunkNeedsFifteenBytes) {
    start({"--capabilities=03aabbcc"});
    Read fits = read_caps(15);
    EXPECT_EQ(fits.ok, 1);
    EXPECT_EQ(fits.bytes_read, 7u);
    EXPECT_EQ(std::vector<uint8_t>(fits.buffer.begin(), fits.buffer.begin() + 19),
              (std::vector<uint8_t>{3, 0xAA, 0xBB, 0xCC, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xEE,
                                    0xEE, 0xEE, 0xEE}));
    EXPECT_EQ(written(), std::vector<zmemu::Report>{kReset});
}

// A token that sends more chunks than the buffer takes is stopped by the
// room check before each read: n chunks need 7n + 8 bytes.
TEST_F(Response, MoreChunksThanRoomEndWithAReset) {
    start({"--capabilities=0c0102030405060708090a0b0c"});  // two chunks
    Read short_of_room = read_caps(21);
    EXPECT_EQ(short_of_room.ok, 0);
    EXPECT_EQ(short_of_room.error, ZM_ERR_WRONG_SIZE);
    EXPECT_EQ(short_of_room.bytes_read, 14u);  // both chunks, but no room for the end
    EXPECT_EQ(written(), std::vector<zmemu::Report>{kReset});
    EXPECT_EQ(read_caps(22).ok, 1);
}

// Below the chunks that the checked bytes fill plus a report of room, the
// token is not asked at all.
TEST_F(Response, BuffersTooSmallForTheResponseAreRefusedUpFront) {
    start({});
    EXPECT_EQ(zm_write_to_key(key_, ZM_CMD_READ_SERIAL, nullptr, 0), 1);
    bus_->clear_log();
    std::vector<uint8_t> buffer(64);
    unsigned int read = 99;
    struct {
        unsigned int size, expected;
    } refused[] = {{0, 0},  {6, 0},   {14, 0},  {5, 4},   {14, 4},
                   {21, 6}, {28, 16}, {35, 20}, {21, 20}, {63, UINT_MAX}};
    for (const auto &c : refused) {
        SCOPED_TRACE(std::to_string(c.size) + " for " + std::to_string(c.expected));
        zm_errno = 0;
        EXPECT_EQ(zm_read_response_from_key(key_, 0, 0, buffer.data(), c.size, c.expected, &read),
                  0);
        EXPECT_EQ(zm_errno, ZM_ERR_WRONG_SIZE);
        EXPECT_EQ(read, 0u);
    }
    EXPECT_TRUE(traffic().empty());
    EXPECT_EQ(ZM_RESPONSE_MIN_SIZE(4u), 15u);
    EXPECT_EQ(ZM_RESPONSE_MIN_SIZE(6u), 22u);
    // The serial response in the smallest buffer it takes.
    ASSERT_EQ(zm_read_response_from_key(key_, 0, 0, buffer.data(), 15, 4, &read), 1);
    EXPECT_EQ(read, 7u);
}

TEST_F(Response, MoreThanThirtyTwoChunks) {
    std::string caps = "ff";
    for (int i = 1; i < 250; ++i) {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", i);
        caps += b;
    }
    start({"--capabilities=" + caps});
    Read r = read_caps(300);
    ASSERT_EQ(r.ok, 1) << r.error;
    EXPECT_EQ(r.bytes_read, 252u);  // 36 chunks
    for (int i = 1; i < 250; ++i) EXPECT_EQ(r.buffer[static_cast<size_t>(i)], i);
    std::vector<int> sequence;
    for (const auto &t : traffic())
        if (t.in) sequence.push_back(t.data[7] & ZM_STATE_SEQ_MASK);
    ASSERT_EQ(sequence.size(), 37u);
    EXPECT_EQ(sequence[0], 0);
    EXPECT_EQ(sequence[31], 31);
    EXPECT_EQ(sequence[32], 1);  // 31 wraps to 1, never 0 inside a response
    EXPECT_EQ(sequence[36], 0);  // the ending report
}

TEST_F(Response, CheckIsMadeOnlyWhenAsked) {
    start({"--capabilities=03aabbcc"});
    Read unchecked = read_caps(16, 0);
    EXPECT_EQ(unchecked.ok, 1);
    Read checked = read_caps(16, 2);  // 03 aa followed by bb cc is no check
    EXPECT_EQ(checked.ok, 0);
    EXPECT_EQ(checked.error, ZM_ERR_CHECKSUM);
    EXPECT_TRUE(written().empty());  // a mismatch writes no reset report
}

TEST_F(Response, ReadyDroppingEarlyIsNoData) {
    start({"--capabilities=0c0102030405060708090a0b0c", "--ready-drop=1"});
    Read r = read_caps(64);
    EXPECT_EQ(r.ok, 0);
    EXPECT_EQ(r.error, ZM_ERR_NO_DATA);
    EXPECT_EQ(r.bytes_read, 7u);
    EXPECT_EQ(written(), std::vector<zmemu::Report>{kReset});
}

TEST_F(Response, ReadFailureInTheMiddleKeepsWhatArrived) {
    start({"--capabilities=0c0102030405060708090a0b0c", "--fail=transfer:7:EPIPE"});
    // Transfer 1 was the open's status read, 2 to 5 the frame, 6 the first
    // chunk and 7 the second.
    Read r = read_caps(64);
    EXPECT_EQ(r.ok, 0);
    EXPECT_EQ(r.error, ZM_ERR_USB);
    EXPECT_STREQ(zm_usb_strerror(), usb_text("Pipe error", "ioctl (GFEATURE): Broken pipe"));
    EXPECT_EQ(r.bytes_read, 7u);
    EXPECT_TRUE(written().empty());
}

TEST_F(Frame, ResetReport) {
    start({});
    ASSERT_EQ(zm_force_key_update(key_), 1);
    EXPECT_EQ(written(), std::vector<Report>{kReset});
    EXPECT_EQ(bus_->token(0).resets, 1u);
}

}  // namespace
