// token_calls.cpp: the token target's calls on an open key, each made
// once with the case's parameters and checked against what the token saw;
// the verified writes are in token_writes.cpp.
#include "fuzz_support.h"
#include "scripted_libusb.h"
#include "token_checks.h"
#include "token_fuzz.h"
#include "zm_internal.h"

#include <algorithm>
#include <initializer_list>
#include <optional>

namespace token_fuzz {

namespace {

// For calls that move one report and never poll: a timeout or would-block code from them is a
// failed check, since check_error accepts only listed codes.
constexpr std::initializer_list<int> kReportErrors = {ZM_ERR_USB, ZM_ERR_NO_DATA,
                                                      ZM_ERR_WRONG_SIZE};
// Frame writes share this list with the plain wait, because a poll precedes each chunk and can
// time out or meet a token awaiting a touch.
constexpr std::initializer_list<int> kWaitErrors = {ZM_ERR_USB, ZM_ERR_NO_DATA, ZM_ERR_WRONG_SIZE,
                                                    ZM_ERR_TIMEOUT, ZM_ERR_WOULD_BLOCK};
constexpr std::initializer_list<int> kReadErrors = {ZM_ERR_USB,        ZM_ERR_NO_DATA,
                                                    ZM_ERR_TIMEOUT,    ZM_ERR_WOULD_BLOCK,
                                                    ZM_ERR_WRONG_SIZE, ZM_ERR_CHECKSUM};

// The limit of the last wait of a reading command: its response wait, or a
// frame wait when the frame did not get through.
uint32_t read_limit(uint32_t flags) {
    // Only the blocking bit is tested, because read_case may set every other flag bit as noise
    // that must not change the limit.
    return (flags & ZM_FLAG_ALLOW_BLOCKING) != 0 ? ZM_RESPONSE_WAIT_MS + ZM_TOUCH_EXTENSION_MS
                                                 : ZM_WRITE_WAIT_MS;
}

// The smallest buffer a response of expected_length checked bytes takes:
// the chunks of the bytes and their check, and a whole report of room.
uint64_t response_min_size(uint32_t expected_length) {
    // Rounds data plus two check bytes up to whole 7-byte chunks, then adds 8. Lengths 0 and 4
    // give 15, 16 gives 21 + 8 = 29, and 20 gives 28 + 8 = 36. The sum is 64-bit because
    // 0xFFFFFFFF + 8 would wrap to 7 in 32 bits and make a tiny buffer look large enough.
    return 7 * ((uint64_t{expected_length} + 2 + 6) / 7) + 8;
}

// The expected verdict, kept apart from the library's own so that the two can be compared. Minors
// are upper bounds except for major 0, where 9 alone passes: 2.5 is accepted, 2.6 and 5.0 are not.
// The build number plays no part.
bool firmware_supported(int major, int minor) {
    switch (major) {
        case 0: return minor == 9;
        case 1: return minor <= 3;
        case 2: return minor <= 5;
        case 3: return minor <= 4;
        case 4: return minor <= 3;
        default: return false;
    }
}

// ---------------------------------------------------------------------
// The operations.

void run_wait(const Case &c) {
    fuzz::Guarded last(8, 0xCC);
    // Without want_last_report the call gets a null pointer, so that both forms of the argument
    // are exercised.
    const int ok = zm_wait_for_key_status(fake_key(), c.command, c.flags, c.max_time, c.all_bits,
                                          c.mask, c.want_last_report ? last.data() : nullptr);
    FUZZ_CHECK(last.intact(), "wait: last report written outside its 8 bytes");
    check_short_reads("wait", ok, zm_errno);
    const bool blocking = (c.flags & ZM_FLAG_ALLOW_BLOCKING) != 0;
    // A status wait is a single wait, so the last limit is the one that governs it; the frame
    // limit of 0 would apply only to waits before it.
    check_waits("wait", 0, c.max_time + (blocking ? ZM_TOUCH_EXTENSION_MS : 0));
    // A limit of 0 must time out before the first poll, so neither a transfer nor a sleep may be
    // recorded.
    if (c.max_time == 0) {
        FUZZ_CHECK(ok == 0 && zm_errno == ZM_ERR_TIMEOUT, "wait with limit 0");
        check_no_transfer("wait with limit 0");
        return;
    }
    // Short reads, failed reads and reads whose release failed are passed over: the caller's
    // report must come from the last read that counted. With no such read the buffer's content is
    // not judged.
    std::optional<size_t> last_read;
    for (size_t i = 0; i < log().size(); ++i)
        if (good_in(log()[i])) last_read = i;
    if (c.want_last_report && last_read)
        FUZZ_CHECK(
            std::equal(log()[*last_read].data.begin(), log()[*last_read].data.end(), last.data()),
            "wait: last report is not the last report read");
    if (ok) {
        // Success must rest on the final log entry, so nothing may follow the matching read.
        // Testing last_read first also guarantees that the log has a back().
        FUZZ_CHECK(last_read && !log().back().claim_failed() && log().back().in,
                   "wait: success without a read");
        const uint8_t s = state_of(log().back());
        // Either every mask bit is set or every one is clear; a partial match satisfies neither
        // mode. With mask 0xC0, state 0x40 must not end the wait in either mode, while mask 0
        // matches any state in both.
        FUZZ_CHECK(c.all_bits ? (s & c.mask) == c.mask : (s & c.mask) == 0,
                   "wait: success on state %02x, mask %02x", s, c.mask);
        return;
    }
    check_error("wait", zm_errno, kWaitErrors);
    if (zm_errno == ZM_ERR_WOULD_BLOCK) FUZZ_CHECK(!blocking, "wait: would block although allowed");
    // A wait that no touch lengthened times out at the first poll whose
    // summed sleep reaches its limit: not one poll earlier or later.
    const bool touched = std::any_of(log().begin(), log().end(), [](const Transfer &t) {
        // A single report awaiting a touch is enough to leave the exact timing check out, since
        // the limit may then have been extended; check_waits above still bounds the sum.
        return good_in(t) && (state_of(t) & ZM_STATE_AWAITING_TOUCH) != 0;
    });
    if (zm_errno == ZM_ERR_TIMEOUT && !touched) {
        uint64_t sum = 0;
        for (unsigned int ms : sleeps) sum += ms;
        // For a limit of 100 the sleeps 1 to 32 sum to 63, so one more of 64 is due and the
        // timeout comes at 127: 127 >= 100, and 127 - 64 = 63 < 100. Stopping at 63 or going on to
        // 255 fails.
        FUZZ_CHECK(!sleeps.empty() && sum >= c.max_time && sum - sleeps.back() < c.max_time,
                   "wait of %u ms timed out after %llu ms", c.max_time,
                   static_cast<unsigned long long>(sum));
    }
}

void run_write_frame(const Case &c) {
    // The call works on a copy while the expected frame is built from c.payload, so a call that
    // altered its input could not alter the expectation with it.
    fuzz::Guarded payload(c.payload.size());
    std::copy(c.payload.begin(), c.payload.end(), payload.data());
    const int ok = zm_write_to_key(fake_key(), c.command, payload.data(),
                                   static_cast<unsigned int>(c.payload.size()));
    // Both limits are the same because every wait in this call, the last included, is the wait
    // before a chunk.
    check_waits("frame", ZM_WRITE_WAIT_MS, ZM_WRITE_WAIT_MS);
    check_short_reads("frame", ok, zm_errno);
    // This return must stay ahead of frame_of, which copies the payload into a 70-byte array; a
    // payload here can be up to 255 bytes long.
    if (c.payload.size() > 64) {
        FUZZ_CHECK(!ok && zm_errno == ZM_ERR_WRONG_SIZE, "frame of %zu bytes", c.payload.size());
        check_no_transfer("frame too long");
        return;
    }
    const Frame f = frame_of(c.command, c.payload.data(), c.payload.size());
    check_frame(f, "frame");
    if (ok) {
        // Chunk 9 must be the very last transfer: a bare frame write reads no response and sends
        // no reset report.
        FUZZ_CHECK(frame_sent_whole(f) && is_chunk(log().back()), "frame: success before chunk 9");
        return;
    }
    check_error("frame", zm_errno, kWaitErrors);
}

void run_read_response(const Case &c) {
    fuzz::Guarded buffer(c.buffer_size, 0x3C);
    fuzz::Guarded count(sizeof(unsigned int), 0x3C);
    // A start value that cannot pass for a result: 12345 is no multiple of 7 and exceeds any
    // buffer_size, which read_case keeps below 400. An accepted call that leaves it unset fails
    // the check below, even when the call itself fails.
    unsigned int bytes_read = 12345;
    const int ok = zm_read_response_from_key(fake_key(), c.command, c.flags, buffer.data(),
                                             c.buffer_size, c.expected_length, &bytes_read);
    FUZZ_CHECK(buffer.intact(), "response written outside its %u bytes", c.buffer_size);
    const bool blocking = (c.flags & ZM_FLAG_ALLOW_BLOCKING) != 0;
    check_waits("response", 0, ZM_RESPONSE_WAIT_MS + (blocking ? ZM_TOUCH_EXTENSION_MS : 0));
    check_short_reads("response", ok, zm_errno);
    // A buffer too small for the expected length must be refused up front, before the token is
    // polled. With nothing to check (length 0) 14 bytes are refused and 15 accepted.
    if (c.buffer_size < response_min_size(c.expected_length)) {
        FUZZ_CHECK(!ok && zm_errno == ZM_ERR_WRONG_SIZE, "response into %u bytes, %u checked",
                   c.buffer_size, c.expected_length);
        check_no_transfer("response buffer refused");
        return;
    }
    FUZZ_CHECK(bytes_read % 7 == 0 && bytes_read <= c.buffer_size, "bytes_read %u", bytes_read);
    if (ok) {
        check_good_response("response", buffer.data(), c.buffer_size, c.expected_length);
        // The count covers whole chunks, so it includes check bytes and any filler, not just
        // expected_length. This call writes no frame, so the response is searched for from the
        // start of the log.
        FUZZ_CHECK(bytes_read == response_in_log().stored.size(), "bytes_read %u", bytes_read);
        return;
    }
    check_error("response", zm_errno, kReadErrors);
    if (zm_errno == ZM_ERR_WOULD_BLOCK)
        FUZZ_CHECK(!blocking, "response: would block although allowed");
}

void run_get_serial(const Case &c) {
    uint32_t serial = 0xDEADBEEF;
    const int ok = zm_get_serial(fake_key(), c.command, c.flags, &serial);
    check_waits("serial", ZM_WRITE_WAIT_MS, read_limit(c.flags));
    check_short_reads("serial", ok, zm_errno);
    // c.command goes in as an argument but must not show up in the frame: the command byte is
    // fixed and the payload empty.
    check_frame(frame_of(ZM_CMD_READ_SERIAL, nullptr, 0), "serial");
    if (ok) {
        // The call's own buffer is out of reach, so its content is rebuilt from the log and put
        // through the same checks. Stored bytes come in sevens, so at most 8 means at most one
        // chunk, which holds the 4 serial bytes and their 2 check bytes. The size check also keeps
        // the copy inside the 16 bytes.
        std::vector<uint8_t> buffer(16);
        const Response r = response_in_log();
        FUZZ_CHECK(r.stored.size() <= 8, "serial: %zu bytes in a 16-byte buffer", r.stored.size());
        std::copy(r.stored.begin(), r.stored.end(), buffer.begin());
        check_good_response("serial", buffer.data(), buffer.size(), 4);
        // The serial arrives high byte first: 00 12 D6 87 is 0x0012D687, or 1234567.
        const uint32_t expected = uint32_t{buffer[0]} << 24 | uint32_t{buffer[1]} << 16 |
                                  uint32_t{buffer[2]} << 8 | buffer[3];
        FUZZ_CHECK(serial == expected, "serial %u, expected %u", serial, expected);
        return;
    }
    FUZZ_CHECK(serial == 0xDEADBEEF, "serial changed by a failed read");
    check_error("serial", zm_errno, kReadErrors);
}

void run_get_capabilities(const Case &c) {
    fuzz::Guarded buffer(c.buffer_size, 0x3C);
    // Passed in as the room in the buffer and read back as the length of the answer; a refused or
    // failed call must leave it as it was.
    unsigned int length = c.buffer_size;
    const int ok = zm_get_capabilities(fake_key(), c.command, c.flags, buffer.data(), &length);
    FUZZ_CHECK(buffer.intact(), "capabilities written outside %u bytes", c.buffer_size);
    check_waits("capabilities", ZM_WRITE_WAIT_MS, read_limit(c.flags));
    check_short_reads("capabilities", ok, zm_errno);
    if (c.buffer_size < response_min_size(0)) {
        FUZZ_CHECK(!ok && zm_errno == ZM_ERR_WRONG_SIZE && length == c.buffer_size,
                   "capabilities into %u bytes", c.buffer_size);
        check_no_transfer("capabilities buffer refused");
        return;
    }
    check_frame(frame_of(ZM_CMD_READ_CAPABILITIES, nullptr, 0), "capabilities");
    if (ok) {
        // Expected length 0 makes check_good_response skip the CRC, as the answer's length is
        // known only from its own first byte.
        check_good_response("capabilities", buffer.data(), c.buffer_size, 0);
        // The first byte counts the bytes after it, so a first byte of 5 means a length of 6.
        FUZZ_CHECK(length == buffer.data()[0] + 1u, "capabilities length %u", length);
        return;
    }
    FUZZ_CHECK(length == c.buffer_size, "capabilities length changed by a failed read");
    check_error("capabilities", zm_errno, kReadErrors);
}

void run_challenge(const Case &c) {
    fuzz::Guarded challenge(c.payload.size());
    std::copy(c.payload.begin(), c.payload.end(), challenge.data());
    fuzz::Guarded response(c.buffer_size, 0x3C);
    // The call takes a plain yes or no, so the flag word's other bits are dropped, and read_limit
    // gets a word rebuilt from this alone.
    const bool may_block = (c.flags & ZM_FLAG_ALLOW_BLOCKING) != 0;
    const int ok = zm_challenge_response(fake_key(), c.command, may_block ? 1 : 0,
                                         static_cast<unsigned int>(c.payload.size()),
                                         challenge.data(), c.buffer_size, response.data());
    FUZZ_CHECK(response.intact() && challenge.intact(), "challenge: wrote outside");
    check_waits("challenge", ZM_WRITE_WAIT_MS, read_limit(may_block ? ZM_FLAG_ALLOW_BLOCKING : 0));
    check_short_reads("challenge", ok, zm_errno);
    unsigned int answer = 0;
    // The command alone fixes the answer's length. 0 marks a code that must be refused, and that
    // test comes before the size test: a bad code with a bad size must still report the invalid
    // command.
    switch (c.command) {
        case 0x20:
        case 0x28: answer = 16; break;
        case 0x30:
        case 0x38: answer = 20; break;
        default: break;
    }
    if (answer == 0) {
        FUZZ_CHECK(!ok && zm_errno == ZM_ERR_INVALID_COMMAND, "challenge code %02x", c.command);
        check_no_transfer("challenge code refused");
        return;
    }
    // Room for the answer's chunks and a report behind them, or nothing is
    // sent.
    if (c.buffer_size < response_min_size(answer) || c.payload.size() > 64) {
        // A 16-byte answer needs 29 bytes of buffer and a 20-byte one 36. A payload over 64 bytes
        // is refused with the same code, and must not get as far as frame_of.
        FUZZ_CHECK(!ok && zm_errno == ZM_ERR_WRONG_SIZE, "challenge of %zu into %u bytes",
                   c.payload.size(), c.buffer_size);
        check_no_transfer("challenge refused");
        return;
    }
    // Checked before looking at ok, because a call that failed midway must still have sent a
    // correct leading part of the frame.
    check_frame(frame_of(c.command, c.payload.data(), c.payload.size()), "challenge");
    if (ok) {
        check_good_response("challenge", response.data(), c.buffer_size, answer);
        return;
    }
    check_error("challenge", zm_errno, kReadErrors);
}

void run_force_update() {
    const int ok = zm_force_key_update(fake_key());
    // The report goes out without a poll before it, and a claim that failed counts as the one
    // attempt. The size test guards log()[0] here and below.
    FUZZ_CHECK(log().size() == 1 && reset_attempt(log()[0]), "force update: not one reset report");
    FUZZ_CHECK(sleeps.empty(), "force update slept");
    if (ok) {
        FUZZ_CHECK(log()[0].result > 0 && !log()[0].release_failed, "force update: success with %d",
                   log()[0].result);
        return;
    }
    check_error("force update", zm_errno, kReportErrors);
}

void run_status_reads(const Case &c) {
    if (c.op == kReadFromKey) {
        // Sizes run from 0 to 9. The call hands out report bytes from index 1, so 7 is the most an
        // 8-byte report can give, and 8 and 9 test the refusal.
        const unsigned int size = c.buffer_size % 10;
        fuzz::Guarded buffer(size, 0x3C);
        unsigned int count = 999;
        const int ok = zm_read_from_key(fake_key(), c.command, buffer.data(), size, &count);
        FUZZ_CHECK(buffer.intact(), "read_from_key wrote outside %u bytes", size);
        check_short_reads("read_from_key", ok, zm_errno);
        if (size > 7) {
            FUZZ_CHECK(!ok && zm_errno == ZM_ERR_WRONG_SIZE, "read_from_key of %u", size);
            check_no_transfer("read_from_key refused");
            return;
        }
        if (ok) {
            FUZZ_CHECK(count == size && std::equal(log()[0].data.begin() + 1,
                                                   log()[0].data.begin() + 1 + size, buffer.data()),
                       "read_from_key: not bytes 1..%u of the report", size);
            return;
        }
        check_error("read_from_key", zm_errno, kReportErrors);
        return;
    }
    if (c.op == kCheckFirmware) {
        const int ok = zm_check_firmware_version(fake_key());
        check_short_reads("firmware", ok, zm_errno);
        if (!ok) {
            check_error("firmware", zm_errno,
                        {ZM_ERR_USB, ZM_ERR_NO_DATA, ZM_ERR_WRONG_SIZE, ZM_ERR_FIRMWARE});
            // Only a firmware error means that a version was read and judged; after the other
            // codes there may be no whole report to look at.
            if (zm_errno != ZM_ERR_FIRMWARE) return;
        }
        const auto &r = log().back().data;
        // Compares both ways: a supported version that was refused fails here just like an
        // unsupported one that was accepted.
        FUZZ_CHECK(firmware_supported(r[1], r[2]) == (ok != 0), "firmware %u.%u judged %d", r[1],
                   r[2], ok);
        return;
    }
    // Raw bytes filled with 0x3C stand in for the struct, so that a failed call that touched any
    // of them shows.
    fuzz::Guarded record(sizeof(zm_status), 0x3C);
    const int ok = zm_get_status(fake_key(), reinterpret_cast<zm_status *>(record.data()));
    FUZZ_CHECK(record.intact() && log().size() == 1, "status: wrote outside, or not one read");
    check_short_reads("status", ok, zm_errno);
    if (!ok) {
        // A failed read leaves the record as it was.
        FUZZ_CHECK(std::all_of(record.data(), record.data() + record.size(),
                               [](uint8_t b) { return b == 0x3C; }),
                   "status: failed read changed the record");
        check_error("status", zm_errno, kReportErrors);
        return;
    }
    const auto &r = log()[0].data;
    const auto *s = reinterpret_cast<const zm_status *>(record.data());
    // The touch level is stored low byte first: bytes 05 03 give 0x0305. The state byte at index 7
    // is not compared.
    FUZZ_CHECK(zmds_version_major(s) == r[1] && zmds_version_minor(s) == r[2] &&
                   zmds_version_build(s) == r[3] && zmds_pgm_seq(s) == r[4] &&
                   zmds_touch_level(s) == (r[5] | r[6] << 8),
               "status record does not match report %s", fuzz::hex(r.data(), 8).c_str());
}

}  // namespace

// The open is handled before this is called. The default takes the single-report reads, and
// run_status_reads treats any operation it does not recognise as a status read, so a new operation
// needs its own case here.
void run_case(const Case &c) {
    switch (c.op) {
        case kWait: run_wait(c); break;
        case kWriteFrame: run_write_frame(c); break;
        case kReadResponse: run_read_response(c); break;
        case kForceUpdate: run_force_update(); break;
        case kGetSerial: run_get_serial(c); break;
        case kGetCapabilities: run_get_capabilities(c); break;
        case kChallenge: run_challenge(c); break;
        case kWriteConfig: run_write_config(c, true); break;
        case kWriteCommand: run_write_config(c, false); break;
        case kWriteNdef:
        case kWriteDeviceConfig:
        case kWriteScanMap: run_record_write(c); break;
        default: run_status_reads(c); break;
    }
}

}  // namespace token_fuzz
