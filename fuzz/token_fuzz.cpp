// The token path against a hostile token: the frame exchange, every command
// of the command set, the status read and the open, with the token's
// reports (and the libusb results around them) taken from the fuzz input
// by the scripted libusb stand-in, and the waits' sleeps recorded through
// the sleep seam instead of slept.
//
// Every call is checked against what its contract promises: 1 only with
// the documented outputs, 0 only with a documented non-zero zm_errno, no
// byte written outside a caller's buffer, interface 0 claimed around each
// transfer alone, frames sent as their chunks in order, the reset report
// where the exchange ends, and each wait's summed sleeps within its limit.
//
// Input: an operation and its parameters (see read_case), then the script
// of scripted_libusb.h.
#include "fuzz_support.h"
#include "scripted_libusb.h"
#include "zm_internal.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>

namespace {

enum Op : uint8_t {
    kWait,
    kWriteFrame,
    kReadResponse,
    kForceUpdate,
    kGetSerial,
    kGetCapabilities,
    kChallenge,
    kWriteConfig,
    kWriteCommand,
    kWriteNdef,
    kWriteDeviceConfig,
    kWriteScanMap,
    kGetStatus,
    kReadFromKey,
    kCheckFirmware,
    kOpenKey,
    kOpCount
};

constexpr uint32_t kSpecialTimes[] = {0,
                                      1,
                                      2,
                                      ZM_RESPONSE_WAIT_MS,
                                      ZM_WRITE_WAIT_MS,
                                      ZM_TOUCH_EXTENSION_MS,
                                      ZM_TOUCH_EXTENSION_MS + 1000};
constexpr uint32_t kSpecialLengths[] = {0xFFFFFFFFu, 0xFFFFFFFEu, 0xFFFFFFFDu, 0x7FFFFFFFu,
                                        0x80000000u, 300,         65535,       65536};
constexpr uint32_t kOtherFlagBits = ~ZM_FLAG_ALLOW_BLOCKING;
constexpr std::array<int, ZM_PRIMARY_PRODUCT_COUNT> kPrimary = ZM_PRIMARY_PRODUCT_IDS;
constexpr std::array<int, ZM_SECONDARY_PRODUCT_COUNT> kSecondary = ZM_SECONDARY_PRODUCT_IDS;

// The limit of the last wait of a reading command: its response wait, or a
// frame wait when the frame did not get through.
uint32_t read_limit(uint32_t flags) {
    return (flags & ZM_FLAG_ALLOW_BLOCKING) != 0 ? ZM_RESPONSE_WAIT_MS + ZM_TOUCH_EXTENSION_MS
                                                 : ZM_WRITE_WAIT_MS;
}

struct Case {
    uint8_t op = 0;
    uint32_t flags = 0;
    bool all_bits = false;
    bool want_last_report = false;
    bool with_config = false;
    bool with_access_code = false;
    uint8_t command = 0;
    uint8_t mask = 0;
    uint32_t max_time = 0;
    uint32_t buffer_size = 0;
    uint32_t expected_length = 0;
    int slot = 0;
    std::vector<uint8_t> payload;  // frame payload, challenge or record bytes
    scripted::Bus bus;             // for the open
    int index = 0;
};

// The header of an input; the script follows it.
Case read_case(fuzz::Input &in) {
    Case c;
    c.op = static_cast<uint8_t>(in.u8() % kOpCount);
    const uint8_t bits = in.u8();
    c.flags = ((bits & 1) != 0 ? ZM_FLAG_ALLOW_BLOCKING : 0) |
              ((bits & 2) != 0 ? kOtherFlagBits : 0);  // bits no wait looks at
    c.all_bits = (bits & 4) != 0;
    c.want_last_report = (bits & 8) != 0;
    c.with_config = (bits & 16) != 0;
    c.with_access_code = (bits & 32) != 0;
    c.command = in.u8();
    c.mask = in.u8();
    const uint16_t time = in.u16();
    c.max_time = time >= 0xFF00 ? kSpecialTimes[(time & 0xFF) % std::size(kSpecialTimes)] : time;
    c.buffer_size = in.u16() % 400;
    const uint8_t expected = in.u8();
    c.expected_length = expected >= 0xF0 ? kSpecialLengths[expected & 7] : expected % 64u;
    c.slot = static_cast<int8_t>(in.u8());
    c.payload = in.bytes(in.u8());

    const uint8_t devices = in.u8();
    const uint8_t list = static_cast<uint8_t>(devices >> 3);
    for (int i = 0; i < devices % 5; ++i) {
        const uint8_t d = in.u8();
        scripted::Device dev;
        const auto product = static_cast<size_t>((d >> 2) % ZM_PRIMARY_PRODUCT_COUNT);
        switch (d & 3) {
            case 0:
                dev = {ZM_PRIMARY_VENDOR_ID, static_cast<uint16_t>(kPrimary[product]), 0};
                break;
            case 1: dev = {ZM_SECONDARY_VENDOR_ID, static_cast<uint16_t>(kSecondary[0]), 0}; break;
            case 2: dev = {ZM_PRIMARY_VENDOR_ID, 0xFFF0, 0}; break;
            default: dev = {0x1d6b, 0x0002, 0}; break;
        }
        if ((d & 0xC0) == 0xC0) dev.descriptor_result = scripted::kErrors[(d >> 2) & 7];
        c.bus.devices.push_back(dev);
    }
    c.bus.list_result = list % 8 == 0   ? scripted::kErrors[(list >> 3) & 3]
                        : list % 8 == 1 ? 0
                                        : static_cast<long>(c.bus.devices.size());
    if (c.bus.list_result == 0) c.bus.devices.clear();
    const uint8_t r1 = in.u8();
    const uint8_t r2 = in.u8();
    const uint8_t r3 = in.u8();
    auto error_if = [](bool fail, int which) { return fail ? scripted::kErrors[which & 7] : 0; };
    c.bus.open_result = error_if((r1 & 7) == 7, r1 >> 5);
    c.bus.driver_active_result = ((r1 >> 3) & 3) == 1 ? 1 : error_if(((r1 >> 3) & 3) == 3, r1 >> 5);
    c.bus.detach_result = error_if((r2 & 3) == 3, r3);
    c.bus.get_configuration_result = error_if(((r2 >> 2) & 3) == 3, r3 >> 1);
    c.bus.configuration = (r2 >> 4) & 3;
    c.bus.set_configuration_result = error_if((r2 >> 6) == 3, r3 >> 2);
    c.bus.vid_pid_descriptor_result = error_if((r3 & 0x18) == 0x18, r1);
    c.index = static_cast<int8_t>(r3) >> 5;
    return c;
}

// ---------------------------------------------------------------------
// What the token saw.

using scripted::Transfer;

const std::vector<Transfer> &log() { return scripted::transfers(); }

bool is_chunk(const Transfer &t) {
    return !t.in && !t.claim_failed() && (t.data[7] & 0xF0) == 0x80 && (t.data[7] & 0x0F) <= 9;
}
bool is_reset(const Transfer &t) {
    static const scripted::Report kReset = {0, 0, 0, 0, 0, 0, 0, ZM_REPORT_RESET};
    return !t.in && !t.claim_failed() && t.data == kReset;
}
// A reset report the library tried to write: sent, or stopped at its claim.
bool reset_attempt(const Transfer &t) { return is_reset(t) || t.claim_failed(); }
// A read the library took: bytes came and the interface was released.
bool good_in(const Transfer &t) { return t.in && t.result > 0 && !t.release_failed; }
uint8_t state_of(const Transfer &t) { return t.data[7]; }

// The sleeps of the calls, split into waits: each wait starts at 1 ms.
std::vector<unsigned int> sleeps;
void record_sleep(unsigned int ms) { sleeps.push_back(ms); }

std::vector<std::vector<unsigned int>> waits() {
    std::vector<std::vector<unsigned int>> out;
    for (unsigned int ms : sleeps) {
        if (ms == 1 || out.empty()) out.emplace_back();
        out.back().push_back(ms);
    }
    return out;
}

// Each wait sleeps 1, 2, 4 ... 256, then 500 ms each time, and stops once
// its summed sleep reaches its limit: it overshoots by less than one sleep.
void check_waits(const char *what, uint32_t frame_limit, uint32_t last_limit) {
    const auto all = waits();
    for (size_t w = 0; w < all.size(); ++w) {
        uint64_t sum = 0;
        for (size_t i = 0; i < all[w].size(); ++i) {
            const unsigned int expected = i < 9 ? 1u << i : ZM_POLL_MAX_SLEEP_MS;
            FUZZ_CHECK(all[w][i] == expected, "%s: sleep %zu of wait %zu is %u ms", what, i, w,
                       all[w][i]);
            sum += all[w][i];
        }
        const uint64_t limit = w + 1 == all.size() ? last_limit : frame_limit;
        FUZZ_CHECK(sum < limit + ZM_POLL_MAX_SLEEP_MS, "%s: wait %zu slept %llu ms, limit %llu",
                   what, w, static_cast<unsigned long long>(sum),
                   static_cast<unsigned long long>(limit));
    }
    // Every sleep is followed by one read (tried: its claim may fail).
    size_t reads = 0;
    for (const Transfer &t : log()) reads += t.in || t.claim_failed() ? 1 : 0;
    FUZZ_CHECK(sleeps.size() <= reads, "%s: %zu sleeps for %zu reads", what, sleeps.size(), reads);
}

// The frame of a command: payload, command byte, CRC of the payload (low
// byte first), three zero bytes; and the chunks that go out: 0, 9 and
// every other that is not all zero, in order.
struct Frame {
    std::array<uint8_t, 70> bytes{};
    std::vector<int> chunks;
};

Frame frame_of(uint8_t command, const uint8_t *payload, size_t length) {
    Frame f;
    if (length > 0) std::memcpy(f.bytes.data(), payload, length);
    f.bytes[64] = command;
    const uint16_t crc = fuzz::crc16(f.bytes.data(), 64);
    f.bytes[65] = static_cast<uint8_t>(crc & 0xFF);
    f.bytes[66] = static_cast<uint8_t>(crc >> 8);
    for (int k = 0; k < 10; ++k) {
        const uint8_t *chunk = f.bytes.data() + 7 * k;
        if (k == 0 || k == 9 || std::any_of(chunk, chunk + 7, [](uint8_t b) { return b != 0; }))
            f.chunks.push_back(k);
    }
    return f;
}

// The chunks written are a leading part of the frame's chunks (all of them
// when the write got through), each written only after a poll that found
// write-pending clear. Returns how many went out.
size_t check_frame(const Frame &f, const char *what) {
    size_t sent = 0;
    const auto &t = log();
    for (size_t i = 0; i < t.size(); ++i) {
        if (!is_chunk(t[i])) continue;
        FUZZ_CHECK(sent < f.chunks.size(), "%s: more chunks than the frame has", what);
        const int k = f.chunks[sent];
        FUZZ_CHECK((t[i].data[7] & 0x0F) == k, "%s: chunk %d sent where chunk %d was due", what,
                   t[i].data[7] & 0x0F, k);
        FUZZ_CHECK(std::equal(t[i].data.begin(), t[i].data.begin() + 7, f.bytes.begin() + 7 * k),
                   "%s: chunk %d carries the wrong bytes", what, k);
        FUZZ_CHECK(i > 0 && good_in(t[i - 1]) && (state_of(t[i - 1]) & ZM_STATE_WRITE_PENDING) == 0,
                   "%s: chunk %d written without a poll that found write-pending clear", what, k);
        ++sent;
    }
    return sent;
}

// Every chunk of the frame written, as the host sees it: a write that moved
// any byte and released the interface counts.
bool frame_sent_whole(const Frame &f) {
    size_t sent = 0;
    for (const Transfer &t : log())
        sent += is_chunk(t) && t.result > 0 && !t.release_failed ? 1 : 0;
    return sent == f.chunks.size();
}

// A response as the host must have stored it: from the first report after
// the frame that shows response-ready, each chunk's seven data bytes, up
// to the report with sequence number 0, which the reset report follows.
struct Response {
    std::vector<uint8_t> stored;
    bool complete = false;
};

Response response_in_log() {
    Response r;
    const auto &t = log();
    size_t start = 0;
    for (size_t i = 0; i < t.size(); ++i)
        if (is_chunk(t[i])) start = i + 1;
    size_t i = start;
    while (i < t.size() && !(good_in(t[i]) && (state_of(t[i]) & ZM_STATE_RESPONSE_READY) != 0)) ++i;
    if (i == t.size()) return r;
    r.stored.insert(r.stored.end(), t[i].data.begin(), t[i].data.begin() + 7);
    for (++i; i < t.size() && good_in(t[i]) && (state_of(t[i]) & ZM_STATE_RESPONSE_READY) != 0;
         ++i) {
        if ((state_of(t[i]) & ZM_STATE_SEQ_MASK) == 0) {
            r.complete = true;
            break;
        }
        r.stored.insert(r.stored.end(), t[i].data.begin(), t[i].data.begin() + 7);
    }
    return r;
}

// A read that succeeded: the buffer holds the stored chunks and zeros, the
// check holds, and the reset report ended the exchange.
void check_good_response(const char *what, const uint8_t *buffer, size_t size,
                         uint32_t expected_length) {
    const Response r = response_in_log();
    FUZZ_CHECK(r.complete, "%s: success without a complete response", what);
    FUZZ_CHECK(r.stored.size() + 8 <= size, "%s: %zu bytes stored in %zu", what, r.stored.size(),
               size);
    FUZZ_CHECK(
        std::equal(r.stored.begin(), r.stored.end(), buffer) &&
            std::all_of(buffer + r.stored.size(), buffer + size, [](uint8_t b) { return b == 0; }),
        "%s: buffer is not the stored chunks and zeros", what);
    if (expected_length != 0)
        FUZZ_CHECK(fuzz::crc16(buffer, expected_length + 2) == ZM_CRC_OK_RESIDUE,
                   "%s: success with a failing check", what);
    FUZZ_CHECK(!log().empty() && reset_attempt(log().back()), "%s: no reset report at the end",
               what);
}

void check_no_transfer(const char *what) {
    FUZZ_CHECK(log().empty() && sleeps.empty(), "%s: refused call still reached the token", what);
}

void check_error(const char *what, int code, std::initializer_list<int> allowed) {
    FUZZ_CHECK(code != 0, "%s failed without a code", what);
    FUZZ_CHECK(std::find(allowed.begin(), allowed.end(), code) != allowed.end(),
               "%s failed with undocumented code %d", what, code);
    const auto &t = log();
    if (code == ZM_ERR_WOULD_BLOCK) {
        // Ended by a touch the caller did not allow: the reset report last.
        FUZZ_CHECK(t.size() >= 2 && reset_attempt(t.back()),
                   "%s: would block without a reset report", what);
        FUZZ_CHECK(
            good_in(t[t.size() - 2]) && (state_of(t[t.size() - 2]) & ZM_STATE_AWAITING_TOUCH) != 0,
            "%s: would block without a token awaiting a touch", what);
    }
    if (code == ZM_ERR_CHECKSUM)
        FUZZ_CHECK(!t.empty() && good_in(t.back()),
                   "%s: checksum failure not right after the response", what);
}

constexpr std::initializer_list<int> kReportErrors = {ZM_ERR_USB, ZM_ERR_NO_DATA};
constexpr std::initializer_list<int> kWaitErrors = {ZM_ERR_USB, ZM_ERR_NO_DATA, ZM_ERR_TIMEOUT,
                                                    ZM_ERR_WOULD_BLOCK};
constexpr std::initializer_list<int> kReadErrors = {ZM_ERR_USB,        ZM_ERR_NO_DATA,
                                                    ZM_ERR_TIMEOUT,    ZM_ERR_WOULD_BLOCK,
                                                    ZM_ERR_WRONG_SIZE, ZM_ERR_CHECKSUM};
constexpr std::initializer_list<int> kWriteErrors = {ZM_ERR_USB, ZM_ERR_NO_DATA, ZM_ERR_TIMEOUT,
                                                     ZM_ERR_WOULD_BLOCK, ZM_ERR_WRITE};

zm_key *fake_key() { return static_cast<zm_key *>(scripted::device_handle()); }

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
    const int ok = zm_wait_for_key_status(fake_key(), c.command, c.flags, c.max_time, c.all_bits,
                                          c.mask, c.want_last_report ? last.data() : nullptr);
    FUZZ_CHECK(last.intact(), "wait: last report written outside its 8 bytes");
    const bool blocking = (c.flags & ZM_FLAG_ALLOW_BLOCKING) != 0;
    check_waits("wait", 0, c.max_time + (blocking ? ZM_TOUCH_EXTENSION_MS : 0));
    if (c.max_time == 0) {
        FUZZ_CHECK(ok == 0 && zm_errno == ZM_ERR_TIMEOUT, "wait with limit 0");
        check_no_transfer("wait with limit 0");
        return;
    }
    std::optional<size_t> last_read;
    for (size_t i = 0; i < log().size(); ++i)
        if (good_in(log()[i])) last_read = i;
    if (c.want_last_report && last_read)
        FUZZ_CHECK(
            std::equal(log()[*last_read].data.begin(), log()[*last_read].data.end(), last.data()),
            "wait: last report is not the last report read");
    if (ok) {
        FUZZ_CHECK(last_read && !log().back().claim_failed() && log().back().in,
                   "wait: success without a read");
        const uint8_t s = state_of(log().back());
        FUZZ_CHECK(c.all_bits ? (s & c.mask) == c.mask : (s & c.mask) == 0,
                   "wait: success on state %02x, mask %02x", s, c.mask);
        return;
    }
    check_error("wait", zm_errno, kWaitErrors);
    if (zm_errno == ZM_ERR_WOULD_BLOCK) FUZZ_CHECK(!blocking, "wait: would block although allowed");
    // A wait that no touch lengthened times out at the first poll whose
    // summed sleep reaches its limit: not one poll earlier or later.
    const bool touched = std::any_of(log().begin(), log().end(), [](const Transfer &t) {
        return good_in(t) && (state_of(t) & ZM_STATE_AWAITING_TOUCH) != 0;
    });
    if (zm_errno == ZM_ERR_TIMEOUT && !touched) {
        uint64_t sum = 0;
        for (unsigned int ms : sleeps) sum += ms;
        FUZZ_CHECK(!sleeps.empty() && sum >= c.max_time && sum - sleeps.back() < c.max_time,
                   "wait of %u ms timed out after %llu ms", c.max_time,
                   static_cast<unsigned long long>(sum));
    }
}

void run_write_frame(const Case &c) {
    fuzz::Guarded payload(c.payload.size());
    std::copy(c.payload.begin(), c.payload.end(), payload.data());
    const int ok = zm_write_to_key(fake_key(), c.command, payload.data(),
                                   static_cast<unsigned int>(c.payload.size()));
    check_waits("frame", ZM_WRITE_WAIT_MS, ZM_WRITE_WAIT_MS);
    if (c.payload.size() > 64) {
        FUZZ_CHECK(!ok && zm_errno == ZM_ERR_WRONG_SIZE, "frame of %zu bytes", c.payload.size());
        check_no_transfer("frame too long");
        return;
    }
    const Frame f = frame_of(c.command, c.payload.data(), c.payload.size());
    check_frame(f, "frame");
    if (ok) {
        FUZZ_CHECK(frame_sent_whole(f) && is_chunk(log().back()), "frame: success before chunk 9");
        return;
    }
    check_error("frame", zm_errno,
                {ZM_ERR_USB, ZM_ERR_NO_DATA, ZM_ERR_TIMEOUT, ZM_ERR_WOULD_BLOCK});
}

void run_read_response(const Case &c) {
    fuzz::Guarded buffer(c.buffer_size, 0x3C);
    fuzz::Guarded count(sizeof(unsigned int), 0x3C);
    unsigned int bytes_read = 12345;
    const int ok = zm_read_response_from_key(fake_key(), c.command, c.flags, buffer.data(),
                                             c.buffer_size, c.expected_length, &bytes_read);
    FUZZ_CHECK(buffer.intact(), "response written outside its %u bytes", c.buffer_size);
    const bool blocking = (c.flags & ZM_FLAG_ALLOW_BLOCKING) != 0;
    check_waits("response", 0, ZM_RESPONSE_WAIT_MS + (blocking ? ZM_TOUCH_EXTENSION_MS : 0));
    const bool fits =
        c.buffer_size >= 7 &&
        (c.expected_length == 0 || uint64_t{c.buffer_size} >= uint64_t{c.expected_length} + 2);
    if (!fits) {
        FUZZ_CHECK(!ok && zm_errno == ZM_ERR_WRONG_SIZE, "response into %u bytes, %u checked",
                   c.buffer_size, c.expected_length);
        check_no_transfer("response buffer refused");
        return;
    }
    FUZZ_CHECK(bytes_read % 7 == 0 && bytes_read <= c.buffer_size, "bytes_read %u", bytes_read);
    if (ok) {
        check_good_response("response", buffer.data(), c.buffer_size, c.expected_length);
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
    check_frame(frame_of(ZM_CMD_READ_SERIAL, nullptr, 0), "serial");
    if (ok) {
        std::vector<uint8_t> buffer(16);
        const Response r = response_in_log();
        FUZZ_CHECK(r.stored.size() <= 8, "serial: %zu bytes in a 16-byte buffer", r.stored.size());
        std::copy(r.stored.begin(), r.stored.end(), buffer.begin());
        check_good_response("serial", buffer.data(), buffer.size(), 4);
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
    unsigned int length = c.buffer_size;
    const int ok = zm_get_capabilities(fake_key(), c.command, c.flags, buffer.data(), &length);
    FUZZ_CHECK(buffer.intact(), "capabilities written outside %u bytes", c.buffer_size);
    check_waits("capabilities", ZM_WRITE_WAIT_MS, read_limit(c.flags));
    if (c.buffer_size < 7) {
        FUZZ_CHECK(!ok && zm_errno == ZM_ERR_WRONG_SIZE && length == c.buffer_size,
                   "capabilities into %u bytes", c.buffer_size);
        check_no_transfer("capabilities buffer refused");
        return;
    }
    check_frame(frame_of(ZM_CMD_READ_CAPABILITIES, nullptr, 0), "capabilities");
    if (ok) {
        check_good_response("capabilities", buffer.data(), c.buffer_size, 0);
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
    const bool may_block = (c.flags & ZM_FLAG_ALLOW_BLOCKING) != 0;
    const int ok = zm_challenge_response(fake_key(), c.command, may_block ? 1 : 0,
                                         static_cast<unsigned int>(c.payload.size()),
                                         challenge.data(), c.buffer_size, response.data());
    FUZZ_CHECK(response.intact() && challenge.intact(), "challenge: wrote outside");
    check_waits("challenge", ZM_WRITE_WAIT_MS, read_limit(may_block ? ZM_FLAG_ALLOW_BLOCKING : 0));
    unsigned int answer = 0;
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
    if (c.buffer_size < answer + 2 || c.payload.size() > 64) {
        FUZZ_CHECK(!ok && zm_errno == ZM_ERR_WRONG_SIZE, "challenge of %zu into %u bytes",
                   c.payload.size(), c.buffer_size);
        check_no_transfer("challenge refused");
        return;
    }
    check_frame(frame_of(c.command, c.payload.data(), c.payload.size()), "challenge");
    if (ok) {
        check_good_response("challenge", response.data(), c.buffer_size, answer);
        return;
    }
    check_error("challenge", zm_errno, kReadErrors);
}

// Verified writes: status, frame, wait, status, and the judgement by the
// programming sequence, which is checked here from the two status reports.
void check_verified_write(const char *what, int ok, const Frame &f) {
    check_waits(what, ZM_WRITE_WAIT_MS, ZM_WRITE_WAIT_MS);
    const size_t sent = check_frame(f, what);
    if (!ok) {
        check_error(what, zm_errno, kWriteErrors);
        if (zm_errno != ZM_ERR_WRITE) return;
    }
    FUZZ_CHECK(frame_sent_whole(f), "%s: judged with %zu chunks sent", what, sent);
    const auto &t = log();
    FUZZ_CHECK(good_in(t.front()) && good_in(t.back()), "%s: judged without two status reads",
               what);
    const uint8_t before = t.front().data[4];
    const uint8_t after = t.back().data[4];
    const bool slots = (t.back().data[5] & 0x03) != 0;
    const bool taken = after != before || (!slots && after == 0);
    FUZZ_CHECK(taken == (ok != 0), "%s: sequence %u then %u, slots %d, result %d", what, before,
               after, slots, ok);
}

void run_write_config(const Case &c, bool by_slot) {
    fuzz::Guarded config(sizeof(zm_slot_config), 0);
    std::copy_n(c.payload.begin(), std::min(c.payload.size(), config.size()), config.data());
    fuzz::Guarded access(sizeof(zm_access_code), 0);
    if (c.payload.size() > config.size())
        std::memcpy(access.data(), c.payload.data() + config.size(),
                    std::min(c.payload.size() - config.size(), access.size()));
    const std::vector<uint8_t> config_before = config.contents();
    auto *record = c.with_config ? reinterpret_cast<zm_slot_config *>(config.data()) : nullptr;
    auto *code = c.with_access_code ? reinterpret_cast<zm_access_code *>(access.data()) : nullptr;
    const int ok = by_slot ? zm_write_config(fake_key(), record, c.slot, code)
                           // Only the low 8 bits of the command count.
                           : zm_write_command(fake_key(), record, c.command | c.slot * 256, code);
    FUZZ_CHECK(config.intact() && access.intact(), "write config: wrote outside the records");
    const uint8_t command =
        by_slot ? (c.slot == 1 ? ZM_CMD_PROGRAM_SLOT1 : ZM_CMD_PROGRAM_SLOT2) : c.command;
    if (by_slot && c.slot != 1 && c.slot != 2) {
        FUZZ_CHECK(!ok && zm_errno == ZM_ERR_INVALID_COMMAND, "slot %d", c.slot);
        FUZZ_CHECK(config.contents() == config_before, "refused write changed the record");
        check_no_transfer("slot refused");
        return;
    }
    std::array<uint8_t, 58> payload{};
    if (record != nullptr) {
        // The check field is filled in before anything is sent, whatever
        // happens then, and nothing else of the record changes.
        FUZZ_CHECK(fuzz::crc16(config.data(), 52) == ZM_CRC_OK_RESIDUE &&
                       std::equal(config_before.begin(), config_before.begin() + 50, config.data()),
                   "record check field not filled in");
        std::memcpy(payload.data(), config.data(), 52);
    }
    if (code != nullptr) std::memcpy(payload.data() + 52, access.data(), 6);
    check_verified_write("write config", ok, frame_of(command, payload.data(), payload.size()));
}

void run_record_write(const Case &c) {
    int ok = 0;
    uint8_t command = 0;
    std::vector<uint8_t> bytes;
    const char *what = "";
    switch (c.op) {
        case kWriteNdef: {
            fuzz::Guarded ndef(sizeof(zm_ndef_record), 0);
            std::copy_n(c.payload.begin(), std::min(c.payload.size(), ndef.size()), ndef.data());
            bytes = ndef.contents();
            // zm_write_ndef is slot 1's short form.
            const auto *record = reinterpret_cast<zm_ndef_record *>(ndef.data());
            ok = c.slot == 1 && (c.command & 1) != 0 ? zm_write_ndef(fake_key(), record)
                                                     : zm_write_ndef2(fake_key(), record, c.slot);
            command = c.slot == 1 ? ZM_CMD_STORE_NDEF1 : ZM_CMD_STORE_NDEF2;
            what = "ndef";
            if (c.slot != 1 && c.slot != 2) {
                FUZZ_CHECK(!ok && zm_errno == ZM_ERR_INVALID_COMMAND, "ndef slot %d", c.slot);
                check_no_transfer("ndef slot refused");
                return;
            }
            break;
        }
        case kWriteDeviceConfig: {
            fuzz::Guarded record(sizeof(zm_device_config), 0);
            std::copy_n(c.payload.begin(), std::min(c.payload.size(), record.size()),
                        record.data());
            bytes = record.contents();
            ok = zm_write_device_config(fake_key(),
                                        reinterpret_cast<zm_device_config *>(record.data()));
            command = ZM_CMD_SET_DEVICE_CONFIG;
            what = "device config";
            break;
        }
        default: {
            fuzz::Guarded map(sizeof(zm_scan_map), 0);
            std::copy_n(c.payload.begin(), std::min(c.payload.size(), map.size()), map.data());
            bytes = map.contents();
            ok = zm_write_scan_map(fake_key(), reinterpret_cast<zm_scan_map *>(map.data()));
            command = ZM_CMD_SET_SCAN_MAP;
            what = "scan map";
            break;
        }
    }
    check_verified_write(what, ok, frame_of(command, bytes.data(), bytes.size()));
}

void run_force_update() {
    const int ok = zm_force_key_update(fake_key());
    FUZZ_CHECK(log().size() == 1 && reset_attempt(log()[0]), "force update: not one reset report");
    FUZZ_CHECK(sleeps.empty(), "force update slept");
    if (ok) {
        FUZZ_CHECK(log()[0].result > 0 && !log()[0].release_failed, "force update: success with %d",
                   log()[0].result);
        return;
    }
    check_error("force update", zm_errno, {ZM_ERR_USB});
}

void run_status_reads(const Case &c) {
    if (c.op == kReadFromKey) {
        const unsigned int size = c.buffer_size % 10;
        fuzz::Guarded buffer(size, 0x3C);
        unsigned int count = 999;
        const int ok = zm_read_from_key(fake_key(), c.command, buffer.data(), size, &count);
        FUZZ_CHECK(buffer.intact(), "read_from_key wrote outside %u bytes", size);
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
        if (!ok) {
            check_error("firmware", zm_errno, {ZM_ERR_USB, ZM_ERR_NO_DATA, ZM_ERR_FIRMWARE});
            if (zm_errno != ZM_ERR_FIRMWARE) return;
        }
        const auto &r = log().back().data;
        FUZZ_CHECK(firmware_supported(r[1], r[2]) == (ok != 0), "firmware %u.%u judged %d", r[1],
                   r[2], ok);
        return;
    }
    fuzz::Guarded record(sizeof(zm_status), 0x3C);
    const int ok = zm_get_status(fake_key(), reinterpret_cast<zm_status *>(record.data()));
    FUZZ_CHECK(record.intact() && log().size() == 1, "status: wrote outside, or not one read");
    if (!ok) {
        check_error("status", zm_errno, kReportErrors);
        return;
    }
    const auto &r = log()[0].data;
    const auto *s = reinterpret_cast<const zm_status *>(record.data());
    FUZZ_CHECK(zmds_version_major(s) == r[1] && zmds_version_minor(s) == r[2] &&
                   zmds_version_build(s) == r[3] && zmds_pgm_seq(s) == r[4] &&
                   zmds_touch_level(s) == (r[5] | r[6] << 8),
               "status record does not match report %s", fuzz::hex(r.data(), 8).c_str());
}

// The device the open must choose: the index-th match of the first family
// or, when that search yields nothing, of the second; a descriptor read
// that fails ends a search with no device.
std::optional<size_t> chosen(const scripted::Bus &bus, int vendor, const int *products, int count,
                             int index) {
    if (bus.list_result <= 0) return std::nullopt;
    std::optional<size_t> found;
    int matches = 0;
    for (size_t i = 0; i < bus.devices.size(); ++i) {
        const auto &d = bus.devices[i];
        if (d.descriptor_result != 0) return std::nullopt;
        if (d.vendor_id != vendor) continue;
        for (int p = 0; p < count; ++p)
            if (products[p] == d.product_id && matches++ == index && !found) found = i;
    }
    return found;
}

void run_open(const Case &c) {
    zm_key *key = zm_open_key(c.index);
    const int open_error = zm_errno;
    const auto &n = scripted::counts();
    const int opened = c.bus.open_result == 0 ? n.open : 0;

    auto first = chosen(c.bus, ZM_PRIMARY_VENDOR_ID, kPrimary.data(), kPrimary.size(), c.index);
    if (first && c.bus.open_result != 0) first.reset();
    const auto expected = first ? first
                                : chosen(c.bus, ZM_SECONDARY_VENDOR_ID, kSecondary.data(),
                                         kSecondary.size(), c.index);

    FUZZ_CHECK(n.free_list == (c.bus.list_result >= 0 ? n.get_list : 0),
               "%d device lists obtained, %d freed", n.get_list, n.free_list);
    // Preparing the device: detach only a bound driver, and touch the
    // configuration only when no driver was left bound.
    const int driver = c.bus.driver_active_result;
    const int last = driver == 1 ? c.bus.detach_result : driver;
    FUZZ_CHECK(n.driver_active == opened && n.detach == (driver == 1 ? opened : 0) &&
                   n.get_configuration == (last == 0 ? opened : 0) &&
                   n.set_configuration ==
                       (last == 0 && c.bus.get_configuration_result == 0 && c.bus.configuration != 1
                            ? opened
                            : 0),
               "open: preparation calls do not follow the results");
    if (key == nullptr) {
        check_error("open", open_error, {ZM_ERR_NO_KEY, ZM_ERR_USB, ZM_ERR_NO_DATA});
        FUZZ_CHECK(n.close == opened && n.attach == opened, "open failed and left the device open");
        if (!expected) FUZZ_CHECK(opened == 0, "a device opened that no search chose");
        return;
    }
    FUZZ_CHECK(open_error == 0, "open succeeded with code %d", open_error);
    FUZZ_CHECK(expected && scripted::opened_device() == *expected, "open chose device %zu",
               scripted::opened_device());
    FUZZ_CHECK(n.close == 0, "an open key was closed");

    fuzz::Guarded ids(2 * sizeof(int), 0x3C);
    auto *vid = reinterpret_cast<int *>(ids.data());
    const int ok = zm_get_key_vid_pid(key, vid, vid + 1);
    FUZZ_CHECK(ids.intact(), "vid/pid written outside");
    const auto &d = c.bus.devices[*expected];
    if (c.bus.vid_pid_descriptor_result == 0)
        FUZZ_CHECK(ok && vid[0] == d.vendor_id && vid[1] == d.product_id, "vid/pid");
    else
        FUZZ_CHECK(!ok && zm_errno == ZM_ERR_USB &&
                       std::all_of(ids.data(), ids.data() + ids.size(),
                                   [](uint8_t b) { return b == 0x3C; }),
                   "vid/pid failure");
    FUZZ_CHECK(zm_close_key(key) == 1, "close");
    FUZZ_CHECK(n.close == 1 && n.attach == 1, "close: driver not re-attached or handle not closed");
}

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

}  // namespace

// On a failed check: what the token saw and how long the waits slept.
void dump_exchange() {
    for (const Transfer &t : log())
        std::fprintf(stderr, "  %s %s -> %d%s\n",
                     t.claim_failed() ? "claim"
                     : t.in           ? "in "
                                      : "out",
                     fuzz::hex(t.data.data(), 8).c_str(), t.claim_failed() ? 0 : t.result,
                     t.release_failed ? " (release failed)" : "");
    std::fprintf(stderr, "  sleeps:");
    for (unsigned int ms : sleeps) std::fprintf(stderr, " %u", ms);
    std::fputc('\n', stderr);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::on_failure = dump_exchange;
    fuzz::Input in(data, size);
    const Case c = read_case(in);
    const std::vector<uint8_t> script = in.rest();
    scripted::load(c.bus, script.data(), script.size());
    sleeps.clear();
    zm::set_sleep_hook(record_sleep);
    zm_errno = 0;
    FUZZ_CHECK(zm_init() == 1, "init");
    if (c.op == kOpenKey) {
        run_open(c);
    } else {
        // The calls on a key: the key is closed afterwards, which must hand
        // interface 0 back to its driver whatever the token did.
        zm_key *key = static_cast<zm_key *>(scripted::open_for_test());
        run_case(c);
        FUZZ_CHECK(zm_close_key(key) == 1, "close");
        FUZZ_CHECK(scripted::counts().attach == 1 && scripted::counts().close == 1,
                   "close: driver not handed back or handle not closed");
    }
    FUZZ_CHECK(scripted::counts().violations.empty(), "libusb used against its rules: %s",
               scripted::counts().violations.front().c_str());
    FUZZ_CHECK(!scripted::counts().claimed, "interface 0 left claimed");
    FUZZ_CHECK(zm_release() == 1, "release");
    return 0;
}

#ifdef ZM_FUZZ_TOKEN_SEEDS
// The seed maker: each seed is a header as read_case reads it, and the
// script that an emulated token (emu/token.cpp) answered to that call,
// recorded by the stand-in. Run: fuzz_token_seeds DIR.
#include "token.h"

#include <fstream>
#include <functional>

namespace {

class OneToken : public scripted::Responder {
public:
    explicit OneToken(zmemu::TokenOptions options) : token_(std::move(options)) {}
    scripted::Report send(size_t /*device*/) override { return token_.send(); }
    void receive(size_t /*device*/, const scripted::Report &report) override {
        token_.receive(report);
    }

private:
    zmemu::Token token_;
};

struct Seed {
    const char *name;
    std::vector<uint8_t> header;
    std::function<void(zmemu::TokenOptions &)> tweak;
};

// op, flag bits, command, mask, time limit, buffer size, expected length, slot,
// payload, then a bus of one token of the first family, opened as index 0.
std::vector<uint8_t> header(uint8_t op, uint8_t bits, uint8_t command, uint8_t mask, uint16_t time,
                            uint16_t buffer, uint8_t expected, uint8_t slot,
                            const std::vector<uint8_t> &payload, uint8_t driver = 0) {
    std::vector<uint8_t> h;
    for (const int b :
         {int{op}, int{bits}, int{command}, int{mask}, time & 0xFF, time >> 8, buffer & 0xFF,
          buffer >> 8, int{expected}, int{slot}, static_cast<int>(payload.size())})
        h.push_back(static_cast<uint8_t>(b));
    for (const uint8_t b : payload) h.push_back(b);
    // One device (n = 16 % 5) listed (16 >> 3 = 2), of the first family;
    // the driver byte; configuration 1; index 0.
    for (const int b : {16, 0x00, int{driver}, 0x10, 0x00}) h.push_back(static_cast<uint8_t>(b));
    return h;
}

std::vector<uint8_t> bytes(size_t n, uint8_t first) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(first + i);
    return v;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_token_seeds DIR\n");
        return 2;
    }
    auto none = [](zmemu::TokenOptions &) {};
    const Seed seeds[] = {
        {"wait_ready", header(kWait, 4, 0, 0x40, 1000, 0, 0, 0, {}), none},
        {"wait_clear", header(kWait, 8, 0, 0x80, 1150, 0, 0, 0, {}), none},
        {"frame", header(kWriteFrame, 0, 0x10, 0, 0, 0, 0, 0, bytes(20, 1)), none},
        {"force_update", header(kForceUpdate, 0, 0, 0, 0, 0, 0, 0, {}), none},
        {"serial", header(kGetSerial, 0, 1, 0, 0, 0, 0, 0, {}), none},
        {"serial_delayed", header(kGetSerial, 1, 1, 0, 0, 0, 0, 0, {}),
         [](zmemu::TokenOptions &o) { o.delay_polls = 4; }},
        {"serial_bad_crc", header(kGetSerial, 0, 1, 0, 0, 0, 0, 0, {}),
         [](zmemu::TokenOptions &o) { o.bad_crc = true; }},
        {"serial_padded", header(kGetSerial, 0, 1, 0, 0, 0, 0, 0, {}),
         [](zmemu::TokenOptions &o) { o.pad_chunks = 2; }},
        {"capabilities", header(kGetCapabilities, 0, 1, 0, 0, 255, 0, 0, {}), none},
        {"capabilities_long", header(kGetCapabilities, 0, 1, 0, 0, 255, 0, 0, {}),
         [](zmemu::TokenOptions &o) { o.capabilities = bytes(245, 0xFF); }},
        {"capabilities_drop", header(kGetCapabilities, 0, 1, 0, 0, 255, 0, 0, {}),
         [](zmemu::TokenOptions &o) {
             o.capabilities = bytes(40, 39);
             o.ready_drop = 3;
         }},
        {"challenge20", header(kChallenge, 0, 0x30, 0, 0, 36, 0, 0, bytes(32, 0x41)), none},
        {"challenge16_touch", header(kChallenge, 1, 0x28, 0, 0, 29, 0, 0, bytes(6, 0x61)),
         [](zmemu::TokenOptions &o) {
             o.touch = zmemu::TouchMode::answer;
             o.touch_polls = 3;
         }},
        {"challenge_touch_refused", header(kChallenge, 0, 0x20, 0, 0, 40, 0, 0, bytes(64, 1)),
         [](zmemu::TokenOptions &o) { o.touch = zmemu::TouchMode::forever; }},
        {"response_read", header(kReadResponse, 0, 0, 0, 0, 64, 20, 0, {}), none},
        {"write_config", header(kWriteConfig, 48, 0, 0, 0, 0, 0, 1, bytes(58, 3)), none},
        {"write_config_busy", header(kWriteConfig, 16, 0, 0, 0, 0, 0, 2, bytes(52, 0)),
         [](zmemu::TokenOptions &o) { o.busy_polls = 3; }},
        {"write_command", header(kWriteCommand, 32, 0x03, 0, 0, 0, 0, 0, bytes(58, 9)), none},
        {"write_refused", header(kWriteConfig, 16, 0, 0, 0, 0, 0, 1, bytes(50, 7)),
         [](zmemu::TokenOptions &o) { o.refuse_writes = true; }},
        {"ndef", header(kWriteNdef, 0, 0, 0, 0, 0, 0, 2, bytes(62, 0x20)), none},
        {"device_config", header(kWriteDeviceConfig, 0, 0, 0, 0, 0, 0, 0, bytes(4, 1)), none},
        {"scan_map", header(kWriteScanMap, 0, 0, 0, 0, 0, 0, 0, bytes(45, 0x30)),
         [](zmemu::TokenOptions &o) { o.touch_level = 0; }},
        {"status", header(kGetStatus, 0, 0, 0, 0, 0, 0, 0, {}), none},
        {"read_from_key", header(kReadFromKey, 0, 0, 0, 0, 7, 0, 0, {}), none},
        {"firmware", header(kCheckFirmware, 0, 0, 0, 0, 0, 0, 0, {}), none},
        {"open", header(kOpenKey, 0, 0, 0, 0, 0, 0, 0, {}), none},
        {"open_kernel_driver", header(kOpenKey, 0, 0, 0, 0, 0, 0, 0, {}, 0x08), none},
    };
    for (const Seed &seed : seeds) {
        fuzz::Input in(seed.header.data(), seed.header.size());
        Case c = read_case(in);
        zmemu::TokenOptions options;
        seed.tweak(options);
        OneToken token(options);
        scripted::load(c.bus, &token);
        sleeps.clear();
        zm::set_sleep_hook(record_sleep);
        zm_errno = 0;
        zm_init();
        if (c.op == kOpenKey) {
            run_open(c);
        } else {
            zm_key *key = static_cast<zm_key *>(scripted::open_for_test());
            if (c.op == kReadResponse) {
                // A response needs a frame first: send one the token answers.
                zm_write_to_key(key, ZM_CMD_CHALLENGE20_1, nullptr, 0);
                scripted::load(c.bus, &token);
                scripted::open_for_test();
            }
            run_case(c);
            zm_close_key(key);
        }
        zm_release();
        std::vector<uint8_t> input = seed.header;
        const auto &script = scripted::recording();
        input.insert(input.end(), script.begin(), script.end());
        // The seed must replay what the token did.
        const std::vector<Transfer> recorded = scripted::transfers();
        LLVMFuzzerTestOneInput(input.data(), input.size());
        const auto &replayed = scripted::transfers();
        bool same = recorded.size() == replayed.size();
        for (size_t i = 0; same && i < recorded.size(); ++i)
            same = recorded[i].in == replayed[i].in && recorded[i].data == replayed[i].data &&
                   recorded[i].result == replayed[i].result;
        FUZZ_CHECK(same, "seed %s does not replay its recording", seed.name);
        std::ofstream(std::string(argv[1]) + "/seed_" + seed.name + ".bin", std::ios::binary)
            .write(reinterpret_cast<const char *>(input.data()),
                   static_cast<std::streamsize>(input.size()));
    }
    return 0;
}
#endif  // ZM_FUZZ_TOKEN_SEEDS
