// The seed maker: each seed is a header as read_case reads it, and the
// script that an emulated token (emu/token.cpp) answered to that call,
// recorded by the stand-in. Run: fuzz_token_seeds DIR.
#include "fuzz_support.h"
#include "scripted_libusb.h"
#include "token.h"
#include "token_checks.h"
#include "token_fuzz.h"
#include "zm_internal.h"

#include <fstream>
#include <functional>
#include <string>
#include <vector>

// Records starting inputs for the token target, each from a live run against an emulated token.
// main decodes a table entry's header with read_case, builds a fresh token with that entry's
// options, and makes the library call while the token answers behind the scripted bus. The header
// followed by the recorded script forms the input. Before it is written out, the input goes
// through LLVMFuzzerTestOneInput, where the script takes the token's place, and the transfers of
// both runs are compared. The sleep log, zm_errno and the library's own state outlast a run, so
// they are set up again for each seed.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

class OneToken : public scripted::Responder {
public:
    explicit OneToken(zmemu::TokenOptions options) : token_(std::move(options)) {}
    scripted::Report send(size_t /*device*/) override { return token_.send(); }
    void receive(size_t /*device*/, const scripted::Report &report) override {
        token_.receive(report);
    }

private:
    zmemu::Token token_;
};

// tweak changes the emulator's options before the token is built. It is not part of the written
// input: its effect reaches the file only through the answers recorded from the token.
struct Seed {
    // Becomes part of the file name, so it has to be unique; a repeated name would overwrite the
    // earlier seed.
    const char *name;
    std::vector<uint8_t> header;
    std::function<void(zmemu::TokenOptions &)> tweak;
};

// op, flag bits, command, mask, time limit, buffer size, expected length, slot,
// payload, then a bus of one token of the first family, opened as index 0.
std::vector<uint8_t> header(uint8_t op, uint8_t bits, uint8_t command, uint8_t mask, uint16_t time,
                            uint16_t buffer, uint8_t expected, uint8_t slot,
                            const std::vector<uint8_t> &payload, uint8_t driver = 0) {
    std::vector<uint8_t> h;
    // The order must match what read_case consumes. Two-byte values go low byte first: a time of
    // 1000 (0x03E8) becomes 0xE8, 0x03. The payload length gets a single byte, so a payload of 256
    // bytes or more would announce too short a length; the longest in the table is 64.
    for (const int b :
         {int{op}, int{bits}, int{command}, int{mask}, time & 0xFF, time >> 8, buffer & 0xFF,
          buffer >> 8, int{expected}, int{slot}, static_cast<int>(payload.size())})
        h.push_back(static_cast<uint8_t>(b));
    for (const uint8_t b : payload) h.push_back(b);
    // One device (n = 16 % 5) listed (16 >> 3 = 2), of the first family;
    // the driver byte; configuration 1; index 0.
    for (const int b : {16, 0x00, int{driver}, 0x10, 0x00}) h.push_back(static_cast<uint8_t>(b));
    return h;
}

// Counts up from first and wraps at 256: bytes(245, 0xFF) is 255, 0, 1 and so on up to 243.
std::vector<uint8_t> bytes(size_t n, uint8_t first) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(first + i);
    return v;
}

}  // namespace

int main(int argc, char **argv) {
    using namespace token_fuzz;
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_token_seeds DIR\n");
        return 2;
    }
    // tweak is called for every seed, and calling an empty std::function throws, so seeds with a
    // default token carry this no-op.
    auto none = [](zmemu::TokenOptions &) {};
    const Seed seeds[] = {
        {"wait_ready", header(kWait, 4, 0, 0x40, 1000, 0, 0, 0, {}), none},
        {"wait_clear", header(kWait, 8, 0, 0x80, 1150, 0, 0, 0, {}), none},
        {"frame", header(kWriteFrame, 0, 0x10, 0, 0, 0, 0, 0, bytes(20, 1)), none},
        {"force_update", header(kForceUpdate, 0, 0, 0, 0, 0, 0, 0, {}), none},
        {"serial", header(kGetSerial, 0, 1, 0, 0, 0, 0, 0, {}), none},
        {"serial_delayed", header(kGetSerial, 1, 1, 0, 0, 0, 0, 0, {}),
         [](zmemu::TokenOptions &o) { o.delay_polls = 4; }},
        {"serial_bad_crc", header(kGetSerial, 0, 1, 0, 0, 0, 0, 0, {}),
         [](zmemu::TokenOptions &o) { o.bad_crc = true; }},
        {"serial_padded", header(kGetSerial, 0, 1, 0, 0, 0, 0, 0, {}),
         [](zmemu::TokenOptions &o) { o.pad_chunks = 2; }},
        {"capabilities", header(kGetCapabilities, 0, 1, 0, 0, 255, 0, 0, {}), none},
        {"capabilities_long", header(kGetCapabilities, 0, 1, 0, 0, 255, 0, 0, {}),
         [](zmemu::TokenOptions &o) { o.capabilities = bytes(245, 0xFF); }},
        {"capabilities_drop", header(kGetCapabilities, 0, 1, 0, 0, 255, 0, 0, {}),
         [](zmemu::TokenOptions &o) {
             // bytes(40, 39) runs from 39 to 78, so the first byte equals the number of bytes that
             // follow it.
             o.capabilities = bytes(40, 39);
             o.ready_drop = 3;
         }},
        {"challenge20", header(kChallenge, 0, 0x30, 0, 0, 36, 0, 0, bytes(32, 0x41)), none},
        {"challenge16_touch", header(kChallenge, 1, 0x28, 0, 0, 29, 0, 0, bytes(6, 0x61)),
         [](zmemu::TokenOptions &o) {
             o.touch = zmemu::TouchMode::answer;
             o.touch_polls = 3;
         }},
        {"challenge_touch_refused", header(kChallenge, 0, 0x20, 0, 0, 40, 0, 0, bytes(64, 1)),
         [](zmemu::TokenOptions &o) { o.touch = zmemu::TouchMode::forever; }},
        {"response_read", header(kReadResponse, 0, 0, 0, 0, 64, 20, 0, {}), none},
        {"write_config", header(kWriteConfig, 48, 0, 0, 0, 0, 0, 1, bytes(58, 3)), none},
        {"write_config_busy", header(kWriteConfig, 16, 0, 0, 0, 0, 0, 2, bytes(52, 0)),
         [](zmemu::TokenOptions &o) { o.busy_polls = 3; }},
        {"write_command", header(kWriteCommand, 32, 0x03, 0, 0, 0, 0, 0, bytes(58, 9)), none},
        {"write_refused", header(kWriteConfig, 16, 0, 0, 0, 0, 0, 1, bytes(50, 7)),
         [](zmemu::TokenOptions &o) { o.refuse_writes = true; }},
        {"ndef", header(kWriteNdef, 0, 0, 0, 0, 0, 0, 2, bytes(62, 0x20)), none},
        {"device_config", header(kWriteDeviceConfig, 0, 0, 0, 0, 0, 0, 0, bytes(4, 1)), none},
        {"scan_map", header(kWriteScanMap, 0, 0, 0, 0, 0, 0, 0, bytes(45, 0x30)),
         [](zmemu::TokenOptions &o) { o.touch_level = 0; }},
        {"status", header(kGetStatus, 0, 0, 0, 0, 0, 0, 0, {}), none},
        {"read_from_key", header(kReadFromKey, 0, 0, 0, 0, 7, 0, 0, {}), none},
        {"firmware", header(kCheckFirmware, 0, 0, 0, 0, 0, 0, 0, {}), none},
        {"open", header(kOpenKey, 0, 0, 0, 0, 0, 0, 0, {}), none},
        {"open_kernel_driver", header(kOpenKey, 0, 0, 0, 0, 0, 0, 0, {}, 0x08), none},
    };
    for (const Seed &seed : seeds) {
        fuzz::Input in(seed.header.data(), seed.header.size());
        // Decoding the header, rather than filling in a Case by hand, makes the recording work
        // from the same bytes that the replay will decode.
        Case c = read_case(in);
        zmemu::TokenOptions options;
        // Has to come before the token is built, since the token is constructed from these
        // options.
        seed.tweak(options);
        OneToken token(options);
        scripted::load(c.bus, &token);
        sleeps.clear();
        zm::set_sleep_hook(record_sleep);
        zm_errno = 0;
        zm_init();
        if (c.op == kOpenKey) {
            run_open(c);
        } else {
            // run_case takes only the Case, so this key serves just the frame below and the
            // closing call.
            zm_key *key = zm::key_around(static_cast<zm_usb_device *>(scripted::open_for_test()));
            if (c.op == kReadResponse) {
                // A response needs a frame first: send one the token answers.
                zm_write_to_key(key, ZM_CMD_CHALLENGE20_1, nullptr, 0);
                // The same token is loaded again, so it still holds its answer while the recording
                // starts over. Otherwise the script would begin with the frame's transfers, which
                // the replay of a bare read never makes.
                scripted::load(c.bus, &token);
                scripted::open_for_test();
            }
            run_case(c);
            zm_close_key(key);
        }
        zm_release();
        std::vector<uint8_t> input = seed.header;
        const auto &script = scripted::recording();
        input.insert(input.end(), script.begin(), script.end());
        // The seed must replay what the token did.
        const std::vector<Transfer> recorded = scripted::transfers();
        LLVMFuzzerTestOneInput(input.data(), input.size());
        const auto &replayed = scripted::transfers();
        // The sizes are compared first so that the loop, which counts over recorded, cannot index
        // past the end of replayed.
        bool same = recorded.size() == replayed.size();
        for (size_t i = 0; same && i < recorded.size(); ++i)
            same = recorded[i].in == replayed[i].in && recorded[i].data == replayed[i].data &&
                   recorded[i].result == replayed[i].result;
        FUZZ_CHECK(same, "seed %s does not replay its recording", seed.name);
        // DIR must already exist, as opening a stream creates no directories.
        std::ofstream(std::string(argv[1]) + "/seed_" + seed.name + ".bin", std::ios::binary)
            .write(reinterpret_cast<const char *>(input.data()),
                   static_cast<std::streamsize>(input.size()));
    }
    return 0;
}
