// zmloginenroll under zmemu, its record file in a folder of the test's own.
// What it writes is checked apart from it: Python computes each token's
// answer from the file's challenge and the emulator's key, and its PBKDF2
// hash with the file's salt and count.
#include "backend.h"
#include "temp_folder.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

const std::string kSlot1Key = "000102030405060708090a0b0c0d0e0f10111213";  // zmemu's defaults
const std::string kSlot2Key = "202122232425262728292a2b2c2d2e2f30313233";
const std::string kBackupKey = "ffeeddccbbaa";  // slot 1 of the backup, serial 7
const std::vector<std::string> kToken = {"--token"};
const std::vector<std::string> kBackup = {"--token", "--serial=7", "--hmac-key=" + kBackupKey};
const std::vector<std::string> kNoToken = {"--device=1d6b:0002"};

// Whether the record of serial in file holds the PBKDF2 hash of the answer
// that key gives to its challenge: "match", "differs" or nothing.
constexpr char kCheckHash[] = R"(import hashlib, hmac, sys
for line in open(sys.argv[1]):
    f = line.rstrip('\n').split(' ', 7)
    if f[0] != 'zemro-login-1' or f[1] != sys.argv[2]:
        continue
    answer = hmac.new(bytes.fromhex(sys.argv[3]), bytes.fromhex(f[4]), hashlib.sha1).hexdigest()
    derived = hashlib.pbkdf2_hmac('sha256', answer.encode(), bytes.fromhex(f[5]), int(f[3]), 32)
    print('match' if derived.hex() == f[6] else 'differs')
)";

class Loginenroll : public TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        file_ = dir_ + "/conf/zemro/login";
    }

    // script under zmemu on the bus, in the test's folder, with $ENROL
    // (zmloginenroll) and $FILE (--file= the test's record file) set.
    ProcessResult under(const std::vector<std::string> &bus, const std::string &script) {
        std::vector<std::string> argv = {ZMEMU_PATH};
        for (const auto &w : for_backend(bus)) argv.push_back(w);
        argv.insert(argv.end(), {"--", "/bin/sh", "-c", "cd " + dir_ + " && " + script});
        return run_process(argv,
                           {std::string("ENROL=") + ZMLOGINENROLL_PATH, "FILE=--file=" + file_});
    }
    ProcessResult enrol(const std::vector<std::string> &bus, const std::string &args = "") {
        return under(bus, "$ENROL $FILE " + args);
    }
    std::string list(const std::string &args = "") {
        const ProcessResult r = under({}, "$ENROL --list $FILE " + args);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }

    std::string check_hash(uint32_t serial, const std::string &key) {
        return run_process(
                   {"/usr/bin/python3", "-c", kCheckHash, file_, std::to_string(serial), key})
            .out;
    }
    std::string record_line(uint32_t serial) {
        return shell("grep '^zemro-login-1 " + std::to_string(serial) + " ' " + file_);
    }
    std::string contents() { return shell("cat " + file_ + " 2>/dev/null; true"); }

    std::string file_;
};

mode_t mode_of(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Two tokens enrolled, listed as they were enrolled, their records' hashes
// those of their answers, the file and the folders it needed private.
TEST_F(Loginenroll, EnrolsTokensAndListsThem) {
    ProcessResult r = enrol(kToken);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "enrolled the token with serial 1234567, slot 2 for root in " + file_ + "\n");
    r = enrol(kBackup, "--slot=1 --label='backup key' --json");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "{\"serial\":7,\"slot\":1,\"label\":\"backup key\",\"user\":\"root\","
              "\"file\":\"" +
                  file_ + "\",\"replaced\":false}\n");

    EXPECT_EQ(mode_of(file_), 0600u);
    EXPECT_EQ(mode_of(dir_ + "/conf/zemro"), 0700u);
    EXPECT_EQ(mode_of(dir_ + "/conf"), 0700u);
    EXPECT_EQ(check_hash(1234567, kSlot2Key), "match\n");
    EXPECT_EQ(check_hash(7, kBackupKey), "match\n");
    EXPECT_EQ(check_hash(7, kSlot1Key), "differs\n");

    EXPECT_EQ(list(), "serial 1234567, slot 2\nserial 7, slot 1, label backup key\n");
    EXPECT_EQ(list("--json"),
              "[{\"serial\":1234567,\"slot\":2,\"label\":null},"
              "{\"serial\":7,\"slot\":1,\"label\":\"backup key\"}]\n");
}

// A serial enrolled already is refused, the file untouched, unless
// --replace: then its record is drawn anew in its place.
TEST_F(Loginenroll, ReplacesAnEnrolledSerialOnlyWhenAsked) {
    ASSERT_EQ(enrol(kToken).status, 0);
    ASSERT_EQ(enrol(kBackup, "--slot=1").status, 0);
    const std::string before = contents();
    ProcessResult r = enrol(kToken, "--json");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("serial 1234567 is enrolled already"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("\"status\":1"), std::string::npos) << r.out;
    EXPECT_EQ(contents(), before);

    r = enrol(kToken, "--replace --slot=1 --label=main");
    EXPECT_EQ(r.out, "enrolled the token with serial 1234567, slot 1 for root in " + file_ +
                         "\nits earlier record is gone\n")
        << r.err;
    EXPECT_EQ(list(), "serial 1234567, slot 1, label main\nserial 7, slot 1\n");
    EXPECT_EQ(check_hash(1234567, kSlot1Key), "match\n");
}

TEST_F(Loginenroll, RemovesARecord) {
    EXPECT_EQ(under({}, "$ENROL $FILE --remove=7").status, 1);  // no file
    ASSERT_EQ(enrol(kToken).status, 0);
    ASSERT_EQ(enrol(kBackup, "--slot=1").status, 0);
    ProcessResult r = under({}, "$ENROL $FILE --remove=1234567");
    EXPECT_EQ(r.out, "removed the token with serial 1234567 for root from " + file_ + "\n")
        << r.err;
    EXPECT_EQ(list(), "serial 7, slot 1\n");
    EXPECT_EQ(mode_of(file_), 0600u);
    r = under({}, "$ENROL $FILE --remove=1234567");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no token with serial 1234567 is enrolled"), std::string::npos) << r.err;
    EXPECT_EQ(list(), "serial 7, slot 1\n");
}

// --test logs in as the module does: the token that answered named, and
// its challenge rolled, the new hash again that of its answer.
TEST_F(Loginenroll, TestsALogin) {
    EXPECT_EQ(under(kToken, "$ENROL $FILE --test").status, 3);  // none enrolled
    ASSERT_EQ(enrol(kToken).status, 0);
    ASSERT_EQ(enrol(kBackup, "--slot=1").status, 0);
    const struct {
        const char *name;
        std::vector<std::string> bus;
        int status;
        std::string out;
    } cases[] = {
        {"the token", kToken, 0, "the token with serial 1234567 answered right\n"},
        {"the backup", kBackup, 0, "the token with serial 7 answered right\n"},
        {"the serial with another key", {"--token", "--hmac-key2=ffff"}, 1, ""},
        {"another token", {"--token", "--serial=8"}, 3, ""},
        {"no token", kNoToken, 3, ""},
        {"no touch", {"--token", "--touch-abandon=3"}, 6, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = record_line(1234567) + record_line(7);
        const ProcessResult r = under(c.bus, "$ENROL $FILE --test");
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out) << r.err;
        EXPECT_EQ(record_line(1234567) + record_line(7) != before, c.status == 0);
    }
    EXPECT_EQ(check_hash(1234567, kSlot2Key), "match\n");
    EXPECT_EQ(check_hash(7, kBackupKey), "match\n");
}

// Each failed enrolment leaves the file as it was, with its status.
TEST_F(Loginenroll, AFailedEnrolmentChangesNothing) {
    // A full file: a seventeenth record would make it unreadable to a login.
    shell("mkdir -p -m 700 " + dir_ + "/full && cd " + dir_ + "/full && for s in $(seq 16); do " +
          "echo \"zemro-login-1 $s 2 1000 $(printf '%064d' 1) $(printf '%064d' 0) " +
          "$(printf '%064d' 0)\"; done > login && chmod 600 login && printf 'x\\n' > garbage && " +
          "chmod 600 garbage && ln -s login link");
    std::string sixteen;
    for (int s = 1; s <= 16; ++s) sixteen += "serial " + std::to_string(s) + ", slot 2\n";
    ASSERT_EQ(under({}, "$ENROL --list --file=" + dir_ + "/full/login").out, sixteen);
    ASSERT_EQ(enrol(kToken).status, 0);
    const std::string before = shell("cat " + file_ + " " + dir_ + "/full/*");
    const struct {
        const char *name;
        std::vector<std::string> bus;
        std::string args;
        int status;
        std::string err;  // a part of standard error
    } cases[] = {
        {"no token", kNoToken, "--serial-number=7", 3, ""},
        {"no touch",
         {"--token", "--serial=9", "--touch-abandon=3"},
         "",
         6,
         "touch the token with serial 9; waiting up to 30 s"},
        {"a full file",
         {"--token", "--serial=99"},
         "--file=" + dir_ + "/full/login",
         1,
         "16 records, the most"},
        {"a file that does not parse", kToken, "--file=" + dir_ + "/full/garbage", 1, "garbage"},
        {"a link", kToken, "--file=" + dir_ + "/full/link", 1, "link"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const ProcessResult r = enrol(c.bus, c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(shell("cat " + file_ + " " + dir_ + "/full/*"), before);
    }
}

TEST_F(Loginenroll, RefusesMisuse) {
    for (const std::string args :
         {"--list --test", "--slot=3", "--remove=x", "--remove=4294967296", "--label=x --list",
          "--test --json", "--remove=7 --wait=1", "-n 1 --test", "--replace --remove=1", "word",
          "--file=relative", "--file=/a/%x", "--label=\"$(printf 'a\\tb')\"", "--label=''"}) {
        SCOPED_TRACE(args);
        const ProcessResult r = under({}, "$ENROL " + args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("try --help"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

// Only root names another user; a user naming themself is served.
TEST_F(Loginenroll, RefusesAnotherUserToAUserOtherThanRoot) {
    if (getuid() != 0) GTEST_SKIP() << "needs root to run a command as another user";
    shell("chmod 755 " + dir_);
    const auto as_nobody = [&](const std::string &user) {
        return run_process({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                            ZMLOGINENROLL_PATH, "--list", "--user=" + user,
                            "--file=" + dir_ + "/login"});
    };
    ProcessResult r = as_nobody("root");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("only root may work on another user's records"), std::string::npos)
        << r.err;
    r = as_nobody("nobody");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
}

#ifdef ZM_NSS_WRAPPER_PATH
// Root enrolling another user: in the user's home with the user's rights,
// so that the file and folders made are the user's and a link the user
// planted reaches nothing the user could not; outside it (a file under
// /etc, say) with root's own.
TEST_F(Loginenroll, WorksInAUsersHomeWithTheUsersRights) {
    if (getuid() != 0) GTEST_SKIP() << "needs root";
    shell("cd " + dir_ + " && chmod 711 . && mkdir -m 700 home secret etc && " +
          "chown 4242:4242 home && " + "echo 'alice:x:4242:4242:Alice:" + dir_ +
          "/home:/bin/sh' > passwd && " + "echo 'root:x:0:0:root:/root:/bin/sh' >> passwd && " +
          "printf 'alice:x:4242:\\nroot:x:0:\\n' > group");
    const std::string as_alice = std::string("LD_PRELOAD=\"$LD_PRELOAD:") + ZM_NSS_WRAPPER_PATH +
                                 "\" NSS_WRAPPER_PASSWD=passwd NSS_WRAPPER_GROUP=group $ENROL "
                                 "--user=alice ";
    ProcessResult r = under(kToken, as_alice);
    const std::string file = dir_ + "/home/.config/zemro/login";
    EXPECT_EQ(r.out, "enrolled the token with serial 1234567, slot 2 for alice in " + file + "\n")
        << r.err;
    EXPECT_EQ(shell("stat -c '%u:%g %a' " + file + " " + dir_ + "/home/.config/zemro " + dir_ +
                    "/home/.config"),
              "4242:4242 600\n4242:4242 700\n4242:4242 700\n");
    r = under(kToken, as_alice + "--test");
    EXPECT_EQ(r.out, "the token with serial 1234567 answered right\n") << r.err;
    EXPECT_EQ(shell("stat -c '%u:%g %a' " + file), "4242:4242 600\n");

    // Outside the home: root's file.
    r = under(kToken, as_alice + "--file=" + dir_ + "/etc/%u");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(shell("stat -c '%u:%g %a' " + dir_ + "/etc/alice"), "0:0 600\n");

    // The user's link into root's folder leads nowhere.
    shell("cd " + dir_ + " && rm -r home/.config && ln -s " + dir_ + "/secret home/.config");
    r = under(kToken, as_alice);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(shell("ls -A " + dir_ + "/secret"), "");
}
#endif

}  // namespace
