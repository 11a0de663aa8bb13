// The cryptsetup token plug-in against LUKS2 images and emulated tokens:
// zm_luks_probe (luks_probe.cpp) loads the built plug-in under zmemu and
// asks cryptsetup to check a keyslot with it. Each image is enrolled here,
// apart from the plug-in: the token's answer and the passphrase are
// computed with Python's hmac and hashlib, the keyslot added and the token
// imported with the cryptsetup command.
#include "backend.h"
#include "derive.h"
#include "luks_image.h"
#include "token_record.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

const std::string kSlot2Key = "202122232425262728292a2b2c2d2e2f30313233";  // zmemu's default
const std::string kSerial = "1234567";
const std::string kChallenge =
    "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf";  // 32 bytes
const std::string kSalt = "00112233445566778899aabbccddeeff";
const int kIterations = 1000;

// The passphrase as derive.h describes it, computed by Python alone.
std::string expected_passphrase(const std::string &key_hex, const std::string &pin = "",
                                bool with_pin = false) {
    std::string out = shell(
        "python3 -c 'import hmac, hashlib, sys\n"
        "key, challenge, salt, rounds, pin = sys.argv[1:6]\n"
        "answer = hmac.new(bytes.fromhex(key), bytes.fromhex(challenge), "
        "hashlib.sha1).hexdigest()\n"
        "text = answer + (hashlib.sha256(pin.encode(errors=\"surrogateescape\")).hexdigest() if "
        "sys.argv[6] == \"1\" else \"\")\n"
        "print(hashlib.pbkdf2_hmac(\"sha256\", text.encode(), bytes.fromhex(salt), int(rounds),"
        " 32).hex())' " +
        key_hex + " " + kChallenge + " " + kSalt + " " + std::to_string(kIterations) + " '" + pin +
        "' " + (with_pin ? "1" : "0"));
    if (!out.empty()) out.pop_back();
    return out;
}

struct Enrolment {
    std::string serial = kSerial;
    int slot = 2;
    std::string key = kSlot2Key;
    int keyslot = 1;
    std::optional<std::string> pin;
    std::string label;
};

Enrolment with_pin(const std::string &pin, const std::string &label = "") {
    Enrolment e;
    e.pin = pin;
    e.label = label;
    return e;
}

std::string token_json(const Enrolment &e) {
    return "{\"type\":\"zemro\",\"keyslots\":[\"" + std::to_string(e.keyslot) +
           "\"],\"zemro_serial\":" + e.serial + ",\"zemro_slot\":" + std::to_string(e.slot) +
           ",\"zemro_challenge\":\"" + kChallenge +
           "\",\"zemro_pin\":" + (e.pin ? "true" : "false") +
           ",\"zemro_kdf\":\"pbkdf2-sha256\",\"zemro_iterations\":" + std::to_string(kIterations) +
           ",\"zemro_salt\":\"" + kSalt + "\"" +
           (e.label.empty() ? "" : ",\"zemro_label\":\"" + e.label + "\"") + "}";
}

// A token enrolled into the image by hand, as the plug-in reads it.
class Luks : public LuksImageTest {
protected:
    void enrol(const Enrolment &e) {
        const std::string passphrase =
            expected_passphrase(e.key, e.pin.value_or(""), e.pin.has_value());
        ASSERT_EQ(passphrase.size(), 64u);
        std::ofstream(dir_ + "/new") << passphrase;
        std::ofstream(dir_ + "/token.json") << token_json(e);
        shell("cd " + dir_ + " && cryptsetup luksAddKey" + kFast + "--key-file pw -S " +
              std::to_string(e.keyslot) +
              " img new && cryptsetup token import "
              "--disable-external-tokens --json-file token.json img");
    }

    // zm_luks_probe on the image under zmemu on the bus; script, when
    // given, runs in its place with $PROBE (the probe, plug-in and image
    // given) and $HOLDER set.
    ProcessResult probe(const std::vector<std::string> &bus, const std::vector<std::string> &args,
                        const std::string &script = "") {
        std::vector<std::string> argv = {ZMEMU_PATH};
        for (const auto &w : for_backend(bus)) argv.push_back(w);
        argv.push_back("--");
        if (script.empty()) {
            argv.insert(argv.end(), {ZM_LUKS_PROBE_PATH, ZM_LUKS_PLUGIN_PATH, image_});
            argv.insert(argv.end(), args.begin(), args.end());
        } else {
            argv.insert(argv.end(), {"/bin/sh", "-c", script});
        }
        return run_process(argv, {std::string("PROBE=") + ZM_LUKS_PROBE_PATH + " " +
                                      ZM_LUKS_PLUGIN_PATH + " " + image_,
                                  std::string("HOLDER=") + ZM_HOLD_KEY_PATH});
    }

    // zm_luks_probe on the image with no token bus, for what needs none.
    ProcessResult probe_alone(const std::vector<std::string> &args) {
        std::vector<std::string> argv = {ZM_LUKS_PROBE_PATH, ZM_LUKS_PLUGIN_PATH, image_};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_process(argv);
    }

    // The last line of the probe: "result N".
    static std::string result(const ProcessResult &r) {
        EXPECT_EQ(r.status, 0) << r.err;
        const size_t at = r.out.rfind("result ");
        return at == std::string::npos ? "" : r.out.substr(at + 7, r.out.size() - at - 8);
    }
};

std::string errno_result(int e) { return std::to_string(-e); }

// Two tokens enrolled: token 0 (the default token, slot 2) opens keyslot 1,
// token 1 (a backup, serial 7, slot 1 with its own key) opens keyslot 2.
TEST_F(Luks, UnlocksWithTheEnrolledTokenAlone) {
    enrol({});
    Enrolment backup_token;
    backup_token.serial = "7";
    backup_token.slot = 1;
    backup_token.key = "ffeeddccbbaa";
    backup_token.keyslot = 2;
    enrol(backup_token);
    const std::vector<std::string> token = {"--token"};
    const std::vector<std::string> backup = {"--token", "--serial=7", "--hmac-key=ffeeddccbbaa"};
    const struct {
        const char *name;
        std::vector<std::string> bus;
        std::string token;
        std::string result;
    } cases[] = {
        {"the enrolled token", token, "0", "1"},
        {"the enrolled token, any token of the header", token, "any", "1"},
        {"the backup alone", backup, "any", "2"},
        {"the backup alone, the first token's", backup, "0", errno_result(EAGAIN)},
        {"the same serial with another key",
         {"--token", "--hmac-key2=ffff"},
         "0",
         errno_result(EPERM)},
        {"another serial", {"--token", "--serial=8"}, "0", errno_result(EAGAIN)},
        {"no token at all", {"--device=1d6b:0002"}, "any", errno_result(EAGAIN)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(result(probe(c.bus, {"open", c.token})), c.result);
    }
    // The passphrase still opens its keyslot once the tokens were tried.
    shell("cd " + dir_ +
          " && cryptsetup open --test-passphrase --disable-external-tokens "
          "--key-file pw img");
}

// The PIN is asked for once the token is there, and the same process then
// opens the token again with it, as cryptsetup does.
TEST_F(Luks, MixesThePinIn) {
    enrol(with_pin("1234"));
    const std::string asked = "result " + errno_result(ENOANO) + "\n";
    const struct {
        const char *name;
        std::vector<std::string> bus;
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {"the right PIN", {"--token"}, {"open", "0", "1234"}, asked + "result 1\n"},
        {"a wrong PIN", {"--token"}, {"open", "0", "1235"}, asked + "result -1\n"},
        {"no PIN", {"--token"}, {"open", "0"}, asked},
        {"no token",
         {"--device=1d6b:0002"},
         {"open", "0", "1234"},
         "result " + errno_result(EAGAIN) + "\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const ProcessResult r = probe(c.bus, c.args);
        EXPECT_EQ(r.out, c.out) << r.err;
        EXPECT_EQ(r.status, 0);
    }
}

// A token that asks for a touch is told of once, then answers; one that
// gives up waiting for the touch ends the open as timed out.
TEST_F(Luks, WaitsForATouch) {
    enrol({});
    const std::string told = "log 0 touch the token with serial 1234567\n";
    const struct {
        const char *name;
        std::vector<std::string> bus;
        std::string out;
    } cases[] = {
        {"touched", {"--token", "--touch=3"}, told + "result 1\n"},
        {"not touched",
         {"--token", "--touch-abandon=3"},
         told + "result " + errno_result(ETIMEDOUT) + "\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const ProcessResult r = probe(c.bus, {"open", "0"});
        EXPECT_EQ(r.out, c.out) << r.err;
        EXPECT_EQ(r.status, 0);
    }
}

// A token that another program holds is reported as not there, at once.
TEST_F(Luks, AHeldTokenIsNotThere) {
    enrol({});
    const ProcessResult r = probe({"--token"}, {},
                                  "d=$(mktemp -d); $HOLDER 0 $d/ready & h=$!; "
                                  "while [ ! -e $d/ready ]; do sleep 0.01; done; "
                                  "$PROBE open 0; s=$?; kill $h; wait $h; rm -r $d; exit $s");
    EXPECT_EQ(result(r), errno_result(EAGAIN));
}

TEST_F(Luks, ARemovedTokenNoLongerUnlocks) {
    enrol({});
    shell("cryptsetup token remove --token-id 0 " + image_);
    EXPECT_EQ(result(probe({"--token"}, {"open", "any"})), errno_result(ENOENT));
}

// The dump names the token, never its challenge, salt or anything derived.
TEST_F(Luks, DumpShowsTheRecord) {
    enrol(with_pin("1", "backup key"));
    const ProcessResult r = probe_alone({"dump"});
    EXPECT_EQ(result(r), "0");
    EXPECT_NE(r.out.find("log 0 \tSerial:     1234567\n"
                         "\tSlot:       2\n"
                         "\tPIN:        yes\n"
                         "\tKDF:        pbkdf2-sha256, 1000 iterations\n"
                         "\tLabel:      backup key\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find(kChallenge), std::string::npos);
    EXPECT_EQ(r.out.find(kSalt), std::string::npos);
}

// Each kind of JSON the plug-in could not use is refused on import, for
// its reason; the good record beside them is taken.
TEST_F(Luks, ImportRefusesWhatItCannotUse) {
    Enrolment enrolled;
    enrolled.keyslot = 0;  // cryptsetup takes only a token of a keyslot that exists
    const std::string good = token_json(enrolled);
    auto with = [&](const std::string &member, const std::string &value) {
        const size_t at = good.find("\"" + member + "\":");
        EXPECT_NE(at, std::string::npos) << member;
        const size_t from = at + member.size() + 3;
        const size_t to = good.find_first_of(",}", good[from] == '[' ? good.find(']', from) : from);
        return good.substr(0, from) + value + good.substr(to);
    };
    auto without = [&](const std::string &member) {
        const size_t at = good.find(",\"" + member + "\":");
        return good.substr(0, at) + good.substr(good.find_first_of(",}", at + 1));
    };
    const std::string long_hex(128, 'a');
    const struct {
        const char *name;
        std::string json;
        std::string reason;  // empty: taken
    } cases[] = {
        {"good", good, ""},
        {"a label", good.substr(0, good.size() - 1) + ",\"zemro_label\":\"\xc3\xa9t\xc3\xa9\"}",
         ""},
        {"63 bytes of challenge", with("zemro_challenge", "\"" + std::string(126, 'A') + "\""), ""},
        {"no serial", without("zemro_serial"), "zemro_serial"},
        {"serial 0", with("zemro_serial", "0"), "zemro_serial"},
        {"serial 2^32", with("zemro_serial", "4294967296"), "zemro_serial"},
        {"serial as text", with("zemro_serial", "\"1234567\""), "zemro_serial"},
        {"serial as a fraction", with("zemro_serial", "1234567.0"), "zemro_serial"},
        {"slot 3", with("zemro_slot", "3"), "zemro_slot"},
        {"slot 0", with("zemro_slot", "0"), "zemro_slot"},
        {"no keyslot", with("keyslots", "[]"), "keyslots"},
        {"keyslot twice", with("keyslots", "[\"0\",\"0\"]"), "keyslots"},
        {"challenge of 31 bytes", with("zemro_challenge", "\"" + std::string(62, 'a') + "\""),
         "zemro_challenge"},
        {"challenge of 64 bytes", with("zemro_challenge", "\"" + long_hex + "\""),
         "zemro_challenge"},
        {"challenge ending in zero",
         with("zemro_challenge", "\"" + kChallenge.substr(0, 62) + "00\""), "zemro_challenge"},
        {"challenge not hex", with("zemro_challenge", "\"" + std::string(64, 'g') + "\""),
         "zemro_challenge"},
        {"challenge of odd length", with("zemro_challenge", "\"" + kChallenge + "a\""),
         "zemro_challenge"},
        {"PIN as a number", with("zemro_pin", "0"), "zemro_pin"},
        {"unknown KDF", with("zemro_kdf", "\"pbkdf2-md5\""), "zemro_kdf"},
        {"999 iterations", with("zemro_iterations", "999"), "zemro_iterations"},
        {"10000001 iterations", with("zemro_iterations", "10000001"), "zemro_iterations"},
        {"salt of 15 bytes", with("zemro_salt", "\"" + std::string(30, 'a') + "\""), "zemro_salt"},
        {"salt not hex", with("zemro_salt", "\"0011223344556677889x\""), "zemro_salt"},
        {"label of 65 bytes",
         good.substr(0, good.size() - 1) + ",\"zemro_label\":\"" + std::string(65, 'x') + "\"}",
         "zemro_label"},
        {"label with a control character",
         good.substr(0, good.size() - 1) + ",\"zemro_label\":\"a\\u001bb\"}", "zemro_label"},
        {"label not UTF-8", good.substr(0, good.size() - 1) + ",\"zemro_label\":\"\xc3(\"}",
         "zemro_label"},
        {"label as a number", good.substr(0, good.size() - 1) + ",\"zemro_label\":1}",
         "zemro_label"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + ": " + c.json);
        const ProcessResult r = probe_alone({"import", c.json});
        if (c.reason.empty()) {
            EXPECT_EQ(r.out.find("log"), std::string::npos) << r.out;
            EXPECT_EQ(result(r).find('-'), std::string::npos) << r.out;
        } else {
            EXPECT_EQ(result(r), errno_result(EINVAL));
            EXPECT_NE(r.out.find("log 1 zemro token refused: " + c.reason), std::string::npos)
                << r.out;
        }
    }
}

TEST(LuksPlugin, VersionIsTheLibrarys) {
    const ProcessResult r = run_process({ZM_LUKS_PROBE_PATH, ZM_LUKS_PLUGIN_PATH, "-", "version"});
    EXPECT_EQ(r.out, "result " ZM_PROJECT_VERSION "\n") << r.err;
}

// The derivation pinned to Python's: the residue check runs it alone.
TEST(LuksDerive, GivesPythonsPassphrase) {
    zm::luks::TokenRecord record;
    const std::string json = token_json(with_pin("x"));
    ASSERT_EQ(zm::luks::parse_token(json.data(), json.size(), record), nullptr);
    uint8_t answer[zm::luks::kAnswerSize];
    const std::string hex = shell(
        "python3 -c 'import hmac, hashlib, sys; print(hmac.new(bytes.fromhex(sys.argv[1]),"
        " bytes.fromhex(sys.argv[2]), hashlib.sha1).hexdigest())' " +
        kSlot2Key + " " + kChallenge);
    for (size_t i = 0; i < sizeof answer; ++i)
        answer[i] = uint8_t(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    char out[zm::luks::kPassphraseSize + 1];
    for (const std::string pin : {"1234", "", "\xff\x01 long PIN text"}) {
        SCOPED_TRACE(pin);
        record.pin = true;
        ASSERT_TRUE(zm::luks::derive_passphrase(record, answer, pin.data(), pin.size(), out));
        EXPECT_EQ(out, expected_passphrase(kSlot2Key, pin, true));
    }
    record.pin = false;
    ASSERT_TRUE(zm::luks::derive_passphrase(record, answer, "ignored", 7, out));
    EXPECT_EQ(out, expected_passphrase(kSlot2Key));
}

}  // namespace
