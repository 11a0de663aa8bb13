// zmcryptenroll against LUKS2 image files and emulated tokens. What it
// enrols is checked apart from it: unlocked through the built plug-in
// (zm_luks_probe, under zmemu) and by the cryptsetup command with the
// passphrase that Python derives from the token JSON it wrote.
#include "backend.h"
#include "luks_image.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

const std::string kSlot1Key = "000102030405060708090a0b0c0d0e0f10111213";  // zmemu's defaults
const std::string kSlot2Key = "202122232425262728292a2b2c2d2e2f30313233";
const std::string kEnrolled =
    "enrolled the token with serial 1234567, slot 2, as token 0 with keyslot 1\n";
const std::vector<std::string> kToken = {"--token"};
const std::vector<std::string> kBackup = {"--token", "--serial=7", "--hmac-key=ffeeddccbbaa"};
const std::vector<std::string> kNoToken = {"--device=1d6b:0002"};

std::string errno_result(int e) { return std::to_string(-e); }

// The image (luks_image.h), with a wrong passphrase in the file bad.
class Cryptenroll : public LuksImageTest {
protected:
    void SetUp() override {
        LuksImageTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        shell("cd " + dir_ + " && printf wrong > bad");
    }

    // script under zmemu on the bus, in the image's folder, with $ENROL
    // (zmcryptenroll) and $PROBE (the probe, plug-in and image) set.
    ProcessResult under(const std::vector<std::string> &bus, const std::string &script) {
        std::vector<std::string> argv = {ZMEMU_PATH};
        for (const auto &w : for_backend(bus)) argv.push_back(w);
        argv.insert(argv.end(), {"--", "/bin/sh", "-c", "cd " + dir_ + " && " + script});
        return run_process(argv, {std::string("ENROL=") + ZMCRYPTENROLL_PATH,
                                  std::string("PROBE=") + ZM_LUKS_PROBE_PATH + " " +
                                      ZM_LUKS_PLUGIN_PATH + " " + image_});
    }

    // zmcryptenroll with args (the image last), the unlock passphrase from pw.
    ProcessResult enrol(const std::vector<std::string> &bus, const std::string &args = "") {
        return under(bus, "$ENROL --unlock-key-file=pw " + args + " img");
    }

    // The plug-in's open of a token of the header: "result N" its last line.
    std::string plugin_open(const std::vector<std::string> &bus, const std::string &token,
                            const std::string &pin = "") {
        const ProcessResult r = under(bus, "$PROBE open " + token + " " + pin);
        EXPECT_EQ(r.status, 0) << r.err;
        const size_t at = r.out.rfind("result ");
        return at == std::string::npos ? r.out : r.out.substr(at + 7, r.out.size() - at - 8);
    }

    // Whether the passphrase Python derives from token's JSON, the key of
    // its slot and the PIN opens the token's keyslot, by the cryptsetup
    // command.
    bool python_unlocks(int token, const std::string &key, const std::string &pin = "") {
        shell(
            "cd " + dir_ + " && cryptsetup token export --token-id " + std::to_string(token) +
            " img > t.json && python3 -c 'import hmac, hashlib, json, sys\n"
            "t = json.load(open(\"t.json\"))\n"
            "answer = hmac.new(bytes.fromhex(sys.argv[1]), bytes.fromhex(t[\"zemro_challenge\"]),"
            " hashlib.sha1).hexdigest()\n"
            "text = answer + (hashlib.sha256(sys.argv[2].encode()).hexdigest() if t[\"zemro_pin\"]"
            " else \"\")\n"
            "open(\"derived\", \"w\").write(hashlib.pbkdf2_hmac(\"sha256\", text.encode(),"
            " bytes.fromhex(t[\"zemro_salt\"]), t[\"zemro_iterations\"], 32).hex())\n"
            "print(t[\"keyslots\"][0])' " +
            key + " '" + pin + "' > slot");
        return run_process({"/bin/sh", "-c",
                            "cd " + dir_ +
                                " && cryptsetup open --test-passphrase --disable-external-tokens"
                                " --key-slot $(cat slot) --key-file derived img"})
                   .status == 0;
    }

    std::string dump() { return shell("cryptsetup luksDump " + image_); }
};

// The token enrolled unlocks through the plug-in and by Python's
// derivation; a second token enrolled beside it unlocks as well, and so
// does the passphrase that was there.
TEST_F(Cryptenroll, EnrolsTokensThatUnlock) {
    ProcessResult r = enrol(kToken);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kEnrolled);
    r = enrol(kBackup, "--slot=1 --label='backup key' --json");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "{\"token\":1,\"keyslot\":2,\"serial\":7,\"slot\":1,\"pin\":false,"
              "\"replaced_token\":null}\n");
    EXPECT_EQ(plugin_open(kToken, "0"), "1");
    EXPECT_EQ(plugin_open(kToken, "any"), "1");
    EXPECT_EQ(plugin_open(kBackup, "any"), "2");
    EXPECT_EQ(plugin_open(kNoToken, "any"), errno_result(EAGAIN));
    EXPECT_TRUE(python_unlocks(0, kSlot2Key));
    EXPECT_TRUE(python_unlocks(1, "ffeeddccbbaa"));
    EXPECT_FALSE(python_unlocks(1, kSlot1Key));
    shell("cryptsetup open --test-passphrase --disable-external-tokens --key-slot 0 --key-file " +
          dir_ + "/pw " + image_);

    r = under({}, "$ENROL --list img");
    EXPECT_EQ(r.out,
              "token 0: keyslot 1, serial 1234567, slot 2, no PIN\n"
              "token 1: keyslot 2, serial 7, slot 1, no PIN, label backup key\n")
        << r.err;
    r = under({}, "$ENROL --list --json img");
    EXPECT_EQ(r.out,
              "[{\"token\":0,\"keyslot\":1,\"serial\":1234567,\"slot\":2,\"pin\":false,"
              "\"label\":null},{\"token\":1,\"keyslot\":2,\"serial\":7,\"slot\":1,"
              "\"pin\":false,\"label\":\"backup key\"}]\n")
        << r.err;
    EXPECT_EQ(under({}, "$ENROL --list --json " + dir_ + "/pw").status, 1);
}

// The unlock passphrase from standard input, one line, its newline left
// out; the PIN from the two lines after it when the passphrase is a file's.
TEST_F(Cryptenroll, ReadsThePassphraseAndPinFromStandardInput) {
    ProcessResult r = under(kToken, "printf 'pw\\nmore\\n' | $ENROL img");
    EXPECT_EQ(r.out, kEnrolled) << r.err;
    r = under(kBackup, "printf '1234\\n1234\\n' | $ENROL --pin --unlock-key-file=pw img");
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string asked = "result " + errno_result(ENOANO) + "\n";
    EXPECT_EQ(under(kBackup, "$PROBE open 1 1234").out, asked + "result 2\n");
    EXPECT_EQ(under(kBackup, "$PROBE open 1 1235").out, asked + "result -1\n");
    EXPECT_TRUE(python_unlocks(1, kSlot2Key, "1234"));
    r = under({}, "$ENROL --list img");
    EXPECT_NE(r.out.find("token 1: keyslot 2, serial 7, slot 2, PIN\n"), std::string::npos);
}

// A key file is taken whole up to 8192 bytes, any bytes; one longer is
// refused.
TEST_F(Cryptenroll, TakesAKeyFileOfTheMostBytes) {
    shell("cd " + dir_ + " && head -c 8193 /dev/urandom > long && head -c 8192 long > most && " +
          "cryptsetup luksAddKey -q --pbkdf pbkdf2 --pbkdf-force-iterations 1000 --key-file pw " +
          "--new-keyfile-size 8192 img most");
    ProcessResult r = under(kToken, "$ENROL --unlock-key-file=long img");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("the unlock key file is over 8192 bytes"), std::string::npos) << r.err;
    r = under(kToken, "$ENROL --unlock-key-file=most img");
    EXPECT_EQ(r.out, "enrolled the token with serial 1234567, slot 2, as token 0 with keyslot 2\n")
        << r.err;
}

// Each failure leaves the header as it was, with its status.
TEST_F(Cryptenroll, AFailureChangesNothing) {
    const std::string before = dump();
    const struct {
        const char *name;
        std::vector<std::string> bus;
        std::string script;
        int status;
        std::string err;  // a part of standard error
    } cases[] = {
        {"a wrong key file", kToken, "$ENROL --unlock-key-file=bad img", 1,
         "the unlock passphrase opens no keyslot"},
        {"a wrong line", kToken, "echo pW | $ENROL img", 1,
         "the unlock passphrase opens no keyslot"},
        {"no line", kToken, "$ENROL img < /dev/null", 1, "no line on standard input"},
        {"no key file", kToken, "$ENROL --unlock-key-file=none img", 1,
         "the unlock key file cannot be opened"},
        {"PINs that differ", kToken, "printf '1\\n2\\n' | $ENROL --pin --unlock-key-file=pw img", 1,
         "the two PINs differ"},
        {"a PIN and the passphrase from standard input", kToken,
         "printf 'pw\\n1\\n1\\n' | $ENROL --pin img", 2, "needs --unlock-key-file"},
        {"no token", kNoToken, "$ENROL --unlock-key-file=pw img", 3, ""},
        {"no touch",
         {"--token", "--touch-abandon=3"},
         "$ENROL --unlock-key-file=pw img",
         6,
         "touch the token with serial 1234567"},
        {"a label that is no UTF-8", kToken,
         "$ENROL --unlock-key-file=pw --label=\"$(printf 'a\\303(')\" img", 1, "zemro_label"},
        {"no LUKS header", kToken, "$ENROL --unlock-key-file=pw pw", 1, "has no LUKS2 header"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const ProcessResult r = under(c.bus, c.script);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(dump(), before);
    }
}

// With every token id taken, the keyslot added goes again: the header
// keeps no keyslot without its token, and is as it was but for its epoch.
TEST_F(Cryptenroll, TakesTheKeyslotBackWhenTheTokenCannotGoIn) {
    shell("cd " + dir_ + " && echo '{\"type\":\"other\",\"keyslots\":[]}' > other.json && " +
          "for i in $(seq 32); do cryptsetup token import --json-file other.json img; done");
    const std::string epoch = "grep -v '^Epoch:'";
    const std::string before = shell("cryptsetup luksDump " + image_ + " | " + epoch);
    const ProcessResult r = enrol(kToken);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("the token could not be added"), std::string::npos) << r.err;
    EXPECT_EQ(shell("cryptsetup luksDump " + image_ + " | " + epoch), before);
}

// A serial enrolled already is refused, unless --replace: then the new
// token and keyslot are in and the old ones gone.
TEST_F(Cryptenroll, ReplacesAnEnrolledSerialOnlyWhenAsked) {
    ASSERT_EQ(enrol(kToken).status, 0);
    const std::string before = dump();
    ProcessResult r = enrol(kToken, "--json");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("serial 1234567 is enrolled already as token 0"), std::string::npos);
    EXPECT_NE(r.out.find("\"status\":1"), std::string::npos) << r.out;
    EXPECT_EQ(dump(), before);
    r = enrol(kToken, "--replace --slot=1");
    EXPECT_EQ(r.out,
              "enrolled the token with serial 1234567, slot 1, as token 1 with keyslot 2\n"
              "removed token 0 (serial 1234567) and its keyslot 1\n")
        << r.err;
    EXPECT_EQ(under({}, "$ENROL --list img").out,
              "token 1: keyslot 2, serial 1234567, slot 1, no PIN\n");
    EXPECT_EQ(plugin_open(kToken, "any"), "2");
    EXPECT_TRUE(python_unlocks(1, kSlot1Key));
}

// --remove takes the token and its keyslot once another keyslot's
// passphrase is given, and never the last keyslot.
TEST_F(Cryptenroll, RemovesATokenButNotTheLastKeyslot) {
    ASSERT_EQ(enrol(kToken).status, 0);
    ASSERT_EQ(enrol(kBackup).status, 0);
    std::string before = dump();
    for (const std::string key : {"bad", "none"}) {
        EXPECT_EQ(under({}, "$ENROL --remove=1234567 --unlock-key-file=" + key + " img").status, 1);
        EXPECT_EQ(dump(), before);
    }
    ProcessResult r = under({}, "echo pw | $ENROL --remove=1234567 img");
    EXPECT_EQ(r.out, "removed token 0 (serial 1234567) and its keyslot 1\n") << r.err;
    EXPECT_EQ(under({}, "$ENROL --list img").out, "token 1: keyslot 2, serial 7, slot 2, no PIN\n");
    EXPECT_EQ(plugin_open(kToken, "any"), errno_result(EAGAIN));
    EXPECT_EQ(plugin_open(kBackup, "any"), "2");
    EXPECT_EQ(under({}, "$ENROL --remove=1234567 --unlock-key-file=pw img").status, 1);

    // The passphrase's keyslot gone, the backup's is the last.
    shell("cryptsetup luksRemoveKey -q --key-file " + dir_ + "/pw " + image_);
    before = dump();
    r = under({}, "$ENROL --remove=7 --unlock-key-file=pw img");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("keyslot 2 of token 1 (serial 7) is the last keyslot"), std::string::npos)
        << r.err;
    EXPECT_EQ(dump(), before);
}

// --test unlocks as the plug-in does with the tokens present, and says
// which one did.
TEST_F(Cryptenroll, TestsTheTokensPresent) {
    EXPECT_EQ(under(kToken, "$ENROL --test img").status, 3);  // none enrolled
    ASSERT_EQ(enrol(kToken).status, 0);
    ASSERT_EQ(under(kBackup, "printf '12\\n12\\n' | $ENROL --pin --unlock-key-file=pw img").status,
              0);
    const struct {
        const char *name;
        std::vector<std::string> bus;
        std::string script;
        int status;
        std::string out;
    } cases[] = {
        {"the token", kToken, "$ENROL --test img", 0,
         "token 0 (serial 1234567) unlocks keyslot 1\n"},
        {"the backup with its PIN", kBackup, "echo 12 | $ENROL --test --pin img", 0,
         "token 1 (serial 7) unlocks keyslot 2\n"},
        {"the backup with a wrong PIN", kBackup, "echo 13 | $ENROL --test --pin img", 1, ""},
        {"the backup without its PIN", kBackup, "$ENROL --test img", 1, ""},
        {"the serial with another key",
         {"--token", "--hmac-key2=ffff"},
         "$ENROL --test img",
         1,
         ""},
        {"another token", {"--token", "--serial=8"}, "$ENROL --test img", 3, ""},
        {"no token", kNoToken, "$ENROL --test img", 3, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const ProcessResult r = under(c.bus, c.script);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out) << r.err;
    }
}

// A stop signal ends the wait for the passphrase on an input that stays
// open, quietly, with 128+N. (The pause only gives the handler time to be
// in place; a signal before it ends the run with the same status.)
TEST_F(Cryptenroll, AStopSignalEndsTheWaitForThePassphrase) {
    const std::string before = dump();
    const ProcessResult r = under(kToken,
                                  "mkfifo line && exec 3<>line && { $ENROL img < line & p=$!; "
                                  "sleep 0.2; kill -TERM $p; wait $p; }");
    EXPECT_EQ(r.status, 128 + 15);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(dump(), before);
}

TEST_F(Cryptenroll, RefusesMisuse) {
    for (const std::string args :
         {"", "--list --test img", "--slot=3 img", "--remove=0 img", "--list --pin img",
          "--test --json img", "--remove=7 --serial-number=7 img", "--label=x --list img",
          "img img"}) {
        SCOPED_TRACE(args);
        const ProcessResult r = under({}, "$ENROL " + args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("try --help"), std::string::npos) << r.err;
    }
}

}  // namespace
