// See scripted_libusb.h. Implements every libusb function the library calls.
#include "scripted_libusb.h"

#include <libusb.h>

#include <cstring>

namespace scripted {
namespace {

// One run's worth of script, faults, log and counts. Every libusb function below reads or changes
// this one object, and load replaces it whole, so no claim, open handle or pending fault survives
// into the next run.
struct State {
    Bus bus;
    // Borrowed from the caller of load, so the buffer has to stay alive while transfers and claims
    // still take bytes from it.
    const uint8_t *script = nullptr;
    size_t left = 0;
    std::vector<Transfer> log;
    Counts counts;
    // Kept between transfers: once the script is used up, an IN transfer repeats this report,
    // which is all zeros if none was taken before.
    Report last_in{};
    // What the control byte taken at the claim decided for its transfer.
    int short_length = -1;  // -1: all eight bytes
    int transfer_error = 0;
    int release_error = 0;
    bool open = false;
    size_t opened = 0;
    bool stale_claim = false;  // left by a release that failed, as libusb keeps it
    Responder *responder = nullptr;
    std::vector<uint8_t> recording;
};

State state;
// libusb_device and libusb_device_handle are opaque: addresses in these
// arrays stand for them.
char device_tokens[64];
char handle_token;
// Owns the array that libusb_get_device_list hands out. It lies outside State, so the next listing
// rebuilds it, not load.
std::vector<libusb_device *> listed;

// Past the end of the script this gives 0, which as a control byte means a claim without a fault.
uint8_t next_byte() {
    if (state.left == 0) return 0;
    --state.left;
    return *state.script++;
}

void violation(const std::string &what) { state.counts.violations.push_back(what); }

// The result is also the index in bus.devices, because the listing gives device i the address of
// token i. Nothing is checked here; the descriptor read compares it with the device count before
// using it.
size_t index_of(libusb_device *dev) {
    return static_cast<size_t>(reinterpret_cast<char *>(dev) - device_tokens);
}

}  // namespace

void load(const Bus &bus, const uint8_t *script, size_t size) {
    state = State{};
    state.bus = bus;
    // Each device needs an address of its own in device_tokens, so of 70 devices the first 64 are
    // kept.
    if (state.bus.devices.size() > sizeof device_tokens)
        state.bus.devices.resize(sizeof device_tokens);
    state.script = script;
    state.left = size;
}

// With an empty script each control byte reads as 0, so no claim, transfer or release fault is
// injected and the reports come from the responder. It is set after the inner load, which clears
// it, and is not owned: it must outlive the run.
void load(const Bus &bus, Responder *responder) {
    load(bus, nullptr, 0);
    state.responder = responder;
}

// Filled only when a responder is in use, in the layout of a script: a 0 for each claim, then the
// whole report of each IN transfer. Loaded as a script, it gives the same answers to the same
// sequence of calls.
const std::vector<uint8_t> &recording() { return state.recording; }

const std::vector<Transfer> &transfers() { return state.log; }
const Counts &counts() { return state.counts; }
// The functions below read the bus afresh at each call, so a change made here takes effect from
// the next one.
Bus &bus_in_use() { return state.bus; }
void *device_handle() { return &handle_token; }

// Skips libusb_open, so counts.open stays as it was and a scripted open_result does not apply.
// Device 0 counts as the open one.
void *open_for_test() {
    state.open = true;
    state.opened = 0;
    return &handle_token;
}
size_t opened_device() { return state.opened; }

}  // namespace scripted

using scripted::state;

extern "C" {

int libusb_init(libusb_context **ctx) {
    ++state.counts.init;
    if (ctx != nullptr) *ctx = nullptr;
    return state.bus.init_result;
}

void libusb_exit(libusb_context * /*ctx*/) { ++state.counts.exit; }

ssize_t libusb_get_device_list(libusb_context * /*ctx*/, libusb_device ***list) {
    ++state.counts.get_list;
    // An error leaves *list unwritten. From 0 up, list_result is not the count: the number of
    // scripted devices is returned instead.
    if (state.bus.list_result < 0) return state.bus.list_result;
    scripted::listed.clear();
    for (size_t i = 0; i < state.bus.devices.size(); ++i)
        scripted::listed.push_back(reinterpret_cast<libusb_device *>(&scripted::device_tokens[i]));
    // libusb's list ends with a null pointer that the returned count leaves out.
    scripted::listed.push_back(nullptr);
    *list = scripted::listed.data();
    return static_cast<ssize_t>(state.bus.devices.size());
}

void libusb_free_device_list(libusb_device ** /*list*/, int unref) {
    ++state.counts.free_list;
    // There is no memory to free, as listed keeps the array; what is checked is that the caller
    // asks for the references to be dropped.
    if (unref != 1) scripted::violation("device list freed without dropping its references");
}

int libusb_get_device_descriptor(libusb_device *dev, libusb_device_descriptor *desc) {
    const size_t i = scripted::index_of(dev);
    if (i >= state.bus.devices.size()) {
        scripted::violation("descriptor of a device not in the list");
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    std::memset(desc, 0, sizeof *desc);
    desc->idVendor = state.bus.devices[i].vendor_id;
    desc->idProduct = state.bus.devices[i].product_id;
    // A read of the device that is open gets a result of its own, so a test can let the search
    // succeed and fail the later read. The ids are filled in even when an error is returned.
    if (state.open && i == state.opened) return state.bus.vid_pid_descriptor_result;
    return state.bus.devices[i].descriptor_result;
}

// The scripted devices sit on no bus that sysfs knows: bus 0 is never a
// real one, and no port numbers leave the token lock nothing to lock.
uint8_t libusb_get_bus_number(libusb_device * /*dev*/) { return 0; }
uint8_t libusb_get_device_address(libusb_device *dev) {
    // Addresses start at 1, since USB keeps 0 for a device that has not been given one yet.
    return static_cast<uint8_t>(scripted::index_of(dev) + 1);
}
int libusb_get_port_numbers(libusb_device * /*dev*/, uint8_t * /*ports*/, int /*length*/) {
    return 0;
}

libusb_device *libusb_get_device(libusb_device_handle *handle) {
    if (reinterpret_cast<char *>(handle) != &scripted::handle_token || !state.open)
        scripted::violation("libusb_get_device on a handle that is not open");
    return reinterpret_cast<libusb_device *>(&scripted::device_tokens[state.opened]);
}

int libusb_open(libusb_device *dev, libusb_device_handle **handle) {
    ++state.counts.open;
    if (state.open) scripted::violation("a second device opened while one is open");
    // A failed open is counted, but leaves the open state and *handle alone.
    if (state.bus.open_result != 0) return state.bus.open_result;
    state.open = true;
    state.opened = scripted::index_of(dev);
    *handle = reinterpret_cast<libusb_device_handle *>(&scripted::handle_token);
    return 0;
}

void libusb_close(libusb_device_handle * /*handle*/) {
    ++state.counts.close;
    if (!state.open) scripted::violation("close of a handle that is not open");
    // Closing drops any claim, as the kernel does for a closed file.
    state.counts.claimed = false;
    state.stale_claim = false;
    state.open = false;
}

int libusb_kernel_driver_active(libusb_device_handle * /*handle*/, int interface) {
    ++state.counts.driver_active;
    if (interface != 0) scripted::violation("driver query of an interface other than 0");
    return state.bus.driver_active_result;
}

int libusb_detach_kernel_driver(libusb_device_handle * /*handle*/, int interface) {
    ++state.counts.detach;
    if (interface != 0) scripted::violation("detach from an interface other than 0");
    return state.bus.detach_result;
}

int libusb_attach_kernel_driver(libusb_device_handle * /*handle*/, int interface) {
    ++state.counts.attach;
    if (interface != 0) scripted::violation("attach to an interface other than 0");
    // This includes the claim kept by a failed release, because claimed stays true then.
    if (state.counts.claimed)
        scripted::violation("driver handed back while interface 0 is claimed: it cannot bind");
    return state.bus.attach_result;
}

int libusb_get_configuration(libusb_device_handle * /*handle*/, int *config) {
    ++state.counts.get_configuration;
    *config = state.bus.configuration;
    return state.bus.get_configuration_result;
}

int libusb_set_configuration(libusb_device_handle * /*handle*/, int configuration) {
    ++state.counts.set_configuration;
    if (configuration != 1) scripted::violation("a configuration other than 1 set");
    return state.bus.set_configuration_result;
}

// Takes one control byte from the script, which decides the fault for this claim and what follows
// it. The top five bits choose the kind and the low three its detail: 0xE3 cuts the transfer to 3
// bytes, 0xEA fails it with kErrors[2], 0xF1 fails the claim with kErrors[1], and 0xF9 makes the
// release return kErrors[1]. Bytes below 0xE0 cause no fault.
int libusb_claim_interface(libusb_device_handle * /*handle*/, int interface) {
    ++state.counts.claims;
    if (interface != 0) scripted::violation("claim of an interface other than 0");
    // libusb answers a claim it already holds with success; only the claim
    // left by a failed release may be held here.
    if (state.counts.claimed && !state.stale_claim)
        scripted::violation("interface 0 claimed twice");
    // Faults last until the next claim, so the previous ones are cleared before the new byte is
    // decoded.
    state.short_length = -1;
    state.transfer_error = 0;
    state.release_error = 0;
    if (state.responder != nullptr) state.recording.push_back(0);
    const uint8_t c = scripted::next_byte();
    const int error = scripted::kErrors[c & 7];
    switch (c & 0xF8) {
        case 0xE0: state.short_length = c & 7; break;
        case 0xE8: state.transfer_error = error; break;
        case 0xF0: {
            if (state.stale_claim) break;  // libusb makes no claim it holds
            scripted::Transfer failed;
            // The failed claim gets a log entry of its own, as no transfer would show it, and
            // claimed is left unchanged.
            failed.result = scripted::Transfer::kClaimFailed;
            state.log.push_back(failed);
            return error;
        }
        case 0xF8: state.release_error = error; break;
        default: break;
    }
    state.counts.claimed = true;
    return 0;
}

int libusb_release_interface(libusb_device_handle * /*handle*/, int interface) {
    if (interface != 0) scripted::violation("release of an interface other than 0");
    // libusb gives up only a claim it holds, and keeps the claim when the
    // release fails.
    if (!state.counts.claimed) return LIBUSB_ERROR_NOT_FOUND;
    ++state.counts.releases;
    const int result = state.release_error;
    // The error is used once: a second release under the same claim succeeds and clears the stale
    // claim.
    state.release_error = 0;
    state.stale_claim = result != 0;
    state.counts.claimed = result != 0;
    // The last log entry is where the failed release is noted, so a transfer has to be logged
    // before the release for it to show.
    if (result != 0 && !state.log.empty()) state.log.back().release_failed = true;
    return result;
}

int libusb_control_transfer(libusb_device_handle * /*handle*/, uint8_t request_type,
                            uint8_t request, uint16_t value, uint16_t index, unsigned char *data,
                            uint16_t length, unsigned int timeout) {
    const bool in = (request_type & LIBUSB_ENDPOINT_IN) != 0;
    // Wrong calls are noted as violations and then carried out, so one mistake does not hide those
    // after it.
    if (!state.counts.claimed) scripted::violation("transfer without interface 0 claimed");
    if (request_type != (in ? 0xA1 : 0x21) || request != (in ? 0x01 : 0x09) || value != 0x0300 ||
        index != 0 || length != 8 || timeout != 1000)
        scripted::violation("a control transfer that is no HID feature report of 8 bytes");

    // Logged in place: a copy of the report on the stack would outlive the
    // call, and the stack residue check would take it for the library's.
    scripted::Transfer &t = state.log.emplace_back();
    t.in = in;
    t.request_type = request_type;
    t.request = request;
    t.value = value;
    t.index = index;
    t.length = length;
    // A wrong length is merely noted above, so the copies are bounded here by both the caller's
    // length and the log entry's size.
    const size_t room = length < t.data.size() ? length : t.data.size();
    if (!in) std::memcpy(t.data.data(), data, room);  // what the host sent, whatever happens
    // A failed transfer takes no report from the script or the responder and leaves the caller's
    // buffer untouched.
    if (state.transfer_error != 0) {
        t.result = state.transfer_error;
    } else {
        const size_t moved = state.short_length < 0 ? room
                             : static_cast<size_t>(state.short_length) < room
                                 ? static_cast<size_t>(state.short_length)
                                 : room;
        if (in) {
            if (state.responder != nullptr) {
                state.last_in = state.responder->send(state.opened);
                state.recording.insert(state.recording.end(), state.last_in.begin(),
                                       state.last_in.end());
            } else if (state.left > 0) {
                // A whole report is taken even when the transfer is cut short, which keeps the
                // next control byte in its place. If 3 bytes are left, they are followed by zeros.
                for (auto &b : state.last_in) b = scripted::next_byte();
            }
            // With short_length 3, the caller's buffer gets 3 bytes, the rest of it keeps its old
            // content, and 3 is returned.
            std::memcpy(data, state.last_in.data(), moved);
            std::memcpy(t.data.data(), state.last_in.data(), moved);
        } else if (state.responder != nullptr) {
            state.responder->receive(state.opened, t.data);
        }
        t.result = static_cast<int>(moved);
    }
    return t.result;
}

}  // extern "C"
