// zminfo as a process: (arguments, emulated bus) to (stdout, stderr, exit
// status), compared byte for byte.
#include "backend.h"
#include "expected_usage.h"
#include "tool_runner.h"

#include "zemro_ids.h"

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string kNoOption = "You must give at least one option.\n" + kUsage;
const std::string kNoKey = "Quastel core error: no zemro present\n";
// A stalled report read and a stalled report write, as each backend words them.
const std::string kPipeOnRead =
    std::string("USB error: ") + usb_text("Pipe error", "ioctl (GFEATURE): Broken pipe") + "\n";
const std::string kPipeOnWrite =
    std::string("USB error: ") + usb_text("Pipe error", "ioctl (SFEATURE): Broken pipe") + "\n";

// The token most cases run against, every fact set explicitly.
const std::vector<std::string> kToken = {
    "--token", "--serial=1234567", "--version=3.4.1", "--pgm-seq=7", "--touch-level=3",
    "--capabilities=0401020304"};

std::string hex_id(int id) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", id);
    return text;
}
const std::string kVendor = hex_id(ZM_PRIMARY_VENDOR_ID);
const std::string kProduct = hex_id(std::array<int, 10>(ZM_PRIMARY_PRODUCT_IDS)[0]);
const std::string kSecondary = hex_id(ZM_SECONDARY_VENDOR_ID) + ":" +
                               hex_id(std::array<int, 1>(ZM_SECONDARY_PRODUCT_IDS)[0]);

ProcessResult zminfo_on(std::vector<std::string> bus, const std::vector<std::string> &args,
                        Streams streams = Streams::apart) {
    bus = for_backend(bus);
    std::vector<std::string> argv = {ZMEMU_PATH};
    argv.insert(argv.end(), bus.begin(), bus.end());
    argv.push_back("--");
    argv.push_back(ZMINFO_PATH);
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, {}, streams);
}

struct Case {
    const char *name;
    std::vector<std::string> bus;
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
};

void expect_case(const Case &c) {
    SCOPED_TRACE(c.name);
    const ProcessResult r = zminfo_on(c.bus, c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
}

const std::string kAllLabelled =
    "serial: 1234567\nserial_hex: 12d687\nserial_modhex: bdthji\nversion: 3.4.1\n"
    "touch_level: 3\nprogramming_sequence: 7\nslot1_status: 1\nslot2_status: 1\n"
    "vendor_id: " + kVendor + "\nproduct_id: " + kProduct + "\n";
const std::string kAllQuiet = "1234567\n12d687\nbdthji\n3.4.1\n3\n7\n1\n1\n" + kVendor + "\n" +
                              kProduct + "\n";

TEST(Tool, OptionsWithoutDeviceAccess) {
    const Case cases[] = {
        {"nothing", kToken, {}, "", kNoOption, 0},
        {"quiet alone", kToken, {"-q"}, "", kNoOption, 0},
        {"index alone", kToken, {"-n", "1"}, "", kNoOption, 0},
        {"version ends at once", kToken, {"-s", "-V"}, "", kVersionLine, 0},
        {"help", kToken, {"-h", "-s"}, "", kUsage, 0},
    };
    for (const auto &c : cases) expect_case(c);
}

TEST(Tool, BadOptionsPrintDiagnosticThenUsage) {
    for (const auto &args : {std::vector<std::string>{"-x", "-s"}, {"-s", "-n"}}) {
        const ProcessResult r = zminfo_on(kToken, args);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 0);
        ASSERT_GT(r.err.size(), kUsage.size());
        EXPECT_EQ(r.err.substr(r.err.size() - kUsage.size()), kUsage);
        EXPECT_NE(r.err.find("option"), std::string::npos) << r.err;
    }
}

TEST(Tool, FactsInFixedOrder) {
    const Case cases[] = {
        {"decimal", kToken, {"-s"}, "serial: 1234567\n", "", 0},
        {"hex then decimal", kToken, {"-Hs"}, "serial: 1234567\nserial_hex: 12d687\n", "", 0},
        {"decimal then hex", kToken, {"-sH"}, "serial: 1234567\nserial_hex: 12d687\n", "", 0},
        {"all", kToken, {"-a"}, kAllLabelled, "", 0},
        {"all quiet", kToken, {"-a", "-q"}, kAllQuiet, "", 0},
        {"all and capabilities", kToken, {"-c", "-a"}, kAllLabelled + "capabilities: 0401020304\n",
         "", 0},
        {"non-options ignored anywhere", kToken, {"x", "-p", "y", "-i"},
         "programming_sequence: 7\nvendor_id: " + kVendor + "\n", "", 0},
        {"later index wins", with(kToken, {"--token", "--serial=99"}), {"-n", "1", "-n0", "-sq"},
         kHidapi ? "99\n" : "1234567\n", "", 0},
    };
    for (const auto &c : cases) expect_case(c);
}

TEST(Tool, SerialForms) {
    struct {
        const char *serial;
        std::string out;
    } cases[] = {
        {"291", "291\n0123\ncbde\n"},
        {"4096", "4096\n1000\nbccc\n"},
        {"0", "0\n00\ncc\n"},
        {"255", "255\nff\nvv\n"},
        // Serials of 2^31 and above are unsigned numbers, not negative ones.
        {"2147483648", "2147483648\n80000000\njccccccc\n"},
        {"4294967295", "4294967295\nffffffff\nvvvvvvvv\n"},
    };
    for (const auto &c : cases)
        expect_case({c.serial, {"--token", std::string("--serial=") + c.serial}, {"-smHq"}, c.out,
                     "", 0});
}

TEST(Tool, TouchLevelAndSlots) {
    const Case cases[] = {
        {"slot 2 only", {"--token", "--touch-level=2"}, {"-t12"},
         "touch_level: 2\nslot1_status: 0\nslot2_status: 1\n", "", 0},
        {"other bits", {"--token", "--touch-level=4660"}, {"-q", "-2", "-t", "-1"},
         "4660\n0\n0\n", "", 0},
        {"high byte", {"--token", "--touch-level=65281"}, {"-tq1"}, "65281\n1\n", "", 0},
    };
    for (const auto &c : cases) expect_case(c);
}

TEST(Tool, ChoosingAmongTokens) {
    const std::vector<std::string> two = {"--token", "--serial=11", "--token", "--serial=22"};
    const std::vector<std::string> each_family = {"--token", "--serial=11",
                                                  "--token=" + kSecondary, "--serial=33"};
    const Case cases[] = {
        // hidapi lists the emulator's devices in the reverse order.
        {"first of two", two, {"-sq"}, kHidapi ? "22\n" : "11\n", "", 0},
        {"second of two", two, {"-sq", "-n1"}, kHidapi ? "11\n" : "22\n", "", 0},
        {"beyond the last", two, {"-sq", "-n2"}, "", kNoKey, 1},
        {"negative", two, {"-sq", "-n", "-1"}, "", kNoKey, 1},
        {"index far beyond int", two, {"-sq", "-n", "4294967296"}, "", kNoKey, 1},
        {"first family first", each_family, {"-sq"}, "11\n", "", 0},
        {"second family counts apart", each_family, {"-sq", "-n1"}, "", kNoKey, 1},
        {"second family alone", {"--token=" + kSecondary, "--serial=33"}, {"-sq"}, "33\n", "", 0},
        {"other devices skipped", {"--device=1d6b:0002", "--token", "--serial=44"}, {"-sq"},
         "44\n", "", 0},
        {"no token", {"--device=1d6b:0002"}, {"-s"}, "", kNoKey, 1},
    };
    for (const auto &c : cases) expect_case(c);
}

TEST(Tool, Capabilities) {
    std::string hex = "ff";
    for (int i = 1; i < 256; ++i) {
        char byte[3];
        std::snprintf(byte, sizeof byte, "%02x", i & 0xFF);
        hex += byte;
    }
    const Case cases[] = {
        // A length byte of 255 prints 256 bytes whatever arrived: here 245.
        {"length byte 255", {"--token", "--capabilities=" + hex.substr(0, 490)}, {"-cq"},
         hex.substr(0, 490) + std::string(22, '0') + "\n", "", 0},
        // 36 chunks do not fit the tool's 255 bytes.
        {"too long", {"--token", "--capabilities=" + hex.substr(0, 500)}, {"-c"}, "",
         "Quastel core error: wrong size\n", 1},
    };
    for (const auto &c : cases) expect_case(c);
}

// Transfers of one run: 1 is the status read of the open; 2 to 8 the serial
// query (wait, chunk 0, wait, chunk 9, first response report, ending report,
// reset); 9 the status query.
TEST(Tool, FailuresAndWhatStaysPrinted) {
    const Case cases[] = {
        {"status fails after serial", with(kToken, {"--fail=transfer:9:EPIPE"}), {"-s", "-v"},
         "serial: 1234567\n",
         kPipeOnRead,
         1},
        // hidapi claims nothing, so this rule never fires there.
        {"claim refused at open", with(kToken, {"--fail=claim:1:EBUSY"}), {"-s"},
         kHidapi ? "serial: 1234567\n" : "", kHidapi ? "" : "USB error: Resource busy\n",
         kHidapi ? 0 : 1},
        {"zero-byte status read at open", with(kToken, {"--short=1:0"}), {"-v"}, "",
         "Quastel core error: no data returned from device\n", 1},
        {"bad response check", with(kToken, {"--bad-crc"}), {"-s"}, "",
         "Quastel core error: checksum mismatch\n", 1},
        {"unplugged mid-serial", with(kToken, {"--unplug=4"}), {"-v", "-s"}, "",
         std::string("USB error: ") +
             usb_text("No such device (it may have been disconnected)",
                      "ioctl (GFEATURE): No such device") + "\n",
         1},
        {"ids still follow a good status", with(kToken, {"--fail=transfer:4:EPIPE"}),
         {"-v", "-i", "-c"}, "version: 3.4.1\nvendor_id: " + kVendor + "\n",
         kPipeOnWrite,
         1},
    };
    for (const auto &c : cases) expect_case(c);
}

// A token whose state byte shows an exchange that the reset report does not
// end is refused at the open: its reports are no facts.
TEST(Tool, TokenThatStaysInAnExchangeIsRefused) {
    expect_case({"stuck", with(kToken, {"--write-pending-stuck"}), {"-s"}, "",
                 "Quastel core error: token stays in an earlier exchange\n", 1});
}

#ifdef ZMINFO_SCRIPTED_PATH
TEST(Tool, FailedStartIsReportedTwiceWithStatus2) {
    const ProcessResult r = run_process({ZMINFO_SCRIPTED_PATH, "-s"}, {"ZM_SCRIPTED_BUS=init=-1"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "USB error: Input/output error\nUSB error: Input/output error\n");
    EXPECT_EQ(r.status, 2);
}
#endif

// Standard output that cannot be written fails the run; a closed standard
// error changes nothing. Transfer 9 is the status query (see above).
TEST(Tool, OutputThatCannotBeWritten) {
    const std::string kFull = "zminfo: write error: No space left on device\n";
    const std::string kClosed = "zminfo: write error: Bad file descriptor\n";
    const std::vector<std::string> status_fails = with(kToken, {"--fail=transfer:9:EPIPE"});
    struct {
        const char *name;
        std::vector<std::string> bus;
        std::vector<std::string> args;
        Streams streams;
        std::string out;
        std::string err;
        int status;
    } cases[] = {
        {"full disk", kToken, {"-a"}, Streams::out_full, "", kFull, 1},
        {"closed", kToken, {"-s"}, Streams::out_closed, "", kClosed, 1},
        {"query failed too", status_fails, {"-s", "-v"}, Streams::out_full, "",
         kPipeOnRead + kFull,
         1},
        {"nothing to write", kToken, {"-s", "-V"}, Streams::out_closed, "", kVersionLine, 0},
        {"no token, nothing to write", {"--device=1d6b:0002"}, {"-s"}, Streams::out_full, "",
         kNoKey, 1},
        {"error stream closed", kToken, {"-s"}, Streams::err_closed, "serial: 1234567\n", "", 0},
        {"error stream closed, query failed", status_fails, {"-s", "-v"}, Streams::err_closed,
         "serial: 1234567\n", "", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const ProcessResult r = zminfo_on(c.bus, c.args, c.streams);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
    }
}

#ifdef ZMINFO_SCRIPTED_PATH
// A failed start ends with status 2 whatever becomes of standard output.
TEST(Tool, FailedStartKeepsStatus2WithOutputUnwritable) {
    for (const Streams streams : {Streams::out_full, Streams::out_closed}) {
        const ProcessResult r =
            run_process({ZMINFO_SCRIPTED_PATH, "-a"}, {"ZM_SCRIPTED_BUS=init=-1"}, streams);
        EXPECT_EQ(r.err, "USB error: Input/output error\nUSB error: Input/output error\n");
        EXPECT_EQ(r.status, 2);
    }
}
#endif

// In one stream (2>&1) the error line comes after the facts printed before
// it.
TEST(Tool, ErrorLineFollowsThePrintedFacts) {
    struct {
        const char *name;
        std::vector<std::string> bus;
        std::vector<std::string> args;
        std::string merged;
    } cases[] = {
        {"unplugged at the status query", with(kToken, {"--unplug=9"}), {"-s", "-v", "-c"},
         std::string("serial: 1234567\nUSB error: ") +
             usb_text("No such device (it may have been disconnected)",
                      "ioctl (GFEATURE): No such device") +
             "\n"},
        {"capabilities fail", with(kToken, {"--fail=transfer:4:EPIPE"}), {"-v", "-i", "-c"},
         "version: 3.4.1\nvendor_id: " + kVendor + "\nUSB error: " +
             usb_text("Pipe error", "ioctl (SFEATURE): Broken pipe") + "\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const ProcessResult r = zminfo_on(c.bus, c.args, Streams::merged);
        EXPECT_EQ(r.out, c.merged);
        EXPECT_EQ(r.status, 1);
    }
}

TEST(Tool, HelpListsTheLongOptions) {
    const ProcessResult r = zminfo_on(kToken, {"-s", "--help", "-x"});
    EXPECT_EQ(r.out, kUsage + kLongUsage);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

// Words the long options cannot take end the run before any token is looked
// at (the bus's only token would answer): a diagnostic, the usage text and
// status 2, so that a script sees the failure. A bad one-letter option
// keeps status 0 (BadOptionsPrintDiagnosticThenUsage).
TEST(Tool, LongOptionMisuse) {
    struct {
        std::vector<std::string> args;
        const char *diagnostic;  // part of the first line
    } cases[] = {
        {{"-n", "1", "--serial-number=5", "-s"}, "-n and --serial-number"},
        {{"--serial-number=5", "-s", "-n0"}, "-n and --serial-number"},
        {{"--serial-number=", "-s"}, "--serial-number takes"},
        {{"--serial-number=12x", "-s"}, "--serial-number takes"},
        {{"--serial-number=-1", "-s"}, "--serial-number takes"},
        {{"--serial-number=4294967296", "-s"}, "--serial-number takes"},
        {{"--wait=-1", "-s"}, "--wait takes"},
        {{"--wait=soon", "-s"}, "--wait takes"},
        {{"--wait=99999999", "-s"}, "--wait takes"},
        {{"--list", "-s"}, "--list takes"},
        {{"-n", "0", "--list"}, "--list takes"},
        {{"--list", "--wait=1"}, "--list takes"},
        {{"--list=1"}, "--list"},
        {{"--lost", "-s"}, "--lost"},
        {{"-s", "--wait"}, "--wait"},
    };
    for (const auto &c : cases) {
        std::string shown;
        for (const auto &a : c.args) shown += a + " ";
        SCOPED_TRACE(shown);
        const ProcessResult r = zminfo_on(with(kToken, {"--fail=open:1+:EACCES"}), c.args);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 2);
        ASSERT_GT(r.err.size(), kUsage.size());
        EXPECT_EQ(r.err.substr(r.err.size() - kUsage.size()), kUsage);
        EXPECT_EQ(r.err.find('\n') + 1, r.err.size() - kUsage.size()) << r.err;
        EXPECT_NE(r.err.substr(0, r.err.find('\n')).find(c.diagnostic), std::string::npos) << r.err;
    }
}

// --json: the selected facts as one object, keyed by the text labels, in
// their order, read back by a JSON parser.
TEST(Tool, JsonFacts) {
    using Json = nlohmann::ordered_json;
    const Json all = {{"serial", 1234567},
                      {"serial_hex", "12d687"},
                      {"serial_modhex", "bdthji"},
                      {"version", "3.4.1"},
                      {"touch_level", 3},
                      {"programming_sequence", 7},
                      {"slot1_status", 1},
                      {"slot2_status", 1},
                      {"vendor_id", kVendor},
                      {"product_id", kProduct}};
    Json with_capabilities = all;
    with_capabilities["capabilities"] = "0401020304";
    struct {
        const char *name;
        std::vector<std::string> bus;
        std::vector<std::string> args;
        Json expected;
    } cases[] = {
        {"all", kToken, {"--json", "-a"}, all},
        {"quiet changes nothing", kToken, {"-qa", "--json"}, all},
        {"all and capabilities", kToken, {"-c", "--json", "-a"}, with_capabilities},
        {"only the selected, in the fixed order", kToken, {"--json", "-2", "-m", "-I"},
         {{"serial_modhex", "bdthji"}, {"slot2_status", 1}, {"product_id", kProduct}}},
        {"largest serial stays a number", {"--token", "--serial=4294967295"}, {"-sH", "--json"},
         {{"serial", 4294967295u}, {"serial_hex", "ffffffff"}}},
        {"slots from other bits", {"--token", "--touch-level=4660"}, {"-t12", "--json"},
         {{"touch_level", 4660}, {"slot1_status", 0}, {"slot2_status", 0}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const ProcessResult r = zminfo_on(c.bus, c.args);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        ASSERT_FALSE(r.out.empty());
        EXPECT_EQ(r.out.back(), '\n');
        EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line";
        const Json got = Json::parse(r.out, nullptr, false);
        ASSERT_FALSE(got.is_discarded()) << r.out;
        EXPECT_EQ(got, c.expected) << r.out;
    }
}

// A failed --json run prints no part of a document; the error line is the
// text mode's. Transfer 9 is the status query (see above).
TEST(Tool, JsonFailureLeavesStandardOutputEmpty) {
    const Case cases[] = {
        {"status fails after serial", with(kToken, {"--fail=transfer:9:EPIPE"}),
         {"-s", "-v", "--json"}, "",
         kPipeOnRead,
         1},
        {"capabilities fail last", with(kToken, {"--fail=transfer:4:EPIPE"}),
         {"-v", "-i", "-c", "--json"}, "",
         kPipeOnWrite,
         1},
        {"no token", {"--device=1d6b:0002"}, {"--json", "-a"}, "", kNoKey, 1},
    };
    for (const auto &c : cases) expect_case(c);
}

// ---------------------------------------------------------------------
// Several tokens: the list, the choice by serial number, the access hint.

// A USB id pair as the list's table writes it.
std::string id_column(int vendor, int product) {
    char text[16];
    std::snprintf(text, sizeof text, "%04x:%04x", vendor, product);
    return text;
}
const std::string kPrimaryIds =
    id_column(ZM_PRIMARY_VENDOR_ID, std::array<int, 10>(ZM_PRIMARY_PRODUCT_IDS)[0]);
const std::string kSecondaryIds =
    id_column(ZM_SECONDARY_VENDOR_ID, std::array<int, 1>(ZM_SECONDARY_PRODUCT_IDS)[0]);

std::string access_hint(const std::string &location) {
    return "zminfo: the token at " + location +
           " is plugged in, but this user may not open its device node: install the udev rule "
           "(see PERMISSIONS in zminfo(1))\n";
}

// Both families, a device that is no token, a token without access and two
// with one serial. The emulator puts device i of n at port 1-(n-i); libusb
// lists them in this order, hidapi in the reverse.
const std::vector<std::string> kMixed = {
    "--token", "--serial=11", "--version=1.0.1",  // 1-5
    "--token=" + kSecondary, "--serial=22",       // 1-4
    "--token", "--fail=open:1+:EACCES",           // 1-3
    "--device=1d6b:0002",                         // 1-2
    "--token", "--serial=11", "--version=1.0.5",  // 1-1
};
// The first family's first and last token of kMixed in the backend's order.
const char *const kMixedFirst = kHidapi ? "1-1       11      1.0.5" : "1-5       11      1.0.1";
const char *const kMixedLast = kHidapi ? "1-5       11      1.0.1" : "1-1       11      1.0.5";
const char *const kMixedFirstQuiet = kHidapi ? "1-1  11  1.0.5" : "1-5  11  1.0.1";
const char *const kMixedLastQuiet = kHidapi ? "1-5  11  1.0.1" : "1-1  11  1.0.5";

const std::string kMixedTable =
    "family     id         index  location  serial  version\n"
    "primary    " + kPrimaryIds + "  0      " + kMixedFirst + "\n"
    "primary    " + kPrimaryIds + "  1      1-3       -       no access\n"
    "primary    " + kPrimaryIds + "  2      " + kMixedLast + "\n"
    "secondary  " + kSecondaryIds + "  -      1-4       22      3.4.0\n";

TEST(Tool, ListOfTokens) {
    const Case cases[] = {
        {"both families, no access, a serial twice", kMixed, {"--list"}, kMixedTable, "", 0},
        // Without the header the columns are as wide as their values.
        {"quiet: no header", kMixed, {"-q", "--list"},
         "primary    " + kPrimaryIds + "  0  " + kMixedFirstQuiet + "\n"
         "primary    " + kPrimaryIds + "  1  1-3  -   no access\n"
         "primary    " + kPrimaryIds + "  2  " + kMixedLastQuiet + "\n"
         "secondary  " + kSecondaryIds + "  -  1-4  22  3.4.0\n",
         "", 0},
        {"no token: the header alone", {"--device=1d6b:0002"}, {"--list"},
         "family  id  index  location  serial  version\n", "", 0},
        {"no token, quiet: nothing", {"--device=1d6b:0002"}, {"--list", "-q"}, "", "", 0},
    };
    for (const auto &c : cases) expect_case(c);
}

// hidapi lists a device once per top-level collection of its report
// descriptor: a token with three is still one token, and -n counts it once.
TEST(Tool, TokenWithSeveralCollectionsCountsOnce) {
    const std::vector<std::string> bus = {"--token", "--serial=5", "--collections=3",
                                          "--token", "--serial=6"};
    const ProcessResult listed = zminfo_on(bus, {"-q", "--list"});
    EXPECT_EQ(listed.status, 0);
    EXPECT_EQ(std::count(listed.out.begin(), listed.out.end(), '\n'), 2) << listed.out;
    const ProcessResult beyond = zminfo_on(bus, {"-n", "2", "-s"});
    EXPECT_EQ(beyond.out, "");
    EXPECT_EQ(beyond.err, kNoKey);
    EXPECT_EQ(beyond.status, 1);
}

TEST(Tool, ListAsJson) {
    using Json = nlohmann::ordered_json;
    const auto entry = [](const char *family, const std::string &ids, Json index,
                          const char *location, const char *state, Json serial, Json version) {
        const std::string vendor = ids.substr(0, 4);
        const std::string product = ids.substr(5);
        return Json{{"family", family},
                    {"vendor_id", hex_id(std::stoi(vendor, nullptr, 16))},
                    {"product_id", hex_id(std::stoi(product, nullptr, 16))},
                    {"index", index},
                    {"location", location},
                    {"state", state},
                    {"serial", serial},
                    {"version", version}};
    };
    const Json expected = Json::array({
        entry("primary", kPrimaryIds, 0, kHidapi ? "1-1" : "1-5", "ready", 11,
              kHidapi ? "1.0.5" : "1.0.1"),
        entry("primary", kPrimaryIds, 1, "1-3", "no access", nullptr, nullptr),
        entry("primary", kPrimaryIds, 2, kHidapi ? "1-5" : "1-1", "ready", 11,
              kHidapi ? "1.0.1" : "1.0.5"),
        entry("secondary", kSecondaryIds, nullptr, "1-4", "ready", 22, "3.4.0"),
    });
    for (const auto &[bus, want] : {std::pair{kMixed, expected},
                                    std::pair{std::vector<std::string>{"--device=1d6b:0002"},
                                              Json::array()}}) {
        const ProcessResult r = zminfo_on(bus, {"--json", "--list"});
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        const Json got = Json::parse(r.out, nullptr, false);
        EXPECT_EQ(got, want) << r.out;
    }
}

TEST(Tool, ChoosingBySerialNumber) {
    const std::vector<std::string> two = {"--token", "--serial=11", "--token", "--serial=22"};
    const Case cases[] = {
        {"the second family, out of -n's reach", kMixed, {"--serial-number=22", "-s", "-I"},
         "serial: 22\nproduct_id: " + kSecondary.substr(kSecondary.find(':') + 1) + "\n", "", 0},
        {"a value in the next word", two, {"--serial-number", "22", "-qs"}, "22\n", "", 0},
        {"abbreviated", two, {"--ser=11", "-qs"}, "11\n", "", 0},
        {"leading zeros past ten digits", two, {"--serial-number=0000000000022", "-qs"}, "22\n",
         "", 0},
        {"serial twice", kMixed, {"--serial-number=11", "-s"}, "",
         "Quastel core error: expected only one Zemro but several present\n", 1},
        {"nobody has it", two, {"--serial-number=33", "-s"}, "", kNoKey, 1},
        {"JSON", two, {"--serial-number=22", "--json", "-v"}, "{\"version\":\"3.4.0\"}\n", "", 0},
    };
    for (const auto &c : cases) expect_case(c);

    // No token has it and one could not be asked: the open's USB error, then
    // the hint.
    const ProcessResult r = zminfo_on(kMixed, {"--serial-number=33", "-s"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("USB error: ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.substr(r.err.find('\n') + 1), access_hint("1-3"));
}

// A token without access adds a line after the error, naming the cause and
// the fix; other failures do not.
TEST(Tool, AccessHint) {
    const std::vector<std::string> refused = {"--token", "--fail=open:1+:EACCES"};
    const std::string kDenied =
        "USB error: " +
        std::string(usb_text("Access denied (insufficient permissions)",
                             "Failed to open a device with path '/dev/hidraw0': "
                             "Permission denied")) +
        "\n";
    const Case cases[] = {
        {"first family", refused, {"-s"}, "", kDenied + access_hint("1-1"), 1},
        {"second family", {"--token=" + kSecondary, "--fail=open:1+:EACCES"}, {"-s"}, "",
         kDenied + access_hint("1-1"), 1},
        // The refused token is token 0: the second family's is not read instead.
        {"first family refused, second family there",
         {"--token", "--fail=open:1+:EACCES", "--token=" + kSecondary, "--serial=22"},
         {"-n", "0", "-s"}, "", kDenied + access_hint("1-2"), 1},
        // The open found no token at 7: a refused one elsewhere is not its business.
        {"another token chosen", kMixed, {"-n", "7", "-s"}, "", kNoKey, 1},
        {"JSON alike", refused, {"-s", "--json"}, "", kDenied + access_hint("1-1"), 1},
        {"no token at all", {"--device=1d6b:0002"}, {"-s"}, "", kNoKey, 1},
    };
    for (const auto &c : cases) expect_case(c);
}

// The emulator's counters of each device after a run, from its --stats file.
std::vector<std::string> device_stats(const std::vector<std::string> &bus,
                                      const std::vector<std::string> &args) {
    char stats[] = "/tmp/zmtool-stats-XXXXXX";
    close(mkstemp(stats));
    (void)zminfo_on(with(bus, {std::string("--stats=") + stats}), args);
    std::ifstream in(stats);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::remove(stats);
    return lines;
}

int counter(const std::string &line, const std::string &name) {
    std::smatch m;
    if (!std::regex_search(line, m, std::regex(" " + name + "=([0-9]+)"))) return -1;
    return std::stoi(m[1]);
}

// A failed open is all the tool does: no token is opened again to look
// for a refused one, the failed one included.
TEST(Tool, FailedOpenIsNotFollowedByAnotherLook) {
    const auto lines = device_stats({"--token", "--fail=transfer:1+:EPIPE", "--token"},
                                    {"-n", "0", "-s"});
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(counter(lines[listed(0, 2)], "open"), 1) << lines[listed(0, 2)];
    EXPECT_EQ(counter(lines[listed(1, 2)], "open"), 0) << lines[listed(1, 2)];
}

// --wait: a token plugged in while the tool waits is read; one that comes
// after the bound, or never, is missing as without --wait. The bounds are
// far from the plugging times, so a slow machine reads the same.
TEST(Tool, WaitForTheToken) {
    const Case cases[] = {
        {"plugged in before the bound", {"--token", "--serial=7", "--plug-at=300"},
         {"--wait=20", "-s"}, "serial: 7\n", "", 0},
        {"not waited for", {"--token", "--serial=7", "--plug-at=300"}, {"-s"}, "", kNoKey, 1},
        {"plugged in after the bound", {"--token", "--serial=7", "--plug-at=20000"},
         {"--wait=0.5", "-s"}, "", kNoKey, 1},
        {"by serial, beside another", {"--token", "--serial=1", "--token", "--serial=2",
                                       "--plug-at=300"},
         {"--serial-number=2", "--wait=20", "-sq"}, "2\n", "", 0},
        {"a second family's token", {"--token=" + kSecondary, "--serial=3", "--plug-at=300"},
         {"--wait=20", "-s", "--json"}, "{\"serial\":3}\n", "", 0},
    };
    for (const auto &c : cases) expect_case(c);
}

// zminfo run while another program (zm_hold_key, or the holder given)
// holds the token of the holder's index.
ProcessResult zminfo_while_held(const std::vector<std::string> &bus,
                                const std::vector<std::string> &args,
                                const std::string &holder = ZM_HOLD_KEY_PATH,
                                const std::string &index = "0") {
    static const char kScript[] =
        "d=$(mktemp -d) || exit 99\n"
        "\"$1\" \"$2\" \"$d/ready\" & holder=$!\n"
        "shift 2\n"
        "while [ ! -e \"$d/ready\" ] && kill -0 $holder 2>/dev/null; do sleep 0.02; done\n"
        "[ -e \"$d/ready\" ] || exit 98\n"
        "\"$@\"; status=$?\n"
        "kill $holder; wait $holder; held=$?\n"
        "rm -rf \"$d\"\n"
        "[ $held -eq 0 ] || exit 97\n"
        "exit $status\n";
    std::vector<std::string> argv = {ZMEMU_PATH};
    for (const auto &w : for_backend(bus)) argv.push_back(w);
    argv.insert(argv.end(), {"--", "/bin/sh", "-c", kScript, "sh", holder, index, ZMINFO_PATH});
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv);
}

TEST(Tool, TokenHeldByAnotherProgram) {
    // Token 0 is serial 5 at 1-2 for libusb, serial 6 at 1-1 for hidapi.
    const std::vector<std::string> two = {"--token", "--serial=5", "--token", "--serial=6"};
    const std::string held = kHidapi ? "1-1" : "1-2";
    const std::string free = kHidapi ? "1-2       5" : "1-1       6";
    const std::string free_serial = kHidapi ? "5" : "6";
    const std::string held_serial = kHidapi ? "6" : "5";
    const std::string busy = "USB error: Token in use by another program\n";
    const Case cases[] = {
        {"listed as in use, not waited for", two, {"--list"},
         "family   id         index  location  serial  version\n"
         "primary  " + kPrimaryIds + "  0      " + held + "       -       in use\n"
         "primary  " + kPrimaryIds + "  1      " + free + "       3.4.0\n",
         "", 0},
        {"the other chosen by serial", two, {"--serial-number=" + free_serial, "-sq"},
         free_serial + "\n", "", 0},
        {"by index: waited for, then in use", two, {"-s"}, "", busy, 1},
        {"by serial: waited for, then in use", two, {"--serial-number=" + held_serial, "-s"}, "",
         busy, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const ProcessResult r = zminfo_while_held(c.bus, c.args);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
    }
}

#ifdef ZM_LIBUSB_HOLD_KEY_PATH
// A libusb build's program holds a token: it has detached the token's HID
// driver, and the hidraw node is gone with it until the holder lets go.
// The token still counts where it was: listed as in use, the answer for
// its index, and the other token keeps its index.
TEST(Tool, TokenHeldByALibusbProgram) {
    // hidapi's order: serial 6 at 1-1, then serial 5 at 1-2; libusb's is
    // the reverse, so the holder's index 1 is the tool's index 0.
    const std::vector<std::string> two = {"--token", "--serial=5", "--token", "--serial=6"};
    const Case cases[] = {
        {"listed as in use, in its place", two, {"--list"},
         "family   id         index  location  serial  version\n"
         "primary  " + kPrimaryIds + "  0      1-1       -       in use\n"
         "primary  " + kPrimaryIds + "  1      1-2       5       3.4.0\n",
         "", 0},
        {"its index: waited for, then in use", two, {"-n", "0", "-s"}, "",
         "USB error: Token in use by another program\n", 1},
        {"the other keeps its index", two, {"-n", "1", "-s"}, "serial: 5\n", "", 0},
        {"the other by serial", two, {"--serial-number=5", "-sq"}, "5\n", "", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const ProcessResult r = zminfo_while_held(c.bus, c.args, ZM_LIBUSB_HOLD_KEY_PATH, "1");
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
    }
}
#endif

// The held token is unplugged while the tool waits for it: the wait ends
// at its bound with one error line, and no fact.
TEST(Tool, HeldTokenUnpluggedWhileWaitedFor) {
    const ProcessResult r =
        zminfo_while_held({"--token", "--serial=5", "--unplug-at=300"}, {"--wait=1", "-s"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err == kNoKey || r.err == "USB error: Token in use by another program\n")
        << r.err;
}

// --wait tries again after a pause, not in a loop: over one second a token
// that never answers its open's status read is opened a handful of times
// (the emulator counts the opens). The error is the last try's.
TEST(Tool, WaitSleepsBetweenTries) {
    char stats[] = "/tmp/zmtool-stats-XXXXXX";
    close(mkstemp(stats));
    const ProcessResult r = zminfo_on({"--token", "--fail=transfer:1+:EPIPE",
                                       std::string("--stats=") + stats},
                                      {"--wait=1", "-s"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("USB error: ") +
                         usb_text("Pipe error", "ioctl (GFEATURE): Broken pipe") + "\n");
    std::ifstream in(stats);
    std::stringstream text;
    text << in.rdbuf();
    std::remove(stats);
    std::smatch opens;
    const std::string counters = text.str();
    ASSERT_TRUE(std::regex_search(counters, opens, std::regex(" open=([0-9]+)"))) << counters;
    EXPECT_GE(std::stoi(opens[1]), 3) << counters;
    EXPECT_LE(std::stoi(opens[1]), 15) << counters;
}

// No emulator at all: the real libusb finds no token on this machine.
TEST(Tool, RealBusWithoutToken) {
    const ProcessResult r = run_process({ZMINFO_PATH, "-a"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kNoKey);
    EXPECT_EQ(r.status, 1);
}

}  // namespace
