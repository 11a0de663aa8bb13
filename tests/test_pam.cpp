// pam_zemro.so through the real libpam: zm_pam_probe logs a user in with a
// service file of the test's own, under zmemu. The records are written by
// Python from the emulated tokens' known keys (HMAC-SHA1, then
// PBKDF2-HMAC-SHA256 of its hex), and the rolled ones checked by Python
// too, so nothing here trusts the module's own hashing.
#include "backend.h"
#include "temp_folder.h"
#include "tool_runner.h"

#include <gtest/gtest.h>
#include <security/_pam_types.h>

#include <stdlib.h>

#include <string>
#include <vector>

namespace {

const std::string kSlot1Key = "000102030405060708090a0b0c0d0e0f10111213";  // zmemu's defaults
const std::string kSlot2Key = "202122232425262728292a2b2c2d2e2f30313233";
const std::string kOtherKey = "ffeeddccbbaa99887766";
const std::string kSerial = "1234567";  // zmemu's default serial
const std::vector<std::string> kToken = {"--token"};
const std::vector<std::string> kNoToken = {"--device=1d6b:0002"};
const std::string kCue = "info touch the token with serial 1234567\n";

// write PATH SERIAL:SLOT:KEY...: one record a token, its challenge's
//   answer hashed with PBKDF2's least count.
// check PATH SERIAL KEY: prints the answer of SERIAL's record, with KEY, to
//   its challenge; exit 1 when the record's hash is not that answer's.
const char kRecordsPy[] = R"(import hashlib, hmac, os, sys
def answer(key, challenge):
    return hmac.new(bytes.fromhex(key), challenge, hashlib.sha1).hexdigest()
def hashed(text, salt, count):
    return hashlib.pbkdf2_hmac('sha256', text.encode(), salt, count, 32).hex()
command, path = sys.argv[1], sys.argv[2]
if command == 'write':
    lines = ['# zemro login records: written by zmloginenroll\n']
    for token in sys.argv[3:]:
        serial, slot, key = token.split(':')
        challenge, salt = os.urandom(31) + b'\x5a', os.urandom(32)
        lines.append('zemro-login-1 %s %s 1000 %s %s %s\n' % (serial, slot, challenge.hex(),
                     salt.hex(), hashed(answer(key, challenge), salt, 1000)))
    open(path, 'w').write(''.join(lines))
    sys.exit(0)
for line in open(path):
    f = line.split()
    if f[:2] == ['zemro-login-1', sys.argv[3]]:
        a = answer(sys.argv[4], bytes.fromhex(f[4]))
        print(a)
        sys.exit(0 if hashed(a, bytes.fromhex(f[5]), int(f[3])) == f[6] else 1)
sys.exit(2)
)";

class Pam : public TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        if (HasFatalFailure()) return;
        records_ = dir_ + "/root.rec";
        shell("mkdir " + dir_ + "/pam.d");
        write_file("records.py", kRecordsPy);
        service("login", "");
    }
    void write_file(const std::string &name, const std::string &text) {
        FILE *f = fopen((dir_ + "/" + name).c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(text.c_str(), f);
        fclose(f);
    }
    std::string read_records() { return shell("cat " + records_); }

    // The service name: the module with control, its records in the test's
    // folder, with options besides; lines after it as given.
    void service(const std::string &name, const std::string &options, const std::string &after = "",
                 const std::string &control = "required") {
        write_file("pam.d/" + name, "auth " + control + " " + std::string(ZM_PAM_MODULE_PATH) +
                                        " file=" + dir_ + "/%u.rec " + options + "\n" + after);
    }

    // Records for tokens "SERIAL:SLOT:KEY".
    void enrol(const std::vector<std::string> &tokens) {
        std::string command = "python3 " + dir_ + "/records.py write " + records_;
        for (const auto &t : tokens) command += " " + t;
        shell(command);
    }
    // The answer that the record of serial wants from key, "" when its hash
    // is not that answer's.
    std::string python_answer(const std::string &serial, const std::string &key) {
        const ProcessResult r = run_process(
            {"/bin/sh", "-c",
             "python3 " + dir_ + "/records.py check " + records_ + " " + serial + " " + key});
        return r.status == 0 ? r.out.substr(0, r.out.size() - 1) : "";
    }

    // script under zmemu on the bus, with $PROBE the probe and its folder.
    ProcessResult under(const std::vector<std::string> &bus, const std::string &script) {
        std::vector<std::string> argv = {ZMEMU_PATH};
        for (const auto &w : for_backend(bus)) argv.push_back(w);
        argv.insert(argv.end(), {"--", "/bin/sh", "-c", script});
        return run_process(argv,
                           {"PROBE=" + std::string(ZM_PAM_PROBE_PATH) + " " + dir_ + "/pam.d"});
    }
    // One login of user by service; more: the probe's signal word.
    ProcessResult login(const std::vector<std::string> &bus, const std::string &name = "login",
                        const std::string &user = "root", const std::string &more = "") {
        return under(bus, "$PROBE " + name + " " + user + " " + more);
    }

    std::string records_;
};

// "result N" of the probe's output, or -1.
int result_of(const ProcessResult &r) {
    const size_t at = r.out.find("result ");
    return at == std::string::npos ? -1 : atoi(r.out.c_str() + at + 7);
}

size_t count_of(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The line of serial in a record file's text.
std::string line_of(const std::string &text, const std::string &serial) {
    const size_t at = text.find("zemro-login-1 " + serial + " ");
    return at == std::string::npos ? "" : text.substr(at, text.find('\n', at) - at);
}

bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// Each login of one shape: the tokens enrolled, the bus, the result, and
// which record rolled (its challenge, salt and hash new, and still right
// for its token's key by Python's reckoning).
TEST_F(Pam, LogsInWithAnEnrolledTokenAndRollsItsRecord) {
    const std::string right = kSerial + ":2:" + kSlot2Key;
    const std::string backup = "7:1:" + kOtherKey;
    const struct {
        const char *name;
        std::vector<std::string> enrolled;
        std::vector<std::string> bus;
        std::string options;
        int result;
        std::string rolled;  // the serial whose record rolled, "" none
        std::string key;     // its token's key
    } cases[] = {
        {"the right token", {right}, kToken, "", PAM_SUCCESS, kSerial, kSlot2Key},
        {"slot 1",
         {kSerial + ":1:" + kOtherKey},
         {"--token", "--hmac-key=" + kOtherKey},
         "",
         PAM_SUCCESS,
         kSerial,
         kOtherKey},
        {"the same serial, another key",
         {kSerial + ":1:" + kSlot1Key},
         {"--token", "--hmac-key=" + kOtherKey},
         "",
         PAM_AUTH_ERR,
         "",
         ""},
        {"no token", {right}, kNoToken, "", PAM_AUTHINFO_UNAVAIL, "", ""},
        {"a token not enrolled",
         {right},
         {"--token", "--serial=8"},
         "",
         PAM_AUTHINFO_UNAVAIL,
         "",
         ""},
        {"the backup alone",
         {right, backup},
         {"--token", "--serial=7", "--hmac-key=" + kOtherKey},
         "",
         PAM_SUCCESS,
         "7",
         kOtherKey},
        {"the first of two that answers right",
         {kSerial + ":2:" + kOtherKey, backup},
         {"--token", "--token", "--serial=7", "--hmac-key=" + kOtherKey},
         "",
         PAM_SUCCESS,
         "7",
         kOtherKey},
        {"plugged in within the timeout",
         {right},
         {"--token", "--plug-at=600"},
         "timeout=10",
         PAM_SUCCESS,
         kSerial,
         kSlot2Key},
        {"plugged in with no timeout",
         {right},
         {"--token", "--plug-at=600"},
         "",
         PAM_AUTHINFO_UNAVAIL,
         "",
         ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        enrol(c.enrolled);
        service("login", c.options);
        const std::string before = read_records();
        const ProcessResult r = login(c.bus);
        EXPECT_EQ(result_of(r), c.result) << r.out << r.err;
        if (c.result == PAM_SUCCESS) {
            EXPECT_TRUE(contains(r.out, "setcred 0\n")) << r.out;
        }
        const std::string after = read_records();
        for (const auto &token : c.enrolled) {
            const std::string serial = token.substr(0, token.find(':'));
            if (serial == c.rolled)
                EXPECT_NE(line_of(after, serial), line_of(before, serial));
            else
                EXPECT_EQ(line_of(after, serial), line_of(before, serial));
        }
        if (!c.rolled.empty()) {
            EXPECT_NE(python_answer(c.rolled, c.key), "");
            // The rolled record serves the next login as the first.
            EXPECT_EQ(result_of(login(c.bus)), PAM_SUCCESS);
        }
        if (c.result != PAM_SUCCESS) {
            EXPECT_TRUE(contains(r.err, "log ")) << r.err;
        }
    }
}

// The wait for a token plugged in later is counted in looks, not read
// from a clock: more than one look, then success.
TEST_F(Pam, WaitsForATokenInLooks) {
    enrol({kSerial + ":2:" + kSlot2Key});
    service("login", "timeout=10 debug");
    const ProcessResult r = login({"--token", "--plug-at=1000"});
    EXPECT_EQ(result_of(r), PAM_SUCCESS) << r.err;
    EXPECT_TRUE(contains(r.err, "enrolled token found at look ")) << r.err;
    EXPECT_FALSE(contains(r.err, "found at look 1\n")) << r.err;
}

// Two logins at once with one token each end well, one after the other on
// the record's lock, and leave a record that still serves.
TEST_F(Pam, TwoLoginsAtOnceBothSucceed) {
    enrol({kSerial + ":2:" + kSlot2Key});
    const ProcessResult r = under(kToken, "cd " + dir_ +
                                              " && { $PROBE login root > a & $PROBE login root"
                                              " > b; wait; } && cat a b");
    EXPECT_EQ(count_of(r.out, "result 0\n"), 2u) << r.out << r.err;
    EXPECT_NE(python_answer(kSerial, kSlot2Key), "");
    EXPECT_EQ(result_of(login(kToken)), PAM_SUCCESS);
}

// With cue, each exchange that waits for a touch tells of it once: the
// check and the roll. Without it, nothing is said.
TEST_F(Pam, CuesEachTouch) {
    enrol({kSerial + ":2:" + kSlot2Key});
    service("cue", "cue");
    ProcessResult r = login({"--token", "--touch=3"}, "cue");
    EXPECT_EQ(r.out, kCue + kCue + "result 0\nsetcred 0\n") << r.err;
    r = login({"--token", "--touch=3"});
    EXPECT_EQ(r.out, "result 0\nsetcred 0\n") << r.err;
    // A token that needs no touch is not cued for.
    r = login(kToken, "cue");
    EXPECT_EQ(r.out, "result 0\nsetcred 0\n") << r.err;
    // A touch not given: unavailable, after one cue.
    r = login({"--token", "--touch-abandon=3"}, "cue");
    EXPECT_EQ(r.out, kCue + "result 9\n") << r.err;
}

// A stop signal while the token waits for a touch ends the login as
// unavailable; the host's own handler gets the signal afterwards, and the
// token is left idle for the next program.
TEST_F(Pam, AStopSignalCancelsTheLoginAndReachesTheHost) {
    enrol({kSerial + ":2:" + kSlot2Key});
    const std::string before = read_records();
    service("cue", "cue");
    for (const auto &[word, number] : {std::pair{"INT", 2}, std::pair{"TERM", 15}}) {
        SCOPED_TRACE(word);
        const ProcessResult r =
            under({"--token", "--touch=forever"},
                  std::string("$PROBE cue root ") + word + " && " + ZMINFO_PATH + " -s");
        EXPECT_EQ(r.out,
                  kCue + "result 9\nsignal " + std::to_string(number) + "\nserial: 1234567\n")
            << r.err;
        EXPECT_EQ(read_records(), before);
    }
}

// No record file, or one with no record: nullok leaves the login to the
// next module (PAM_IGNORE: the stack goes on to pam_echo, which a success
// skips), else the user is not known to the module.
TEST_F(Pam, NullokIgnoresAUserWithNoRecord) {
    const std::string control = "[success=done ignore=ignore default=die]";
    const std::string next =
        "auth optional pam_echo.so the next module\n"
        "auth required pam_permit.so\n";
    service("nullok", "nullok", next, control);
    service("strict", "", next, control);
    for (const bool empty : {false, true}) {
        SCOPED_TRACE(empty ? "a file with no record" : "no file");
        if (empty) write_file("root.rec", "# zemro login records: written by zmloginenroll\n");
        ProcessResult r = login(kToken, "nullok");
        EXPECT_EQ(r.out, "info the next module\nresult 0\nsetcred 0\n") << r.err;
        r = login(kToken, "strict");
        EXPECT_EQ(r.out, "result 10\n") << r.err;
        EXPECT_TRUE(contains(r.err, "root has no token enrolled")) << r.err;
    }
    enrol({kSerial + ":2:" + kSlot2Key});
    EXPECT_EQ(login(kToken, "nullok").out, "result 0\nsetcred 0\n");
    EXPECT_EQ(result_of(login(kToken, "login", "no-such-user-zm")), PAM_USER_UNKNOWN);
}

// A record file that another could have planted is refused, and the log
// says why.
TEST_F(Pam, RefusesAFileAnotherCouldHavePlanted) {
    const struct {
        const char *name;
        std::string make;  // shell, in the folder, after a good file is written
        std::string why;   // a part of the log
    } cases[] = {
        {"writable by others", "chmod 666 root.rec", "writable"},
        {"a link", "mv root.rec good && ln -s good root.rec", "link"},
        {"garbage", "echo 'zemro-login-1 x' > root.rec", "line 1"},
        {"another's", "chown 1:1 root.rec", "owne"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        shell("rm -f " + dir_ + "/root.rec " + dir_ + "/good");
        enrol({kSerial + ":2:" + kSlot2Key});
        shell("cd " + dir_ + " && " + c.make);
        const ProcessResult r = login(kToken);
        EXPECT_EQ(result_of(r), PAM_AUTHINFO_UNAVAIL) << r.err;
        EXPECT_TRUE(contains(r.err, c.why)) << r.err;
    }
}

// An unknown option or a bad value is logged and left out; the login goes
// on with the rest.
TEST_F(Pam, LogsAndIgnoresUnknownOptions) {
    enrol({kSerial + ":2:" + kSlot2Key});
    service("login", "bogus timeout=12x timeout=601 file=");
    const ProcessResult r = login(kToken);
    EXPECT_EQ(result_of(r), PAM_SUCCESS) << r.err;
    for (const char *line : {"unknown option bogus ignored", "bad timeout=12x ignored",
                             "bad timeout=601 ignored", "empty file= ignored"})
        EXPECT_TRUE(contains(r.err, line)) << line << "\n" << r.err;
}

// debug tells what the login did, and never a challenge, a hash or an
// answer, of the record before or after its roll.
TEST_F(Pam, DebugLinesHoldNoSecret) {
    enrol({kSerial + ":2:" + kSlot2Key});
    service("login", "debug");
    const std::string before = line_of(read_records(), kSerial);
    const std::string answer_before = python_answer(kSerial, kSlot2Key);
    const ProcessResult r = login(kToken);
    EXPECT_EQ(result_of(r), PAM_SUCCESS) << r.err;
    EXPECT_TRUE(contains(r.err, "rolled the challenge")) << r.err;
    const std::string after = line_of(read_records(), kSerial);
    std::vector<std::string> secrets = {answer_before, python_answer(kSerial, kSlot2Key)};
    for (const std::string &line : {before, after}) {
        std::vector<std::string> fields;
        for (size_t at = 0; at < line.size();) {
            const size_t end = line.find(' ', at);
            fields.push_back(line.substr(at, end - at));
            at = end == std::string::npos ? line.size() : end + 1;
        }
        ASSERT_GE(fields.size(), 7u);
        secrets.push_back(fields[4]);  // the challenge
        secrets.push_back(fields[6]);  // the hash
    }
    for (const auto &s : secrets) {
        ASSERT_GE(s.size(), 32u);
        // A part of it would tell as much: its first 16 digits.
        EXPECT_FALSE(contains(r.err, s.substr(0, 16))) << s << "\n" << r.err;
    }
}

// A user's file in the user's home is read and rolled with the user's
// rights (a folder the user cannot enter stops the login; one the user
// cannot write in lets the login through, the record not rolled and a
// warning logged), one elsewhere with the module's; the token is reached
// with the module's throughout. The user lives in nss_wrapper's files alone.
TEST_F(Pam, WorksWithTheUsersRightsInTheUsersHome) {
#ifndef ZM_NSS_WRAPPER_PATH
    GTEST_SKIP() << "nss_wrapper is not installed (apt-get install libnss-wrapper)";
#else
    const std::string home = dir_ + "/home";
    write_file("passwd", "zmuser:x:4242:4242:a user:" + home + ":/bin/sh\n");
    write_file("group", "zmuser:x:4242:\n");
    shell("cd " + dir_ + " && chmod 755 . && mkdir -p home/open home/read home/shut shut && " +
          "chmod 755 home/read && chmod 700 home/shut shut && chown 4242:4242 home home/open");
    const struct {
        const char *name;
        std::string folder;
        int result;
        bool rolled;
    } cases[] = {
        {"in the home, open to the user", home + "/open", PAM_SUCCESS, true},
        {"in the home, read-only to the user", home + "/read", PAM_SUCCESS, false},
        {"in the home, shut to the user", home + "/shut", PAM_AUTHINFO_UNAVAIL, false},
        {"outside the home, shut to the user", dir_ + "/shut", PAM_SUCCESS, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        records_ = c.folder + "/zmuser.rec";
        enrol({kSerial + ":2:" + kSlot2Key});
        shell("chown 4242:4242 " + records_);
        write_file("pam.d/user", "auth required " + std::string(ZM_PAM_MODULE_PATH) +
                                     " file=" + c.folder + "/%u.rec\n");
        const std::string before = read_records();
        const ProcessResult r =
            under(kToken,
                  "LD_PRELOAD=\"$LD_PRELOAD " ZM_NSS_WRAPPER_PATH "\" NSS_WRAPPER_PASSWD=" + dir_ +
                      "/passwd NSS_WRAPPER_GROUP=" + dir_ + "/group $PROBE user zmuser");
        EXPECT_EQ(result_of(r), c.result) << r.err;
        if (c.rolled) {
            EXPECT_NE(read_records(), before) << r.err;
            EXPECT_EQ(shell("stat -c %u " + records_), "4242\n");
        } else {
            EXPECT_EQ(read_records(), before) << r.err;
            EXPECT_TRUE(contains(r.err, "Permission denied")) << r.err;
        }
        if (c.result == PAM_SUCCESS && !c.rolled) {
            EXPECT_TRUE(
                contains(r.err, "the challenge of the token with serial " + kSerial + " stays"))
                << r.err;
        }
    }
#endif
}

}  // namespace
