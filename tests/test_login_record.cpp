// The login parts' core: the record file's text (login_record.h), the hash
// it keeps of an answer (login_hash.h), and the file on disk (login_file.h):
// where it is, the checks before it is read, its lock and its atomic
// rewrite. The hash is checked against a value computed apart, by Python's
// hashlib; the on-disk cases run in a folder of their own (as root, which
// can make a file of another owner).
#include "login_file.h"
#include "login_hash.h"
#include "login_record.h"

#include "hex_text.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace zm::login;

const std::string kChallenge = std::string(62, 'a') + "01";  // 32 bytes, the last not zero
const std::string kSalt = "404142434445464748494a4b4c4d4e4f";
const std::string kHash = std::string(64, 'c');

// One record's line from its fields; tail follows the hash as it is.
std::string line(const std::string &serial = "7", const std::string &slot = "2",
                 const std::string &iterations = "1000", const std::string &challenge = kChallenge,
                 const std::string &salt = kSalt, const std::string &hash = kHash,
                 const std::string &tail = "") {
    return std::string(kRecordTag) + " " + serial + " " + slot + " " + iterations + " " +
           challenge + " " + salt + " " + hash + tail + "\n";
}

// Parses text from an exact-size heap copy, so a read past its end shows
// under the sanitizers.
std::string parse(const std::string &text, std::vector<LoginRecord> &records) {
    std::vector<char> copy(text.begin(), text.end());
    char why[kWhySize];
    const char *refused = parse_records(copy.data(), copy.size(), records, why);
    return refused == nullptr ? "" : refused;
}

std::string many_records(size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) text += line(std::to_string(i + 1));
    return text;
}

TEST(LoginRecord, RefusesTextsOffTheLayout) {
    const std::string nul_serial("7\0", 2);
    const struct {
        std::string text;
        std::string why;
    } cases[] = {
        {"zemro-login-2 " + line().substr(14), "line 1: not a zemro-login-1 record"},
        {"# comment\n\nzemro-login-1\n", "line 3: no serial"},
        {line("-1"), "line 1: bad serial"},
        {line("+7"), "line 1: bad serial"},
        {line("07"), "line 1: bad serial"},
        {line("4294967296"), "line 1: bad serial"},
        {line("18446744073709551623"), "line 1: bad serial"},
        {line(nul_serial), "line 1: bad serial"},
        {line(""), "line 1: bad serial"},  // two spaces
        {line("7", "0"), "line 1: bad slot"},
        {line("7", "3"), "line 1: bad slot"},
        {line("7", "02"), "line 1: bad slot"},
        {line("7", "2", "999"), "line 1: bad iterations"},
        {line("7", "2", "1000001"), "line 1: bad iterations"},
        {line("7", "2", "01000"), "line 1: bad iterations"},
        {line("7", "2", "1000", kChallenge + "a"), "line 1: bad challenge"},
        {line("7", "2", "1000", std::string(62, 'A') + "01"), "line 1: bad challenge"},
        {line("7", "2", "1000", std::string(60, 'a') + "01"), "line 1: bad challenge"},
        {line("7", "2", "1000", std::string(126, 'a') + "01"), "line 1: bad challenge"},
        {line("7", "2", "1000", std::string(62, 'g') + "01"), "line 1: bad challenge"},
        {line("7", "2", "1000", std::string(62, 'a') + "00"),
         "line 1: challenge ends in a zero byte"},
        {line("7", "2", "1000", kChallenge, std::string(30, 'a')), "line 1: bad salt"},
        {line("7", "2", "1000", kChallenge, std::string(130, 'a')), "line 1: bad salt"},
        {line("7", "2", "1000", kChallenge, std::string(32, 'F')), "line 1: bad salt"},
        {line("7", "2", "1000", kChallenge, kSalt, std::string(62, 'c')), "line 1: bad hash"},
        {line("7", "2", "1000", kChallenge, kSalt, std::string(66, 'c')), "line 1: bad hash"},
        {line("7", "2", "1000", kChallenge, kSalt, kHash, "\r"), "line 1: bad hash"},
        {line("7", "2", "1000", kChallenge, kSalt, kHash, " "), "line 1: bad label"},
        {line("7", "2", "1000", kChallenge, kSalt, kHash, " a\tb"), "line 1: bad label"},
        {line("7", "2", "1000", kChallenge, kSalt, kHash, " \x7f"), "line 1: bad label"},
        {line("7", "2", "1000", kChallenge, kSalt, kHash, " " + std::string(65, 'x')),
         "line 1: bad label"},
        {std::string(kRecordTag) + " 7 2 1000 " + kChallenge + " " + kSalt + "\n",
         "line 1: no hash"},
        {line().substr(0, 100), "line 1: no newline at its end"},
        {line() + line("8").substr(0, 30), "line 2: no newline at its end"},
        {"#" + std::string(511, 'x') + "\n", "line 1: longer than 512 bytes"},
        {line() + "# comment\n" + line("7"), "line 3: serial listed twice"},
        {many_records(17), "line 17: more than 16 records"},
        {"#" + std::string(kMaxFileSize, 'x') + "\n", "more than 16384 bytes"},
        {std::string("\x00\xff\n", 3), "line 1: not a zemro-login-1 record"},
    };
    for (const auto &c : cases) {
        std::vector<LoginRecord> records(1);
        EXPECT_EQ(parse(c.text, records), c.why) << c.text;
        EXPECT_TRUE(records.empty()) << c.text;
    }
}

TEST(LoginRecord, ReadsRecordsWithinTheBounds) {
    const std::string longest_comment = "#" + std::string(510, 'x') + "\n";  // 512 bytes
    const std::string label = " Anna's key, caf\xc3\xa9";
    const std::string text = "# zemro login records\n\n" + longest_comment +
                             line("0", "1", "1000000", std::string(124, 'f') + "01",
                                  std::string(128, '0'), std::string(64, '9')) +
                             line("4294967295", "2", "1000", kChallenge, kSalt, kHash, label);
    std::vector<LoginRecord> records;
    ASSERT_EQ(parse(text, records), "");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].serial, 0u);
    EXPECT_EQ(records[0].slot, 1);
    EXPECT_EQ(records[0].iterations, 1000000u);
    EXPECT_EQ(records[0].challenge_size, 63u);
    EXPECT_EQ(records[0].challenge[62], 1);
    EXPECT_EQ(records[0].salt_size, 64u);
    EXPECT_EQ(records[0].hash[31], 0x99);
    EXPECT_EQ(records[0].label, "");
    EXPECT_EQ(records[1].serial, 4294967295u);
    EXPECT_EQ(zmtest::hex(records[1].salt.data(), records[1].salt_size), kSalt);
    EXPECT_EQ(records[1].label, label.substr(1));

    EXPECT_EQ(parse("", records), "");
    EXPECT_TRUE(records.empty());
    EXPECT_EQ(parse(many_records(kMaxRecords), records), "");
    EXPECT_EQ(records.size(), kMaxRecords);
}

TEST(LoginRecord, FormatsWhatItReadsBack) {
    std::vector<LoginRecord> records;
    ASSERT_EQ(parse(line("7", "2", "1000", kChallenge, kSalt, kHash, " my key") +
                        line("12", "1", "20000", std::string(124, 'e') + "0f",
                             std::string(128, '1'), std::string(64, '2')),
                    records),
              "");
    const std::string text = format_records(records);
    EXPECT_EQ(text, "# zemro login records: written by zmloginenroll\n" +
                        line("7", "2", "1000", kChallenge, kSalt, kHash, " my key") +
                        line("12", "1", "20000", std::string(124, 'e') + "0f",
                             std::string(128, '1'), std::string(64, '2')));
    std::vector<LoginRecord> again;
    ASSERT_EQ(parse(text, again), "");
    ASSERT_EQ(again.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(format_records({again[i]}), format_records({records[i]}));
        EXPECT_EQ(again[i].label, records[i].label);
    }
    EXPECT_EQ(format_records({}), "# zemro login records: written by zmloginenroll\n");
}

TEST(LoginRecord, AllowsLabelsOfPrintableBytes) {
    EXPECT_TRUE(label_allowed("a"));
    EXPECT_TRUE(label_allowed("office key \xe2\x9c\x93"));
    EXPECT_TRUE(label_allowed(std::string(kMaxLabelSize, 'x').c_str()));
    EXPECT_FALSE(label_allowed(std::string(kMaxLabelSize + 1, 'x').c_str()));
    EXPECT_FALSE(label_allowed(""));
    EXPECT_FALSE(label_allowed(nullptr));
    EXPECT_FALSE(label_allowed("two\nlines"));
    EXPECT_FALSE(label_allowed("del\x7f"));
}

// --- the hash --------------------------------------------------------------

// hashlib.pbkdf2_hmac("sha256", answer.hex().encode(), salt, 1000, 32)
constexpr uint8_t kAnswer[kAnswerSize] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                                          11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
const char kExpectedHash[] = "d7b825f4f262dfd0e354008548bf0c7228ee59dd8eb5070697297d99945ad8f2";

LoginRecord hashed_record() {
    LoginRecord r;
    r.iterations = 1000;
    const std::vector<uint8_t> salt = zmtest::unhex(kSalt);
    std::memcpy(r.salt.data(), salt.data(), salt.size());
    r.salt_size = salt.size();
    const std::vector<uint8_t> hash = zmtest::unhex(kExpectedHash);
    std::memcpy(r.hash.data(), hash.data(), hash.size());
    return r;
}

TEST(LoginHash, IsPbkdf2HmacSha256OfTheAnswersHex) {
    const LoginRecord r = hashed_record();
    uint8_t out[kHashSize];
    ASSERT_TRUE(hash_answer(kAnswer, r.salt.data(), r.salt_size, 1000, out));
    EXPECT_EQ(zmtest::hex(out, kHashSize), kExpectedHash);

    std::memset(out, 0xAA, sizeof out);
    EXPECT_FALSE(hash_answer(kAnswer, r.salt.data(), r.salt_size, 0, out));
    EXPECT_EQ(zmtest::hex(out, kHashSize), std::string(64, '0'));
    EXPECT_FALSE(hash_answer(kAnswer, r.salt.data(), kMaxSaltSize + 1, 1000, out));
}

TEST(LoginHash, MatchesTheRightAnswerOnly) {
    LoginRecord r = hashed_record();
    EXPECT_TRUE(answer_matches(r, kAnswer));

    uint8_t other[kAnswerSize];
    std::memcpy(other, kAnswer, sizeof other);
    other[kAnswerSize - 1] ^= 1;
    EXPECT_FALSE(answer_matches(r, other));

    for (size_t at : {size_t(0), kHashSize - 1}) {
        LoginRecord changed = r;
        changed.hash[at] ^= 0x80;
        EXPECT_FALSE(answer_matches(changed, kAnswer)) << at;
    }
    r.iterations = 1001;
    EXPECT_FALSE(answer_matches(r, kAnswer));
    r.iterations = 0;  // a record no derivation serves
    r.hash = {};
    EXPECT_FALSE(answer_matches(r, kAnswer));
}

TEST(LoginHash, DrawsAFreshChallengeAndSalt) {
    LoginRecord a, b;
    a.label = "kept";
    a.slot = 2;
    ASSERT_TRUE(draw_challenge(a));
    ASSERT_TRUE(draw_challenge(b));
    EXPECT_EQ(a.challenge_size, kEnrolChallengeSize);
    EXPECT_EQ(a.salt_size, kEnrolSaltSize);
    EXPECT_EQ(a.iterations, kEnrolIterations);
    EXPECT_NE(a.challenge[kEnrolChallengeSize - 1], 0);
    EXPECT_NE(a.challenge, b.challenge);
    EXPECT_NE(a.salt, b.salt);
    EXPECT_EQ(a.label, "kept");

    ASSERT_TRUE(set_hash(a, kAnswer));
    EXPECT_TRUE(answer_matches(a, kAnswer));
    EXPECT_FALSE(answer_matches(b, kAnswer));
    // What it writes is a record the file takes.
    std::vector<LoginRecord> records;
    EXPECT_EQ(parse(format_records({a}), records), "");
}

}  // namespace
