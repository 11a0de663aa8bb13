// The option words that describe a bus.
#include "options.h"

#include "zemro_ids.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <regex>
#include <set>

namespace {

using zmemu::Op;

TEST(EmuOptions, NoWordsGiveOneDefaultToken) {
    auto bus = zmemu::parse_options({});
    ASSERT_EQ(bus.devices.size(), 1u);
    constexpr int ids[] = ZM_PRIMARY_PRODUCT_IDS;
    EXPECT_EQ(bus.devices[0].vendor_id, ZM_PRIMARY_VENDOR_ID);
    EXPECT_EQ(bus.devices[0].product_id, ids[0]);
    ASSERT_TRUE(bus.devices[0].token);
    EXPECT_EQ(bus.devices[0].token->serial, 1234567u);
}

TEST(EmuOptions, OptionsApplyToTheDeviceAddedLast) {
    auto bus = zmemu::parse_options({"--serial=0x1000", "--fail=claim:3:EBUSY", "--device=abcd:0001",
                                     "--unconfigured", "--token=secondary", "--kernel-driver",
                                     "--fail=transfer:2+", "--version=1.2.3", "--touch=forever",
                                     "--token=primary:9", "--capabilities=ff00"});
    ASSERT_EQ(bus.devices.size(), 4u);
    const auto &first = bus.devices[0];  // the token the first words made
    EXPECT_EQ(first.token->serial, 4096u);
    ASSERT_EQ(first.faults.size(), 1u);
    EXPECT_EQ(first.faults[0].op, Op::claim);
    EXPECT_EQ(first.faults[0].nth, 3u);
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
    EXPECT_EQ(bus.devices[3].product_id, primary[9]);
    EXPECT_EQ(bus.devices[3].token->capabilities, (std::vector<uint8_t>{0xFF, 0x00}));
}

TEST(EmuOptions, BadWordsAreRefusedByName) {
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
        {"--hmac-key=000102030405060708090a0b0c0d0e0f1011121314"},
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
    };
    for (const auto &words : cases) {
        try {
            zmemu::parse_options(words);
            ADD_FAILURE() << words.back() << " was accepted";
        } catch (const zmemu::OptionError &e) {
            EXPECT_NE(std::string(e.what()).find(words.back()), std::string::npos) << e.what();
        }
    }
}

// The message names the word and the form it should have had.
TEST(EmuOptions, MessagesNameTheExpectedForm) {
    const struct {
        std::vector<std::string> words;
        const char *message;
    } cases[] = {
        {{"--token=secondary:3"},
         "--token=secondary:3: the second family has one product id, without an index; "
         "expected --token[=VID:PID|primary[:I]|secondary]"},
        {{"--token=primary:x"},
         "--token=primary:x: bad number 'x' (0..9); expected --token[=VID:PID|primary[:I]|secondary]"},
        {{"--device=abcd"}, "--device=abcd: expected VID:PID in hex; expected --device=VID:PID"},
        {{"--fail=claim:1:EWHAT"},
         "--fail=claim:1:EWHAT: unknown errno name 'EWHAT'; expected --fail=OP:N[+][:ERRNO]"},
        {{"--fail=claim:1:x"}, "--fail=claim:1:x: bad number 'x' (0..4095); expected --fail=OP:N[+][:ERRNO]"},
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

// Every errno name the help text mentions is one --fail takes.
TEST(EmuOptions, FailTakesEveryErrnoNameOfTheHelp) {
    const std::string help = zmemu::help_text();
    const std::regex name("\\bE[A-Z0-9]{2,}\\b");
    const std::set<std::string> not_errnos = {"ERRNO", "EXIT"};
    std::set<std::string> names;
    for (auto it = std::sregex_iterator(help.begin(), help.end(), name); it != std::sregex_iterator();
         ++it)
        if (!not_errnos.contains(it->str())) names.insert(it->str());
    EXPECT_GE(names.size(), 17u);
    for (const auto &n : names) {
        SCOPED_TRACE(n);
        const auto bus = zmemu::parse_options({"--fail=transfer:1:" + n});
        EXPECT_NE(bus.devices[0].faults.at(0).err, 0);
    }
    EXPECT_EQ(zmemu::parse_options({"--fail=transfer:1:ESHUTDOWN"}).devices[0].faults[0].err,
              ESHUTDOWN);
}

}  // namespace
