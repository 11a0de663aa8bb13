// Several tokens in one process: the token lock, the list of the tokens
// present and the open by serial number, on an emulated bus of either
// backend. The lock's waits are counted in polls through the sleep seam.
#include "token_fixture.h"

#include "zemro_ids.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace {

using zmemu::Op;

constexpr int kPrimaryProduct = kPrimaryProducts[0];
constexpr int kPrimaryProduct3 = kPrimaryProducts[3];
constexpr int kSecondaryProduct = kSecondaryProducts[0];
constexpr char kInUse[] = "Token in use by another program";
constexpr char kOpenHere[] = "Token already open in this program";

std::string id_word(int vendor, int product) {
    char text[32];
    std::snprintf(text, sizeof text, "--device=%04x:%04x", vendor, product);
    return text;
}

// The emulator's port of the device at bus position i of n (fewer than 10).
std::string port(size_t i, size_t n) { return "1-" + std::to_string(n - i); }

// Files of this process open on sysfs records: the token locks.
size_t lock_files() {
    size_t n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) return 0;
    while (const dirent *e = readdir(d)) {
        std::array<char, 512> target{};
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        if (readlink(link.c_str(), target.data(), target.size() - 1) > 0 &&
            std::string(target.data()).find("/sys/") != std::string::npos)
            ++n;
    }
    closedir(d);
    return n;
}

class Tokens : public TokenTest {
protected:
    std::vector<zm_key_info> list() {
        std::array<zm_key_info, 16> keys{};
        unsigned int count = 99;
        EXPECT_EQ(zm_list_keys(keys.data(), keys.size(), &count), 1) << zm_strerror(zm_errno);
        return {keys.begin(), keys.begin() + std::min<size_t>(count, keys.size())};
    }
    // The wait for a held token: polls 10 ms apart at first, more often the
    // longer it waits, 1 ms apart at the end; the sleeps sum to the bound.
    static void expect_waited_the_bound() {
        ASSERT_FALSE(sleeps().empty());
        EXPECT_EQ(sleeps().front(), 10u);
        EXPECT_EQ(sleeps().back(), 1u);
        EXPECT_TRUE(std::is_sorted(sleeps().rbegin(), sleeps().rend()));
        EXPECT_EQ(slept(), ZM_BUSY_WAIT_MS);
    }
    static void expect_in_use() {
        EXPECT_EQ(zm_errno, ZM_ERR_USB);
        EXPECT_STREQ(zm_usb_strerror(), kInUse);
    }
    uint32_t serial_of(zm_key *key) {
        uint32_t serial = 0;
        EXPECT_EQ(zm_get_serial(key, 1, 0, &serial), 1);
        return serial;
    }
};

// --- the lock ---------------------------------------------------------------

TEST_F(Tokens, TokenHeldByAnotherProgramIsWaitedForTheBoundThenInUse) {
    start({"--token", "--kernel-driver"}, false);
    const int other = lock_as_another_program("1-1");
    ASSERT_GE(other, 0);
    const auto before = bus_->counters(0);
    zm_errno = 0;
    EXPECT_EQ(zm_open_key(0), nullptr);
    expect_in_use();
    expect_waited_the_bound();
    // Nothing reached the token: no open, no driver change, no transfer.
    const auto after = bus_->counters(0);
    EXPECT_EQ(after.of(Op::open), before.of(Op::open));
    EXPECT_EQ(after.of(Op::getdriver), before.of(Op::getdriver));
    EXPECT_EQ(after.driver_bound, before.driver_bound);
    EXPECT_TRUE(traffic().empty());

    // Let go, the token opens at once.
    close(other);
    sleeps().clear();
    key_ = zm_open_key(0);
    ASSERT_NE(key_, nullptr);
    EXPECT_TRUE(sleeps().empty());
}

// A second open in this program would wait for itself: it fails at once,
// and says so.
TEST_F(Tokens, SecondOpenInThisProgramFailsAtOnce) {
    start({"--token"});
    EXPECT_EQ(zm_open_key(0), nullptr);
    EXPECT_EQ(zm_errno, ZM_ERR_USB);
    EXPECT_STREQ(zm_usb_strerror(), kOpenHere);
    EXPECT_TRUE(sleeps().empty());
    EXPECT_EQ(zm_open_key_by_serial(1234567), nullptr);
    EXPECT_STREQ(zm_usb_strerror(), kOpenHere);
    zm_key_info failed{};
    ASSERT_EQ(zm_open_failure(&failed), 1);
    EXPECT_EQ(failed.state, ZM_KEY_BUSY);
    EXPECT_STREQ(failed.location, "1-1");
    EXPECT_TRUE(sleeps().empty());
}

int held_until_third_poll = -1;
void let_go_at_third_poll(unsigned int /*ms*/) {
    static unsigned polls = 0;
    if (++polls == 3) {
        close(held_until_third_poll);
        held_until_third_poll = -1;
        polls = 0;
    }
}

TEST_F(Tokens, WaitEndsWhenTheHolderLetsGo) {
    start({"--token"}, false);
    held_until_third_poll = lock_as_another_program("1-1");
    ASSERT_GE(held_until_third_poll, 0);
    zm::set_sleep_hook(let_go_at_third_poll);
    key_ = zm_open_key(0);
    ASSERT_NE(key_, nullptr) << zm_usb_strerror();
    EXPECT_EQ(held_until_third_poll, -1);
    EXPECT_EQ(serial_of(key_), 1234567u);
}

// Another program that holds the token until told to let go: a child
// process, so that the lock's holder has a process of its own.
class Holder {
public:
    // Takes the lock now, or (wait_for_go) when go() is called.
    Holder(const std::string &location, bool wait_for_go) {
        if (pipe(to_) != 0 || pipe(from_) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            char byte = 0;
            if (wait_for_go && read(to_[0], &byte, 1) != 1) _exit(1);
            const int fd = open(("/sys/bus/usb/devices/" + location).c_str(),
                                O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
            (void)!write(from_[1], "h", 1);
            (void)!read(to_[0], &byte, 1);  // until told to let go
            _exit(0);
        }
        if (!wait_for_go) held();
    }
    ~Holder() { let_go(); }
    void go() {
        (void)!write(to_[1], "g", 1);
        held();
    }
    void let_go() {
        if (pid_ <= 0) return;
        (void)!write(to_[1], "x", 1);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        for (int fd : {to_[0], to_[1], from_[0], from_[1]}) close(fd);
    }

private:
    void held() {
        char byte = 0;
        (void)!read(from_[0], &byte, 1);
    }
    int to_[2] = {-1, -1};
    int from_[2] = {-1, -1};
    pid_t pid_ = -1;
};

// The bound of the wait for a held token counts from the last time the
// token changed hands: a queue of programs moves on without the last ones
// giving up. Here the first holder hands over to a second after 1.5 s of
// (recorded) waiting, which lets go after 3 s: the open waits it out.
Holder *first_holder = nullptr;
Holder *second_holder = nullptr;
void hand_over_as_time_passes(unsigned int ms) {
    TokenTest::sleeps().push_back(ms);
    const unsigned long waited = TokenTest::slept();
    if (waited >= 1500 && first_holder != nullptr) {
        first_holder->let_go();
        first_holder = nullptr;
        second_holder->go();
    }
    if (waited >= 3000 && second_holder != nullptr) {
        second_holder->let_go();
        second_holder = nullptr;
    }
}

TEST_F(Tokens, BoundOfTheWaitCountsFromTheLastChangeOfHands) {
    start({"--token"}, false);
    Holder first("1-1", false);
    Holder second("1-1", true);
    first_holder = &first;
    second_holder = &second;
    zm::set_sleep_hook(hand_over_as_time_passes);
    key_ = zm_open_key(0);
    ASSERT_NE(key_, nullptr) << zm_usb_strerror();
    EXPECT_GE(slept(), 3000u);
    EXPECT_LT(slept(), 3000u + ZM_BUSY_WAIT_MS);
}

// A caller's bound is kept whatever the holders do: the open ends when its
// time is up (the sleeps sum to it), with the in-use answer; no time, no
// wait at all.
TEST_F(Tokens, WaitingOpenEndsAtItsBound) {
    start({"--token"}, false);
    Holder holder("1-1", false);
    for (unsigned int bound : {0u, 500u, 3000u}) {
        SCOPED_TRACE(bound);
        sleeps().clear();
        EXPECT_EQ(zm_open_key_wait(0, bound), nullptr);
        expect_in_use();
        EXPECT_EQ(slept(), bound);
        sleeps().clear();
        EXPECT_EQ(zm_open_key_by_serial_wait(1234567, bound), nullptr);
        expect_in_use();
        EXPECT_EQ(slept(), bound);
    }
    holder.let_go();
    sleeps().clear();
    key_ = zm_open_key_wait(0, 500);
    ASSERT_NE(key_, nullptr);
    EXPECT_TRUE(sleeps().empty());
}

// No token: the waiting open tries again every 200 ms until its time is up.
TEST_F(Tokens, WaitingOpenTriesAgainUntilItsTimeIsUp) {
    start({"--device=1d6b:0002"}, false);
    EXPECT_EQ(zm_open_key_wait(0, 1000), nullptr);
    EXPECT_EQ(zm_errno, ZM_ERR_NO_KEY);
    EXPECT_EQ(sleeps(), std::vector<unsigned int>(5, 200));
    zm_key_info failed{};
    EXPECT_EQ(zm_open_failure(&failed), 0);  // it found no token to fail on
}

// A held token that is unplugged while waited for is missing, not in use.
void sleep_for_real(unsigned int ms) {
    TokenTest::sleeps().push_back(ms);
    usleep(ms * 1000);
}

TEST_F(Tokens, TokenGoneWhileWaitedForIsMissing) {
    start({"--token", "--unplug-at=100"}, false);
    Holder holder("1-1", false);
    zm::set_sleep_hook(sleep_for_real);
    bus_->start_clock();
    EXPECT_EQ(zm_open_key(0), nullptr);
    EXPECT_EQ(zm_errno, ZM_ERR_NO_KEY);
    EXPECT_LT(slept(), ZM_BUSY_WAIT_MS);
}

// zm_cancel ends the wait for a held token at the next poll, and every
// wait after it until zm_clear_cancel.
void cancel_at_third_poll(unsigned int ms) {
    TokenTest::sleeps().push_back(ms);
    if (TokenTest::sleeps().size() == 3) zm_cancel();
}

TEST_F(Tokens, CancelEndsTheWaitForAHeldToken) {
    start({"--token"}, false);
    Holder holder("1-1", false);
    zm::set_sleep_hook(cancel_at_third_poll);
    EXPECT_EQ(zm_open_key(0), nullptr);
    EXPECT_EQ(zm_errno, ZM_ERR_CANCELLED);
    EXPECT_EQ(sleeps().size(), 3u);
    EXPECT_EQ(zm_open_key_wait(0, 5000), nullptr);
    EXPECT_EQ(zm_errno, ZM_ERR_CANCELLED);
    EXPECT_EQ(sleeps().size(), 3u);
    zm_clear_cancel();
    holder.let_go();
    key_ = zm_open_key(0);
    EXPECT_NE(key_, nullptr);
}

// Without a sysfs record, the device node is the lock's file (here
// /dev/null, a character device as a real node is): a second open file of
// it is excluded, and a second lock in this process is told apart.
TEST_F(Tokens, LockFallsBackToTheDeviceNode) {
    int fd = -1;
    ASSERT_EQ(zm::lock_token("9-9", "/dev/null", zm::kNoWait, &fd), zm::lock_result::taken);
    const int other = open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), -1);
    int second = -1;
    EXPECT_EQ(zm::lock_token("", "/dev/null", zm::kNoWait, &second), zm::lock_result::open_here);
    zm::release_token(fd);
    EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    close(other);
    // Neither a record nor a node that is a device: nothing to lock.
    EXPECT_EQ(zm::lock_token("9-9", "/etc/hostname", zm::kNoWait, &fd),
              zm::lock_result::unlockable);
    EXPECT_EQ(fd, -1);
}

// A child made by fork() shares the open file that holds the lock: the
// close frees the token all the same, while the child lives on.
TEST_F(Tokens, CloseFreesTheTokenWhileAForkedChildLives) {
    start({"--token"});
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(go[1]);
        char byte;
        (void)!read(go[0], &byte, 1);  // until the parent closes its end
        _exit(0);
    }
    close(go[0]);
    zm_close_key(key_);
    sleeps().clear();
    key_ = zm_open_key(0);
    EXPECT_NE(key_, nullptr) << zm_usb_strerror();
    EXPECT_TRUE(sleeps().empty());
    close(go[1]);
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
}

TEST_F(Tokens, FailedOpensLeaveNothingLockedOrOpen) {
    start({"--token", "--fail=transfer:1"}, false);
    EXPECT_EQ(zm_open_key(0), nullptr);  // the status read fails
    EXPECT_NE(zm_errno, 0);
    EXPECT_EQ(lock_files(), 0u);
    key_ = zm_open_key(0);
    ASSERT_NE(key_, nullptr);
    EXPECT_TRUE(sleeps().empty());
    EXPECT_EQ(lock_files(), 1u);
    zm_close_key(key_);
    key_ = nullptr;
    EXPECT_EQ(lock_files(), 0u);
}

TEST_F(Tokens, HeldFirstFamilyTokenIsTheAnswerNotTheSecondFamilys) {
    start({"--token", "--token=secondary"});
    EXPECT_EQ(zm_open_key(0), nullptr);
    EXPECT_EQ(zm_errno, ZM_ERR_USB);
    EXPECT_STREQ(zm_usb_strerror(), kOpenHere);
    EXPECT_TRUE(traffic(1).empty());
}

// --- the list ---------------------------------------------------------------

struct Row {
    int family, product_id, index;
    std::string location;
    int state;
    long serial;  // -1: none
    int major, minor, build;
};

void expect_rows(const std::vector<zm_key_info> &got, const std::vector<Row> &want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE("row " + std::to_string(i));
        const zm_key_info &g = got[i];
        const Row &w = want[i];
        EXPECT_EQ(g.family, w.family);
        EXPECT_EQ(g.vendor_id,
                  w.family == ZM_FAMILY_PRIMARY ? ZM_PRIMARY_VENDOR_ID : ZM_SECONDARY_VENDOR_ID);
        EXPECT_EQ(g.product_id, w.product_id);
        EXPECT_EQ(g.index, w.index);
        EXPECT_EQ(g.location, w.location);
        EXPECT_EQ(g.state, w.state);
        EXPECT_EQ(g.has_serial, w.serial >= 0 ? 1 : 0);
        if (w.serial >= 0) {
            EXPECT_EQ(g.serial, static_cast<unsigned>(w.serial));
        }
        if (w.state == ZM_KEY_READY) {
            EXPECT_EQ(g.version_major, w.major);
            EXPECT_EQ(g.version_minor, w.minor);
            EXPECT_EQ(g.version_build, w.build);
        }
    }
}

TEST_F(Tokens, ListsBothFamiliesInOpenOrderAndEachIndexReachesItsToken) {
    // A device of a listed id that is no token answers no status read;
    // hidapi does not see it at all, as it has no HID interface.
    start({"--token", "--serial=11", "--version=2.2.1", "--token=secondary", "--serial=22",
           "--token=primary:3", "--serial=11", id_word(ZM_PRIMARY_VENDOR_ID, kPrimaryProduct)},
          false);
    zm_errno = 55;
    const auto got = list();
    EXPECT_EQ(zm_errno, 55);
    const Row eleven = {
        ZM_FAMILY_PRIMARY, kPrimaryProduct, 0, port(0, 4), ZM_KEY_READY, 11, 2, 2, 1};
    const Row other_eleven = {
        ZM_FAMILY_PRIMARY, kPrimaryProduct3, 1, port(2, 4), ZM_KEY_READY, 11, 3, 4, 0};
    const Row no_token = {
        ZM_FAMILY_PRIMARY, kPrimaryProduct, 2, port(3, 4), ZM_KEY_NO_ANSWER, -1, 0, 0, 0};
    if (kHidapi) {
        Row first = other_eleven, second = eleven;
        first.index = 0;
        second.index = 1;
        expect_rows(got, {first,
                          second,
                          {ZM_FAMILY_SECONDARY, kSecondaryProduct, -1, port(1, 4), ZM_KEY_READY, 22,
                           3, 4, 0}});
    } else {
        expect_rows(got, {eleven,
                          other_eleven,
                          no_token,
                          {ZM_FAMILY_SECONDARY, kSecondaryProduct, -1, port(1, 4), ZM_KEY_READY, 22,
                           3, 4, 0}});
    }
    for (const auto &k : got) {
        if (k.state != ZM_KEY_READY || k.index < 0) continue;
        key_ = zm_open_key(k.index);
        ASSERT_NE(key_, nullptr);
        int vendor = 0, product = 0;
        EXPECT_EQ(zm_get_key_vid_pid(key_, &vendor, &product), 1);
        EXPECT_EQ(product, k.product_id);
        zm_close_key(key_);
        key_ = nullptr;
    }
}

TEST_F(Tokens, HeldTokenIsListedBusyAndLeftAlone) {
    start({"--token", "--serial=1", "--token", "--serial=2"});
    const size_t held = listed(0, 2);
    const auto before = bus_->counters(held);
    const auto got = list();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].state, ZM_KEY_BUSY);
    EXPECT_EQ(got[0].has_serial, 0);
    EXPECT_EQ(got[0].location, port(held, 2));
    EXPECT_EQ(got[1].state, ZM_KEY_READY);
    EXPECT_EQ(got[1].serial, kHidapi ? 1u : 2u);
    EXPECT_LT(slept(), 100u);  // only the other token's polls
    EXPECT_TRUE(traffic(held).empty());
    EXPECT_EQ(bus_->counters(held).of(Op::open), before.of(Op::open));
    EXPECT_EQ(bus_->counters(held).claims_held, 0u);
    // The holder goes on as if nobody had looked.
    EXPECT_EQ(serial_of(key_), kHidapi ? 2u : 1u);
}

TEST_F(Tokens, CountsEveryTokenAndAsksOnlyThoseItHasRoomFor) {
    start({"--token", "--token", "--token=secondary"}, false);
    unsigned int count = 0;
    EXPECT_EQ(zm_list_keys(nullptr, 0, &count), 1);
    EXPECT_EQ(count, 3u);
    for (size_t d = 0; d < 3; ++d) EXPECT_EQ(bus_->counters(d).of(Op::open), 0u);
    std::array<zm_key_info, 1> one{};
    EXPECT_EQ(zm_list_keys(one.data(), 1, &count), 1);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(one[0].state, ZM_KEY_READY);
    // The first family's first token, of the two before the second family's.
    EXPECT_EQ(bus_->counters(listed(0, 2)).of(Op::open), 1u);
    EXPECT_EQ(bus_->counters(listed(1, 2)).of(Op::open) + bus_->counters(2).of(Op::open), 0u);
}

TEST_F(Tokens, EmptyBusListsNothingAndNotStartedFails) {
    start({"--device=1d6b:0002"}, false);
    unsigned int count = 7;
    EXPECT_EQ(zm_list_keys(nullptr, 0, &count), 1);
    EXPECT_EQ(count, 0u);
    ASSERT_EQ(zm_release(), 1);
    EXPECT_EQ(zm_list_keys(nullptr, 0, &count), 0);
    EXPECT_EQ(zm_errno, ZM_ERR_USB);
    EXPECT_EQ(zm_open_key_by_serial(1), nullptr);
    EXPECT_EQ(zm_errno, ZM_ERR_USB);
    ASSERT_EQ(zm_init(), 1);  // for stop()'s release
}

// The emulator refuses a usbfs open with EACCES; its hidraw refusal is
// another matter (a removed node), so these run in a libusb build.
TEST_F(Tokens, RefusedTokenIsListedAsNoAccessAndNamedBySerialSearch) {
    if (kHidapi) GTEST_SKIP() << "the emulated hidraw node cannot refuse an open yet";
    start({"--token", "--serial=5", "--fail=open:1+:EACCES", "--token", "--serial=6"}, false);
    expect_closed_ = false;  // the preload keeps a refused open's file
    const auto got = list();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].state, ZM_KEY_NO_ACCESS);
    EXPECT_EQ(got[1].state, ZM_KEY_READY);
    EXPECT_EQ(zm_open_key_by_serial(5), nullptr);
    EXPECT_EQ(zm_errno, ZM_ERR_USB);
    EXPECT_STREQ(zm_usb_strerror(), "Access denied (insufficient permissions)");
    key_ = zm_open_key_by_serial(6);
    ASSERT_NE(key_, nullptr);
    EXPECT_EQ(serial_of(key_), 6u);
}

// A refused first-family token is the open's answer for its index: the
// second family's token at the same index is not read in its place.
TEST_F(Tokens, RefusedFirstFamilyTokenAnswersItsIndex) {
    if (kHidapi) GTEST_SKIP() << "the emulated hidraw node cannot refuse an open yet";
    start({"--token", "--fail=open:1+:EACCES", "--token=secondary", "--serial=22"}, false);
    expect_closed_ = false;  // the preload keeps a refused open's file
    EXPECT_EQ(zm_open_key(0), nullptr);
    EXPECT_EQ(zm_errno, ZM_ERR_USB);
    EXPECT_STREQ(zm_usb_strerror(), "Access denied (insufficient permissions)");
}

// --- the open by serial number --------------------------------------------

TEST_F(Tokens, OpenBySerialFindsTheOneTokenOfEitherFamily) {
    const std::vector<std::string> bus = {"--token",     "--serial=11",       "--token=secondary",
                                          "--serial=22", "--token=primary:3", "--serial=33"};
    struct {
        std::vector<std::string> bus;
        unsigned serial;
        int error;  // 0: opens the token with that serial
    } cases[] = {
        {bus, 22, 0},
        {bus, 33, 0},
        {bus, 44, ZM_ERR_NO_KEY},
        {{"--token", "--serial=7", "--token=secondary", "--serial=7"}, 7, ZM_ERR_MORE_THAN_ONE},
        {{"--token", "--serial=7", "--token", "--serial=7", "--token", "--serial=8"},
         7,
         ZM_ERR_MORE_THAN_ONE},
        {{"--device=1d6b:0002"}, 1, ZM_ERR_NO_KEY},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("serial " + std::to_string(c.serial));
        start(c.bus, false);
        zm_errno = 0;
        key_ = zm_open_key_by_serial(c.serial);
        if (c.error == 0) {
            ASSERT_NE(key_, nullptr) << zm_strerror(zm_errno);
            EXPECT_EQ(zm_errno, 0);
            EXPECT_EQ(serial_of(key_), c.serial);
        } else {
            EXPECT_EQ(key_, nullptr);
            EXPECT_EQ(zm_errno, c.error);
            EXPECT_EQ(lock_files(), 0u);
        }
        stop();
    }
}

TEST_F(Tokens, OpenBySerialWaitsForAHeldTokenOnlyWhenNoOtherMatched) {
    start({"--token", "--serial=1", "--token", "--serial=2"}, false);
    const size_t held = listed(0, 2);
    const int other = lock_as_another_program(port(held, 2));
    ASSERT_GE(other, 0);
    const uint32_t held_serial = kHidapi ? 2 : 1;
    zm_key *free = zm_open_key_by_serial(3 - held_serial);
    ASSERT_NE(free, nullptr);
    EXPECT_LT(slept(), 100u);
    zm_close_key(free);

    sleeps().clear();
    EXPECT_EQ(zm_open_key_by_serial(held_serial), nullptr);
    expect_in_use();
    EXPECT_GE(slept(), ZM_BUSY_WAIT_MS);

    sleeps().clear();
    EXPECT_EQ(zm_open_key_by_serial(3), nullptr);
    expect_in_use();  // the held token might have been it
    close(other);
}

}  // namespace
