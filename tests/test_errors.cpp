// The per-thread error code and the error texts.
#include "zm_internal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

namespace {

// Codes 0 to 16 have a text. 17 is the first past the end, and the negative codes must give null
// too instead of indexing before the table.
TEST(Strerror, TableEdges) {
    EXPECT_STREQ(zm_strerror(0), "");
    EXPECT_STREQ(zm_strerror(ZM_ERR_USB), "USB error");
    EXPECT_STREQ(zm_strerror(ZM_ERR_NO_KEY), "no zemro present");
    EXPECT_STREQ(zm_strerror(ZM_ERR_MORE_THAN_ONE), "expected only one Zemro but several present");
    EXPECT_STREQ(zm_strerror(14), "no data returned from device");
    EXPECT_STREQ(zm_strerror(ZM_ERR_CANCELLED), "wait cancelled");
    EXPECT_STREQ(zm_strerror(16), "token stays in an earlier exchange");
    EXPECT_EQ(zm_strerror(17), nullptr);
    EXPECT_EQ(zm_strerror(-1), nullptr);
    EXPECT_EQ(zm_strerror(INT32_MIN), nullptr);
}

TEST(Errno, IsPerThread) {
    // Set before the thread starts, so a cell shared by both threads would show this code there
    // instead of 0.
    zm_errno = ZM_ERR_TIMEOUT;
    int seen_in_thread = -1;
    int *cell_in_thread = nullptr;
    std::thread other([&] {
        seen_in_thread = zm_errno;
        zm_errno = ZM_ERR_CHECKSUM;
        cell_in_thread = _zm_errno_location();
    });
    other.join();
    EXPECT_EQ(seen_in_thread, 0);
    // The other thread has ended, so its cell's address is only compared and never read through.
    EXPECT_NE(cell_in_thread, _zm_errno_location());
    EXPECT_EQ(zm_errno, ZM_ERR_TIMEOUT);
    EXPECT_EQ(_zm_errno_location(), _zm_errno_location());
}

// Many threads making their first call at once all get cells of their own.
TEST(Errno, FirstCallsRaceSafely) {
    constexpr int kThreads = 16;
    std::thread threads[kThreads];
    // Each thread writes only its own element, so the array needs no lock, and it is read after
    // all the joins.
    int seen[kThreads] = {};
    for (int i = 0; i < kThreads; ++i)
        threads[i] = std::thread([&seen, i] {
            zm_errno = i + 100;
            // Reading again and again gives the other threads time to write; if two shared a cell,
            // one could end up with the other's value. The values 100 to 115 are all different.
            for (int spin = 0; spin < 1000; ++spin) seen[i] = zm_errno;
        });
    for (auto &t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) EXPECT_EQ(seen[i], i + 100);
}

TEST(StatusRecord, NullReadersSetNoStatus) {
    using Reader = int (*)(const zm_status *);
    for (Reader read : {zmds_version_major, zmds_version_minor, zmds_version_build, zmds_pgm_seq,
                        zmds_touch_level}) {
        // Cleared for each reader, so a code left by the one before cannot pass for its own. The
        // returned 0 could also be a real field value, and only zm_errno tells the two apart.
        zm_errno = 0;
        EXPECT_EQ(read(nullptr), 0);
        EXPECT_EQ(zm_errno, ZM_ERR_NO_STATUS);
    }
}

TEST(StatusRecord, StaticRecordIsZeroAndStable) {
    zm_status *st = zmds_static();
    EXPECT_EQ(st, zmds_static());
    zm_errno = 0;
    EXPECT_EQ(zmds_version_major(st) + zmds_version_minor(st) + zmds_version_build(st) +
                  zmds_pgm_seq(st) + zmds_touch_level(st),
              0);
    // Zeros read from a real record are no error, unlike the zeros a null record gives.
    EXPECT_EQ(zm_errno, 0);
    zm_status *heap = zmds_alloc();
    ASSERT_NE(heap, nullptr);
    zmds_free(heap);
    // Freeing null is allowed and does nothing.
    zmds_free(nullptr);
}

// The accepted cases include the highest minor for majors 1 to 4, and the refused ones the next
// minor up: 1.3 passes and 1.4 does not. Major 0 passes at 9 but not at 8.
TEST(Firmware, SupportedTable) {
    struct {
        uint8_t major, minor;
        int ok;
    } cases[] = {{0, 9, 1}, {1, 0, 1}, {1, 3, 1}, {2, 5, 1}, {3, 4, 1}, {4, 3, 1}, {0, 8, 0},
                 {0, 0, 0}, {1, 4, 0}, {2, 6, 0}, {3, 5, 0}, {4, 4, 0}, {5, 0, 0}, {255, 0, 0}};
    for (const auto &c : cases) {
        zm_status st = {c.major, c.minor, 77, 0, 0};
        zm_errno = 0;
        EXPECT_EQ(zm_check_firmware_version2(&st), c.ok) << int(c.major) << "." << int(c.minor);
        EXPECT_EQ(zm_errno, c.ok ? 0 : ZM_ERR_FIRMWARE);
    }
}

// A null record or key is refused the way the zmds_ readers refuse one.
TEST(StatusRecord, NullRecordAndNullKey) {
    zm_errno = 0;
    EXPECT_EQ(zm_check_firmware_version2(nullptr), 0);
    EXPECT_EQ(zm_errno, ZM_ERR_NO_STATUS);
    zm_errno = 0;
    // A null key gives 1 and leaves zm_errno alone, whereas the null record above gives 0 and sets
    // a code.
    EXPECT_EQ(zm_close_key(nullptr), 1);
    EXPECT_EQ(zm_errno, 0);
}

TEST(ByteOrder, WireIsLittleEndian) {
    const uint8_t wire[2] = {0x03, 0x00};
    uint16_t raw;
    // Copying the bytes keeps their wire order in raw, so the conversion must give 3 whatever the
    // byte order of the host.
    std::memcpy(&raw, wire, 2);
    EXPECT_EQ(zm_endian_swap_16(raw), 3);
    // Converting twice gives the value back, so the same call serves both directions.
    EXPECT_EQ(zm_endian_swap_16(zm_endian_swap_16(0x1234)), 0x1234);
}

}  // namespace
