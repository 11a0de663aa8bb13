// zmchallenge as a process against emulated tokens: its answers compared
// with HMAC-SHA1 and AES-128 computed apart from the library (Python's
// hmac, OpenSSL's command line), its statuses and its error lines.
#include "backend.h"
#include "expected_usage.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

namespace {

// The emulator's default slot keys (zmemu --help).
const std::string kSlot1Key = "000102030405060708090a0b0c0d0e0f10111213";
// Slot 2 is the tool's default, so the cases without --slot expect answers under this key.
const std::string kSlot2Key = "202122232425262728292a2b2c2d2e2f30313233";

// The output keeps its final newline. The expected answers built from it therefore end in one too,
// just as the tool's own output does. A failing command fails the test, but whatever it printed is
// still returned.
std::string shell(const std::string &command) {
    const ProcessResult r = run_process({"/bin/sh", "-c", command});
    EXPECT_EQ(r.status, 0) << command << ": " << r.err;
    return r.out;
}

// The message is quoted so that an empty one still reaches Python as an argument; unquoted it
// would vanish and sys.argv[2] would not exist. The result is 40 hex digits and a newline.
std::string hmac_sha1(const std::string &key_hex, const std::string &message_hex) {
    return shell(
        "python3 -c 'import hmac, hashlib, sys; print(hmac.new(bytes.fromhex(sys.argv[1]),"
        " bytes.fromhex(sys.argv[2]), hashlib.sha1).hexdigest())' " +
        key_hex + " '" + message_hex + "'");
}

// The one-block answer: the challenge's first 16 bytes, zero-padded,
// enciphered under the key's first 16 bytes.
std::string aes_block(const std::string &key_hex, std::string block_hex) {
    // Pads with zero digits or cuts to 32 digits, which is one AES block: "00112233" becomes
    // 00112233 followed by 24 zeros.
    block_hex.resize(32, '0');
    // od separates the bytes with spaces and breaks lines, tr removes both, and the last echo puts
    // back the single newline that the tool's output ends with.
    return shell("python3 -c 'import sys; sys.stdout.buffer.write(bytes.fromhex(sys.argv[1]))' " +
                 block_hex + " | openssl enc -aes-128-ecb -nopad -K " + key_hex.substr(0, 32) +
                 " | od -An -tx1 | tr -d ' \\n'; echo");
}

// Going through unsigned char matters for bytes from 0x80 up: a negative char would print as
// ffffff80 and be cut to "ff". The three-character buffer holds two digits and the NUL.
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
    // Ends the emulator's own options; what follows is the command it runs.
    argv.push_back("--");
    if (script.empty()) {
        argv.push_back(ZMCHALLENGE_PATH);
        argv.insert(argv.end(), args.begin(), args.end());
    } else {
        // The args are not passed on here, so a script has to spell out the tool's arguments
        // itself.
        argv.insert(argv.end(), {"/bin/sh", "-c", script});
    }
    // The paths are set in the environment even when no script is given, which does no harm to a
    // direct run of the tool.
    return run_process(
        argv, {std::string("ZMCHALLENGE=") + ZMCHALLENGE_PATH, std::string("ZMINFO=") + ZMINFO_PATH,
               std::string("HOLDER=") + ZM_HOLD_KEY_PATH});
}

// One run and what it must give. The bus holds options for zmemu, args go to zmchallenge and are
// ignored when script is set. Both out and err are compared whole, newlines included, and with a
// script the status is that of the script's last command.
struct Case {
    const char *name;
    std::vector<std::string> bus;
    std::vector<std::string> args;
    std::string script;
    std::string out, err;
    int status;
};

// The expectations are not fatal, so a failing case shows its output, error text and status
// together and the cases after it still run.
void expect_case(const Case &c) {
    SCOPED_TRACE(c.name);
    const ProcessResult r = on_bus(c.bus, c.args, c.script);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
}

// A warning and not a failure: it goes to standard error while the answer is printed and the
// status stays 0.
const std::string kZeroEnd =
    "zmchallenge: the challenge ends in a zero byte, which the token never sees: it answers as if "
    "the zero bytes at the end were not there\n";

// The expected answers are worked out while the table is built, by running Python and OpenSSL, so
// the library takes no part in them. The tool itself first runs in the loop at the end.
TEST(Challenge, AnswersAsTheSlotKeysGiveThem) {
    const std::string abc = text_hex("abc");
    const std::vector<std::string> token = {"--token"};
    // 64 bytes is the longest challenge taken; the usage tests show 65 refused.
    const std::string long_text(64, 'x');
    // In the JSON case the substr keeps the 40 hex digits of a 20-byte answer and drops the
    // newline that hmac_sha1 returns, which would otherwise land inside the string. The raw case
    // turns the bytes back into hex before comparing.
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
        // After "--", "-" is the challenge itself, and a text may begin with '-'.
        {"the text - after --",
         token,
         {"--text", "--", "-"},
         "",
         hmac_sha1(kSlot2Key, "2d"),
         "",
         0},
        {"a text that looks like options, after --",
         token,
         {"--text", "--", "-hunter2"},
         "",
         hmac_sha1(kSlot2Key, text_hex("-hunter2")),
         "",
         0},
        // The frame carries no length: zero bytes at the end never reach the token.
        {"a zero byte at the end", token, {"0100"}, "", hmac_sha1(kSlot2Key, "01"), kZeroEnd, 0},
        {"zero bytes at the end, from standard input",
         token,
         {},
         "printf 'a\\000\\000' | $ZMCHALLENGE -",
         hmac_sha1(kSlot2Key, "61"),
         kZeroEnd,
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

// The line for a wait without --timeout. With that option the number given takes the place of 257,
// as in the cases with 5 s and 0.25 s.
const std::string kTouchLine = "touch the token to answer; waiting up to 257 s\n";

// A token that asks for a touch: the line says so once and the answer
// comes; --no-touch fails at once; a stop signal ends the wait, and the
// token answers the next program.
TEST(Challenge, Touch) {
    // This token does answer in the end, so a run that waits gets its HMAC. The one below never
    // does, and only a timeout or a signal can end the wait on it.
    const std::vector<std::string> touch = {"--token", "--touch=3"};
    const std::vector<std::string> forever = {"--token", "--touch=forever"};
    // A format for snprintf, with the signal's number as its one argument. With --preserve-status,
    // timeout passes on the tool's own status instead of 124, and echo puts it on standard output.
    // The zminfo call after it shows that the token answers again, and its success makes the
    // script's status 0.
    const std::string stop =
        "timeout --preserve-status -s %d 0.5 $ZMCHALLENGE ab; echo $?; "
        "$ZMINFO -s";
    auto stopped = [&](int signal) {
        // The finished script is a little over 70 characters, so it fits; a longer one would be
        // cut without any error here.
        char script[160];
        std::snprintf(script, sizeof script, stop.c_str(), signal);
        return std::string(script);
    };
    // Where a script is used, the tool's status is the first line of the expected output and the
    // last field is the script's status. So a timeout shows as "6" in out with status 0, SIGINT as
    // 130 (128 + 2) and SIGTERM as 143 (128 + 15).
    const Case cases[] = {
        {"answered", touch, {"ab"}, "", hmac_sha1(kSlot2Key, "ab"), kTouchLine, 0},
        {"refused",
         touch,
         {"--no-touch", "ab"},
         "",
         "",
         "Quastel core error: operation would block\n",
         6},
        // --timeout bounds the touch's wait; the token is idle after it.
        {"within --timeout",
         touch,
         {"--timeout=5", "ab"},
         "",
         hmac_sha1(kSlot2Key, "ab"),
         "touch the token to answer; waiting up to 5 s\n",
         0},
        {"past --timeout",
         forever,
         {},
         "$ZMCHALLENGE --timeout=0.25 ab; echo $?; $ZMINFO -s",
         "6\nserial: 1234567\n",
         "touch the token to answer; waiting up to 0.25 s\nQuastel core error: timeout\n",
         0},
        {"--timeout=0",
         touch,
         {"--timeout=0", "ab"},
         "",
         "",
         "Quastel core error: operation would block\n",
         6},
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

// Each failure a script branches on has its own status; with --json the
// failure is also one object on standard output.
TEST(Challenge, FailureStatuses) {
    // These texts are kept without a newline because they are used twice: inside the JSON object,
    // and on standard error with the newline added.
    const std::string no_key = "Quastel core error: no zemro present";
    const std::string busy = "USB error: Token in use by another program";
    // The wording depends on the USB backend the tests are built for, and usb_text picks the
    // matching one.
    const std::string denied =
        "USB error: " + std::string(usb_text("Access denied (insufficient permissions)",
                                             "Failed to open a device with path "
                                             "'/dev/hidraw0': Permission denied"));
    // Comes after the error line when a token is present but may not be opened; the other failures
    // print no such advice.
    const std::string hint =
        "zmchallenge: the token at 1-1 is plugged in, but this user may not open its device "
        "node: install the udev rule (see PERMISSIONS in zminfo(1))\n";
    // The holder runs in the background and the loop waits for its ready file, so the tool does
    // not start before the token is taken. The status is saved in s before the clean-up commands
    // overwrite $?, then handed on by exit. ARGS is normally unset and expands to nothing; the
    // JSON case sets it in front of this script.
    const std::string held =
        "d=$(mktemp -d); $HOLDER 0 $d/ready & h=$!; "
        "while [ ! -e $d/ready ]; do sleep 0.01; done; "
        "$ZMCHALLENGE --wait=0 $ARGS ab; s=$?; kill $h; wait $h; rm -r $d; exit $s";
    // The text is inserted without escaping, so it must not contain a double quote or a backslash.
    auto json = [](const std::string &error, int status) {
        return "{\"error\":\"" + error + "\",\"status\":" + std::to_string(status) + "}\n";
    };
    const std::vector<std::string> refused = {"--token", "--fail=open:1+:EACCES"};
    // The statuses are 3 for no token, 4 for a token in use, 5 for no access, 6 for a touch that
    // is not waited for and 1 for a failed transfer. In the cases with no token the bus still
    // holds a device, just not a token. With --json the plain error line stays on standard error.
    const Case cases[] = {
        {"no token", {"--device=1d6b:0002"}, {"ab"}, "", "", no_key + "\n", 3},
        {"no token, JSON",
         {"--device=1d6b:0002"},
         {"--json", "ab"},
         "",
         json(no_key, 3),
         no_key + "\n",
         3},
        {"held by another program", {"--token"}, {}, held, "", busy + "\n", 4},
        {"held by another program, JSON",
         {"--token"},
         {},
         "ARGS=--json; " + held,
         json(busy, 4),
         busy + "\n",
         4},
        {"no access", refused, {"ab"}, "", "", denied + "\n" + hint, 5},
        {"a touch refused, JSON",
         {"--token", "--touch=3"},
         {"--json", "--no-touch", "ab"},
         "",
         json("Quastel core error: operation would block", 6),
         "Quastel core error: operation would block\n",
         6},
        {"a stalled report",
         {"--token", "--fail=transfer:2+:EPIPE"},
         {"ab"},
         "",
         "",
         "USB error: " + std::string(usb_text("Pipe error", "ioctl (GFEATURE): Broken pipe")) +
             "\n",
         1},
    };
    for (const auto &c : cases) expect_case(c);
}

#ifndef ZM_USB_BACKEND_HIDAPI
// A driver that cannot be put back at the close: the answer read is good,
// so it stands, with status 0 and a line saying the close failed.
TEST(Challenge, FailedCloseLeavesTheAnswerStanding) {
    // The emulated token has a kernel driver bound, so the close has one to put back, and that
    // step is made to fail. The answer was already read, so it is still printed in full beside the
    // two error lines.
    expect_case({"attach fails",
                 {"--token", "--kernel-driver", "--fail=attach:1"},
                 {"0102"},
                 "",
                 hmac_sha1(kSlot2Key, "0102"),
                 "USB error: Invalid parameter\n"
                 "zmchallenge: the token was not closed cleanly; the output stands\n",
                 0});
}
#endif

// One line naming the fault, "try --help", status 2, nothing read from a
// token and nothing on standard output.
TEST(Challenge, UsageErrors) {
    // Usage errors begin with the path the tool was started by, unlike the later messages, which
    // begin with plain "zmchallenge:".
    const std::string program = ZMCHALLENGE_PATH;
    auto fault = [&](const std::string &what) { return program + ": " + what + "\ntry --help\n"; };
    const std::string not_hex =
        fault("CHALLENGE is hex: the digits 0-9 and a-f (or --text, or - for standard input)");
    // Covers both an odd count and too many digits: "abc" has 3, and 130 digits would be 65 bytes.
    // A lone "-" after "--" gets this text as well, though it is no hex digit, so the length is
    // judged before the digits.
    const std::string bad_length =
        fault("CHALLENGE is hex: an even number of digits, at most 128 (64 bytes)");
    // No bus, output or status here, because they are the same for all the cases: no token is
    // emulated, nothing is printed on standard output and the status is 2.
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
        // Judged whole: a letter that is no option makes the word a misuse,
        // never a request for the help that a letter before it would be.
        {"a text read as options",
         {"--raw", "--text", "-hunter2"},
         program + ": invalid option -- 'u'\n" + "try --help\n"},
        {"-h with a letter that is no option",
         {"-hx", "ab"},
         program + ": invalid option -- 'x'\n" + "try --help\n"},
        {"-n not a number",
         {"-n", "abc", "ab"},
         fault("-n takes a token's index: digits, such as 0")},
        {"-n empty", {"-n", "", "ab"}, fault("-n takes a token's index: digits, such as 0")},
        {"-n negative", {"-n-1", "ab"}, fault("-n takes a token's index: digits, such as 0")},
        {"- after -- is no standard input", {"--", "-"}, bad_length},
        {"--timeout beyond 256 s",
         {"--timeout=256.001", "ab"},
         fault("--timeout takes seconds up to 256, such as 15")},
        {"--timeout not a number",
         {"--timeout=soon", "ab"},
         fault("--timeout takes seconds up to 256, such as 15")},
        {"--timeout and --no-touch",
         {"--timeout=5", "--no-touch", "ab"},
         fault("--no-touch and --timeout cannot go together")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Started directly and not under zmemu, so the fault has to be found from the command line
        // alone.
        std::vector<std::string> argv = {ZMCHALLENGE_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const ProcessResult r = run_process(argv);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, 2);
    }
    // The word after the script becomes $0, which hands over the tool's path without quoting
    // trouble. The input is 65 zero bytes, one over the limit: zero bytes count towards the length
    // even though those at the end never reach the token. The pipeline's status is that of its
    // last command, the tool.
    const ProcessResult r =
        run_process({"/bin/sh", "-c", "head -c 65 /dev/zero | \"$0\" -", ZMCHALLENGE_PATH});
    EXPECT_EQ(r.err, fault("the challenge on standard input is longer than 64 bytes"));
    EXPECT_EQ(r.status, 2);
}

TEST(Challenge, HelpListsEveryOptionOnStandardOutput) {
    const ProcessResult r = run_process({ZMCHALLENGE_PATH, "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // A search for plain text, so a new option is only covered once it is added to this list. The
    // last entry has a tab before and two spaces after the dashes, so that it matches the line for
    // "--" itself and not some long option.
    for (const char *option :
         {"--slot=", "--size=", "--text", "--raw", "--json", "-n N",
          "--serial-number=", "--wait=", "--no-touch", "--timeout=", "--help", "-V", "\t--  "})
        EXPECT_NE(r.out.find(option), std::string::npos) << option;
}

// -V ends at once with the version line on standard error, as zminfo's.
TEST(Challenge, Version) {
    // The second command line shows that -V wins even with an option before it and a challenge
    // after it.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"-V"}, {"--slot=1", "-V", "ab"}}) {
        std::vector<std::string> argv = {ZMCHALLENGE_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        const ProcessResult r = run_process(argv);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, kVersionLine);
        EXPECT_EQ(r.status, 0);
    }
}

// A stop signal while the challenge is read from standard input ends the
// read at once: nothing asked, nothing printed, 128+N. The writer keeps the
// input open for long, so a read that waited on would ask the token.
TEST(Challenge, StopSignalEndsTheReadOfStandardInput) {
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        // The fifo's writer sends two digits and then keeps its end open, so the reader sees no
        // end of input and is still waiting when the signal comes after 0.3 s. Because of exec, $w
        // is the sleep itself and kill ends it at once. The tool's status is saved in s before the
        // clean-up and returned by exit.
        const std::string script =
            "d=$(mktemp -d); mkfifo $d/in; (printf ab; exec sleep 5) > $d/in & w=$!; "
            "timeout --preserve-status -s " +
            std::to_string(signal) +
            " 0.3 $ZMCHALLENGE - < $d/in; s=$?; kill $w; rm -r $d; exit $s";
        const ProcessResult r = on_bus({"--token"}, {}, script);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        // 130 for SIGINT and 143 for SIGTERM. A read that ended normally would have printed an
        // answer and given 0.
        EXPECT_EQ(r.status, 128 + signal);
    }
}

// Each command's completion function called as an interactive bash calls
// it: the line split at COMP_WORDBREAKS, where "=" is a word of its own and
// is the current word right after it. The reply, one word a line.
std::string completions(const std::string &command, const std::vector<std::string> &words) {
    std::string line = command;
    // Rebuilds the line as typed, with no space on either side of a separate "=": the words
    // --slot, = and 1 give "--slot=1". An empty last word leaves a trailing space unless it
    // follows "=", which is how a word just begun looks.
    for (const auto &w : words) line += (w == "=" || line.back() == '=' ? "" : " ") + w;
    // $0 is the completion file and the arguments are the command and its words, so COMP_WORDS
    // starts with the command and COMP_CWORD points at the last word. $1 names the function to
    // call, an underscore and the command. COMP_POINT puts the cursor at the end of the line.
    const std::vector<std::string> head = {
        "/bin/bash", "-c",
        "source \"$0\"; COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); COMP_LINE=$LINE; "
        "COMP_POINT=${#LINE}; _$1; printf '%s\\n' \"${COMPREPLY[@]}\"",
        std::string(ZM_COMPLETION_DIR) + "/" + command, command};
    const ProcessResult r = run_process(with(head, words), {"LINE=" + line});
    EXPECT_EQ(r.err, "");
    // With no replies, printf still runs its format once and prints a bare newline, which is
    // turned into an empty string here.
    return r.out == "\n" ? "" : r.out;
}

TEST(Challenge, CompletionOfValues) {
    // Where "=" is a word of its own, the reply is the value alone. Where it is not, the option is
    // part of the word being completed, so the reply must repeat it, as in "--size=16". An empty
    // reply means nothing is offered, as for a number of seconds or a serial number. The paths and
    // the user name are ones a Linux system has anyway: /dev/null and root.
    const struct {
        const char *command;
        std::vector<std::string> words;  // after the command, as bash splits them
        std::string reply;
    } cases[] = {
        {"zmchallenge", {"--slot", "="}, "1\n2\n"},
        {"zmchallenge", {"--slot", "=", ""}, "1\n2\n"},
        {"zmchallenge", {"--size", "=", "1"}, "16\n"},
        {"zmchallenge", {"--raw", "--size", "2"}, "20\n"},
        {"zmchallenge", {"--size=1"}, "--size=16\n"},  // "=" not in COMP_WORDBREAKS
        {"zmchallenge", {"--wait", "="}, ""},
        {"zmchallenge", {"--timeout", "=", ""}, ""},
        {"zmchallenge", {"--serial-number", "=", ""}, ""},
        {"zmchallenge", {"--sl"}, "--slot=\n"},
        {"zminfo", {"--wait", "="}, ""},
        {"zminfo", {"--serial-number", "=", "1"}, ""},
        {"zminfo", {"-qn", ""}, ""},
        {"zminfo", {"--li"}, "--list\n"},
        {"zmcryptenroll", {"--slot", "=", ""}, "1\n2\n"},
        {"zmcryptenroll", {"--remove", "=", "1"}, ""},
        {"zmcryptenroll", {"--label", "="}, ""},
        {"zmcryptenroll", {"--unlock-key-file", "=", "/dev/nul"}, "/dev/null\n"},
        {"zmcryptenroll", {"--unlock-key-file=/dev/nul"}, "--unlock-key-file=/dev/null\n"},
        {"zmcryptenroll", {"--re"}, "--replace\n--remove=\n"},
        {"zmcryptenroll", {"-n", ""}, ""},
        {"zmloginenroll", {"--slot", "=", ""}, "1\n2\n"},
        {"zmloginenroll", {"--file", "=", "/dev/nul"}, "/dev/null\n"},
        {"zmloginenroll", {"--file=/dev/nul"}, "--file=/dev/null\n"},
        {"zmloginenroll", {"--user", "=", "roo"}, "root\n"},
        {"zmloginenroll", {"--remove", "=", "1"}, ""},
        {"zmloginenroll", {"--re"}, "--replace\n--remove=\n"},
        {"zmloginenroll", {"--list", "x"}, ""},
    };
    for (const auto &c : cases) {
        // Needs at least one word in each case. Only the first word is shown, so cases that share
        // it are told apart by the replies in the failure message.
        SCOPED_TRACE(std::string(c.command) + " " + c.words.front());
        EXPECT_EQ(completions(c.command, c.words), c.reply);
    }
}

}  // namespace
