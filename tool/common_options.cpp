// Reading the options every command of the family takes (common_options.h).
#include "common_options.h"

#include <climits>
#include <cstdlib>

namespace zminfo {

namespace {

// Longest --wait: what a millisecond count in an int holds (about 24 days).
constexpr long long kMaxWaitMs = INT_MAX;

// atoi's reading (leading blanks, a sign, digits up to the first other
// character, 0 without digits), but a number beyond int saturates instead
// of wrapping round to some other token's index.
int key_index(const char *text) {
    const long value = std::strtol(text, nullptr, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

// Digits alone, at most INT_MAX; -1 for anything else.
int strict_key_index(const char *text) {
    if (*text == '\0') return -1;
    long long value = 0;
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9') return -1;
        value = value * 10 + (*text - '0');
        if (value > INT_MAX) return -1;
    }
    return static_cast<int>(value);
}

// What became of one option handed to read_common_option.
struct Taken {
    bool common = false;            // one of these options, else the command's own
    const char *refusal = nullptr;  // its value refused: why, for the misuse line
};

// Reads the option getopt_long returned as `code`, with `value` its
// argument (optarg), into `options` when it is one of these.
Taken read_common_option(int code, const char *value, CommonOptions &options,
                         IndexForm index_form) {
    switch (code) {
    case kIndexOption:
        options.key_index_given = true;
        if (index_form == IndexForm::atoi) {
            options.key_index = key_index(value);
            return {true};
        }
        options.key_index = strict_key_index(value);
        if (options.key_index < 0) return {true, "-n takes a token's index: digits, such as 0"};
        return {true};
    case kSerialNumberCode:
        options.serial_number = serial_number(value);
        if (!options.serial_number)
            return {true, "--serial-number takes a decimal number below 2^32"};
        return {true};
    case kWaitCode:
        options.wait_ms = seconds_in_ms(value, kMaxWaitMs);
        if (options.wait_ms < 0)
            return {true, "--wait takes a number of seconds, such as 5 or 0.5"};
        return {true};
    case kJsonCode: options.json = true; return {true};
    default: return {false};
    }
}

}  // namespace

int next_own_option(int argc, char **argv, const char *optstring, const option *table,
                    CommonOptions &options, const char **refusal, IndexForm index_form) {
    *refusal = nullptr;
    for (;;) {
        const int code = getopt_long(argc, argv, optstring, table, nullptr);
        if (code == -1) return code;
        const Taken taken = read_common_option(code, optarg, options, index_form);
        if (!taken.common) return code;
        if (taken.refusal != nullptr) {
            *refusal = taken.refusal;
            return code;
        }
    }
}

std::optional<uint32_t> serial_number(const char *text) {
    if (*text == '\0') return std::nullopt;
    unsigned long long value = 0;
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(*text - '0');
        if (value > UINT32_MAX) return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

long long seconds_in_ms(const char *text, long long most_ms) {
    long long ms = 0;
    bool digits = false;
    for (; *text >= '0' && *text <= '9'; ++text, digits = true) {
        ms = ms * 10 + (*text - '0') * 1000;
        if (ms > most_ms) return -1;
    }
    if (*text == '.') {
        ++text;
        for (long long unit = 100; *text >= '0' && *text <= '9'; ++text, digits = true) {
            ms += (*text - '0') * unit;
            unit /= 10;
        }
    }
    if (!digits || *text != '\0' || ms > most_ms) return -1;
    return ms;
}

bool chooses_key(const CommonOptions &options) {
    return options.key_index_given || options.serial_number || options.wait_ms >= 0;
}

const char *common_conflict(const CommonOptions &options) {
    if (options.serial_number && options.key_index_given)
        return "-n and --serial-number choose the key two ways: give one";
    return nullptr;
}

zm_key *open_selected(const CommonOptions &options) {
    if (options.wait_ms < 0)
        return options.serial_number ? zm_open_key_by_serial(*options.serial_number)
                                     : zm_open_key(options.key_index);
    const auto wait_ms = static_cast<unsigned int>(options.wait_ms);
    return options.serial_number ? zm_open_key_by_serial_wait(*options.serial_number, wait_ms)
                                 : zm_open_key_wait(options.key_index, wait_ms);
}

}  // namespace zminfo
