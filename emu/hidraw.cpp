// hidraw.cpp: the Linux HID driver's side of a token, as hidapi's hidraw
// backend sees it: the interface, hid and hidraw records in sysfs and the
// feature-report ioctls on /dev/hidrawN, answered from the same token as
// the usbfs route (see bus.h). The records exist while a kernel driver is
// bound to interface 0, as on Linux, where detaching usbhid removes them.
#include "descriptors.h"
#include "ioctl.h"

#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>

namespace zmemu {

namespace {

constexpr unsigned kHidrawMajor = 240;
constexpr size_t kMaxBus = 128;  // more than the devices a bus holds

std::string hex4(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", value);
    return text;
}

std::string interface_path(const Device &d) { return d.syspath + "/" + d.port + ":1.0"; }

std::string hid_path(const Device &d) {
    return interface_path(d) + "/0003:" + hex4(d.config.vendor_id) + ":" +
           hex4(d.config.product_id) + "." + hex4(unsigned(d.number) + 1);
}

std::string hidraw_path(const Device &d) {
    return hid_path(d) + "/hidraw" + d.hidraw_node.substr(4);
}

// HIDIOCSFEATURE / HIDIOCGFEATURE: byte 0 is the report id, the report
// follows; the result counts the id byte too. The token sees the same
// SET_REPORT or GET_REPORT that the usbfs route would hand it, and the log
// records it so.
Answer feature(Device &d, UMockdevIoctlData *arg, bool in, unsigned size) {
    Data buffer = resolve(arg, 0, size);
    if (!buffer || size < 1)
        return fail(EFAULT);
    Transfer t;
    t.in = in;
    t.request_type = in ? 0xA1 : 0x21;
    t.request = in ? 0x01 : 0x09;
    t.value = uint16_t(0x0300 | buffer->data[0]);
    t.index = 0;
    t.length = uint16_t(size - 1);

    const auto [n, err] = count_transfer(d);
    if (err) {
        t.result = -err;
        d.log.push_back(t);
        return fail(err);
    }
    int status = serve_control(d, t, buffer.get(), 1, n);
    d.log.push_back(t);
    if (status < 0)
        return fail(-status);
    return ok(t.result + 1);
}

Answer route(Device &d, Client &, UMockdevIoctlClient *client) {
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    const unsigned size = _IOC_SIZE(request);
    if (request == HIDIOCGRDESCSIZE) {
        // hidapi asks this once per open, to tell a hidraw node.
        if (Answer opened = count_open(d); opened.err)
            return opened;
        Data out = resolve(arg, 0, sizeof(int));
        if (!out)
            return fail(EFAULT);
        put<int>(out.get(), 0, int(report_descriptor(d.config).size()));
        return ok();
    }
    if (request == HIDIOCGRDESC) {
        // As Linux: the caller's size says how much it wants; that much of
        // the descriptor is copied, and the size is left as it was.
        Data out = resolve(arg, 0, sizeof(hidraw_report_descriptor));
        if (!out)
            return fail(EFAULT);
        const auto wanted = get<uint32_t>(out.get(), offsetof(hidraw_report_descriptor, size));
        if (wanted > HID_MAX_DESCRIPTOR_SIZE - 1)
            return fail(EINVAL);
        std::vector<uint8_t> descriptor = report_descriptor(d.config);
        umockdev_ioctl_data_update(out.get(), offsetof(hidraw_report_descriptor, value),
                                   descriptor.data(),
                                   int(std::min<size_t>(wanted, descriptor.size())));
        return ok();
    }
    if (d.counters.unplugged)
        return fail(ENODEV);
    if (request == HIDIOCSFEATURE(size))
        return feature(d, arg, false, size);
    if (request == HIDIOCGFEATURE(size))
        return feature(d, arg, true, size);
    return fail(ENOTTY);
}

}  // namespace

// The interface record is there while the device is plugged in; the hid
// and hidraw records come and go with the driver.
void add_interface_record(Device &d, bool announce) {
    if (!d.token)
        return;
    std::string record = "P: " + interface_path(d).substr(4) +
                         "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nE: INTERFACE=3/1/1"
                         "\nA: bInterfaceNumber=00\\n\nA: bAlternateSetting= 0\\n"
                         "\nA: bInterfaceClass=03\\n\nA: bInterfaceSubClass=01\\n"
                         "\nA: bInterfaceProtocol=01\\n\nA: bNumEndpoints=01\\n\n";
    GError *error = nullptr;
    umockdev_testbed_add_from_string(d.bus->testbed, record.c_str(), &error);
    if (error)
        g_error_free(error);
    else if (announce)
        d.bus->announce(interface_path(d), "add");
    d.hidraw = new_handler<route>(d);
}

void remove_interface_record(Device &d) {
    if (!d.token)
        return;
    d.bus->announce(interface_path(d), "remove");
    umockdev_testbed_remove_device(d.bus->testbed, interface_path(d).c_str());
}

// Linux binds a driver only to an interface of the active configuration.
void bind_hid(Device &d, bool announce) {
    if (!d.token || !d.hidraw || d.hid_bound || d.counters.configuration == 0)
        return;
    const std::string hid = hid_path(d);
    const std::string hid_dir = hid.substr(hid.rfind('/') + 1);
    const std::string ids = "0003:0000" + hex4(d.config.vendor_id) + ":0000" +
                            hex4(d.config.product_id);
    // umockdev cannot make a node again where one was removed, so a driver
    // bound anew gets a new minor, as Linux may give it.
    const std::string minor = std::to_string(d.number + kMaxBus * d.binds);
    d.hidraw_node = "/dev/hidraw" + minor;
    std::string record = "P: " + hid.substr(4) +
                         "\nE: SUBSYSTEM=hid\nE: DRIVER=hid-generic\nE: HID_ID=" + ids +
                         "\nE: MODALIAS=hid:b0003g0001v0000" + hex4(d.config.vendor_id) + "p0000" +
                         hex4(d.config.product_id) +
                         "\nE: HID_NAME=" + hid_name(d.config) +
                         "\nE: HID_PHYS=usb-0000:00:14.0-" + d.port.substr(2) +
                         "/input0\nE: HID_UNIQ=" + hid_uniq(d.config) +
                         "\nH: report_descriptor=" + upper_hex(report_descriptor(d.config)) + "\n";
    record += "\nP: " + hidraw_path(d).substr(4) + "\nN: hidraw" + minor +
              "\nE: SUBSYSTEM=hidraw\nE: DEVNAME=" + d.hidraw_node + "\nE: MAJOR=" +
              std::to_string(kHidrawMajor) + "\nE: MINOR=" + minor + "\nA: dev=" +
              std::to_string(kHidrawMajor) + ":" + minor + "\\n\nL: device=../../../" +
              hid_dir + "\n";
    GError *error = nullptr;
    umockdev_testbed_add_from_string(d.bus->testbed, record.c_str(), &error);
    if (error) {
        g_error_free(error);
        return;
    }
    umockdev_testbed_attach_ioctl(d.bus->testbed, d.hidraw_node.c_str(), d.hidraw, &error);
    if (error) {
        g_error_free(error);
        return;
    }
    d.hid_bound = true;
    ++d.binds;
    if (d.node_refusal)
        d.bus->refuse_opens(d.hidraw_node, d.node_refusal);
    if (announce) {
        d.bus->announce(hid, "add");
        d.bus->announce(hidraw_path(d), "add");
    }
}

// umockdev removes a device's own links and node but not its children's:
// hidraw goes first, then hid.
void unbind_hid(Device &d, bool announce) {
    if (!d.hid_bound)
        return;
    d.hid_bound = false;
    umockdev_testbed_detach_ioctl(d.bus->testbed, d.hidraw_node.c_str(), nullptr);
    unlink((d.bus->root + d.hidraw_node).c_str());
    const std::string hid = hid_path(d);
    const std::string hidraw = hidraw_path(d);
    if (announce) {
        d.bus->announce(hidraw, "remove");
        d.bus->announce(hid, "remove");
    }
    umockdev_testbed_remove_device(d.bus->testbed, hidraw.c_str());
    umockdev_testbed_remove_device(d.bus->testbed, hid.c_str());
}

// An unconfigured device has no interfaces, so no HID driver either; the
// bound driver comes back with the configuration (see --help, USB).
void follow_configuration(Device &d) {
    if (d.counters.configuration != 0 && d.counters.driver_bound)
        bind_hid(d);
    else
        unbind_hid(d);
}

void release_hidraw(Device &d) {
    if (!d.hidraw)
        return;
    if (d.hid_bound)
        umockdev_testbed_detach_ioctl(d.bus->testbed, d.hidraw_node.c_str(), nullptr);
    d.hid_bound = false;
}

void free_hidraw(Device &d) {
    if (!d.hidraw)
        return;
    g_signal_handlers_disconnect_by_data(d.hidraw, &d);
    g_object_unref(d.hidraw);
    d.hidraw = nullptr;
}

}  // namespace zmemu
