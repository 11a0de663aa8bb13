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
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace zm::login;

const std::string kChallenge = std::string(62, 'a') + "01";  // 32 bytes, the last not zero
// 32 hex digits, so 16 bytes, the shortest salt the parser takes: 30 digits are refused further
// down.
const std::string kSalt = "404142434445464748494a4b4c4d4e4f";
const std::string kHash = std::string(64, 'c');

// One record's line from its fields; tail follows the hash as it is.
std::string line(const std::string &serial = "7", const std::string &slot = "2",
                 const std::string &iterations = "1000", const std::string &challenge = kChallenge,
                 const std::string &salt = kSalt, const std::string &hash = kHash,
                 const std::string &tail = "") {
    // Called without arguments this is a record the parser accepts, so a test that changes one
    // field knows which field a refusal is about. Nothing is put between hash and tail: a label
    // has to bring its own leading space, and an empty field leaves two spaces in a row.
    return std::string(kRecordTag) + " " + serial + " " + slot + " " + iterations + " " +
           challenge + " " + salt + " " + hash + tail + "\n";
}

// Parses text from an exact-size heap copy, so a read past its end shows
// under the sanitizers.
std::string parse(const std::string &text, std::vector<LoginRecord> &records) {
    std::vector<char> copy(text.begin(), text.end());
    char why[kWhySize];
    // Null means the text was accepted, which becomes the empty string here. The message may lie
    // in the local buffer, so it is copied into a string before this function returns.
    const char *refused = parse_records(copy.data(), copy.size(), records, why);
    return refused == nullptr ? "" : refused;
}

// Serials run from 1 up and never repeat, so a text with too many records is refused for their
// number and not for a serial listed twice.
std::string many_records(size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) text += line(std::to_string(i + 1));
    return text;
}

TEST(LoginRecord, RefusesTextsOffTheLayout) {
    // The length is given because a string built from the bare literal would stop at the zero byte
    // and hold a valid "7".
    const std::string nul_serial("7\0", 2);
    // Rows sit just outside a bound where there is one. 4294967296 is 2^32, and
    // 18446744073709551623 is 2^64 + 7, which would pass as serial 7 if the arithmetic wrapped.
    // Challenges of 31 and 64 bytes and salts of 15 and 65 are refused, as are upper-case hex
    // digits. Some rows fix the order of the checks: the line cut at 100 characters also has a
    // short salt, yet the missing newline is reported, and the oversized text is one overlong
    // line, yet the file size is reported. Comments and empty lines count in the line numbers.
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
        // Starts with one record in it, so that finding it empty shows that a refusal clears the
        // list and does not merely leave it alone.
        std::vector<LoginRecord> records(1);
        EXPECT_EQ(parse(c.text, records), c.why) << c.text;
        EXPECT_TRUE(records.empty()) << c.text;
    }
}

TEST(LoginRecord, ReadsRecordsWithinTheBounds) {
    // The newline counts towards the limit: 1 + 510 + 1 is 512 and passes, while the 513 bytes in
    // the refusals above do not.
    const std::string longest_comment = "#" + std::string(510, 'x') + "\n";  // 512 bytes
    // The first space only separates the label from the hash and is not part of it. The label
    // itself may hold spaces, punctuation and UTF-8 bytes.
    const std::string label = " Anna's key, caf\xc3\xa9";
    // The first record takes the lowest serial and slot with the largest sizes: 126 hex digits
    // make a 63-byte challenge and 128 make a 64-byte salt. The second has the highest 32-bit
    // serial and the fewest iterations.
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
    // Index 62 is the last of the 63 bytes, from the closing "01"; the digits before it would give
    // 0xff.
    EXPECT_EQ(records[0].challenge[62], 1);
    EXPECT_EQ(records[0].salt_size, 64u);
    EXPECT_EQ(records[0].hash[31], 0x99);
    EXPECT_EQ(records[0].label, "");
    EXPECT_EQ(records[1].serial, 4294967295u);
    EXPECT_EQ(zmtest::hex(records[1].salt.data(), records[1].salt_size), kSalt);
    EXPECT_EQ(records[1].label, label.substr(1));

    // The list still holds the two records read above, so this also shows that an accepted text
    // replaces the old content. A text without records is no error.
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
    // The heading starts with "#", so the parser skips it when the text is read again. A record
    // without a label ends right after its hash: a trailing space would be read as an empty label
    // and refused.
    const std::string text = format_records(records);
    EXPECT_EQ(text, "# zemro login records: written by zmloginenroll\n" +
                        line("7", "2", "1000", kChallenge, kSalt, kHash, " my key") +
                        line("12", "1", "20000", std::string(124, 'e') + "0f",
                             std::string(128, '1'), std::string(64, '2')));
    std::vector<LoginRecord> again;
    ASSERT_EQ(parse(text, again), "");
    ASSERT_EQ(again.size(), 2u);
    // Records are compared through their formatted lines, which takes in every field the file
    // keeps without comparing unused array bytes one by one.
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(format_records({again[i]}), format_records({records[i]}));
        EXPECT_EQ(again[i].label, records[i].label);
    }
    EXPECT_EQ(format_records({}), "# zemro login records: written by zmloginenroll\n");
}

// The same rule the parser applies to a label, as a check on a C string that may be null. A
// newline has to be refused because it would end the record's line early and leave the rest of the
// label as a line of its own. Bytes above 0x7f pass, so UTF-8 text is allowed.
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
// The password of the derivation is the answer written as lower-case hex text, not its raw bytes;
// hashing the raw bytes would give another value.
const char kExpectedHash[] = "d7b825f4f262dfd0e354008548bf0c7228ee59dd8eb5070697297d99945ad8f2";

// The record that kAnswer matches, with kSalt and 1000 iterations. Only the fields the matching
// needs are filled in; serial, slot and challenge stay as they are by default.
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

    // Filled with a pattern first, so that the zeros expected below can only come from the failing
    // call, which must not leave old bytes in the output.
    std::memset(out, 0xAA, sizeof out);
    EXPECT_FALSE(hash_answer(kAnswer, r.salt.data(), r.salt_size, 0, out));
    EXPECT_EQ(zmtest::hex(out, kHashSize), std::string(64, '0'));
    // One byte over the limit has to be refused on the size alone, since the record's salt has
    // only 16 bytes set.
    EXPECT_FALSE(hash_answer(kAnswer, r.salt.data(), kMaxSaltSize + 1, 1000, out));
}

TEST(LoginHash, MatchesTheRightAnswerOnly) {
    LoginRecord r = hashed_record();
    EXPECT_TRUE(answer_matches(r, kAnswer));

    uint8_t other[kAnswerSize];
    std::memcpy(other, kAnswer, sizeof other);
    // A single changed bit in the last byte: the whole answer has to enter the hash.
    other[kAnswerSize - 1] ^= 1;
    EXPECT_FALSE(answer_matches(r, other));

    // The two ends of the stored hash, so that a comparison that skipped the first byte or stopped
    // before the last would show.
    for (size_t at : {size_t(0), kHashSize - 1}) {
        LoginRecord changed = r;
        changed.hash[at] ^= 0x80;
        EXPECT_FALSE(answer_matches(changed, kAnswer)) << at;
    }
    // Answer, salt and stored hash are unchanged; one more iteration alone gives a different hash.
    r.iterations = 1001;
    EXPECT_FALSE(answer_matches(r, kAnswer));
    r.iterations = 0;  // a record no derivation serves
    // A failed derivation leaves zeros in its output, as tested above, and this stored hash is all
    // zeros too. Comparing the bytes alone would call it a match, so the derivation's failure
    // itself has to count as a mismatch.
    r.hash = {};
    EXPECT_FALSE(answer_matches(r, kAnswer));
}

TEST(LoginHash, DrawsAFreshChallengeAndSalt) {
    LoginRecord a, b;
    a.label = "kept";
    // The parser takes only slots 1 and 2, and this record goes through it at the end of the test.
    a.slot = 2;
    ASSERT_TRUE(draw_challenge(a));
    ASSERT_TRUE(draw_challenge(b));
    EXPECT_EQ(a.challenge_size, kEnrolChallengeSize);
    EXPECT_EQ(a.salt_size, kEnrolSaltSize);
    EXPECT_EQ(a.iterations, kEnrolIterations);
    // The parser refuses a challenge that ends in a zero byte, so a drawn one must never end in
    // it.
    EXPECT_NE(a.challenge[kEnrolChallengeSize - 1], 0);
    // Two random draws of this length are equal with negligible probability, so equality here
    // means the bytes are not drawn afresh.
    EXPECT_NE(a.challenge, b.challenge);
    EXPECT_NE(a.salt, b.salt);
    EXPECT_EQ(a.label, "kept");

    // Needs the salt and iterations from draw_challenge, so the draw comes first: drawing again
    // afterwards would leave a hash that no longer fits its salt.
    ASSERT_TRUE(set_hash(a, kAnswer));
    EXPECT_TRUE(answer_matches(a, kAnswer));
    EXPECT_FALSE(answer_matches(b, kAnswer));
    // What it writes is a record the file takes.
    std::vector<LoginRecord> records;
    EXPECT_EQ(parse(format_records({a}), records), "");
}

// --- where the file is -----------------------------------------------------

TEST(LoginFile, ExpandsThePathForTheUser) {
    // PATH_MAX characters already, so the slash in front of it takes the expanded path over the
    // limit.
    const std::string long_name(PATH_MAX, 'a');
    // The home folder may be null as long as the pattern has no %h. The absolute-path check looks
    // at the expanded result, so a relative home is refused through "%h/login". User names such as
    // ".." or "a/b" are refused because they would lead to another folder than the pattern names.
    const struct {
        const char *pattern, *user, *home;
        std::string path, why;  // path when why is empty
    } cases[] = {
        {kDefaultFile, "anna", "/home/anna", "/home/anna/.config/zemro/login", ""},
        {"/etc/zemro/%u.login", "anna", nullptr, "/etc/zemro/anna.login", ""},
        {"/srv/100%%/%u%%", "anna", "/home/anna", "/srv/100%/anna%", ""},
        {"/etc/%x", "anna", "/home/anna", "", "a % sequence other than %u, %h and %%"},
        {"/etc/zemro/%", "anna", "/home/anna", "", "a % sequence other than %u, %h and %%"},
        {"/etc/zemro/%u", "..", "/home/anna", "", "a user name that cannot stand in a path"},
        {"/etc/zemro/%u", ".", "/home/anna", "", "a user name that cannot stand in a path"},
        {"/etc/zemro/%u", "a/b", "/home/anna", "", "a user name that cannot stand in a path"},
        {"%h/login", "anna", nullptr, "", "no home folder"},
        {"%h/login", "anna", "home/anna", "", "not an absolute path"},
        {"zemro/%u", "anna", "/home/anna", "", "not an absolute path"},
        {"/%u", long_name.c_str(), "/", "", "a path longer than PATH_MAX"},
    };
    for (const auto &c : cases) {
        // Not empty at the start, so the rows with a refusal also show that the path is cleared
        // and no earlier one can be used by mistake.
        std::string path = "stale";
        const char *why = expand_path(c.pattern, c.user, c.home, path);
        EXPECT_EQ(why == nullptr ? "" : why, c.why) << c.pattern;
        EXPECT_EQ(path, c.path) << c.pattern;
    }
}

// The comparison goes by whole path components: a folder whose name merely begins with the home's
// name is outside it. A slash at the end of the home makes no difference, the home counts as
// inside itself, "/" contains every absolute path, and an empty or null home contains nothing.
TEST(LoginFile, TellsWhetherAPathIsInTheHome) {
    const struct {
        const char *path, *home;
        bool under;
    } cases[] = {
        {"/home/anna/.config/zemro/login", "/home/anna", true},
        {"/home/anna/x", "/home/anna/", true},
        {"/home/anna", "/home/anna", true},
        {"/home/annabel/x", "/home/anna", false},
        {"/home/ann", "/home/anna", false},
        {"/etc/zemro/anna", "/home/anna", false},
        {"/etc/zemro/anna", "/", true},
        {"/home/anna/x", "", false},
        {"/home/anna/x", nullptr, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(is_under(c.path, c.home), c.under) << c.path << " in " << (c.home ? c.home : "");
    }
}

// --- the file on disk ----------------------------------------------------------

constexpr uid_t kUser = 1000;
// Neither root nor kUser, the two owners whose files are accepted.
constexpr uid_t kOther = 65534;

bool starts_with(const std::string &text, const std::string &start) {
    return text.compare(0, start.size(), start) == 0;
}

// A folder of the test's own, with a file of records in it.
class RecordFileTest : public TempFolderTest {
protected:
    // The base class has to run first, as the path is built from the folder in dir_.
    void SetUp() override {
        TempFolderTest::SetUp();
        path_ = dir_ + "/login";
    }

    // The mode is set by chmod after the file exists because the umask would cut bits from it at
    // creation, and the group-writable and world-writable cases need those bits. The group gets
    // the owner's number, which later checks rely on. A failed ASSERT returns from this helper
    // only, so the calling test runs on.
    void write(const std::string &path, const std::string &text, mode_t mode = 0600,
               uid_t owner = 0) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
        ASSERT_EQ(chown(path.c_str(), owner, owner), 0);
    }

    // Takes the bytes as they are, white space included. A file that cannot be opened gives an
    // empty string.
    static std::string read(const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    // Sorted because a directory is listed in no fixed order. Comparing the full list is how the
    // tests notice a temporary file left behind.
    std::vector<std::string> entries(const std::string &folder) const {
        std::vector<std::string> names;
        for (const auto &e : std::filesystem::directory_iterator(folder))
            names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string path_;
    const std::string text_ = line("7") + line("8", "1");
};

TEST_F(RecordFileTest, RefusesWhatMayNotHoldTheRecords) {
    const std::string target = dir_ + "/target";
    // A file that would be accepted by itself, so the link case is refused for being a link and
    // not for what it points to.
    write(target, text_);
    // Each file is wrong in one respect only. The writable ones belong to accepted owners, the
    // oversized one is all empty lines, which would parse, and the garbage one has two good
    // records before its bad third line. Opening a fifo for reading normally blocks until a writer
    // comes, so that case would hang if the open waited. A path below a regular file gives
    // "failed" and not "missing", which is kept for a name that is not there.
    const struct {
        const char *name;
        std::function<void(const std::string &)> make;
        Opened opened;
        std::string why;
    } cases[] = {
        {"link", [&](auto &p) { ASSERT_EQ(symlink(target.c_str(), p.c_str()), 0); },
         Opened::refused, "a symbolic link, which is not followed"},
        {"fifo", [&](auto &p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, Opened::refused,
         "not a regular file"},
        {"folder", [&](auto &p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); }, Opened::refused,
         "not a regular file"},
        {"another's", [&](auto &p) { write(p, text_, 0600, kOther); }, Opened::refused,
         "owned by another user"},
        {"group-writable", [&](auto &p) { write(p, text_, 0620, kUser); }, Opened::refused,
         "writable by its group or by others"},
        {"world-writable", [&](auto &p) { write(p, text_, 0602); }, Opened::refused,
         "writable by its group or by others"},
        {"too large", [&](auto &p) { write(p, std::string(kMaxFileSize + 1, '\n'), 0600); },
         Opened::refused, "larger than 16384 bytes"},
        {"garbage", [&](auto &p) { write(p, text_ + "zemro-login-1 9 2\n", 0600, kUser); },
         Opened::refused, "line 3: no iterations"},
        {"missing", [](auto &) {}, Opened::missing, "no such file"},
        {"below a file", [&](auto &) {}, Opened::failed, "open: Not a directory"},
    };
    for (const auto &c : cases) {
        const std::string path =
            std::string(c.name) == "below a file" ? target + "/login" : dir_ + "/" + c.name;
        c.make(path);
        // Whether or not the lock is asked for, the answer is the same, and a file that is turned
        // down leaves no descriptor and no records in the result.
        for (const bool lock : {false, true}) {
            RecordFile file;
            std::string why;
            EXPECT_EQ(open_records(path, kUser, lock, file, why), c.opened) << c.name;
            EXPECT_EQ(why, path + ": " + c.why) << c.name;
            EXPECT_EQ(file.fd, -1) << c.name;
            EXPECT_TRUE(file.records.empty()) << c.name;
        }
    }
}

TEST_F(RecordFileTest, ReadsTheUsersOrRootsFileAndHoldsItsLock) {
    for (const uid_t owner : {kUser, uid_t(0)}) {
        // Mode 0640 lets the group read: only write permission for group or others is a reason to
        // refuse.
        write(path_, text_, 0640, owner);
        // On the heap so that the test can destroy it at a chosen moment, which is what frees the
        // lock.
        auto file = std::make_unique<RecordFile>();
        std::string why;
        ASSERT_EQ(open_records(path_, kUser, true, *file, why), Opened::ok) << why;
        ASSERT_EQ(file->records.size(), 2u);
        EXPECT_EQ(file->records[1].serial, 8u);
        EXPECT_EQ(file->owner, owner);
        EXPECT_EQ(file->group, owner);
        EXPECT_EQ(file->mode, 0640u);

        // An flock lock belongs to the open file and not to the process, so a second open in this
        // same process is shut out just as another program would be.
        const int other = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), -1);
        EXPECT_EQ(errno, EWOULDBLOCK);
        {
            // The lock is advisory: a reader that does not ask for it gets in while it is held.
            RecordFile unlocked;
            EXPECT_EQ(open_records(path_, kUser, false, unlocked, why), Opened::ok) << why;
        }
        file.reset();
        EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
        close(other);
    }
}

// Counts the calls of the wait's cancel test, and acts on one of them.
struct Waiter {
    int calls = 0;
    int cancel_at = 0;               // true from this call on; 0: never
    std::function<void()> on_first;  // done at the first call
    // Static with a context pointer, so that it can be handed over as a plain function with the
    // Waiter beside it. The action of the first call runs before the verdict is worked out. With
    // cancel_at 3, calls 1 and 2 return false and call 3 returns true.
    static bool cancelled(void *context) {
        auto *w = static_cast<Waiter *>(context);
        if (++w->calls == 1 && w->on_first) w->on_first();
        return w->cancel_at != 0 && w->calls >= w->cancel_at;
    }
};

TEST_F(RecordFileTest, WaitsForAnothersLockUntilCancelled) {
    write(path_, text_);
    auto holder = std::make_unique<RecordFile>();
    std::string why;
    ASSERT_EQ(open_records(path_, kUser, true, *holder, why), Opened::ok) << why;

    Waiter waiter;
    waiter.cancel_at = 3;
    RecordFile file;
    EXPECT_EQ(open_records(path_, kUser, true, file, why, Waiter::cancelled, &waiter),
              Opened::failed);
    // The wait ends at the very call that says so, with no further poll.
    EXPECT_EQ(waiter.calls, 3);
    EXPECT_EQ(why, path_ + ": the wait for its lock was cancelled");
    EXPECT_EQ(file.fd, -1);

    // The holder lets go at the first poll: the lock is the waiter's at the next.
    Waiter patient;
    // This first call still answers "go on", so the next try finds the lock free. The count stays
    // at 1 because the cancel test is asked only after a try that failed.
    patient.on_first = [&] { holder.reset(); };
    EXPECT_EQ(open_records(path_, kUser, true, file, why, Waiter::cancelled, &patient), Opened::ok)
        << why;
    EXPECT_EQ(patient.calls, 1);
    EXPECT_EQ(file.records.size(), 2u);
}

// A replacement is renamed over the path, so the waiter's open file is then the old one, no longer
// reachable by name. Getting the lock on it is not enough: the path has to be opened again, or the
// old records would be read.
TEST_F(RecordFileTest, ReadsTheFileRenamedOverWhileItWaited) {
    write(path_, text_, 0600, kUser);
    auto holder = std::make_unique<RecordFile>();
    std::string why;
    ASSERT_EQ(open_records(path_, kUser, true, *holder, why), Opened::ok) << why;
    // Differs from the old file in two ways, one record instead of two and 2000 iterations instead
    // of 1000, so the checks at the end can tell which file was read.
    std::vector<LoginRecord> rolled = holder->records;
    rolled[0].iterations = 2000;
    rolled.pop_back();

    // The holder rolls a record, as a login does, and lets go.
    Waiter waiter;
    waiter.on_first = [&] {
        std::string failed;
        // Done while the lock is still held, and before the reset, since the call uses the holder.
        EXPECT_TRUE(replace_records(*holder, rolled, failed)) << failed;
        holder.reset();
    };
    RecordFile file;
    ASSERT_EQ(open_records(path_, kUser, true, file, why, Waiter::cancelled, &waiter), Opened::ok)
        << why;
    EXPECT_EQ(waiter.calls, 1);
    ASSERT_EQ(file.records.size(), 1u);
    EXPECT_EQ(file.records[0].iterations, 2000u);
}

TEST_F(RecordFileTest, ReplacesTheRecordsAsTheFileWas) {
    // Neither this owner nor this mode is what a file newly made by root would get with 0600, so
    // finding both afterwards shows they were carried over from the old file.
    write(path_, text_, 0640, kUser);
    RecordFile file;
    std::string why;
    ASSERT_EQ(open_records(path_, kUser, true, file, why), Opened::ok) << why;
    std::vector<LoginRecord> records = file.records;
    records[1].label = "rolled";
    ASSERT_TRUE(replace_records(file, records, why)) << why;

    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kUser);
    EXPECT_EQ(st.st_gid, kUser);
    // The mask drops the file type bits and keeps the permissions.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(read(path_), format_records(records));
    EXPECT_EQ(entries(dir_), std::vector<std::string>{"login"});

    // A rename that fails (a folder took the name) leaves no new file behind.
    std::filesystem::remove(path_);
    // A regular file cannot be renamed over a folder, so the replacement fails at its last step,
    // when the new file has already been written and has to be removed again.
    ASSERT_EQ(mkdir(path_.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((path_ + "/in").c_str(), 0700), 0);
    EXPECT_FALSE(replace_records(file, records, why));
    // Only the start is compared, as the system's own reason follows it.
    EXPECT_TRUE(starts_with(why, path_ + ": rename the new records over it: ")) << why;
    EXPECT_EQ(entries(dir_), std::vector<std::string>{"login"});
}

TEST_F(RecordFileTest, CreatesTheFileAndTheMissingFolders) {
    const std::string kept = dir_ + "/kept";
    // A folder that exists beforehand, with a wider mode than new ones get: it must keep its 0755,
    // while the two folders made below it are 0700.
    ASSERT_EQ(mkdir(kept.c_str(), 0755), 0);
    const std::string path = kept + "/a/b/login";
    std::vector<LoginRecord> records;
    ASSERT_EQ(parse(text_, records), "");
    std::string why;
    ASSERT_TRUE(create_records(path, records, why)) << why;

    struct stat st;
    for (const auto &[name, mode] : {std::pair{kept, 0755u}, std::pair{kept + "/a", 0700u},
                                     std::pair{kept + "/a/b", 0700u}, std::pair{path, 0600u}}) {
        ASSERT_EQ(stat(name.c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 07777, mode) << name;
    }
    EXPECT_EQ(read(path), format_records(records));

    // A file there, or a link, is never replaced.
    EXPECT_FALSE(create_records(path, {}, why));
    EXPECT_EQ(why, path + ": there is a file there already");
    EXPECT_EQ(read(path), format_records(records));
    const std::string link = kept + "/a/b/dangling";
    // The link's target does not exist, so a check that followed links would find the name free.
    // The link itself has to count as something already there.
    ASSERT_EQ(symlink("/nonexistent", link.c_str()), 0);
    EXPECT_FALSE(create_records(link, {}, why));
    // The link is still in place and the refused calls left no other file in the folder.
    EXPECT_EQ(entries(kept + "/a/b"), (std::vector<std::string>{"dangling", "login"}));
}

}  // namespace
