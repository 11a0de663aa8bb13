// options.cpp: the option table; see options.h.
#include "options.h"

#include "descriptors.h"

#include "zemro_ids.h"

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <span>
#include <string_view>
#include <tuple>

namespace zmemu {

namespace {

// Turns the command-line words into a BusConfig, and prints the same option table as help.
// parse_options hands the words in order to apply_word, which either appends a device or finds the
// name in kOptions and changes the device added last, so the order of the words matters. The value
// parsers throw OptionError about the value alone; parse_options catches it and puts the word and
// its expected form around it. Checks between two options wait until the last word is read. The
// help is built from the same rows the parser searches, with markers replaced by the defaults.
constexpr int kPrimaryIds[] = ZM_PRIMARY_PRODUCT_IDS;
constexpr int kSecondaryIds[] = ZM_SECONDARY_PRODUCT_IDS;
constexpr unsigned long kMaxMs = 3600000;  // an hour, for --plug-at and --unplug-at

// Decimal, or hex behind 0x.
unsigned long number(std::string_view text, unsigned long max) {
    int base = 10;
    // The prefix is taken off here because from_chars does not accept one, even in base 16.
    if (text.starts_with("0x") || text.starts_with("0X")) {
        text.remove_prefix(2);
        base = 16;
    }
    unsigned long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // from_chars stops at the first character that is no digit, so "12x" yields 12 without an
    // error and only the comparison of end rejects it. A value too large for unsigned long is
    // reported through ec, a smaller one past the option's limit by the last test. An empty text,
    // also what is left of a bare "0x", is an error and not 0. Callers rely on max to make their
    // narrowing casts lossless.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > max)
        throw OptionError("bad number '" + std::string(text) + "' (0.." + std::to_string(max) +
                          ")");
    return value;
}

// An occurrence, counted from 1.
unsigned occurrence(std::string_view text) {
    unsigned n = unsigned(number(text, 1000000));
    // Device::occur raises its counter before comparing, so the first call is number 1. A rule for
    // 0 would never match alone, and with + it would match from the first call on.
    if (n == 0)
        throw OptionError("occurrences count from 1");
    return n;
}

std::vector<uint8_t> hex_bytes(std::string_view text) {
    // Every byte takes exactly two digits, so "0601" gives 06 and 01 while "601" is refused. The
    // even length also keeps the loop below from reading past the end of text. An empty text gives
    // no bytes.
    if (text.size() % 2)
        throw OptionError("odd number of hex digits");
    std::vector<uint8_t> bytes(text.size() / 2);
    for (size_t i = 0; i < bytes.size(); ++i) {
        auto [end, ec] =
            std::from_chars(text.data() + 2 * i, text.data() + 2 * i + 2, bytes[i], 16);
        // The end matters as much as ec: for "1g" from_chars reads the 1 and reports success, one
        // character short.
        if (ec != std::errc() || end != text.data() + 2 * i + 2)
            throw OptionError("bad hex digit");
    }
    return bytes;
}

// Cuts at the first separator only, so "a:b:c" gives "a" and "b:c", and a second call can split
// the rest. A missing separator and a trailing one both leave the second part empty; apply_word
// has to look for the '=' itself to tell them apart. The parts are views into the caller's text
// and must not outlive it.
std::pair<std::string_view, std::string_view> split(std::string_view text, char at) {
    auto pos = text.find(at);
    if (pos == std::string_view::npos)
        return {text, {}};
    return {text.substr(0, pos), text.substr(pos + 1)};
}

std::pair<uint16_t, uint16_t> vid_pid(std::string_view text) {
    auto [vid, pid] = split(text, ':');
    auto hex = [](std::string_view part) {
        // Both ids are hex with or without the prefix. It is removed if present and then put back
        // for number, which would otherwise read "10" as decimal ten instead of 0x10.
        if (part.starts_with("0x") || part.starts_with("0X"))
            part.remove_prefix(2);
        return uint16_t(number("0x" + std::string(part), 0xFFFF));
    };
    if (vid.empty() || pid.empty())
        throw OptionError("expected VID:PID in hex");
    return {hex(vid), hex(pid)};
}

// One row serves both directions: errno_value goes from name to number, errno_name from number to
// name, and options_help lists the names in table order.
struct ErrnoName {
    const char *name;
    int value;
};
// The names --fail takes, each listed by `zmemu --help`.
constexpr ErrnoName kErrnos[] = {
    {"EBUSY", EBUSY},         {"ENODEV", ENODEV},     {"EIO", EIO},
    {"EPIPE", EPIPE},         {"EPROTO", EPROTO},     {"EINVAL", EINVAL},
    {"ENOENT", ENOENT},       {"ENODATA", ENODATA},   {"EACCES", EACCES},
    {"ETIMEDOUT", ETIMEDOUT}, {"EOVERFLOW", EOVERFLOW}, {"EILSEQ", EILSEQ},
    {"ETIME", ETIME},         {"ECOMM", ECOMM},       {"ENOSR", ENOSR},
    {"EREMOTEIO", EREMOTEIO}, {"ESHUTDOWN", ESHUTDOWN}, {"ENOTTY", ENOTTY},
};

const char *errno_name(int value) {
    for (const auto &e : kErrnos)
        if (value == e.value)
            return e.name;
    // Reached when a value has no row in kErrnos, so an operation's default errno needs a row
    // there to be named in the help.
    return "?";
}

int errno_value(std::string_view text) {
    for (const auto &e : kErrnos)
        if (text == e.name)
            return e.value;
    // A misspelt name gets a message of its own; anything else is read as a number, so "5" and
    // "0x5" mean the same. A 0 passes here and is refused by fault_rule.
    if (text.starts_with('E'))
        throw OptionError("unknown errno name '" + std::string(text) + "'");
    return int(number(text, 4095));
}

// Reads OP:N[+][:ERRNO] by splitting twice. For "OP:3+:EIO" the first split leaves "3+:EIO" and
// the second gives "3+" and "EIO"; the rule then has nth 3 and and_later set, and Device::occur
// returns EIO from the third call on.
FaultRule fault_rule(std::string_view text) {
    auto [op_text, rest] = split(text, ':');
    auto [nth_text, err_text] = split(rest, ':');
    const auto row =
        std::ranges::find_if(kOps, [op = op_text](const OpRow &r) { return op == r.name; });
    if (row == kOps.end())
        throw OptionError("unknown operation '" + std::string(op_text) + "'");
    FaultRule rule{};
    rule.op = row->op;
    rule.and_later = nth_text.ends_with('+');
    // The + has to go before the number is read, since number accepts nothing behind the digits.
    if (rule.and_later)
        nth_text.remove_suffix(1);
    rule.nth = occurrence(nth_text);
    rule.err = err_text.empty() ? row->default_errno : errno_value(err_text);
    // Device::occur returns 0 for a call that does not fail, so a rule with errno 0 would match
    // and change nothing.
    if (rule.err == 0)
        throw OptionError("errno 0 is no failure");
    // A failed open never reaches the emulator, so it cannot let the next
    // one through again: an open rule always holds from the n-th on.
    if (rule.op == Op::open) {
        // Device::prepare_next_open tests open rules with nth <= next and does not look at this
        // flag; setting it keeps the stored rule in agreement with that test.
        rule.and_later = true;
        // The errno of an open rule goes to hide_node before the open comes, unlike the other
        // operations, whose errno is returned by Device::occur.
        if (rule.err != ENODEV && rule.err != ENOENT && rule.err != EACCES && rule.err != EIO)
            throw OptionError("an open can fail with ENODEV, ENOENT, EACCES or EIO only");
    }
    return rule;
}

std::array<uint8_t, kKeySize> key(std::string_view text) {
    auto bytes = hex_bytes(text);
    // A longer key is refused, not cut, and the test must come before the copy, which has only
    // kKeySize bytes to write to.
    if (bytes.size() > kKeySize)
        throw OptionError("a key has at most 20 bytes");
    // The braces zero the array, which supplies the padding: "0102" becomes 01 02 followed by
    // zeros up to kKeySize.
    std::array<uint8_t, kKeySize> padded{};
    std::copy(bytes.begin(), bytes.end(), padded.begin());
    return padded;
}

DeviceConfig token_device(std::string_view choice) {
    DeviceConfig device;
    // Having a token part is what makes the device a token: token_of tests for it, and a --device
    // entry never gets one.
    device.token.emplace();
    auto [family, index] = split(choice, ':');
    if (choice.empty() || family == "primary") {
        device.vendor_id = ZM_PRIMARY_VENDOR_ID;
        // An index counts from 0 and may be left out: "primary", "primary:" and an empty choice
        // all take the first id, "primary:1" the second. The limit passed to number keeps the
        // index inside the array, so ZM_PRIMARY_PRODUCT_COUNT must not exceed the length of the id
        // list.
        device.product_id =
            kPrimaryIds[index.empty() ? 0 : number(index, ZM_PRIMARY_PRODUCT_COUNT - 1)];
    } else if (family == "secondary") {
        if (!index.empty())
            throw OptionError("the second family has one product id, without an index");
        device.vendor_id = ZM_SECONDARY_VENDOR_ID;
        device.product_id = kSecondaryIds[0];
    } else {
        // Anything that is no family name is parsed whole as VID:PID, so a misspelt family fails
        // with the message about hex ids.
        std::tie(device.vendor_id, device.product_id) = vid_pid(choice);
    }
    return device;
}

// It hands out a mutable part of device, which cppcheck misses.
// cppcheck-suppress constParameter
TokenOptions &token_of(DeviceConfig &device) {
    // The options that reach the token through here are refused after --device. The reference
    // points into the device, so it is fetched anew for each word and not kept while devices are
    // added.
    if (!device.token)
        throw OptionError("applies to tokens only");
    return *device.token;
}

// A string of the device, checked as USB takes it; empty stands for none.
void set_string(DeviceConfig &device, UsbString which, std::string_view text) {
    // string_problem gives a message for a text it rejects and null otherwise.
    if (const char *problem = string_problem(text))
        throw OptionError(problem);
    device.strings[string_slot(which)] = std::string(text);
}

// The name is stored without its dashes. A null syntax both marks a flag in the help and makes
// apply_word refuse a value. apply is a plain function pointer, so the lambdas in the table
// capture nothing and reach the configuration only through device.
struct Option {
    const char *name;
    const char *syntax;  // of the value; null for a flag
    // One paragraph, filled by options_help; @OPS@ and @ERRNOS@ stand for
    // those lists, the markers of with_defaults for the token's defaults.
    const char *help;
    void (*apply)(DeviceConfig &device, std::string_view value);
};

// Options that add a device are handled before this table is consulted;
// every entry here changes the device added last.
const Option kOptions[] = {
    {"serial", "N", "serial number (default @SERIAL@)",
     [](DeviceConfig &d, std::string_view v) {
         token_of(d).serial = uint32_t(number(v, 0xFFFFFFFF));
     }},
    {"version", "A.B.C", "firmware version (default @VERSION@)",
     [](DeviceConfig &d, std::string_view v) {
         auto [major, rest] = split(v, '.');
         auto [minor, build] = split(rest, '.');
         token_of(d).version = {uint8_t(number(major, 255)), uint8_t(number(minor, 255)),
                                uint8_t(number(build, 255))};
     }},
    {"pgm-seq", "N", "programming sequence 0..255 (default @PGM_SEQ@)",
     [](DeviceConfig &d, std::string_view v) { token_of(d).pgm_seq = uint8_t(number(v, 255)); }},
    {"touch-level", "N",
     "touch-level word 0..65535; bits 0 and 1 are slots 1 and 2 (default @TOUCH_LEVEL@)",
     [](DeviceConfig &d, std::string_view v) {
         token_of(d).touch_level = uint16_t(number(v, 0xFFFF));
     }},
    {"capabilities", "HEX",
     "the capabilities answer, raw: its first byte need not match the length "
     "(default @CAPABILITIES@)",
     [](DeviceConfig &d, std::string_view v) { token_of(d).capabilities = hex_bytes(v); }},
    {"hmac-key", "HEX", "slot 1 key, up to 20 bytes, zero-padded (default @KEY1@)",
     [](DeviceConfig &d, std::string_view v) { token_of(d).keys[0] = key(v); }},
    {"hmac-key2", "HEX", "slot 2 key, likewise (default @KEY2@)",
     [](DeviceConfig &d, std::string_view v) { token_of(d).keys[1] = key(v); }},
    {"kernel-driver", nullptr, "a kernel driver (usbhid) is bound to interface 0",
     [](DeviceConfig &d, std::string_view) { d.kernel_driver = true; }},
    {"unconfigured", nullptr, "the device starts in configuration 0 (unconfigured)",
     [](DeviceConfig &d, std::string_view) { d.configured = false; }},
    {"busy", "N", "write-pending shows for N polls after each programming frame",
     [](DeviceConfig &d, std::string_view v) {
         token_of(d).busy_polls = unsigned(number(v, 1000000));
     }},
    {"delay", "N", "write-pending shows for N polls before each response starts",
     [](DeviceConfig &d, std::string_view v) {
         token_of(d).delay_polls = unsigned(number(v, 1000000));
     }},
    {"touch", "N|forever", "a challenge shows the touch bit for N polls, then answers; or for ever",
     [](DeviceConfig &d, std::string_view v) {
         auto &t = token_of(d);
         // --touch and --touch-abandon write the same two fields, so the later of them on the
         // command line wins. "forever" also resets the count, so that none is left from an
         // earlier option.
         t.touch = v == "forever" ? TouchMode::forever : TouchMode::answer;
         t.touch_polls = v == "forever" ? 0 : unsigned(number(v, 1000000));
     }},
    {"touch-abandon", "N",
     "a challenge shows the touch bit for N polls, then the token goes idle "
     "without answering",
     [](DeviceConfig &d, std::string_view v) {
         auto &t = token_of(d);
         t.touch = TouchMode::abandon;
         t.touch_polls = unsigned(number(v, 1000000));
     }},
    {"refuse-writes", nullptr, "programming frames change nothing",
     [](DeviceConfig &d, std::string_view) { token_of(d).refuse_writes = true; }},
    {"fail", "OP:N[+][:ERRNO]",
     "the N-th OP (or the N-th and every later one, with +) fails with ERRNO; "
     "OP is @OPS@; ERRNO a name (@ERRNOS@) or a number; see FAULTS",
     [](DeviceConfig &d, std::string_view v) { d.faults.push_back(fault_rule(v)); }},
    {"short", "N:K", "the N-th control transfer moves only K bytes (0 allowed)",
     [](DeviceConfig &d, std::string_view v) {
         // N counts from 1, K from 0: "2:0" makes the second transfer move nothing. Without K the
         // empty text fails in number. Repeating the option adds another entry instead of
         // replacing the first.
         auto [nth, bytes] = split(v, ':');
         d.shorts.emplace_back(occurrence(nth), unsigned(number(bytes, 7)));
     }},
    {"unplug", "N", "the device is gone from its N-th control transfer on",
     [](DeviceConfig &d, std::string_view v) { d.unplug_at = occurrence(v); }},
    {"plug-at", "MS",
     "the device is plugged in MS milliseconds after COMMAND starts, absent "
     "before; see PLUGGING",
     [](DeviceConfig &d, std::string_view v) { d.plug_at_ms = unsigned(number(v, kMaxMs)); }},
    {"unplug-at", "MS",
     "the device is unplugged MS milliseconds after COMMAND starts, after its "
     "--plug-at; see PLUGGING",
     [](DeviceConfig &d, std::string_view v) { d.unplug_at_ms = unsigned(number(v, kMaxMs)); }},
    {"write-pending-stuck", nullptr, "every report carries write-pending, for ever",
     [](DeviceConfig &d, std::string_view) { token_of(d).write_pending_stuck = true; }},
    {"ready-drop", "N",
     "after N chunks of a response the next report lacks response-ready and "
     "the token goes idle",
     [](DeviceConfig &d, std::string_view v) { token_of(d).ready_drop = int(number(v, 1000000)); }},
    {"bad-crc", nullptr, "the first check byte of every checked response is inverted",
     [](DeviceConfig &d, std::string_view) { token_of(d).bad_crc = true; }},
    {"pad-response", "N", "every response gets N more chunks of zeros",
     [](DeviceConfig &d, std::string_view v) {
         token_of(d).pad_chunks = unsigned(number(v, 1000));
     }},
    {"collections", "N",
     "the report descriptor has N top-level application collections, 1..255 "
     "(default @COLLECTIONS@)",
     [](DeviceConfig &d, std::string_view v) {
         (void)token_of(d);  // a device that is no token has no HID interface
         d.collections = unsigned(number(v, kMaxCollections));
         // number checks only the upper limit, so the lower one is checked here.
         if (d.collections == 0)
             throw OptionError("a report descriptor has at least one collection");
     }},
    {"manufacturer", "TEXT", "manufacturer string (default for a token: @MANUFACTURER@)",
     [](DeviceConfig &d, std::string_view v) { set_string(d, UsbString::manufacturer, v); }},
    {"product", "TEXT", "product string (default for a token: @PRODUCT@)",
     [](DeviceConfig &d, std::string_view v) { set_string(d, UsbString::product, v); }},
    {"usb-serial", "TEXT", "serial-number string (default for a token: its --serial in decimal)",
     [](DeviceConfig &d, std::string_view v) { set_string(d, UsbString::serial, v); }},
    {"no-manufacturer", nullptr, "the device has no manufacturer string",
     [](DeviceConfig &d, std::string_view) {
         // Stored directly, without set_string, because there is no text to check.
         d.strings[string_slot(UsbString::manufacturer)] = "";
     }},
    {"no-product", nullptr, "the device has no product string",
     [](DeviceConfig &d, std::string_view) { d.strings[string_slot(UsbString::product)] = ""; }},
    {"no-usb-serial", nullptr, "the device has no serial-number string",
     [](DeviceConfig &d, std::string_view) { d.strings[string_slot(UsbString::serial)] = ""; }},
};

// Bytes in hex: "0601", or spaced "06 01", or the first two and the last
// ("00 01 .. 13"), as the help writes them.
std::string hex_text(std::span<const uint8_t> bytes, const char *between = "") {
    // The separator goes in front of each byte but the first, so none is left over at either end.
    std::string text;
    for (uint8_t b : bytes) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", unsigned(b));
        text += (text.empty() ? "" : between) + std::string(digits);
    }
    return text;
}
std::string key_help(std::span<const uint8_t, kKeySize> key) {
    return hex_text(key.first(2), " ") + " .. " + hex_text(key.last(1));
}

// The markers the help texts write for the defaults of a token (token.h,
// descriptors.h, device_model.h), and what stands in their place.
std::vector<std::pair<std::string_view, std::string>> default_markers() {
    std::string version;
    for (uint8_t part : kDefaultVersion)
        version += (version.empty() ? "" : ".") + std::to_string(part);
    // The closing @ is part of each marker, so no marker is found inside a longer name and the
    // order of the rows does not matter. A value must not contain its own marker, or with_defaults
    // would replace it without end.
    return {
        {"@SERIAL@", std::to_string(kDefaultSerial)},
        {"@VERSION@", version},
        {"@PGM_SEQ@", std::to_string(kDefaultPgmSeq)},
        {"@TOUCH_LEVEL@", std::to_string(kDefaultTouchLevel)},
        {"@CAPABILITIES@", hex_text(kDefaultCapabilities)},
        {"@CAPABILITY_BYTES@", hex_text(kDefaultCapabilities, " ")},
        {"@KEY1@", key_help(kDefaultKeys[0])},
        {"@KEY2@", key_help(kDefaultKeys[1])},
        {"@COLLECTIONS@", std::to_string(kDefaultCollections)},
        {"@COLLECTION_COUNT@", kDefaultCollections == 1
                                   ? std::string("one collection")
                                   : std::to_string(kDefaultCollections) + " collections"},
        {"@MANUFACTURER@", kDefaultManufacturer},
        {"@PRODUCT@", kDefaultProduct},
    };
}

// The two options that add a device have no row in kOptions, so their forms are kept here for
// expected_form.
constexpr char kTokenForm[] = "--token[=VID:PID|primary[:I]|secondary]";
constexpr char kDeviceForm[] = "--device=VID:PID";

// The form a word should have had, from its option's name; empty when the
// name is no option.
std::string expected_form(std::string_view word) {
    // A word without dashes, such as "serial=5", gets the general form, even if its name exists.
    if (!word.starts_with("--"))
        return "--NAME[=VALUE]";
    auto name = split(word.substr(2), '=').first;
    if (name == "token")
        return kTokenForm;
    if (name == "device")
        return kDeviceForm;
    for (const auto &o : kOptions)
        if (name == o.name)
            return std::string("--") + o.name + (o.syntax ? std::string("=") + o.syntax : "");
    // parse_options answers an empty form with a pointer to --help.
    return {};
}

void apply_word(BusConfig &bus, std::string_view word) {
    if (!word.starts_with("--"))
        throw OptionError("not an option");
    auto [name, value] = split(word.substr(2), '=');
    // Looked up separately because split returns an empty value for "--product" and "--product="
    // alike: the first lacks its value, the second gives an empty one. For --token the two are the
    // same.
    bool has_value = word.find('=') != std::string_view::npos;
    if (name == "token") {
        bus.devices.push_back(token_device(value));
        return;
    }
    if (name == "device") {
        // No token part is created, so token options that follow this word are refused.
        DeviceConfig device;
        std::tie(device.vendor_id, device.product_id) = vid_pid(value);
        bus.devices.push_back(device);
        return;
    }
    const Option *option = nullptr;
    for (const auto &o : kOptions)
        if (name == o.name)
            option = &o;
    if (!option)
        throw OptionError("unknown option");
    // Both checks come before the default token is added and before apply runs, so the setters can
    // take it that a value was given, though it may be empty.
    if (!option->syntax && has_value)
        throw OptionError("takes no value");
    if (option->syntax && !has_value)
        throw OptionError("needs a value");
    // Words before the first device describe the default token.
    if (bus.devices.empty())
        bus.devices.push_back(token_device(""));
    // This is the default token if no device came before. With "--serial=5 --token" the serial
    // number goes to that default token, and --token then adds a second device with its own
    // defaults.
    option->apply(bus.devices.back(), value);
}

}  // namespace

BusConfig parse_options(const std::vector<std::string> &words) {
    BusConfig bus;
    for (const std::string &word : words) {
        // The try block is inside the loop so that the handler still knows the word. For
        // "--serial=x" the message becomes "--serial=x: bad number 'x' (0..4294967295); expected
        // --serial=N".
        try {
            apply_word(bus, word);
        } catch (const OptionError &e) {
            const std::string form = expected_form(word);
            throw OptionError(word + ": " + e.what() +
                              (form.empty() ? "; see zmemu --help" : "; expected " + form));
        }
    }
    // No words at all also mean one default token, so the list of devices is never empty on
    // return.
    if (bus.devices.empty())
        bus.devices.push_back(token_device(""));
    // Checked once all words are read, because the two options may come in either order. Equal
    // times are refused too, and a device with only one of the two passes.
    for (const DeviceConfig &d : bus.devices)
        if (d.plug_at_ms && d.unplug_at_ms && *d.unplug_at_ms <= *d.plug_at_ms)
            throw OptionError("--unplug-at=" + std::to_string(*d.unplug_at_ms) +
                              ": not after the device's --plug-at=" +
                              std::to_string(*d.plug_at_ms));
    return bus;
}

// Fills text into lines of at most width columns, margin included. Spaces and newlines both only
// separate words, and runs of them count as one. Each line written ends in a newline, and a text
// without words gives an empty string.
std::string fill(std::string_view text, size_t indent, size_t width) {
    const std::string margin(indent, ' ');
    std::string filled;
    std::string line;
    while (!text.empty()) {
        auto end = text.find_first_of(" \n");
        std::string_view word = text.substr(0, end);
        // Without a further separator the text must be emptied explicitly: npos + 1 wraps to 0,
        // and substr would return the same text for ever.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (word.empty())
            continue;
        // The extra 1 is the space before the word. With indent 6 and width 20, a line of 8 takes
        // a word of 5 (6+8+1+5 = 20), while one of 6 starts a new line. A word too long for any
        // line is not split; it stands alone and runs past the width.
        if (!line.empty() && indent + line.size() + 1 + word.size() > width) {
            filled += margin + line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + std::string(word);
    }
    if (!line.empty())
        filled += margin + line + "\n";
    return filled;
}

std::string with_defaults(std::string text) {
    // Replaces every occurrence of each marker. Markers without a row, such as @OPS@, stay in the
    // text for options_help to fill.
    for (const auto &[marker, value] : default_markers())
        for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at))
            text.replace(at, marker.size(), value);
    return text;
}

std::string fault_defaults_help() {
    std::string text;
    for (const OpRow &row : kOps)
        text += (text.empty() ? "" : ", ") + std::string(row.name) + " " +
                errno_name(row.default_errno);
    return text;
}

std::string options_help() {
    std::string ops;
    // Joins the names as in "a, b or c": the last gets " or ", and testing for the first before
    // the last keeps a single name free of either.
    for (size_t i = 0; i < kOps.size(); ++i)
        ops += std::string(i == 0 ? "" : i + 1 == kOps.size() ? " or " : ", ") + kOps[i].name;
    std::string errnos;
    for (const ErrnoName &e : kErrnos)
        errnos += std::string(errnos.empty() ? "" : ", ") + e.name;

    std::string text;
    for (const auto &o : kOptions) {
        text += std::string("  --") + o.name + (o.syntax ? std::string("=") + o.syntax : "") + "\n";
        // Markers are replaced before fill runs, since the lists put in their place are long and
        // have to be wrapped with the rest.
        std::string help = with_defaults(o.help);
        // Only the first occurrence of each list marker is replaced, so a help text can use each
        // of them once. The pairs hold pointers to the lists to avoid copying them for every
        // option.
        for (const auto &[marker, list] : {std::pair{std::string_view("@OPS@"), &ops},
                                           std::pair{std::string_view("@ERRNOS@"), &errnos}})
            if (auto at = help.find(marker); at != std::string::npos)
                help.replace(at, marker.size(), *list);
        text += fill(help, 6);
    }
    return text;
}

}  // namespace zmemu
