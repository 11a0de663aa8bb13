// Several programs against one emulated token at once, as processes under
// one zmemu: whoever comes while another holds the token either waits its
// turn and gets exactly the token's answers, or, past the wait's bound,
// fails with the in-use message; never anything else.
#include "backend.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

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
// $ZMINFO, the challenge client in $CLIENT, and writes each program's
// streams and status to $OUT/<name>.out, .err and .rc (see `run`).
std::vector<Run> script_on(const std::vector<std::string> &bus, const std::string &script,
                           const std::vector<std::string> &names) {
    char dir[] = "/tmp/zmconc-XXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    std::vector<std::string> argv = {ZMEMU_PATH};
    for (const auto &w : for_backend(bus)) argv.push_back(w);
    const std::string run_fn =
        "run() { n=$1; shift; \"$@\" > $OUT/$n.out 2> $OUT/$n.err; echo $? > $OUT/$n.rc; }; ";
    argv.insert(argv.end(), {"--", "sh", "-c", run_fn + script});
    const auto launcher = run_process(
        argv, {std::string("ZMINFO=") + ZMINFO_PATH, std::string("CLIENT=") + ZM_CLIENT_PATH,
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
        const auto runs = script_on(
            bus,
            "run a $CLIENT 1 $OUT/ready & "
            "while [ ! -e $OUT/ready ] && [ ! -e $OUT/a.rc ]; do sleep 0.01; done; "
            "run b $CLIENT 1; wait",
            {"a", "b"});
        EXPECT_EQ(runs[0].status, 0) << runs[0].err;
        EXPECT_EQ(runs[0].out, answer);
        expect_answer_or_in_use(runs[1], answer, "b");
    }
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
