// The option words that describe a bus.
#include "descriptors.h"
#include "options.h"

#include "zemro_ids.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

namespace {

using zmemu::Op;

// An empty word list still gives a bus with one token on it, which takes the first id of the
// primary family and a fixed serial. Other tests here rely on this when they pass a lone option
// such as --serial and read devices[0].
TEST(EmuOptions, NoWordsGiveOneDefaultToken) {
    auto bus = zmemu::parse_options({});
    ASSERT_EQ(bus.devices.size(), 1u);
    constexpr int ids[] = ZM_PRIMARY_PRODUCT_IDS;
    EXPECT_EQ(bus.devices[0].vendor_id, ZM_PRIMARY_VENDOR_ID);
    EXPECT_EQ(bus.devices[0].product_id, ids[0]);
    ASSERT_TRUE(bus.devices[0].token);
    EXPECT_EQ(bus.devices[0].token->serial, 1234567u);
}

// A word that adds a device makes it the target of the words after it. The two words before the
// first such word act on a token made for them, so three device words give four devices, in the
// order of the words.
TEST(EmuOptions, OptionsApplyToTheDeviceAddedLast) {
    auto bus = zmemu::parse_options(
        {"--serial=0x1000", "--fail=claim:3:EBUSY", "--device=abcd:0001", "--unconfigured",
         "--token=secondary", "--kernel-driver", "--fail=transfer:2+", "--version=1.2.3",
         "--touch=forever", "--token=primary:9", "--capabilities=ff00"});
    ASSERT_EQ(bus.devices.size(), 4u);
    const auto &first = bus.devices[0];  // the token the first words made
    // Numbers may be given in hex: 0x1000 is 4096.
    EXPECT_EQ(first.token->serial, 4096u);
    ASSERT_EQ(first.faults.size(), 1u);
    EXPECT_EQ(first.faults[0].op, Op::claim);
    EXPECT_EQ(first.faults[0].nth, 3u);
    // "3" means the third claim alone. The "+" in "2+" below sets and_later, which extends a rule
    // to the operations after the N-th.
    EXPECT_FALSE(first.faults[0].and_later);
    EXPECT_EQ(first.faults[0].err, EBUSY);

    const auto &plain = bus.devices[1];
    EXPECT_FALSE(plain.token);
    EXPECT_EQ(plain.vendor_id, 0xABCD);
    EXPECT_FALSE(plain.configured);

    constexpr int secondary[] = ZM_SECONDARY_PRODUCT_IDS;
    const auto &second = bus.devices[2];
    EXPECT_EQ(second.product_id, secondary[0]);
    EXPECT_TRUE(second.kernel_driver);
    EXPECT_TRUE(second.faults[0].and_later);
    EXPECT_EQ(second.faults[0].err, EPIPE);  // a transfer's default
    EXPECT_EQ(second.token->version, (std::array<uint8_t, 3>{1, 2, 3}));
    EXPECT_EQ(second.token->touch, zmemu::TouchMode::forever);

    constexpr int primary[] = ZM_PRIMARY_PRODUCT_IDS;
    // The index counts from zero, and 9 is the last one taken: BadWordsAreRefusedByName has
    // primary:10 refused.
    EXPECT_EQ(bus.devices[3].product_id, primary[9]);
    // Each pair of hex digits is one byte, so an odd count, such as "abc" in
    // BadWordsAreRefusedByName, is refused.
    EXPECT_EQ(bus.devices[3].token->capabilities, (std::vector<uint8_t>{0xFF, 0x00}));
}

// Each operation of the fault table is taken by --fail, gets its default
// errno, and is named, with that default, by the help text.
TEST(EmuOptions, EveryFaultOperationIsTakenAndDocumented) {
    const std::string help = zmemu::help_text();
    const std::string defaults = zmemu::fault_defaults_help();
    std::string flat = help;  // the defaults line may be filled over two lines
    // Newlines become spaces first, then runs of spaces shrink to one, so neither a line break nor
    // the indent after it can split the text searched for.
    std::replace(flat.begin(), flat.end(), '\n', ' ');
    flat = std::regex_replace(flat, std::regex(" +"), " ");
    EXPECT_NE(flat.find("Without ERRNO: " + defaults + "."), std::string::npos);
    for (const zmemu::OpRow &row : zmemu::kOps) {
        SCOPED_TRACE(row.name);
        const std::string name = row.name;
        // The rule leaves out the errno, so err must come from the operation's row. at(0) throws
        // if no rule was stored, which fails the test instead of reading past the end.
        const auto rule = zmemu::parse_options({"--fail=" + name + ":2"}).devices[0].faults.at(0);
        EXPECT_EQ(rule.op, row.op);
        EXPECT_EQ(rule.err, row.default_errno);
        EXPECT_STREQ(zmemu::op_name(row.op), row.name);
        EXPECT_NE(defaults.find(name + " E"), std::string::npos);
        // The class [a-z, ]* keeps the match inside the lower-case list that follows "OP is", and
        // the word boundaries stop a name from matching as part of a longer one.
        EXPECT_TRUE(std::regex_search(flat, std::regex("OP is [a-z, ]*\\b" + name + "\\b")));
    }
}

// The option help states each default of the token from its constant, and
// the man page states the same ones: "(default X)" in an option's entry of
// each, and the default strings as the page quotes them.
TEST(EmuOptions, ManPageStatesTheDefaultsOfTheHelp) {
    std::map<std::string, std::string> help_defaults;  // option name -> X
    // An entry is an option line indented by two spaces and one or more lines indented by six.
    // Group 1 is the option's name, group 2 the indented text. A change to the help's indentation
    // has to be made here too.
    const std::regex help_entry("  --([a-z0-9-]+)[^\\n]*\\n((?:      [^\\n]*\\n)+)");
    // The optional "for a token: " stays outside the group, so "(default X)" and "(default for a
    // token: X)" both yield X.
    const std::regex stated("\\(default (?:for a token: )?([^)]*)\\)");
    const std::string help = zmemu::options_help();
    for (auto it = std::sregex_iterator(help.begin(), help.end(), help_entry);
         it != std::sregex_iterator(); ++it) {
        // The text needs a named string, because the match results point into it. Joining the
        // whitespace also lets a default that is broken over two lines be found.
        std::string body = std::regex_replace((*it)[2].str(), std::regex("\\s+"), " ");
        if (std::smatch m; std::regex_search(body, m, stated))
            help_defaults[(*it)[1]] = m[1];
    }
    // operator[] gives an empty string for an option without a stated default, so a default
    // missing from the help shows up as a mismatch.
    EXPECT_EQ(help_defaults["serial"], std::to_string(zmemu::kDefaultSerial));
    EXPECT_EQ(help_defaults["manufacturer"], zmemu::kDefaultManufacturer);

    std::ifstream file(ZMEMU_MAN_PAGE);
    ASSERT_TRUE(file) << ZMEMU_MAN_PAGE;
    std::stringstream page;
    page << file.rdbuf();
    // Each entry: from ".It Fl \-NAME" to the next .It or the list's end.
    const std::regex man_entry(
        "\\n\\.It Fl \\\\-([a-z0-9\\\\-]+)([\\s\\S]*?)(?=\\n\\.(?:It|El)\\b)");
    // Both iterators must come from one string that outlives the loop, and each call of page.str()
    // returns a new one.
    const std::string text = page.str();
    std::set<std::string> compared;
    // The lookahead in man_entry stops before the next .It without consuming it. That line can
    // then start the next match, and no entry is skipped.
    for (auto it = std::sregex_iterator(text.begin(), text.end(), man_entry);
         it != std::sregex_iterator(); ++it) {
        // The page writes hyphens as "\-", so "kernel\-driver" becomes "kernel-driver", the
        // spelling used as key in help_defaults.
        const std::string name = std::regex_replace((*it)[1].str(), std::regex("\\\\-"), "-");
        const std::string body = std::regex_replace((*it)[2].str(), std::regex("\\s+"), " ");
        SCOPED_TRACE("--" + name);
        if (std::smatch m; std::regex_search(body, m, stated)) {
            ASSERT_TRUE(help_defaults.contains(name)) << "the help states no default";
            EXPECT_EQ(m[1], help_defaults[name]);
            compared.insert(name);
        }
        if (name == "manufacturer") {
            // The manufacturer's entry is expected to quote both strings. The space after each is
            // there even at a line's end, since newlines were turned into spaces.
            for (const char *string : {zmemu::kDefaultManufacturer, zmemu::kDefaultProduct})
                EXPECT_NE(body.find(std::string(".Dq ") + string + " "), std::string::npos)
                    << "no .Dq " << string;
            compared.insert(name);
        }
    }
    // Without this check, a pattern that matched nothing in the page would leave the loop with
    // nothing to compare and the test would pass.
    EXPECT_TRUE(compared.contains("serial") && compared.contains("manufacturer"))
        << "the entries of doc/zmemu.1 were not found";
}

// The help is read on a terminal: no line is wider than 78 columns.
TEST(EmuOptions, HelpLinesFitTheTerminal) {
    std::istringstream help(zmemu::help_text());
    for (std::string line; std::getline(help, line);)
        EXPECT_LE(line.size(), 78u) << line;
    // The arguments are the indent and the width. "  one two" takes 9 of 10 columns, and "  three
    // four" would take 12, so "four" gets its own line.
    EXPECT_EQ(zmemu::fill("one two three four", 2, 10), "  one two\n  three\n  four\n");
}

TEST(EmuOptions, BadWordsAreRefusedByName) {
    // The last word of each case is the one to be refused, and the words before it only set the
    // scene: --serial=1 is good on a token but not after --device. Several values sit just past a
    // limit, such as 4294967296, which is 2^32, and an unplug time equal to the plug time.
    const std::vector<std::vector<std::string>> cases = {
        {"serial=1"},
        {"--bogus"},
        {"--serial"},
        {"--serial=12x"},
        {"--serial=4294967296"},
        {"--kernel-driver=1"},
        {"--pgm-seq=256"},
        {"--version=1.2"},
        {"--capabilities=abc"},
        {"--hmac-key=0005c52bc87281f05da2d500b74f02befbe4d5e4b5"},
        {"--device=abcd"},
        {"--device=abcd:0001", "--serial=1"},
        {"--device=abcd:0001", "--bad-crc"},
        {"--fail=claim:0"},
        {"--fail=reboot:1"},
        {"--fail=open:1:EPIPE"},
        {"--fail=claim:1:EWHAT"},
        {"--short=1:9"},
        {"--unplug=0"},
        {"--token=primary:10"},
        {"--plug-at=3600001"},
        {"--plug-at=500", "--unplug-at=500"},
        {"--unplug-at=200", "--plug-at=300"},
        {"--collections=0"},
        {"--collections=256"},
        {"--device=abcd:0001", "--collections=2"},
        {"--manufacturer="},
        {"--no-product=x"},
        {"--usb-serial"},
    };
    for (const auto &words : cases) {
        try {
            zmemu::parse_options(words);
            // Reached only if nothing was thrown. An exception of another type is not caught here
            // and fails the test as well.
            ADD_FAILURE() << words.back() << " was accepted";
        } catch (const zmemu::OptionError &e) {
            EXPECT_NE(std::string(e.what()).find(words.back()), std::string::npos) << e.what();
        }
    }
}

// The message names the word and the form it should have had.
TEST(EmuOptions, MessagesNameTheExpectedForm) {
    // Messages are compared whole: the word, the reason, then the expected form, or a pointer to
    // --help for an unknown option. The two claim cases show that an errno may be a name or a
    // number: EWHAT is reported as an unknown name, x as a bad number.
    const struct {
        std::vector<std::string> words;
        const char *message;
    } cases[] = {
        {{"--token=secondary:3"},
         "--token=secondary:3: the second family has one product id, without an index; "
         "expected --token[=VID:PID|primary[:I]|secondary]"},
        {{"--token=primary:x"},
         "--token=primary:x: bad number 'x' (0..9); expected "
         "--token[=VID:PID|primary[:I]|secondary]"},
        {{"--device=abcd"}, "--device=abcd: expected VID:PID in hex; expected --device=VID:PID"},
        {{"--fail=claim:1:EWHAT"},
         "--fail=claim:1:EWHAT: unknown errno name 'EWHAT'; expected --fail=OP:N[+][:ERRNO]"},
        {{"--fail=claim:1:x"},
         "--fail=claim:1:x: bad number 'x' (0..4095); expected --fail=OP:N[+][:ERRNO]"},
        {{"--serial"}, "--serial: needs a value; expected --serial=N"},
        {{"--bad-crc=1"}, "--bad-crc=1: takes no value; expected --bad-crc"},
        {{"--bogus"}, "--bogus: unknown option; see zmemu --help"},
    };
    for (const auto &c : cases) {
        try {
            zmemu::parse_options(c.words);
            ADD_FAILURE() << c.words.back() << " was accepted";
        } catch (const zmemu::OptionError &e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

// A string must fit a string descriptor and a sysfs line: UTF-8 of at most
// 126 UTF-16 units, without control characters.
TEST(EmuOptions, StringsAreCheckedAsUsbTakesThem) {
    const std::string smiley = "\xF0\x9F\x98\x80";  // two UTF-16 units
    std::string smileys;
    // 63 characters of two units make exactly 126 units in 252 bytes, so the case passes only if
    // units are counted, not bytes. One more "a" makes 127.
    for (int i = 0; i < 63; ++i)
        smileys += smiley;
    // The limit follows from the descriptor's one-byte length: of at most 255 bytes two are the
    // header, and the other 253 hold 126 whole units.
    const struct {
        std::string text;
        bool accepted;
    } cases[] = {
        {"Tr\xC3\xA9sor \\ 1", true},
        {std::string(126, 'a'), true},
        {std::string(127, 'a'), false},
        {smileys, true},
        {smileys + "a", false},
        {"tab\there", false},
        {"del\x7F", false},
        {"\xC0\x80", false},          // overlong
        {"\xED\xA0\x80", false},      // a surrogate
        {"\xE2\x82", false},          // cut short
        {"\xF4\x90\x80\x80", false},  // past U+10FFFF
        {"\x80", false},
    };
    for (const auto &c : cases)
        for (const char *option : {"--manufacturer=", "--product=", "--usb-serial="}) {
            const std::string word = option + c.text;
            bool accepted = true;
            try {
                zmemu::parse_options({word});
            } catch (const zmemu::OptionError &) {
                accepted = false;
            }
            EXPECT_EQ(accepted, c.accepted) << word;
        }
}

// Every errno name the help text mentions is one --fail takes.
TEST(EmuOptions, FailTakesEveryErrnoNameOfTheHelp) {
    const std::string help = zmemu::help_text();
    const std::regex name("\\bE[A-Z0-9]{2,}\\b");
    // These two fit the pattern for errno names but are ordinary words of the help text.
    const std::set<std::string> not_errnos = {"ERRNO", "EXIT"};
    std::set<std::string> names;
    for (auto it = std::sregex_iterator(help.begin(), help.end(), name);
         it != std::sregex_iterator(); ++it)
        if (!not_errnos.contains(it->str())) names.insert(it->str());
    // A lower bound on distinct names, so that a pattern that stops matching cannot leave the loop
    // below with nothing to test.
    EXPECT_GE(names.size(), 17u);
    for (const auto &n : names) {
        SCOPED_TRACE(n);
        // The operation matters, since not every one takes every errno: --fail=open:1:EPIPE is
        // among the refused words above.
        const auto bus = zmemu::parse_options({"--fail=transfer:1:" + n});
        EXPECT_NE(bus.devices[0].faults.at(0).err, 0);
    }
    // The loop shows only that each name gives a nonzero number; this checks one name against its
    // exact value.
    EXPECT_EQ(zmemu::parse_options({"--fail=transfer:1:ESHUTDOWN"}).devices[0].faults[0].err,
              ESHUTDOWN);
}

}  // namespace
