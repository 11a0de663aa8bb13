// Real USB tools under zmemu: lsusb -v and usbhid-dump read each token's
// descriptors, strings and report descriptor without an error, and what
// they print is the emulator's own definition.
#include "descriptors.h"
#include "options.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

namespace {

struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs COMMAND under zmemu with WORDS, without the preload this test
// program runs under; standard error apart from standard output.
ToolRun under_zmemu(const std::string &words, const std::string &command) {
    const std::string err_file = testing::TempDir() + "zmemu_tool.err";
    const std::string line = "env -u LD_PRELOAD -u UMOCKDEV_DIR " ZMEMU_PATH " " + words + " -- " +
                             command + " 2>" + err_file;
    ToolRun run;
    FILE *pipe = popen(line.c_str(), "r");
    char buffer[4096];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe))
        run.out.append(buffer, n);
    const int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream err(err_file);
    std::stringstream text;
    text << err.rdbuf();
    run.err = text.str();
    std::remove(err_file.c_str());
    return run;
}

bool on_path(const char *program) {
    return std::system(("command -v " + std::string(program) + " >/dev/null").c_str()) == 0;
}

std::string hex4(unsigned id) {
    char text[8];
    std::snprintf(text, sizeof text, "%04x", id);
    return text;
}

// The report descriptor put together again from lsusb's listing of its
// items: lsusb names each item and prints its data bytes.
std::vector<uint8_t> items_of_lsusb(const std::string &listing) {
    // Item names as lsusb prints them, with the prefix byte of a
    // data-less item of that tag.
    const std::map<std::string, uint8_t> kPrefix = {
        {"Usage Page", 0x04},      {"Usage", 0x08},           {"Collection", 0xA0},
        {"End Collection", 0xC0},  {"Logical Minimum", 0x14}, {"Logical Maximum", 0x24},
        {"Report Size", 0x74},     {"Report Count", 0x94},    {"Feature", 0xB0},
    };
    const std::regex item(
        R"(Item\([A-Za-z ]+\): ([A-Za-z ]+), data= ?(none|\[ ((?:0x[0-9a-f]{2} )*)\]))");
    std::vector<uint8_t> bytes;
    for (std::sregex_iterator it(listing.begin(), listing.end(), item), end; it != end; ++it) {
        const auto prefix = kPrefix.find((*it)[1]);
        if (prefix == kPrefix.end()) {
            ADD_FAILURE() << "an item lsusb names " << (*it)[1];
            return bytes;
        }
        std::vector<uint8_t> data;
        std::istringstream hex((*it)[3]);
        for (std::string byte; hex >> byte;)
            data.push_back(uint8_t(std::stoul(byte, nullptr, 16)));
        const uint8_t size_code = data.size() == 4 ? 3 : uint8_t(data.size());
        bytes.push_back(uint8_t(prefix->second | size_code));
        bytes.insert(bytes.end(), data.begin(), data.end());
    }
    return bytes;
}

// The bytes of usbhid-dump's descriptor dump: a header line per interface,
// then lines of hex pairs.
std::vector<uint8_t> bytes_of_usbhid_dump(const std::string &dump) {
    std::vector<uint8_t> bytes;
    std::istringstream lines(dump);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] != ' ')
            continue;
        std::istringstream hex(line);
        for (std::string byte; hex >> byte;)
            bytes.push_back(uint8_t(std::stoul(byte, nullptr, 16)));
    }
    return bytes;
}

struct Token {
    std::string words;  // one token, with the kernel driver bound
    std::string manufacturer, product, serial;  // as lsusb shows them
};

const Token kTokens[] = {
    {"--token --kernel-driver", "1 zmemu", "2 Emulated Token", "3 1234567"},
    {"--token=secondary --kernel-driver --serial=42", "1 zmemu", "2 Emulated Token", "3 42"},
    {"--token=primary:9 --kernel-driver --collections=3 --manufacturer=Maker "
     "--no-product --usb-serial=S-9",
     "1 Maker", "0 ", "3 S-9"},
};

zmemu::DeviceConfig config_of(const Token &token) {
    std::vector<std::string> words;
    std::istringstream split(token.words);
    for (std::string word; split >> word;)
        words.push_back(word);
    return zmemu::parse_options(words).devices.at(0);
}

std::string vid_pid(const zmemu::DeviceConfig &config) {
    return hex4(config.vendor_id) + ":" + hex4(config.product_id);
}

TEST(EmuTools, LsusbReadsEveryDescriptorWithoutError) {
    ASSERT_TRUE(on_path("lsusb")) << "lsusb is missing: scripts/setup.sh installs usbutils";
    for (const Token &token : kTokens) {
        SCOPED_TRACE(token.words);
        const zmemu::DeviceConfig config = config_of(token);
        const ToolRun run = under_zmemu(token.words, "lsusb -v -d " + vid_pid(config));
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        const std::regex trouble("cannot|unavailable|warning|error|incomplete|length is -",
                                 std::regex::icase);
        EXPECT_FALSE(std::regex_search(run.out, trouble)) << run.out;
        const auto descriptor = zmemu::report_descriptor(config);
        const std::string size = std::to_string(descriptor.size());
        for (const std::string &line :
             {"iManufacturer +" + token.manufacturer, "iProduct +" + token.product,
              "iSerial +" + token.serial, "wDescriptorLength +" + size,
              "Report Descriptor: \\(length is " + size + "\\)",
              std::string("Device Status: +0x0000")})
            EXPECT_TRUE(std::regex_search(run.out, std::regex("\n *" + line + " *\n"))) << line;
        EXPECT_EQ(items_of_lsusb(run.out), descriptor);
    }
}

TEST(EmuTools, UsbhidDumpReadsTheReportDescriptor) {
    ASSERT_TRUE(on_path("usbhid-dump"))
        << "usbhid-dump is missing: scripts/setup.sh installs usbutils";
    for (const Token &token : kTokens) {
        SCOPED_TRACE(token.words);
        const zmemu::DeviceConfig config = config_of(token);
        const ToolRun run =
            under_zmemu(token.words, "usbhid-dump -m " + vid_pid(config) + " -e descriptor");
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(std::regex_search(run.out, std::regex("^001:002:000:DESCRIPTOR ")));
        EXPECT_EQ(bytes_of_usbhid_dump(run.out), zmemu::report_descriptor(config)) << run.out;
    }
}

}  // namespace
