// zmchallenge as a process against emulated tokens: its answers compared
// with HMAC-SHA1 and AES-128 computed apart from the library (Python's
// hmac, OpenSSL's command line), its statuses and its error lines.
#include "backend.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

namespace {

// The emulator's default slot keys (zmemu --help).
const std::string kSlot1Key = "000102030405060708090a0b0c0d0e0f10111213";
const std::string kSlot2Key = "202122232425262728292a2b2c2d2e2f30313233";

std::string shell(const std::string &command) {
    const ProcessResult r = run_process({"/bin/sh", "-c", command});
    EXPECT_EQ(r.status, 0) << command << ": " << r.err;
    return r.out;
}

std::string hmac_sha1(const std::string &key_hex, const std::string &message_hex) {
    return shell(
        "python3 -c 'import hmac, hashlib, sys; print(hmac.new(bytes.fromhex(sys.argv[1]),"
        " bytes.fromhex(sys.argv[2]), hashlib.sha1).hexdigest())' " +
        key_hex + " '" + message_hex + "'");
}

// The one-block answer: the challenge's first 16 bytes, zero-padded,
// enciphered under the key's first 16 bytes.
std::string aes_block(const std::string &key_hex, std::string block_hex) {
    block_hex.resize(32, '0');
    return shell("python3 -c 'import sys; sys.stdout.buffer.write(bytes.fromhex(sys.argv[1]))' " +
                 block_hex + " | openssl enc -aes-128-ecb -nopad -K " + key_hex.substr(0, 32) +
                 " | od -An -tx1 | tr -d ' \\n'; echo");
}

std::string text_hex(const std::string &text) {
    std::string hex;
    for (unsigned char c : text) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", c);
        hex += two;
    }
    return hex;
}

// zmchallenge under zmemu on the bus; script, when given, runs in its place
// with $ZMCHALLENGE, $ZMINFO and $HOLDER set.
ProcessResult on_bus(const std::vector<std::string> &bus, const std::vector<std::string> &args,
                     const std::string &script = "") {
    std::vector<std::string> argv = {ZMEMU_PATH};
    for (const auto &w : for_backend(bus)) argv.push_back(w);
    argv.push_back("--");
    if (script.empty()) {
        argv.push_back(ZMCHALLENGE_PATH);
        argv.insert(argv.end(), args.begin(), args.end());
    } else {
        argv.insert(argv.end(), {"/bin/sh", "-c", script});
    }
    return run_process(
        argv, {std::string("ZMCHALLENGE=") + ZMCHALLENGE_PATH, std::string("ZMINFO=") + ZMINFO_PATH,
               std::string("HOLDER=") + ZM_HOLD_KEY_PATH});
}

struct Case {
    const char *name;
    std::vector<std::string> bus;
    std::vector<std::string> args;
    std::string script;
    std::string out, err;
    int status;
};

void expect_case(const Case &c) {
    SCOPED_TRACE(c.name);
    const ProcessResult r = on_bus(c.bus, c.args, c.script);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
}

TEST(Challenge, AnswersAsTheSlotKeysGiveThem) {
    const std::string abc = text_hex("abc");
    const std::vector<std::string> token = {"--token"};
    const std::string long_text(64, 'x');
    const Case cases[] = {
        {"slot 2, 20 bytes (the defaults)",
         token,
         {"0102"},
         "",
         hmac_sha1(kSlot2Key, "0102"),
         "",
         0},
        {"slot 1, 20 bytes", token, {"--slot=1", "0102"}, "", hmac_sha1(kSlot1Key, "0102"), "", 0},
        {"slot 1, 16 bytes",
         token,
         {"--slot=1", "--size=16", "00112233"},
         "",
         aes_block(kSlot1Key, "00112233"),
         "",
         0},
        {"slot 2, 16 bytes",
         token,
         {"--size=16", "AABBCCDD"},
         "",
         aes_block(kSlot2Key, "aabbccdd"),
         "",
         0},
        {"an empty challenge", token, {""}, "", hmac_sha1(kSlot2Key, ""), "", 0},
        {"text", token, {"--text", "abc"}, "", hmac_sha1(kSlot2Key, abc), "", 0},
        {"64 bytes of text",
         token,
         {"--text", long_text},
         "",
         hmac_sha1(kSlot2Key, text_hex(long_text)),
         "",
         0},
        {"standard input",
         token,
         {},
         "printf abc | $ZMCHALLENGE -",
         hmac_sha1(kSlot2Key, abc),
         "",
         0},
        {"JSON",
         token,
         {"--json", "--slot=1", "0102"},
         "",
         "{\"slot\":1,\"size\":20,\"response\":\"" + hmac_sha1(kSlot1Key, "0102").substr(0, 40) +
             "\"}\n",
         "",
         0},
        {"raw bytes",
         token,
         {},
         "$ZMCHALLENGE --raw 0102 | od -An -tx1 | tr -d ' \\n'; echo",
         hmac_sha1(kSlot2Key, "0102"),
         "",
         0},
        {"by serial, beside another token",
         {"--token", "--serial=1", "--token", "--serial=2", "--hmac-key2=ffff"},
         {"--serial-number=2", "0102"},
         "",
         hmac_sha1("ffff", "0102"),
         "",
         0},
    };
    for (const auto &c : cases) expect_case(c);
}

const std::string kTouchLine = "touch the token to answer; waiting up to 257 s\n";

// A token that asks for a touch: the line says so once and the answer
// comes; --no-touch fails at once; a stop signal ends the wait, and the
// token answers the next program.
TEST(Challenge, Touch) {
    const std::vector<std::string> touch = {"--token", "--touch=3"};
    const std::vector<std::string> forever = {"--token", "--touch=forever"};
    const std::string stop =
        "timeout --preserve-status -s %d 0.5 $ZMCHALLENGE ab; echo $?; "
        "$ZMINFO -s";
    auto stopped = [&](int signal) {
        char script[160];
        std::snprintf(script, sizeof script, stop.c_str(), signal);
        return std::string(script);
    };
    const Case cases[] = {
        {"answered", touch, {"ab"}, "", hmac_sha1(kSlot2Key, "ab"), kTouchLine, 0},
        {"refused",
         touch,
         {"--no-touch", "ab"},
         "",
         "",
         "Quastel core error: operation would block\n",
         1},
        {"interrupted",
         forever,
         {},
         stopped(SIGINT),
         "130\nserial: 1234567\n",
         kTouchLine + "Quastel core error: wait cancelled\n",
         0},
        {"terminated",
         forever,
         {},
         stopped(SIGTERM),
         "143\nserial: 1234567\n",
         kTouchLine + "Quastel core error: wait cancelled\n",
         0},
    };
    for (const auto &c : cases) expect_case(c);
}

TEST(Challenge, TokenFailures) {
    const Case cases[] = {
        {"no token",
         {"--device=1d6b:0002"},
         {"ab"},
         "",
         "",
         "Quastel core error: no zemro present\n",
         1},
        {"held by another program",
         {"--token"},
         {},
         "d=$(mktemp -d); $HOLDER 0 $d/ready & h=$!; "
         "while [ ! -e $d/ready ]; do sleep 0.01; done; "
         "$ZMCHALLENGE --wait=0 ab; s=$?; kill $h; wait $h; rm -r $d; exit $s",
         "",
         "USB error: Token in use by another program\n",
         1},
    };
    for (const auto &c : cases) expect_case(c);
}

// One line naming the fault, "try --help", status 2, nothing read from a
// token and nothing on standard output.
TEST(Challenge, UsageErrors) {
    const std::string program = ZMCHALLENGE_PATH;
    auto fault = [&](const std::string &what) { return program + ": " + what + "\ntry --help\n"; };
    const std::string not_hex =
        fault("CHALLENGE is hex: the digits 0-9 and a-f (or --text, or - for standard input)");
    const std::string bad_length =
        fault("CHALLENGE is hex: an even number of digits, at most 128 (64 bytes)");
    const struct {
        const char *name;
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {"not hex", {"zz"}, not_hex},
        {"odd digits", {"abc"}, bad_length},
        {"65 bytes", {std::string(130, 'a')}, bad_length},
        {"no challenge", {"--slot=1"}, fault("no CHALLENGE given (hex, or - for standard input)")},
        {"two challenges", {"ab", "cd"}, fault("one CHALLENGE only")},
        {"slot 3", {"--slot=3", "ab"}, fault("--slot is 1 or 2")},
        {"size 32", {"--size=32", "ab"}, fault("--size is 20 or 16")},
        {"text too long",
         {"--text", std::string(65, 'x')},
         fault("the challenge text is longer than 64 bytes")},
        {"raw and JSON", {"--raw", "--json", "ab"}, fault("--raw and --json cannot go together")},
        {"-n and --serial-number",
         {"-n", "1", "--serial-number=5", "ab"},
         fault("-n and --serial-number choose the key two ways: give one")},
        {"unknown option",
         {"--bogus", "ab"},
         program + ": unrecognized option '--bogus'\n" + "try --help\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {ZMCHALLENGE_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const ProcessResult r = run_process(argv);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, 2);
    }
    const ProcessResult r =
        run_process({"/bin/sh", "-c", "head -c 65 /dev/zero | \"$0\" -", ZMCHALLENGE_PATH});
    EXPECT_EQ(r.err, fault("the challenge on standard input is longer than 64 bytes"));
    EXPECT_EQ(r.status, 2);
}

TEST(Challenge, HelpListsEveryOptionOnStandardOutput) {
    const ProcessResult r = run_process({ZMCHALLENGE_PATH, "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    for (const char *option : {"--slot=", "--size=", "--text", "--raw", "--json", "-n N",
                               "--serial-number=", "--wait=", "--no-touch", "--help"})
        EXPECT_NE(r.out.find(option), std::string::npos) << option;
}

}  // namespace
