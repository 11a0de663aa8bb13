// bus.cpp: the testbed behind zmemu::Bus (see bus.h); usbfs.cpp answers
// the devices' ioctls.
#include "bus.h"

#include <umockdev.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

namespace zmemu {

namespace {

constexpr size_t kMaxDevices = 126;  // device numbers 2..127 on bus 1

void throw_if(GError *error, const std::string &what) {
    if (!error)
        return;
    std::string why = what + ": " + error->message;
    g_error_free(error);
    throw std::runtime_error(why);
}

}  // namespace

std::string upper_hex(const std::vector<uint8_t> &bytes) {
    std::string text;
    char pair[3];
    for (uint8_t b : bytes) {
        std::snprintf(pair, sizeof pair, "%02X", b);
        text += pair;
    }
    return text;
}

std::string sysfs_name(size_t index, size_t count) {
    int width = int(std::to_string(count).size());
    char name[32];
    std::snprintf(name, sizeof name, "1-%0*zu", width, count - index);
    return name;
}

Bus::Impl::Impl(const BusConfig &config) {
    if (config.devices.size() > kMaxDevices)
        throw OptionError("at most 126 devices fit on the bus");
    testbed = umockdev_testbed_new();
    gchar *dir = umockdev_testbed_get_root_dir(testbed);
    root = dir;
    g_free(dir);
    try {
        for (size_t i = 0; i < config.devices.size(); ++i)
            add(config.devices[i], i, config.devices.size());
    } catch (...) {
        teardown();
        throw;
    }
}

void Bus::Impl::add(const DeviceConfig &config, size_t index, size_t count) {
    auto owned = std::make_unique<Device>();
    Device &d = *owned;
    devices.push_back(std::move(owned));
    d.bus = this;
    d.config = config;
    if (config.token)
        d.token.emplace(*config.token);

    d.port = sysfs_name(index, count);
    d.number = index;
    d.syspath = "/sys/devices/pci0000:00/0000:00:14.0/usb1/" + d.port;
    char node[32];
    std::snprintf(node, sizeof node, "/dev/bus/usb/001/%03zu", index + 2);
    d.devnode = node;
    if (config.plug_at_ms)
        d.counters.unplugged = true;  // until the clock plugs it in
    else
        plug(d, false);
}

// Adds the device's records and nodes to the testbed: the USB device, its
// interface and, with a driver bound, the hid and hidraw records. A device
// plugged in while COMMAND runs announces each, parents first, as Linux.
void Bus::Impl::plug(Device &d, bool announce_records) {
    const DeviceConfig &config = d.config;
    std::string hex = upper_hex(descriptors(config));
    // The ids as Linux shows them: attributes in hex, PRODUCT without
    // leading zeros.
    char ids[96];
    const unsigned vid = config.vendor_id, pid = config.product_id, bcd = bcd_device(config);
    std::snprintf(ids, sizeof ids,
                  "A: idVendor=%04x\\n\nA: idProduct=%04x\\n\nA: bcdDevice=%04x\\n\n"
                  "E: PRODUCT=%x/%x/%x\n",
                  vid, pid, bcd, vid, pid, bcd);
    char numbers[48];
    std::snprintf(numbers, sizeof numbers, "E: BUSNUM=001\nE: DEVNUM=%03zu\n", d.number + 2);
    std::string record = "P: " + d.syspath.substr(4) + "\nN: " + d.devnode.substr(5) + "=" + hex +
                         "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DEVNAME=" + d.devnode +
                         "\nE: TYPE=0/0/0\n" + numbers + ids +
                         "A: busnum=1\\n\nA: devnum=" + std::to_string(d.number + 2) +
                         "\\n\nA: speed=12\\n\nH: descriptors=" + hex + "\n";
    GError *error = nullptr;
    umockdev_testbed_add_from_string(testbed, record.c_str(), &error);
    throw_if(error, "umockdev refused " + d.syspath);
    // Written as they are: a record would take backslashes for escapes.
    constexpr std::pair<UsbString, const char *> kStringFiles[] = {
        {UsbString::manufacturer, "manufacturer"},
        {UsbString::product, "product"},
        {UsbString::serial, "serial"},
    };
    for (auto [which, file] : kStringFiles)
        if (auto text = string_text(config, which))
            umockdev_testbed_set_attribute(testbed, d.syspath.c_str(), file,
                                           (*text + "\n").c_str());
    d.counters.unplugged = false;
    d.configure(config.configured);
    d.counters.driver_bound = config.kernel_driver;
    d.handler = usbfs_handler(d);
    umockdev_testbed_attach_ioctl(testbed, d.devnode.c_str(), d.handler, &error);
    throw_if(error, "umockdev cannot serve " + d.devnode);
    if (announce_records)
        announce(d.syspath, "add");
    add_interface_record(d, announce_records);
    if (config.kernel_driver)
        bind_hid(d, announce_records);
    d.prepare_next_open();
}

// The uevent as the kernel sends it; umockdev builds it from the record,
// which must still exist for a "remove".
void Bus::Impl::announce(const std::string &syspath, const char *action) {
    umockdev_testbed_uevent(testbed, syspath.c_str(), action);
}

Bus::Impl::~Impl() { teardown(); }

// Stops the clock and the worker first, so that nothing changes a device
// as it goes.
void Bus::Impl::teardown() {
    stop_clock();
    if (!testbed)
        return;
    for (auto &d : devices) {
        if (d->handler)
            umockdev_testbed_detach_ioctl(testbed, d->devnode.c_str(), nullptr);
        release_hidraw(*d);
    }
    g_object_unref(testbed);
    testbed = nullptr;
    for (auto &d : devices) {
        d->drop_clients();
        if (d->handler) {
            g_signal_handlers_disconnect_by_data(d->handler, d.get());
            g_object_unref(d->handler);
        }
        free_hidraw(*d);
    }
    devices.clear();
}

// Every open of the device's nodes, usbfs and hidraw, fails from now on.
void Bus::Impl::hide_node(Device &d, int err) {
    if (d.node_refusal)
        return;
    d.node_refusal = err;
    refuse_opens(d.devnode, err);
    if (d.hid_bound)
        refuse_opens(d.hidraw_node, err);
}

// A missing node makes libusb's open say NO_DEVICE (after one retry 10 ms
// later) and hidapi's "No such file or directory". In its place, a
// read-only sysctl refuses to be opened for writing with EACCES even to
// root, as a node without the user's access does (libusb: ACCESS), and a
// directory with EISDIR (libusb: IO).
void Bus::Impl::refuse_opens(const std::string &node, int err) {
    std::string path = root + node;
    unlink(path.c_str());
    if (err == EACCES)
        symlink("/proc/sys/kernel/version", path.c_str());
    else if (err == EIO)
        mkdir(path.c_str(), 0755);
}

Device &Bus::Impl::at(size_t index) const {
    if (index >= devices.size())
        throw std::out_of_range("no device " + std::to_string(index) + " on the bus");
    return *devices[index];
}

Bus::Bus(const std::vector<std::string> &words)
    : impl_(std::make_unique<Impl>(parse_options(words))) {}

Bus::~Bus() = default;

size_t Bus::size() const { return impl_->devices.size(); }

uint16_t Bus::vendor_id(size_t device) const { return impl_->at(device).config.vendor_id; }

uint16_t Bus::product_id(size_t device) const { return impl_->at(device).config.product_id; }

std::vector<Transfer> Bus::transfers(size_t device) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->at(device).log;
}

Counters Bus::counters(size_t device) const {
    std::lock_guard lock(impl_->mutex);
    Device &d = impl_->at(device);
    d.forget_closed();
    Counters c = d.counters;
    c.open_files = d.open_files();
    return c;
}

bool Bus::wait_closed(unsigned timeout_ms) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        {
            std::lock_guard lock(impl_->mutex);
            bool open = false;
            for (auto &d : impl_->devices) {
                d->forget_closed();
                open = open || d->open_files() > 0;
            }
            if (!open)
                return true;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

TokenState Bus::token(size_t device) const {
    std::lock_guard lock(impl_->mutex);
    const Device &d = impl_->at(device);
    if (!d.token)
        throw std::out_of_range("device " + std::to_string(device) + " is not a token");
    return d.token->state();
}

void Bus::clear_log() {
    std::lock_guard lock(impl_->mutex);
    for (const auto &d : impl_->devices)
        d->log.clear();
}

}  // namespace zmemu
