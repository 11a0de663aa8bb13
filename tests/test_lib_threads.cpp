// Who may use a token when: threads of one program, a child made by fork,
// and the cancels (process-wide, a thread's scope, pending) that end the
// waits. Waits that one thread does alone are counted through the sleep
// seam; where two threads wait at once they sleep for real, and only the
// outcome of each call is checked.
#include "token_fixture.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <csignal>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

using zmemu::Op;
using zmemu::Report;

class Threads : public TokenTest {};

// --- threads of one program --------------------------------------------------

zm_key *closed_at_third_poll = nullptr;
void close_at_third_poll(unsigned int ms) {
    TokenTest::sleeps().push_back(ms);
    if (TokenTest::sleeps().size() == 3) {
        EXPECT_EQ(zm_close_key(closed_at_third_poll), 1);
        closed_at_third_poll = nullptr;
    }
}

// Another thread's open waits for the token as another program's does,
// and has it once the holder closes (here at its third poll).
TEST_F(Threads, TokenHeldByAnotherThreadIsWaitedFor) {
    start({"--token"});
    closed_at_third_poll = std::exchange(key_, nullptr);
    zm::set_sleep_hook(close_at_third_poll);
    zm_key *got = nullptr;
    int code = 0;
    std::thread([&] {
        got = zm_open_key(0);
        code = zm_errno;
    }).join();
    key_ = got;
    ASSERT_NE(got, nullptr) << zm_strerror(code) << ": " << zm_usb_strerror();
    EXPECT_EQ(closed_at_third_poll, nullptr);
    EXPECT_EQ(sleeps().size(), 3u);
}

// The bound of the wait counts from the last time the token changed hands
// between threads too, which /proc/locks does not tell apart: here the
// main thread's key gives way to a third thread's after 1.5 s of
// (recorded) waiting, which lets go after 3 s; the waiting thread waits it
// out.
zm_key *first_key = nullptr;
zm_key *second_key = nullptr;
void hand_over_between_threads(unsigned int ms) {
    TokenTest::sleeps().push_back(ms);
    const unsigned long waited = TokenTest::slept();
    if (waited >= 1500 && first_key != nullptr) {
        zm_close_key(std::exchange(first_key, nullptr));
        std::thread([] { second_key = zm_open_key(0); }).join();
        EXPECT_NE(second_key, nullptr);
    }
    if (waited >= 3000 && second_key != nullptr) zm_close_key(std::exchange(second_key, nullptr));
}

TEST_F(Threads, BoundOfTheWaitCountsFromTheLastChangeOfHandsBetweenThreads) {
    start({"--token"});
    first_key = std::exchange(key_, nullptr);
    zm::set_sleep_hook(hand_over_between_threads);
    std::thread([this] { key_ = zm_open_key(0); }).join();
    ASSERT_NE(key_, nullptr) << zm_usb_strerror();
    EXPECT_GE(slept(), 3000u);
    EXPECT_LT(slept(), 3000u + ZM_BUSY_WAIT_MS);
}

// Threads that take turns at one token, each with its own keys, all get it
// at each turn: none is told that the token is open in this program.
TEST_F(Threads, ThreadsTakeTurnsAtOneToken) {
    if (kHidapi) GTEST_SKIP() << "hidapi's opens keep their failures process-wide: one at a time";
    start({"--token", "--serial=42"}, false);
    zm::set_sleep_hook(nullptr);
    constexpr int kRounds = 8;
    auto turns = [] {
        int served = 0;
        for (int i = 0; i < kRounds; ++i) {
            zm_key *key = zm_open_key(0);
            if (key == nullptr) continue;
            uint32_t serial = 0;
            served += zm_get_serial(key, 1, 0, &serial) == 1 && serial == 42;
            zm_close_key(key);
        }
        return served;
    };
    auto first = std::async(std::launch::async, turns);
    auto second = std::async(std::launch::async, turns);
    EXPECT_EQ(first.get(), kRounds);
    EXPECT_EQ(second.get(), kRounds);
}

// --- fork ----------------------------------------------------------------------

// A key belongs to the process that opened it: a child made by fork that
// uses or closes its copy changes nothing for the parent, which keeps the
// token locked, its driver detached and its key working.
TEST_F(Threads, ForkedChildNeitherFreesNorHandsBackTheParentsToken) {
    start({"--token", "--kernel-driver"});
    const auto before = bus_->counters(0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(20);  // a call that hangs in the child fails the test
        int wrong = 0;
        zm_status status;
        int vendor = 0, product = 0;
        if (zm_get_status(key_, &status) != 0 || zm_errno != ZM_ERR_USB ||
            std::strcmp(zm_usb_strerror(), "Token opened by another process") != 0)
            wrong |= 1;
        if (zm_get_key_vid_pid(key_, &vendor, &product) != 0 || zm_errno != ZM_ERR_USB) wrong |= 2;
        if (zm_close_key(key_) != 1) wrong |= 4;
        if (zm_release() != 1) wrong |= 8;  // stops nothing of the parent's
        _exit(wrong);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);

    EXPECT_TRUE(traffic().empty());
    const int other = lock_as_another_program("1-1");
    EXPECT_EQ(other, -1);
    if (other >= 0) close(other);
    const auto after = bus_->counters(0);
    EXPECT_EQ(after.driver_bound, before.driver_bound);
    EXPECT_EQ(after.of(Op::attach), before.of(Op::attach));
    EXPECT_EQ(after.of(Op::release), before.of(Op::release));
    zm_status mine;
    EXPECT_EQ(zm_get_status(key_, &mine), 1);
}

// --- a pending cancel ----------------------------------------------------------

// While a cancel is pending, every call that may wait fails at once: an
// open or a list that would read serials before opening anything, a call
// that starts an exchange before any report, and a wait within one with
// the reset report alone. The calls that never wait work as ever. The
// rule is the same for zm_cancel and for the thread's scope.
TEST_F(Threads, PendingCancelFailsEveryCallThatMayWaitAndNoOther) {
    constexpr std::array<std::string_view, 2> kCancels = {"zm_cancel", "scope"};
    for (const std::string_view how : kCancels) {
        SCOPED_TRACE(how);
        start({"--token", "--serial=1", "--token", "--serial=2"});
        zm_cancel_scope *scope = zm_cancel_scope_new();
        ASSERT_NE(scope, nullptr);
        if (how == "scope") {
            EXPECT_EQ(zm_cancel_scope_enter(scope), nullptr);
            zm_cancel_scope_cancel(scope);
        } else {
            zm_cancel();
        }
        const size_t held = listed(0, 2);               // the bus device key_ holds
        const uint32_t other_serial = kHidapi ? 1 : 2;  // the token key_ does not hold
        std::array<uint8_t, 64> buffer{};
        std::array<zm_key_info, 4> keys{};
        unsigned int count = 0;
        unsigned int length = buffer.size();
        unsigned int read = 0;
        uint32_t serial = 0;
        zm_status status;
        int vendor = 0, product = 0;
        zm_slot_config config{};
        const uint8_t challenge[] = {1};
        auto key = [](zm_key *opened) {
            zm_close_key(opened);
            return opened != nullptr ? 1 : 0;
        };
        enum Sent { kNothing, kResetOnly, kAny };
        struct {
            const char *what;
            std::function<int()> call;
            int result;  // 0: fails with ZM_ERR_CANCELLED
            Sent sent;
        } cases[] = {
            {"open", [&] { return key(zm_open_key(1)); }, 0, kNothing},
            {"open first", [&] { return key(zm_open_first_key()); }, 0, kNothing},
            {"open wait", [&] { return key(zm_open_key_wait(1, 5000)); }, 0, kNothing},
            {"open serial", [&] { return key(zm_open_key_by_serial(other_serial)); }, 0, kNothing},
            {"open serial wait",
             [&] { return key(zm_open_key_by_serial_wait(other_serial, 5000)); }, 0, kNothing},
            {"list", [&] { return zm_list_keys(keys.data(), keys.size(), &count); }, 0, kNothing},
            {"count", [&] { return zm_list_keys(nullptr, 0, &count); }, 1, kNothing},
            {"frame", [&] { return zm_write_to_key(key_, 0x10, nullptr, 0); }, 0, kNothing},
            {"serial", [&] { return zm_get_serial(key_, 1, 0, &serial); }, 0, kNothing},
            {"capabilities",
             [&] { return zm_get_capabilities(key_, 1, 0, buffer.data(), &length); }, 0, kNothing},
            {"challenge",
             [&] {
                 return zm_challenge_response(key_, ZM_CMD_CHALLENGE20_1, 1, 1, challenge,
                                              buffer.size(), buffer.data());
             },
             0, kNothing},
            {"challenge wait",
             [&] {
                 return zm_challenge_response_wait(key_, ZM_CMD_CHALLENGE20_1, 1000, 1, challenge,
                                                   buffer.size(), buffer.data());
             },
             0, kNothing},
            {"verified write", [&] { return zm_write_config(key_, &config, 1, nullptr); }, 0,
             kNothing},
            {"wait",
             [&] {
                 return zm_wait_for_key_status(key_, 0, 0, 1000, false, ZM_STATE_WRITE_PENDING,
                                               nullptr);
             },
             0, kResetOnly},
            {"response",
             [&] {
                 return zm_read_response_from_key(key_, 0, 0, buffer.data(), buffer.size(), 0,
                                                  &read);
             },
             0, kResetOnly},
            {"status", [&] { return zm_get_status(key_, &status); }, 1, kAny},
            {"report", [&] { return zm_read_from_key(key_, 0, buffer.data(), 7, &read); }, 1, kAny},
            {"firmware", [&] { return zm_check_firmware_version(key_); }, 1, kAny},
            {"ids", [&] { return zm_get_key_vid_pid(key_, &vendor, &product); }, 1, kNothing},
            {"reset", [&] { return zm_force_key_update(key_); }, 1, kResetOnly},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.what);
            bus_->clear_log();
            sleeps().clear();
            zm_errno = 0;
            EXPECT_EQ(c.call(), c.result);
            if (c.result == 0) {
                EXPECT_EQ(zm_errno, ZM_ERR_CANCELLED);
            }
            EXPECT_TRUE(sleeps().empty());
            EXPECT_TRUE(traffic(1 - held).empty());
            if (c.sent == kNothing) {
                EXPECT_TRUE(traffic(held).empty());
            }
            if (c.sent == kResetOnly) {
                EXPECT_EQ(written(held), std::vector<Report>{kReset});
            }
        }
        EXPECT_EQ(count, 2u);
        // Closing and stopping never wait.
        EXPECT_EQ(zm_close_key(std::exchange(key_, nullptr)), 1);
        EXPECT_EQ(zm_release(), 1);
        EXPECT_EQ(zm_init(), 1);  // for stop()'s release
        EXPECT_EQ(zm_cancel_scope_enter(nullptr), how == "scope" ? scope : nullptr);
        zm_cancel_scope_free(scope);
        stop();
    }
}

// A cancel that comes while the list reads a serial fails the list: an
// answer with the serial missing would pass for a token without one.
void cancel_at_first_poll(unsigned int ms) {
    TokenTest::sleeps().push_back(ms);
    zm_cancel();
}

TEST_F(Threads, CancelWhileTheListReadsASerialFailsTheList) {
    start({"--token", "--serial=1"}, false);
    zm::set_sleep_hook(cancel_at_first_poll);
    std::array<zm_key_info, 2> keys{};
    unsigned int count = 99;
    EXPECT_EQ(zm_list_keys(keys.data(), keys.size(), &count), 0);
    EXPECT_EQ(zm_errno, ZM_ERR_CANCELLED);
    EXPECT_EQ(count, 99u);
    EXPECT_EQ(written().back(), kReset);
    zm_clear_cancel();
}

// --- cancel scopes ---------------------------------------------------------------

// In scope, opens token 0, says so through holding, and asks it for an
// answer that waits for a touch; closes the token once until is ready
// (null: at once). The answer's failure code, 0 when it answered.
int hold_and_wait_for_touch(zm_cancel_scope *scope, std::promise<void> &holding,
                            std::future<void> *until) {
    zm_cancel_scope_enter(scope);
    zm_key *key = zm_open_key(0);
    holding.set_value();
    std::array<uint8_t, ZM_CHALLENGE20_MIN_SIZE> response{};
    const uint8_t challenge[] = {1};
    int code = 0;
    if (key != nullptr && zm_challenge_response(key, ZM_CMD_CHALLENGE20_1, 1, 1, challenge,
                                                response.size(), response.data()) == 0)
        code = zm_errno;
    if (until != nullptr) until->wait();
    zm_close_key(key);
    return code;
}

// In scope (null: none), waits up to ten minutes for token 0 and closes
// it again: 0, or the open's failure code.
int wait_for_token(zm_cancel_scope *scope) {
    if (scope != nullptr) zm_cancel_scope_enter(scope);
    zm_key *key = zm_open_key_wait(0, 600000);
    const int code = zm_errno;
    zm_close_key(key);
    return key != nullptr ? 0 : code;
}

// A thread in a scope of its own holds the token and waits for a touch
// that never comes, while another thread waits for the token. A cancel of
// the first thread's scope, from another thread or from a signal handler
// in the first thread, ends that wait alone: the first thread closes, and
// the second gets the token, whether it is in another scope or in none.
zm_cancel_scope *signalled_scope = nullptr;
void cancel_signalled_scope(int) { zm_cancel_scope_cancel(signalled_scope); }

TEST_F(Threads, ScopeCancelEndsItsThreadsWaitAlone) {
    struct {
        const char *what;
        bool by_signal;
        bool second_in_a_scope;
    } cases[] = {
        {"from another thread, other waiter in none", false, false},
        {"from a signal handler, other waiter in another scope", true, true},
    };
    struct sigaction action {};
    action.sa_handler = cancel_signalled_scope;
    action.sa_flags = SA_RESTART;  // nanosleep is cut short all the same
    struct sigaction before {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &before), 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        start({"--token", "--touch=forever"}, false);
        zm::set_sleep_hook(nullptr);
        zm_cancel_scope *mine = zm_cancel_scope_new();
        zm_cancel_scope *other = zm_cancel_scope_new();
        ASSERT_TRUE(mine != nullptr && other != nullptr);
        signalled_scope = mine;

        std::promise<void> holding;
        int first_code = 0;
        std::thread first([&] { first_code = hold_and_wait_for_touch(mine, holding, nullptr); });
        holding.get_future().wait();
        auto second = std::async(std::launch::async, [&] {
            return wait_for_token(c.second_in_a_scope ? other : nullptr);
        });
        if (c.by_signal) {
            pthread_kill(first.native_handle(), SIGUSR1);
        } else {
            zm_cancel_scope_cancel(mine);
        }
        first.join();
        EXPECT_EQ(first_code, ZM_ERR_CANCELLED);
        EXPECT_EQ(second.get(), 0) << "the other thread's wait went on to get the token";
        zm_cancel_scope_free(mine);
        zm_cancel_scope_free(other);
        stop();
    }
    sigaction(SIGUSR1, &before, nullptr);
}

// zm_cancel still ends every wait, in any scope or none.
TEST_F(Threads, ProcessWideCancelEndsTheWaitsOfEveryScope) {
    start({"--token", "--touch=forever"}, false);
    zm::set_sleep_hook(nullptr);
    zm_cancel_scope *scope = zm_cancel_scope_new();
    ASSERT_NE(scope, nullptr);
    std::promise<void> holding;
    std::promise<void> may_close;
    int first_code = 0;
    // The token stays held until the other has given up.
    std::future<void> closing = may_close.get_future();
    std::thread first([&] { first_code = hold_and_wait_for_touch(scope, holding, &closing); });
    holding.get_future().wait();
    auto second = std::async(std::launch::async, [] { return wait_for_token(nullptr); });
    zm_cancel();
    EXPECT_EQ(second.get(), ZM_ERR_CANCELLED);
    may_close.set_value();
    first.join();
    EXPECT_EQ(first_code, ZM_ERR_CANCELLED);
    zm_clear_cancel();
    zm_cancel_scope_free(scope);
}

// Entering gives back the scope left, so scopes nest; only the scope the
// thread is in now counts.
TEST_F(Threads, ScopesNestAndOnlyTheCurrentOneCounts) {
    start({"--token"}, false);
    zm_cancel_scope *outer = zm_cancel_scope_new();
    zm_cancel_scope *inner = zm_cancel_scope_new();
    ASSERT_TRUE(outer != nullptr && inner != nullptr);
    auto opens = [] {
        zm_key *key = zm_open_key(0);
        const int code = zm_errno;
        zm_close_key(key);
        return key != nullptr ? 0 : code;
    };
    EXPECT_EQ(zm_cancel_scope_enter(outer), nullptr);
    zm_cancel_scope_cancel(outer);
    EXPECT_EQ(opens(), ZM_ERR_CANCELLED);
    EXPECT_EQ(zm_cancel_scope_enter(inner), outer);
    EXPECT_EQ(opens(), 0);
    EXPECT_EQ(zm_cancel_scope_enter(outer), inner);
    EXPECT_EQ(opens(), ZM_ERR_CANCELLED);
    zm_cancel_scope_clear(outer);
    EXPECT_EQ(opens(), 0);
    EXPECT_EQ(zm_cancel_scope_enter(nullptr), outer);
    zm_cancel_scope_cancel(outer);
    EXPECT_EQ(opens(), 0);  // in no scope now
    zm_cancel_scope_free(outer);
    zm_cancel_scope_free(inner);
    zm_cancel_scope_free(nullptr);
}

}  // namespace
