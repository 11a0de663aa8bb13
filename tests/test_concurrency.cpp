// Several programs against one emulated token at once, as processes under
// one zmemu: whoever comes while another holds the token either waits its
// turn and gets exactly the token's answers, or, past the wait's bound,
// fails with the in-use message; never anything else.
#include "backend.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <csignal>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string kInUse = "USB error: Token in use by another program\n";

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct Run {
    std::string out, err;
    int status = -1;
};

// Runs the shell script under zmemu on the bus; the script finds zminfo in
// $ZMINFO, the challenge client in $CLIENT, the program killed midway in
// $LEAVER, the holder of a token in $HOLDER, and writes each program's
// streams and status to $OUT/<name>.out, .err and .rc (see `run`). With
// stats, the emulator's counters of each device, a line each, go there.
std::vector<Run> script_on(const std::vector<std::string> &bus, const std::string &script,
                           const std::vector<std::string> &names,
                           std::vector<std::string> *stats = nullptr) {
    char dir[] = "/tmp/zmconc-XXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    std::vector<std::string> argv = {ZMEMU_PATH};
    for (const auto &w : for_backend(bus)) argv.push_back(w);
    const std::string stats_file = std::string(dir) + "/stats";
    if (stats != nullptr) argv.push_back("--stats=" + stats_file);
    const std::string run_fn =
        "run() { n=$1; shift; \"$@\" > $OUT/$n.out 2> $OUT/$n.err; echo $? > $OUT/$n.rc; }; ";
    argv.insert(argv.end(), {"--", "sh", "-c", run_fn + script});
    const auto launcher = run_process(
        argv, {std::string("ZMINFO=") + ZMINFO_PATH, std::string("CLIENT=") + ZM_CLIENT_PATH,
               std::string("LEAVER=") + ZM_LEAVER_PATH, std::string("HOLDER=") + ZM_HOLD_KEY_PATH,
               std::string("OUT=") + dir});
    EXPECT_EQ(launcher.status, 0) << launcher.err;
    std::vector<Run> runs;
    for (const auto &n : names) {
        const std::string base = std::string(dir) + "/" + n;
        Run r{slurp(base + ".out"), slurp(base + ".err"), -1};
        const std::string rc = slurp(base + ".rc");
        r.status = rc.empty() ? -1 : std::stoi(rc);
        runs.push_back(r);
        for (const char *ext : {".out", ".err", ".rc"}) std::remove((base + ext).c_str());
    }
    if (stats != nullptr) {
        std::istringstream lines(slurp(stats_file));
        stats->clear();
        for (std::string line; std::getline(lines, line);) stats->push_back(line);
    }
    std::remove(stats_file.c_str());
    std::remove((std::string(dir) + "/ready").c_str());
    rmdir(dir);
    return runs;
}

// The answer of a program run alone.
std::string alone(const std::vector<std::string> &bus, const std::string &command) {
    const auto r = script_on(bus, "run a " + command, {"a"});
    EXPECT_EQ(r[0].status, 0) << r[0].err;
    return r[0].out;
}

// Exactly the answer, or the in-use failure with nothing on standard output.
void expect_answer_or_in_use(const Run &r, const std::string &answer, const std::string &name) {
    SCOPED_TRACE(name);
    if (r.status == 0) {
        EXPECT_EQ(r.out, answer);
        EXPECT_EQ(r.err, "");
    } else {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, kInUse);
    }
}

TEST(Concurrency, ManyZminfoRunsAgainstOneTokenEachGetTheFactsOrInUse) {
    const std::vector<std::string> bus = {"--token", "--delay=3"};
    const std::string facts = alone(bus, "$ZMINFO -a -c");
    ASSERT_NE(facts.find("capabilities: "), std::string::npos);
    for (int n : {2, 4, 8}) {
        SCOPED_TRACE(std::to_string(n) + " programs");
        std::string script;
        std::vector<std::string> names;
        for (int i = 0; i < n; ++i) {
            names.push_back("z" + std::to_string(i));
            script += "run " + names.back() + " $ZMINFO -a -c & ";
        }
        const auto runs = script_on(bus, script + "wait", names);
        for (size_t i = 0; i < runs.size(); ++i) expect_answer_or_in_use(runs[i], facts, names[i]);
    }
}

TEST(Concurrency, TwoChallengeProgramsNeverMixTheirFrames) {
    const std::vector<std::string> bus = {"--token"};
    const std::string one = alone(bus, "$CLIENT 1");
    ASSERT_EQ(one.size(), 41u);
    std::string twenty;
    for (int i = 0; i < 20; ++i) twenty += one;
    const auto runs = script_on(bus, "run a $CLIENT 20 & run b $CLIENT 20 & wait", {"a", "b"});
    expect_answer_or_in_use(runs[0], twenty, "a");
    expect_answer_or_in_use(runs[1], twenty, "b");
}

// The second program starts once the first holds the token and waits for a
// touch: a short touch is waited out, a long one gives the in-use answer.
TEST(Concurrency, ProgramWaitingForATouchKeepsTheTokenFromAnother) {
    for (const char *touch : {"--touch=4", "--touch=16"}) {
        SCOPED_TRACE(touch);
        const std::vector<std::string> bus = {"--token", touch};
        const std::string answer = alone(bus, "$CLIENT 1");
        const auto runs =
            script_on(bus,
                      "run a $CLIENT 1 $OUT/ready & "
                      "while [ ! -e $OUT/ready ] && [ ! -e $OUT/a.rc ]; do sleep 0.01; done; "
                      "run b $CLIENT 1; wait",
                      {"a", "b"});
        EXPECT_EQ(runs[0].status, 0) << runs[0].err;
        EXPECT_EQ(runs[0].out, answer);
        expect_answer_or_in_use(runs[1], answer, "b");
    }
}

// --- disorderly runs ---------------------------------------------------------

// What the emulator's counters line says of name ("driver=bound": "bound").
std::string counter(const std::string &line, const std::string &name) {
    const size_t at = line.find(" " + name + "=");
    if (at == std::string::npos) return "";
    const size_t from = at + name.size() + 2;
    return line.substr(from, line.find(' ', from) - from);
}

const std::vector<std::string> kToken = {"--token", "--serial=1234567", "--version=3.4.1",
                                         "--pgm-seq=7", "--touch-level=3"};
const std::string kFacts =
    "serial: 1234567\nversion: 3.4.1\ntouch_level: 3\nprogramming_sequence: 7\n"
    "slot1_status: 1\nslot2_status: 1\n";

// A program killed at each stage of an exchange leaves the token in it; the
// next program ends that exchange and reads the token's own facts, never
// the leftover answer's bytes.
TEST(Disorder, ProgramKilledMidExchangeLeavesNoWrongFacts) {
    const struct {
        const char *name;
        const char *stage;
        std::vector<std::string> token;
    } cases[] = {
        {"request sent, token still taking it in", "sent", {"--delay=5"}},
        {"request sent, answer ready unread", "sent", {}},
        {"answer seen ready", "ready", {}},
        {"token waiting for a touch", "touch", {"--touch=forever"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> stats;
        const auto runs = script_on(
            with(kToken, c.token),
            std::string("run leaver $LEAVER ") + c.stage + "; run reader $ZMINFO -s -v -t -p -1 -2",
            {"leaver", "reader"}, &stats);
        EXPECT_EQ(runs[0].status, 128 + SIGKILL) << runs[0].err;
        EXPECT_EQ(runs[1].out, kFacts);
        EXPECT_EQ(runs[1].err, "");
        EXPECT_EQ(runs[1].status, 0);
        ASSERT_EQ(stats.size(), 1u);
        EXPECT_NE(counter(stats[0], "resets"), "0") << stats[0];
    }
}

// SIGINT, SIGTERM and SIGHUP stop zminfo in whatever it waits for: it ends
// the exchange, closes the token (its driver back, its lock free) and ends
// with 128 + the signal, and the next program reads the token. The signal
// comes half a second in, inside each case's wait; when a loaded machine
// delays the start, it comes earlier, and the outcome is the same.
TEST(Disorder, StopSignalsEndTheRunWithTheTokenClosed) {
    const std::string hold =
        "$HOLDER 0 $OUT/ready & holder=$!; "
        "while [ ! -e $OUT/ready ]; do sleep 0.01; done; ";
    const struct {
        const char *name;
        std::vector<std::string> token;
        std::string before, args, after;
        int signal;
    } cases[] = {
        {"an open whose status read times out, with --wait",
         {"--fail=transfer:1+:ETIMEDOUT"},
         "",
         "--wait=10 -s",
         "",
         SIGINT},
        {"--wait for a token not plugged in yet",
         {"--plug-at=60000"},
         "",
         "--wait=30 -s",
         "",
         SIGTERM},
        {"the wait for a token another program holds",
         {},
         hold,
         "-s",
         "kill $holder; wait $holder; ",
         SIGHUP},
        {"the wait for an answer", {"--delay=1000"}, "", "-s", "", SIGINT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> stats;
        const std::string stop =
            "timeout --preserve-status -s " + std::to_string(c.signal) + " 0.5 $ZMINFO " + c.args;
        const auto runs = script_on(with({"--token", "--kernel-driver"}, c.token),
                                    c.before + "run z " + stop + "; " + c.after, {"z"}, &stats);
        EXPECT_EQ(runs[0].status, 128 + c.signal) << runs[0].err;
        EXPECT_EQ(runs[0].out, "");
        // The handler's cancel ended the wait, rather than the signal the process.
        EXPECT_EQ(runs[0].err, "Quastel core error: wait cancelled\n");
        ASSERT_EQ(stats.size(), 1u);
        if (counter(stats[0], "unplugged") == "no") {
            EXPECT_EQ(counter(stats[0], "driver"), "bound") << stats[0];
        }
        EXPECT_EQ(counter(stats[0], "claims_held"), "0") << stats[0];
        EXPECT_EQ(counter(stats[0], "open_files"), "0") << stats[0];
    }
}

// The library's cancel, called from a signal handler, ends a wait for a
// touch: the token gets the reset report and answers the next program.
TEST(Disorder, CancelEndsTheWaitForATouch) {
    std::vector<std::string> stats;
    const auto runs = script_on({"--token", "--kernel-driver", "--touch=forever"},
                                "run client timeout --preserve-status -s TERM 0.5 $CLIENT 1; "
                                "run z $ZMINFO -s",
                                {"client", "z"}, &stats);
    EXPECT_EQ(runs[0].status, 1);
    EXPECT_EQ(runs[0].err, "Quastel core error: wait cancelled\n");
    EXPECT_EQ(runs[1].out, "serial: 1234567\n");
    EXPECT_EQ(runs[1].status, 0);
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_EQ(counter(stats[0], "driver"), "bound") << stats[0];
}

// Programs killed at any moment of their run, in the middle of an exchange
// as often as not, leave no open file and no claim behind: the next program
// gets the token, and the counters show the interface free.
TEST(Concurrency, ProgramsKilledMidExchangeLeaveTheTokenFree) {
    const std::vector<std::string> bus = {"--token"};
    const std::string serial = alone(bus, "$ZMINFO -s");
    const std::string stats = testing::TempDir() + "zmconc_killed.stats";
    const std::string kills =
        "i=0; while [ $i -lt 12 ]; do i=$((i + 1)); $CLIENT 100000 >/dev/null 2>&1 & "
        "sleep 0.0$((i % 9 + 1)); kill -KILL $! 2>/dev/null; wait $! 2>/dev/null; done; $ZMINFO -s";
    std::vector<std::string> argv = {ZMEMU_PATH, "--stats=" + stats};
    for (const auto &w : for_backend(bus)) argv.push_back(w);
    argv.insert(argv.end(), {"--", "sh", "-c", kills});
    for (int sweep = 1; sweep <= 3; ++sweep) {
        SCOPED_TRACE("sweep " + std::to_string(sweep));
        const auto run = run_process(
            argv, {std::string("ZMINFO=") + ZMINFO_PATH, std::string("CLIENT=") + ZM_CLIENT_PATH});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, serial);
        EXPECT_EQ(run.err, "");
        const std::string counters = slurp(stats);
        EXPECT_NE(counters.find(" claims_held=0 open_files=0 "), std::string::npos) << counters;
    }
    std::remove(stats.c_str());
}

}  // namespace
