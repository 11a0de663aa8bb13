// The login record file's text (pam/login_record.h) from any bytes, as a
// user or an intruder may have left the file: the parse reads nothing
// outside the input and writes nothing outside its refusal buffer; a
// refusal is a terminated line naming a line or the file's size, with no
// record kept; accepted records keep every bound of the layout, checked
// again here. The layout has one way to write each record, so the records
// written out again are the input's record lines exactly, and read back to
// the same records.
//
// Input: the file's text, whole.
#include "fuzz_support.h"
#include "login_record.h"

#include <string>
#include <string_view>
#include <vector>

namespace {

using zm::login::LoginRecord;

void check_bounds(const std::vector<LoginRecord> &records) {
    FUZZ_CHECK(records.size() <= zm::login::kMaxRecords, "%zu records", records.size());
    for (size_t i = 0; i < records.size(); ++i) {
        const LoginRecord &r = records[i];
        FUZZ_CHECK(r.slot == 1 || r.slot == 2, "slot %d", r.slot);
        FUZZ_CHECK(
            r.iterations >= zm::login::kMinIterations && r.iterations <= zm::login::kMaxIterations,
            "%u iterations", r.iterations);
        FUZZ_CHECK(r.challenge_size >= zm::login::kMinChallengeSize &&
                       r.challenge_size <= zm::login::kMaxChallengeSize,
                   "challenge of %zu bytes", r.challenge_size);
        FUZZ_CHECK(r.challenge[r.challenge_size - 1] != 0, "challenge ends in zero");
        FUZZ_CHECK(r.salt_size >= zm::login::kMinSaltSize && r.salt_size <= zm::login::kMaxSaltSize,
                   "salt of %zu bytes", r.salt_size);
        FUZZ_CHECK(r.label.empty() || zm::login::label_allowed(r.label.c_str()), "label refused");
        FUZZ_CHECK(r.label.find('\0') == std::string::npos, "label holds a NUL");
        for (size_t k = 0; k < i; ++k) {
            FUZZ_CHECK(records[k].serial != r.serial, "serial %u twice", r.serial);
        }
    }
}

// The input's lines that are neither empty nor comments, newlines kept.
std::string record_lines(std::string_view text) {
    std::string lines;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const std::string_view line =
            text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
        if (line.size() > 1 && line[0] != '#') lines += line;
        text.remove_prefix(line.size());
    }
    return lines;
}

bool same(const LoginRecord &a, const LoginRecord &b) {
    return a.serial == b.serial && a.slot == b.slot && a.iterations == b.iterations &&
           a.challenge_size == b.challenge_size && a.challenge == b.challenge &&
           a.salt_size == b.salt_size && a.salt == b.salt && a.hash == b.hash && a.label == b.label;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Guarded text(size);
    if (size > 0) std::memcpy(text.data(), data, size);
    fuzz::Guarded why_buffer(zm::login::kWhySize);
    auto &why = *reinterpret_cast<char(*)[zm::login::kWhySize]>(why_buffer.data());
    std::vector<LoginRecord> records(1);
    const auto *chars = reinterpret_cast<const char *>(text.data());
    const char *refused = zm::login::parse_records(chars, size, records, why);
    FUZZ_CHECK(text.intact() && why_buffer.intact(), "wrote outside its buffers");
    if (refused != nullptr) {
        FUZZ_CHECK(refused == why, "the refusal is not in the caller's buffer");
        FUZZ_CHECK(std::memchr(why, 0, sizeof why) != nullptr, "the refusal is not terminated");
        const std::string_view said(why);
        FUZZ_CHECK(said.substr(0, 5) == "line " || said == "more than 16384 bytes",
                   "refusal \"%s\"", why);
        FUZZ_CHECK(records.empty(), "records kept after a refusal");
        return 0;
    }
    check_bounds(records);

    const std::string again = zm::login::format_records(records);
    const std::string header = "# zemro login records: written by zmloginenroll\n";
    FUZZ_CHECK(again.compare(0, header.size(), header) == 0, "no header");
    FUZZ_CHECK(again.substr(header.size()) == record_lines({chars, size}),
               "written otherwise than read: %s", again.c_str());
    std::vector<LoginRecord> reread;
    FUZZ_CHECK(zm::login::parse_records(again.data(), again.size(), reread, why) == nullptr,
               "its own text refused: %s", why);
    FUZZ_CHECK(reread.size() == records.size(), "%zu records read back of %zu", reread.size(),
               records.size());
    for (size_t i = 0; i < records.size(); ++i) {
        FUZZ_CHECK(same(records[i], reread[i]), "record %zu read back otherwise", i);
    }
    return 0;
}
