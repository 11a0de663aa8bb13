// The launcher: exit statuses, the child's environment, and a real libusb
// client on the bus it builds.
#include "zemro_ids.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

struct Outcome {
    int status;
    std::string out;
};

// Runs zmemu through sh, without the preload this test program runs under.
Outcome zmemu(const std::string &args, const std::string &env = "") {
    std::string command = "env -u LD_PRELOAD -u UMOCKDEV_DIR " + env + " " ZMEMU_PATH " " + args;
    FILE *pipe = popen(command.c_str(), "r");
    std::string out;
    char buffer[4096];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe))
        out.append(buffer, n);
    int status = pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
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

TEST(EmuLauncher, ChildGetsThePreloadFirst) {
    Outcome run = zmemu("-- sh -c 'printf %s \"$LD_PRELOAD\"; test -d \"$UMOCKDEV_DIR\"'",
                    "LD_PRELOAD=libc.so.6");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "libumockdev-preload.so.0:libc.so.6");
}

TEST(EmuLauncher, ChildSeesTheBusAndCountersAreWritten) {
    std::string stats = testing::TempDir() + "zmemu_stats.txt";
    std::string log = testing::TempDir() + "zmemu_log.txt";
    Outcome run = zmemu("--stats=" + stats + " --log=" + log +
                    " --token --device=abcd:0001 --token=secondary --pgm-seq=9 -- " ZM_EMU_PROBE_PATH " 2");
    EXPECT_EQ(run.status, 0);
    constexpr int primary[] = ZM_PRIMARY_PRODUCT_IDS;
    constexpr int secondary[] = ZM_SECONDARY_PRODUCT_IDS;
    char expected[128];
    std::snprintf(expected, sizeof expected, "%04x:%04x\nabcd:0001\n%04x:%04x\nreport: 0003040009030000\n",
                  ZM_PRIMARY_VENDOR_ID, primary[0], ZM_SECONDARY_VENDOR_ID, secondary[0]);
    EXPECT_EQ(run.out, expected);
    std::string counters = slurp(stats);
    EXPECT_NE(counters.find("device 2 "), std::string::npos);
    EXPECT_NE(counters.find("open=1 claim=0 release=0 transfer=1 "), std::string::npos) << counters;
    EXPECT_NE(counters.find("pgm_seq=9"), std::string::npos) << counters;
    EXPECT_EQ(slurp(log), "device 2 in  a1 01 0300 0000 8 0003040009030000 -> 8\n");
}

}  // namespace
