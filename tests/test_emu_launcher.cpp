// The launcher: exit statuses, the child's environment, and a real libusb
// client on the bus it builds.
#include "zemro_ids.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

struct Outcome {
    int status;
    std::string out;
};

// zmemu started without the preload this test program runs under.
#define ZMEMU "env -u LD_PRELOAD -u UMOCKDEV_DIR " ZMEMU_PATH

// Runs a shell command line; its standard output and status.
Outcome shell(const std::string &command) {
    FILE *pipe = popen(command.c_str(), "r");
    std::string out;
    char buffer[4096];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe))
        out.append(buffer, n);
    int status = pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

Outcome zmemu(const std::string &args, const std::string &env = "") {
    return shell("env -u LD_PRELOAD -u UMOCKDEV_DIR " + env + " " ZMEMU_PATH " " + args);
}

std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(EmuLauncher, ExitStatuses) {
    struct Case {
        const char *args;
        int status;
    };
    const Case cases[] = {
        {"-- true", 0},
        {"-- sh -c 'exit 3'", 3},
        {"sh -c 'kill -TERM $$'", 128 + 15},
        {"--bogus -- true", 125},
        {"--serial=1", 125},  // no command
        {"-- /nonexistent/command 2>/dev/null", 127},
        {"-- /dev/null 2>/dev/null", 126},
    };
    for (const auto &c : cases)
        EXPECT_EQ(zmemu(c.args).status, c.status) << c.args;
}

// The launcher's own failures: report files that cannot be written (a
// probe run makes one transfer to log) and file options without a file.
TEST(EmuLauncher, ReportFilesAndTheirOptions) {
    const std::string probe = ZM_EMU_PROBE_PATH " 0 >/dev/null";
    const struct {
        std::string args;
        int status;
        std::string err;
    } cases[] = {
        {"--stats=/dev/full -- " + probe, 125, "zmemu: cannot write /dev/full\n"},
        {"--log=/dev/full -- " + probe, 125, "zmemu: cannot write /dev/full\n"},
        {"--stats=/nonexistent/dir/stats -- true", 125,
         "zmemu: cannot write /nonexistent/dir/stats\n"},
        // Only when COMMAND succeeded.
        {"--stats=/dev/full -- sh -c 'exit 3'", 3, "zmemu: cannot write /dev/full\n"},
        {"--stats= -- true", 125, "zmemu: --stats=: needs a file; expected --stats=FILE\n"},
        {"--log -- true", 125, "zmemu: --log: needs a file; expected --log=FILE\n"},
        {"--token=secondary:3 -- true", 125,
         "zmemu: --token=secondary:3: the second family has one product id, without an index; "
         "expected --token[=VID:PID|primary[:I]|secondary]\n"},
        {"--help >/dev/full", 125, "zmemu: write error: No space left on device\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        const Outcome run = zmemu("2>&1 " + c.args);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.out, c.err);
    }
}

// Spawns zmemu with the passed-on signals at their defaults (a shell would
// start a background job with SIGINT ignored) and waits until COMMAND has
// written `ready` (after `setup`, before `script`).
pid_t start_zmemu(const std::string &ready, const std::string &setup, const std::string &script) {
    const std::string command = setup + "; echo \"$$ $UMOCKDEV_DIR\" >" + ready + ".tmp; mv " +
                                ready + ".tmp " + ready + "; " + script;
    const char *argv[] = {"/usr/bin/env", "-u", "LD_PRELOAD", "-u", "UMOCKDEV_DIR", ZMEMU_PATH,
                          "--", "sh", "-c", command.c_str(), nullptr};
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, signal);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    posix_spawn(&pid, argv[0], nullptr, &attr, const_cast<char **>(argv), environ);
    posix_spawnattr_destroy(&attr);
    for (int polls = 0; polls < 1000 && access(ready.c_str(), F_OK) != 0; ++polls)
        usleep(10000);
    return pid;
}

// A signal to zmemu goes on to COMMAND; zmemu waits for it, removes the
// testbed and ends as COMMAND did.
TEST(EmuLauncher, SignalsGoOnToTheCommand) {
    const struct {
        int signal;
        const char *setup;
        const char *script;
        int wstatus_signal;  // zmemu ended by this signal, or
        int status;          // exited with this status
    } cases[] = {
        {SIGTERM, ":", "exec sleep 60", SIGTERM, 0},
        {SIGINT, ":", "exec sleep 60", SIGINT, 0},
        {SIGHUP, ":", "exec sleep 60", SIGHUP, 0},
        {SIGTERM, "trap 'exit 7' TERM", "while :; do sleep 0.01; done", 0, 7},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.signal);
        const std::string ready = testing::TempDir() + "zmemu_ready." + std::to_string(c.signal);
        std::remove(ready.c_str());
        const pid_t zmemu_pid = start_zmemu(ready, c.setup, c.script);
        ASSERT_GT(zmemu_pid, 0);
        pid_t command = 0;
        std::string testbed;
        std::ifstream(ready) >> command >> testbed;
        ASSERT_GT(command, 0) << "COMMAND never started";
        ASSERT_EQ(access(testbed.c_str(), F_OK), 0) << testbed;

        kill(zmemu_pid, c.signal);
        int wstatus = 0;
        ASSERT_EQ(waitpid(zmemu_pid, &wstatus, 0), zmemu_pid);
        if (c.wstatus_signal != 0) {
            ASSERT_TRUE(WIFSIGNALED(wstatus)) << wstatus;
            EXPECT_EQ(WTERMSIG(wstatus), c.wstatus_signal);
        } else {
            ASSERT_TRUE(WIFEXITED(wstatus)) << wstatus;
            EXPECT_EQ(WEXITSTATUS(wstatus), c.status);
        }
        // zmemu reaped COMMAND, so its pid is gone, and the testbed with it.
        EXPECT_NE(kill(command, 0), 0);
        EXPECT_NE(access(testbed.c_str(), F_OK), 0) << testbed;
        std::remove(ready.c_str());
    }
}

// Runs argv with exactly the given signals ignored, as a shell's trap ''
// or nohup would start it, and every other signal at its default.
Outcome run_ignoring(const std::vector<int> &ignored, const std::vector<std::string> &words) {
    std::vector<char *> argv;
    for (const auto &w : words)
        argv.push_back(const_cast<char *>(w.c_str()));
    argv.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0)
        return {-1, ""};
    const pid_t pid = fork();
    if (pid == 0) {
        for (int signal = 1; signal < NSIG; ++signal) {
            bool ignore = false;
            for (int i : ignored)
                ignore = ignore || i == signal;
            ::signal(signal, ignore ? SIG_IGN : SIG_DFL);
        }
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, size_t(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

// COMMAND starts with the signals zmemu was started with ignored still
// ignored and every other one at its default, whatever the testbed's
// libraries do in zmemu (GLib ignores SIGPIPE): it reads its own mask as
// it would without zmemu.
TEST(EmuLauncher, CommandGetsTheSignalDispositionsZmemuGot) {
    const std::vector<int> cases[] = {
        {},
        {SIGPIPE},
        {SIGINT, SIGHUP},  // a background job, nohup
        {SIGQUIT, SIGTERM, SIGUSR1},
        {SIGCHLD, SIGALRM},  // zmemu still sees COMMAND end
    };
    const std::string script = "grep ^SigIgn: /proc/self/status; exit 3";
    for (const auto &ignored : cases) {
        SCOPED_TRACE(::testing::PrintToString(ignored));
        const Outcome direct = run_ignoring(ignored, {"/bin/sh", "-c", script});
        const Outcome under = run_ignoring(
            ignored, {"/usr/bin/env", "-u", "LD_PRELOAD", "-u", "UMOCKDEV_DIR", ZMEMU_PATH,
                      "--kernel-driver", "--", "/bin/sh", "-c", script});
        ASSERT_EQ(direct.status, 3);
        ASSERT_NE(direct.out, "");
        EXPECT_EQ(under.status, 3);
        EXPECT_EQ(under.out, direct.out);
    }
}

// A COMMAND writing to a closed pipe dies of SIGPIPE, quietly, and zmemu
// ends with its status.
TEST(EmuLauncher, CommandDiesOfABrokenPipe) {
    const std::string status = testing::TempDir() + "zmemu_pipe_status";
    const Outcome run =
        shell("{ timeout 60 " ZMEMU " -- sh -c 'while :; do echo y; done'; echo $? >" + status +
              "; } | head -1");
    EXPECT_EQ(run.out, "y\n");
    EXPECT_EQ(slurp(status), "141\n");
    std::remove(status.c_str());
}

// COMMAND starts with the descriptors zmemu was given, and none of the
// testbed's (one pty per hidraw node, before).
TEST(EmuLauncher, CommandGetsTheDescriptorsZmemuGot) {
    const struct {
        const char *redirect;
        std::string bus;
    } cases[] = {
        {"", "--kernel-driver"},
        {"", "--kernel-driver --token --kernel-driver --token --kernel-driver --token=secondary "
             "--kernel-driver --device=abcd:0001"},
        {"5</dev/null", "--kernel-driver"},
        {"<&-", "--kernel-driver"},  // a closed standard stream stays closed
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.redirect + (" " + c.bus));
        const Outcome direct = shell(std::string(c.redirect) + " " ZM_EMU_PROBE_PATH " --fds");
        const Outcome under = shell(std::string(c.redirect) + " " ZMEMU " " + c.bus +
                                    " -- " ZM_EMU_PROBE_PATH " --fds");
        ASSERT_EQ(direct.status, 0);
        EXPECT_EQ(under.status, 0);
        EXPECT_EQ(under.out, direct.out);
    }
}

std::string ids(int vendor, int product) {
    char text[16];
    std::snprintf(text, sizeof text, "%04x:%04x", vendor, product);
    return text;
}

// Devices plugged in and out while COMMAND runs: libusb's hotplug reports
// them in the order of the clock (the devices present first), and a
// program that enumerates afresh at each poll sees a token and its hidraw
// node come and go.
TEST(EmuLauncher, DevicesArePluggedInAndOutWhileCommandRuns) {
    constexpr int primary[] = ZM_PRIMARY_PRODUCT_IDS;
    constexpr int secondary[] = ZM_SECONDARY_PRODUCT_IDS;
    const std::string first = ids(ZM_PRIMARY_VENDOR_ID, primary[0]);
    const std::string second = ids(ZM_SECONDARY_VENDOR_ID, secondary[0]);
    Outcome hotplug = zmemu(
        "--token --device=abcd:0001 --plug-at=1000 --unplug-at=2000 "
        "--token=secondary --plug-at=1500 -- " ZM_EMU_PROBE_PATH " --hotplug 4");
    EXPECT_EQ(hotplug.status, 0);
    EXPECT_EQ(hotplug.out, "arrived " + first + "\narrived abcd:0001\narrived " + second +
                               "\nleft abcd:0001\n");

    const std::string poll = "present() { " ZM_EMU_PROBE_PATH " 0 && " ZM_EMU_PROBE_PATH
                             " /dev/hidraw0; } >/dev/null 2>&1; "
                             "absent() { ! " ZM_EMU_PROBE_PATH
                             " 0 && ! test -e /dev/hidraw0; } >/dev/null 2>&1; "
                             "poll() { i=0; until $1; do i=$((i+1)); [ $i -lt 1000 ] || exit 9; "
                             "sleep 0.01; done; echo $1; }; "
                             "poll present; poll absent";
    Outcome polled = zmemu("--token --kernel-driver --plug-at=300 --unplug-at=1200 -- sh -c '" +
                           poll + "'");
    EXPECT_EQ(polled.status, 0);
    EXPECT_EQ(polled.out, "present\nabsent\n");
}

// Processes share the one token, as programs share a real one: reports from
// each reach the same token state, over usbfs and hidraw alike.
TEST(EmuLauncher, ProcessesShareOneToken) {
    const std::string status = "report: 0003040007030000\n";
    Outcome at_once = zmemu("--kernel-driver -- sh -c 'for i in 1 2 3; do " ZM_EMU_PROBE_PATH
                            " 0 & " ZM_EMU_PROBE_PATH " /dev/hidraw0 & done; wait'");
    EXPECT_EQ(at_once.status, 0);
    size_t reports = 0;
    for (size_t at = 0; (at = at_once.out.find(status, at)) != std::string::npos;
         at += status.size())
        ++reports;
    EXPECT_EQ(reports, 6u) << at_once.out;

    // One process sends the serial command's frame (chunks 0 and 9) and
    // reads the response's one chunk; the next reads the response's end
    // over hidraw; a third one's reset report makes the token idle again.
    Outcome turns = zmemu("--kernel-driver -- sh -c '" ZM_EMU_PROBE_PATH
                          " 0 0000000000000080 00106b5b00000089; " ZM_EMU_PROBE_PATH
                          " /dev/hidraw0; " ZM_EMU_PROBE_PATH " 0 000000000000008f'");
    EXPECT_EQ(turns.status, 0);
    constexpr int primary[] = ZM_PRIMARY_PRODUCT_IDS;
    const std::string device = ids(ZM_PRIMARY_VENDOR_ID, primary[0]) + "\n";
    EXPECT_EQ(turns.out, device + "report: 0012d687af370040\n" + device +
                             "report: 0000000000000040\n" + device + status);
}

TEST(EmuLauncher, HelpDocumentsTheDefaultToken) {
    Outcome help = zmemu("--help");
    EXPECT_EQ(help.status, 0);
    char family[16];
    constexpr int ids[] = ZM_PRIMARY_PRODUCT_IDS;
    std::snprintf(family, sizeof family, "(%04x:%04x)", ZM_PRIMARY_VENDOR_ID, ids[0]);
    EXPECT_NE(help.out.find(family), std::string::npos);
    EXPECT_NE(help.out.find("--pad-response=N"), std::string::npos);
    EXPECT_NE(help.out.find("EXIT STATUS"), std::string::npos);
}

// The bind shim beside zmemu comes first, then umockdev's preload, then
// what COMMAND would have had.
TEST(EmuLauncher, ChildGetsThePreloadFirst) {
    Outcome run = zmemu("-- sh -c 'printf %s \"$LD_PRELOAD\"; test -d \"$UMOCKDEV_DIR\"'",
                    "LD_PRELOAD=libc.so.6");
    EXPECT_EQ(run.status, 0);
    const std::string zmemu_path = ZMEMU_PATH;
    const std::string shim = zmemu_path.substr(0, zmemu_path.rfind('/') + 1) + "libzmemu-bind.so";
    EXPECT_EQ(run.out, shim + ":libumockdev-preload.so.0:libc.so.6");
}

// The dynamic loader splits LD_PRELOAD at spaces and colons: a zmemu whose
// shim lies in a folder whose path has them preloads it through a link in
// the testbed's folder, and refuses to run COMMAND when that folder's path
// (made in TMPDIR) has them too.
TEST(EmuLauncher, ShimInAFolderWithSpacesAndColonsIsPreloaded) {
    namespace fs = std::filesystem;
    const fs::path built = fs::path(ZMEMU_PATH).parent_path();
    const fs::path folder = fs::path(testing::TempDir()) / "zmemu copy: with spaces";
    fs::remove_all(folder);
    fs::create_directories(folder);
    for (const char *file : {"zmemu", "libzmemu-bind.so"})
        fs::copy_file(built / file, folder / file);
    const std::string zmemu = "env -u LD_PRELOAD -u UMOCKDEV_DIR '" + (folder / "zmemu").string() +
                              "' -- sh -c 'readlink \"${LD_PRELOAD%%:*}\"; " ZM_EMU_PROBE_PATH
                              " 0' 2>&1";

    const Outcome run = shell(zmemu);
    EXPECT_EQ(run.status, 0);
    constexpr int primary[] = ZM_PRIMARY_PRODUCT_IDS;
    EXPECT_EQ(run.out, (folder / "libzmemu-bind.so").string() + "\n" +
                           ids(ZM_PRIMARY_VENDOR_ID, primary[0]) + "\nreport: 0003040007030000\n");

    const Outcome refused = shell("TMPDIR='" + folder.string() + "' " + zmemu);
    EXPECT_EQ(refused.status, 125);
    EXPECT_EQ(refused.out.rfind("zmemu: cannot preload " + (folder / "libzmemu-bind.so").string() +
                                    ": the dynamic loader splits LD_PRELOAD at spaces and colons",
                                0),
              0u)
        << refused.out;
    fs::remove_all(folder);
}

TEST(EmuLauncher, ChildSeesTheBusAndCountersAreWritten) {
    std::string stats = testing::TempDir() + "zmemu_stats.txt";
    std::string log = testing::TempDir() + "zmemu_log.txt";
    Outcome run = zmemu(
        "--stats=" + stats + " --log=" + log +
        " --token --device=abcd:0001 --token=secondary --pgm-seq=9 -- " ZM_EMU_PROBE_PATH " 2");
    EXPECT_EQ(run.status, 0);
    constexpr int primary[] = ZM_PRIMARY_PRODUCT_IDS;
    constexpr int secondary[] = ZM_SECONDARY_PRODUCT_IDS;
    char expected[128];
    std::snprintf(expected, sizeof expected,
                  "%04x:%04x\nabcd:0001\n%04x:%04x\nreport: 0003040009030000\n",
                  ZM_PRIMARY_VENDOR_ID, primary[0], ZM_SECONDARY_VENDOR_ID, secondary[0]);
    EXPECT_EQ(run.out, expected);
    std::string counters = slurp(stats);
    EXPECT_NE(counters.find("device 2 "), std::string::npos);
    EXPECT_NE(counters.find("open=1 claim=0 release=0 transfer=1 "), std::string::npos) << counters;
    EXPECT_NE(counters.find("pgm_seq=9"), std::string::npos) << counters;
    EXPECT_EQ(slurp(log), "device 2 in  a1 01 0300 0000 8 0003040009030000 -> 8\n");
}

}  // namespace
