// The fault matrix: `zminfo -a -c` on an emulated token, run once for each
// occurrence of each libusb call that a good run makes, with that one
// occurrence failing (zmemu's --fail rules), once for each control transfer
// cut to no bytes (--short), once for each report cut to seven bytes,
// and once for the token unplugged at each control transfer (--unplug);
// the few calls the emulator cannot reach
// (libusb_init, the device list, the descriptor reads, the configuration
// query) fail through the scripted libusb stand-in instead.
//
// The matrix is made from the good run's counters, and what each failure
// must print from good runs of the tool with its options cut after each
// step: facts printed before the failing query stay printed, nothing after
// them is; the error line and the exit status are those of the step; and
// the token is always closed again (no open file, no claim held, the
// kernel driver re-attached where one was bound, or the close reported as
// failed where the driver stayed away). Built with AddressSanitizer,
// the tool's exit status also carries any leak.
//
// A hidapi build runs the same matrix over the token's hidraw node: only
// opens and feature reports happen there, so only they fail, with hidapi's
// error texts; the kernel driver stays bound throughout.
#include "backend.h"
#include "options.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::vector<std::string> kAllFacts = {"-a", "-c"};
const std::string kNoKey = "Quastel core error: no zemro present\n";

using Stats = std::map<std::string, std::string>;

struct ToolRun {
    ProcessResult result;
    Stats stats;                   // device 0's counters
    std::string stats_line;        // as zmemu wrote them, for failure messages
    std::vector<std::string> log;  // one line per control transfer
};

std::string temp_file() {
    char name[] = "/tmp/zmfault-XXXXXX";
    const int fd = mkstemp(name);
    if (fd >= 0) close(fd);
    return name;
}

std::vector<std::string> lines_of(const std::string &path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

ToolRun run_zminfo(const std::vector<std::string> &bus, const std::vector<std::string> &args) {
    const std::string stats = temp_file();
    const std::string log = temp_file();
    std::vector<std::string> argv = {ZMEMU_PATH, "--stats=" + stats, "--log=" + log};
    argv.insert(argv.end(), bus.begin(), bus.end());
    argv.push_back("--");
    argv.push_back(ZMINFO_PATH);
    argv.insert(argv.end(), args.begin(), args.end());
    ToolRun run;
    run.result = run_process(argv, {"ASAN_OPTIONS=detect_leaks=1"});
    const auto stat_lines = lines_of(stats);
    if (!stat_lines.empty()) {
        run.stats_line = stat_lines[0];
        std::istringstream words(stat_lines[0]);
        for (std::string word; words >> word;) {
            const size_t eq = word.find('=');
            if (eq != std::string::npos) run.stats[word.substr(0, eq)] = word.substr(eq + 1);
        }
    }
    run.log = lines_of(log);
    std::remove(stats.c_str());
    std::remove(log.c_str());
    return run;
}

unsigned count(const Stats &stats, const std::string &op) {
    const auto it = stats.find(op);
    return it == stats.end() ? 0 : static_cast<unsigned>(std::stoul(it->second));
}

std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The steps of a run, each with the options that stop the tool after it:
// the open (and the ids, which need no transfer), then the queries.
struct Step {
    const char *name;
    std::vector<std::string> args;
};
const Step kSteps[] = {
    {"open", {"-i"}}, {"serial", {"-smH"}},           {"status", {"-smHvtp12"}},
    {"ids", {"-a"}},  {"capabilities", {"-a", "-c"}},
};
constexpr size_t kStepCount = std::size(kSteps);

// What good runs tell about one bus.
struct Baseline {
    ToolRun full;                             // zminfo -a -c
    std::vector<unsigned> reports_through;    // reports made up to the end of each step
    std::vector<std::string> printed_before;  // stdout of the steps before each step
    std::vector<bool> reset_report;           // per report (from 1): the reset report
};

Baseline baseline_of(const std::vector<std::string> &bus) {
    Baseline b;
    std::vector<std::string> out_through;
    for (const Step &step : kSteps) {
        const ToolRun run = run_zminfo(bus, step.args);
        EXPECT_EQ(run.result.status, 0) << step.name << ": " << run.result.err;
        b.reports_through.push_back(count(run.stats, "transfer"));
        out_through.push_back(run.result.out);
    }
    b.printed_before = {"", ""};  // the open prints nothing; the -i line is the ids step's
    for (size_t s = 2; s < kStepCount; ++s) b.printed_before.push_back(out_through[s - 1]);
    b.full = run_zminfo(bus, kAllFacts);
    b.reset_report.push_back(false);
    for (const std::string &line : b.full.log)
        b.reset_report.push_back(line.find(" out ") != std::string::npos &&
                                 line.find(" 000000000000008f ") != std::string::npos);
    return b;
}

size_t step_of_report(const Baseline &b, unsigned report) {
    size_t s = 0;
    while (s + 1 < kStepCount && b.reports_through[s] < report) ++s;
    return s;
}

struct Fault {
    std::string rule;  // the zmemu option
    std::string op;    // open, claim, ..., short, part, unplug
    unsigned nth;
};

// The failing call's error line, for the fault's default errno.
// report: the one that fails, from 1.
std::string error_line(const Baseline &b, const Fault &f, unsigned report) {
    const bool in = b.full.log[report - 1].find(" in ") != std::string::npos;
    const std::string call = in ? "ioctl (GFEATURE): " : "ioctl (SFEATURE): ";
    if (f.op == "claim") return "USB error: Resource busy\n";
    if (f.op == "release") return "USB error: Other/unknown error\n";
    if (f.op == "transfer")
        return "USB error: " + std::string(usb_text("Pipe error", (call + "Broken pipe").c_str())) +
               "\n";
    if (f.op == "unplug")
        return "USB error: " +
               std::string(usb_text("No such device (it may have been disconnected)",
                                    (call + "No such device").c_str())) +
               "\n";
    if (f.op == "part") return "Quastel core error: wrong size\n";
    // A report that moves no byte, either way, has no data.
    return "Quastel core error: no data returned from device\n";
}

void check_fault(const Baseline &b, const Fault &f, bool kernel_driver,
                 const std::vector<std::string> &bus) {
    std::vector<std::string> words = for_backend(bus);
    words.push_back(f.rule);
    const ToolRun run = run_zminfo(words, kAllFacts);
    SCOPED_TRACE(f.rule + "\nstdout:\n" + run.result.out + "stderr:\n" + run.result.err +
                 "zmemu: " + run.stats_line);

    // The token is closed again whatever failed.
    EXPECT_EQ(run.stats.at("open_files"), "0");
    EXPECT_EQ(run.stats.at("claims_held"), "0");
    if (f.op != "open" && !kHidapi) {
        // Every open hands the driver back; after a failed open the tool's
        // access hint lists the tokens, which opens them once more.
        EXPECT_GE(count(run.stats, "attach"), 1u) << "the driver was not handed back";
        EXPECT_EQ(count(run.stats, "attach"), count(run.stats, "open"))
            << "the driver was not handed back";
    }
    if ((kernel_driver || kHidapi) && f.op != "attach" && f.op != "unplug") {
        EXPECT_EQ(run.stats.at("driver"), "bound");
    }

    const ProcessResult &good = b.full.result;
    const ProcessResult &r = run.result;
    // Calls whose failure the open steps over.
    if (f.op == "getdriver" || f.op == "detach" || f.op == "setconfig") {
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, good.out);
        return;
    }
    // A driver that cannot be put back: every fact, then the close's error.
    if (f.op == "attach") {
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "USB error: Invalid parameter\n");
        EXPECT_EQ(r.out, good.out);
        return;
    }
    // The device does not open; the second family's search finds nothing.
    if (f.op == "open") {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, kNoKey);
        EXPECT_EQ(r.out, "");
        return;
    }
    // Every other fault hits one report: its claim, transfer or release. A
    // reset report that fails is not looked at; an unplugged token then
    // fails at the next report.
    unsigned report = f.nth;
    if (b.reset_report.at(report)) {
        if (f.op == "unplug" && report < b.reset_report.size() - 1) {
            ++report;
        } else {
            // The run goes on: whatever the token answers next is printed.
            const size_t step = step_of_report(b, report);
            const std::string &kept = step + 1 < kStepCount ? b.printed_before[step + 1] : good.out;
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.out.substr(0, kept.size()), kept);
            const auto got = split_lines(r.out);
            const auto want = split_lines(good.out);
            ASSERT_EQ(got.size(), want.size());
            for (size_t i = 0; i < got.size(); ++i)
                EXPECT_EQ(got[i].substr(0, got[i].find(": ")),
                          want[i].substr(0, want[i].find(": ")));
            return;
        }
    }
    const size_t step = step_of_report(b, report);
    SCOPED_TRACE(std::string("fails in step ") + kSteps[step].name);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, error_line(b, f, report));
    EXPECT_EQ(r.out, b.printed_before[step]);
}

void run_matrix(const std::vector<std::string> &bus, bool kernel_driver) {
    const Baseline b = baseline_of(for_backend(bus));
    ASSERT_EQ(b.full.result.status, 0) << b.full.result.err;
    ASSERT_EQ(b.full.log.size(), count(b.full.stats, "transfer"));
    ASSERT_GT(b.full.log.size(), 0u);

    std::vector<Fault> faults;
    for (const zmemu::OpRow &row : zmemu::kOps) {
        const std::string op = row.name;
        for (unsigned n = 1; n <= count(b.full.stats, op); ++n)
            faults.push_back({"--fail=" + op + ":" + std::to_string(n), op, n});
    }
    for (unsigned n = 1; n <= b.full.log.size(); ++n) {
        faults.push_back({"--short=" + std::to_string(n) + ":0", "short", n});
        faults.push_back({"--short=" + std::to_string(n) + ":7", "part", n});
        faults.push_back({"--unplug=" + std::to_string(n), "unplug", n});
    }
    for (const Fault &f : faults) check_fault(b, f, kernel_driver, bus);
    std::printf("fault matrix: %zu runs on %s\n", faults.size(),
                kernel_driver ? "a token with a kernel driver, unconfigured" : "a plain token");
}

TEST(FaultMatrix, PlainToken) { run_matrix({"--token"}, false); }

// Here the open also detaches the driver and sets the configuration, and
// the close must bind the driver again. A hidapi build needs the token
// configured: unconfigured, it has no interface for the driver, and so no
// hidraw node.
TEST(FaultMatrix, TokenWithKernelDriverUnconfigured) {
    if (kHidapi)
        run_matrix({"--token", "--kernel-driver"}, true);
    else
        run_matrix({"--token", "--kernel-driver", "--unconfigured"}, true);
}

#ifdef ZMINFO_SCRIPTED_PATH
// The calls the emulator cannot make fail, through the scripted libusb.
TEST(FaultMatrix, StartListAndDescriptorReads) {
    struct Case {
        const char *bus;
        std::string out;
        std::string err;
        int status;
    };
    const ToolRun good = run_zminfo({"--token"}, kAllFacts);
    const std::string before_ids = good.result.out.substr(0, good.result.out.find("vendor_id: "));
    const Case cases[] = {
        {"", good.result.out, "", 0},
        {"init=-1", "", "USB error: Input/output error\nUSB error: Input/output error\n", 2},
        {"list=-1", "", kNoKey, 1},
        {"list=0", "", kNoKey, 1},
        {"descriptor=-1", "", kNoKey, 1},
        {"getconfig=-1", good.result.out, "", 0},
        {"vidpid=-1", before_ids, "USB error: Other/unknown error\n", 1},
    };
    for (const Case &c : cases) {
        const ProcessResult r =
            run_process({ZMINFO_SCRIPTED_PATH, "-a", "-c"},
                        {std::string("ZM_SCRIPTED_BUS=") + c.bus, "ASAN_OPTIONS=detect_leaks=1"});
        SCOPED_TRACE(c.bus);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
    }
}
#endif

}  // namespace
