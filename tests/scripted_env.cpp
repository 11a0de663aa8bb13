// zminfo over the scripted libusb stand-in, as a process: main sets the
// stand-in up, then runs the tool. One emulated token (the emulator's
// defaults) stands behind the libusb calls that the real libusb cannot be
// made to fail. The environment's ZM_SCRIPTED_BUS says which of them fails,
// as comma-separated NAME=RESULT words:
//   init=R        libusb_init returns R
//   list=R        libusb_get_device_list returns R (< 0) or lists nothing (0)
//   descriptor=R  every descriptor read of the device search returns R
//   getconfig=R   libusb_get_configuration returns R (it reads sysfs, which
//                 the emulator cannot make fail)
//   vidpid=R      the descriptor read of zm_get_key_vid_pid returns R
#include "run.h"
#include "scripted_libusb.h"
#include "token.h"
#include "zemro.h"

#include <array>
#include <cstdlib>
#include <sstream>
#include <string>

namespace {

class OneToken : public scripted::Responder {
public:
    scripted::Report send(size_t /*device*/) override { return token_.send(); }
    void receive(size_t /*device*/, const scripted::Report &report) override {
        token_.receive(report);
    }

private:
    zmemu::Token token_;
};

void load_from_environment() {
    static OneToken token;
    scripted::Bus bus;
    bus.devices.push_back({ZM_PRIMARY_VENDOR_ID,
                           static_cast<uint16_t>(std::array<int, ZM_PRIMARY_PRODUCT_COUNT>(
                               ZM_PRIMARY_PRODUCT_IDS)[0]),
                           0});
    bus.list_result = 1;
    const char *text = std::getenv("ZM_SCRIPTED_BUS");
    std::istringstream words(text != nullptr ? text : "");
    std::string word;
    while (std::getline(words, word, ',')) {
        const size_t eq = word.find('=');
        if (eq == std::string::npos) continue;
        const std::string name = word.substr(0, eq);
        const int value = std::atoi(word.c_str() + eq + 1);
        if (name == "init") bus.init_result = value;
        if (name == "list") bus.list_result = value;
        if (name == "descriptor") bus.devices[0].descriptor_result = value;
        if (name == "getconfig") bus.get_configuration_result = value;
        if (name == "vidpid") bus.vid_pid_descriptor_result = value;
    }
    if (bus.list_result == 0) bus.devices.clear();
    scripted::load(bus, &token);
}

}  // namespace

int main(int argc, char **argv) {
    load_from_environment();
    return zminfo_run(argc, argv);
}
