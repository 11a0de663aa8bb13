// token_checks.cpp: the checks of what the token saw (token_checks.h).
#include "token_checks.h"

#include "fuzz_support.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace token_fuzz {

// Holds one case's sleeps: the fuzz entry point clears it before each case, and the checks read it
// along with the transfer log.
std::vector<unsigned int> sleeps;
// Installed as the library's sleep hook. It records the time and returns at once, so a wait of
// many seconds costs nothing.
void record_sleep(unsigned int ms) { sleeps.push_back(ms); }

namespace {

// Sleeps 1 2 4 1 2 become the waits {1 2 4} and {1 2}. The first sleep opens a wait whatever its
// length, so back() is valid and check_waits gets to report a wrong start.
std::vector<std::vector<unsigned int>> waits() {
    std::vector<std::vector<unsigned int>> out;
    for (unsigned int ms : sleeps) {
        if (ms == 1 || out.empty()) out.emplace_back();
        out.back().push_back(ms);
    }
    return out;
}

}  // namespace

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
        // Only the final wait gets last_limit. A call cut off during its frame ends in a frame
        // wait, so callers must pass a limit that covers that too.
        const uint64_t limit = w + 1 == all.size() ? last_limit : frame_limit;
        // With a limit of 1000 the first nine sleeps sum to 511 and the tenth makes 1011, which is
        // below 1500; an eleventh would make 1511 and fail.
        FUZZ_CHECK(sum < limit + ZM_POLL_MAX_SLEEP_MS, "%s: wait %zu slept %llu ms, limit %llu",
                   what, w, static_cast<unsigned long long>(sum),
                   static_cast<unsigned long long>(limit));
    }
    // Every sleep is followed by one read (tried: its claim may fail).
    size_t reads = 0;
    // A failed claim does not show whether a read or a write was meant, so it counts as a read;
    // the comparison is therefore an upper bound.
    for (const Transfer &t : log()) reads += t.in || t.claim_failed() ? 1 : 0;
    FUZZ_CHECK(sleeps.size() <= reads, "%s: %zu sleeps for %zu reads", what, sleeps.size(), reads);
}

Frame frame_of(uint8_t command, const uint8_t *payload, size_t length) {
    Frame f;
    // Callers pass a null payload with length 0, which memcpy must not be given. The length must
    // not exceed 64, where the command byte goes.
    if (length > 0) std::memcpy(f.bytes.data(), payload, length);
    f.bytes[64] = command;
    // The CRC runs over all 64 bytes, zero padding included, but not over the command.
    const uint16_t crc = fuzz::crc16(f.bytes.data(), 64);
    f.bytes[65] = static_cast<uint8_t>(crc & 0xFF);
    f.bytes[66] = static_cast<uint8_t>(crc >> 8);
    for (int k = 0; k < 10; ++k) {
        const uint8_t *chunk = f.bytes.data() + 7 * k;
        // Chunk 9 holds bytes 63 to 69, and so the command and CRC. An empty payload gives chunks
        // 0 and 9; ten non-zero bytes give 0, 1 and 9.
        if (k == 0 || k == 9 || std::any_of(chunk, chunk + 7, [](uint8_t b) { return b != 0; }))
            f.chunks.push_back(k);
    }
    return f;
}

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
        // The poll must be the log entry directly before the chunk; an older one does not count.
        FUZZ_CHECK(i > 0 && good_in(t[i - 1]) && (state_of(t[i - 1]) & ZM_STATE_WRITE_PENDING) == 0,
                   "%s: chunk %d written without a poll that found write-pending clear", what, k);
        // Counts attempts, as is_chunk ignores the transfer's result; frame_sent_whole counts
        // those that succeeded.
        ++sent;
    }
    return sent;
}

bool frame_sent_whole(const Frame &f) {
    size_t sent = 0;
    for (const Transfer &t : log())
        sent += is_chunk(t) && t.result > 0 && !t.release_failed ? 1 : 0;
    return sent == f.chunks.size();
}

Response response_in_log() {
    Response r;
    const auto &t = log();
    size_t start = 0;
    // Starts behind the last chunk, so that polls made during the frame are not taken for the
    // response. Without a chunk the search starts at the first transfer.
    for (size_t i = 0; i < t.size(); ++i)
        if (is_chunk(t[i])) start = i + 1;
    size_t i = start;
    while (i < t.size() && !(good_in(t[i]) && (state_of(t[i]) & ZM_STATE_RESPONSE_READY) != 0)) ++i;
    if (i == t.size()) return r;
    // The first ready report is stored whatever its sequence number; only from the second on does
    // 0 mean the end. Reports numbered 0, 1, 2, 0 give 21 bytes and a complete response, while a
    // bad read or a report without response-ready leaves it incomplete.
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

void check_good_response(const char *what, const uint8_t *buffer, size_t size,
                         uint32_t expected_length) {
    const Response r = response_in_log();
    FUZZ_CHECK(r.complete, "%s: success without a complete response", what);
    // Must precede the next check, which would otherwise run past the buffer's end.
    FUZZ_CHECK(r.stored.size() + 8 <= size, "%s: %zu bytes stored in %zu", what, r.stored.size(),
               size);
    FUZZ_CHECK(
        std::equal(r.stored.begin(), r.stored.end(), buffer) &&
            std::all_of(buffer + r.stored.size(), buffer + size, [](uint8_t b) { return b == 0; }),
        "%s: buffer is not the stored chunks and zeros", what);
    // A CRC taken over the data and its two check bytes together comes to a fixed residue when
    // they agree; length 0 means there is nothing to check.
    if (expected_length != 0)
        FUZZ_CHECK(fuzz::crc16(buffer, expected_length + 2) == ZM_CRC_OK_RESIDUE,
                   "%s: success with a failing check", what);
    FUZZ_CHECK(!log().empty() && reset_attempt(log().back()), "%s: no reset report at the end",
               what);
}

// The short read must be the last log entry, so not even a reset report may follow it.
void check_short_reads(const char *what, int ok, int code) {
    const auto &t = log();
    for (size_t i = 0; i < t.size(); ++i)
        if (short_in(t[i]))
            FUZZ_CHECK(i + 1 == t.size() && !ok && code == ZM_ERR_WRONG_SIZE,
                       "%s: a read of %d bytes did not end the call with wrong size", what,
                       t[i].result);
}

int close_result(int attach_result) {
    // Of the results read_case can pick, only -6 makes the close fail.
    return attach_result == 0 || attach_result == -5 || attach_result == -4 ? 1 : 0;
}

void check_no_transfer(const char *what) {
    FUZZ_CHECK(log().empty() && sleeps.empty(), "%s: refused call still reached the token", what);
}

void check_error(const char *what, int code, std::initializer_list<int> allowed) {
    FUZZ_CHECK(code != 0, "%s failed without a code", what);
    FUZZ_CHECK(std::find(allowed.begin(), allowed.end(), code) != allowed.end(),
               "%s failed with undocumented code %d", what, code);
    const auto &t = log();
    // The last two entries must be the poll that saw the touch request and then the reset; the
    // size test guards the index.
    if (code == ZM_ERR_WOULD_BLOCK) {
        // Ended by a touch the caller did not allow: the reset report last.
        FUZZ_CHECK(t.size() >= 2 && reset_attempt(t.back()),
                   "%s: would block without a reset report", what);
        FUZZ_CHECK(
            good_in(t[t.size() - 2]) && (state_of(t[t.size() - 2]) & ZM_STATE_AWAITING_TOUCH) != 0,
            "%s: would block without a token awaiting a touch", what);
    }
    // Unlike a success, this failure ends on the read itself, with no reset report after it.
    if (code == ZM_ERR_CHECKSUM)
        FUZZ_CHECK(!t.empty() && good_in(t.back()),
                   "%s: checksum failure not right after the response", what);
}

// Set as the failure hook by the fuzz entry point. A failed claim prints 0, since no transfer took
// place.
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

}  // namespace token_fuzz
