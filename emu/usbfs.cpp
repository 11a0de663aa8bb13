// usbfs.cpp: the Linux usbfs driver as libusb 1.0.26 sees it, played for
// one device of the bus (see bus.h); the rules are listed in `zmemu --help`.
#include "ioctl.h"

// <sys/ioctl.h> first: the usbfs header uses its macros.
#include <sys/ioctl.h>
#include <linux/usbdevice_fs.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>

namespace zmemu {

namespace {

constexpr size_t kSetup = 8;  // setup packet ahead of a control URB's data
constexpr guint8 kDriver[] = "usbhid";

// Errnos that a host controller reports as a URB's status; any other
// injected errno makes the submission itself fail.
bool urb_status_errno(int err) {
    for (int e : {EPIPE, EPROTO, EILSEQ, ETIME, ECOMM, ENOSR, EOVERFLOW, EREMOTEIO, ESHUTDOWN})
        if (err == e)
            return true;
    return false;
}

// Every libusb_open asks for the capabilities first, so this counts opens.
Answer get_capabilities(Device &d, UMockdevIoctlData *arg) {
    if (Answer opened = count_open(d); opened.err)
        return opened;
    Data caps = resolve(arg, 0, sizeof(uint32_t));
    if (!caps)
        return fail(EFAULT);
    put<uint32_t>(caps.get(), 0, USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                                     USBDEVFS_CAP_NO_PACKET_SIZE_LIM);
    return ok();
}

Answer claim(Device &d, Client &c, UMockdevIoctlData *arg) {
    Data number = resolve(arg, 0, sizeof(unsigned));
    if (!number)
        return fail(EFAULT);
    if (int err = d.occur(Op::claim))
        return fail(err);
    if (get<unsigned>(number.get(), 0) != 0)
        return fail(ENOENT);
    if (c.claimed)
        return ok();
    if (d.counters.claims_held > 0)
        return fail(EBUSY);  // another open file holds it
    c.claimed = true;
    ++d.counters.claims_held;
    return ok();
}

Answer release(Device &d, Client &c, UMockdevIoctlData *arg) {
    Data number = resolve(arg, 0, sizeof(unsigned));
    if (!number)
        return fail(EFAULT);
    if (int err = d.occur(Op::release))
        return fail(err);
    if (get<unsigned>(number.get(), 0) != 0 || !c.claimed)
        return fail(EINVAL);
    c.claimed = false;
    --d.counters.claims_held;
    return ok();
}

Answer getdriver(Device &d, UMockdevIoctlData *arg) {
    Data gd = resolve(arg, 0, sizeof(usbdevfs_getdriver));
    if (!gd)
        return fail(EFAULT);
    if (int err = d.occur(Op::getdriver))
        return fail(err);
    if (get<unsigned>(gd.get(), offsetof(usbdevfs_getdriver, interface)) != 0 ||
        !d.counters.driver_bound)
        return fail(ENODATA);
    umockdev_ioctl_data_update(gd.get(), offsetof(usbdevfs_getdriver, driver),
                               const_cast<guint8 *>(kDriver), sizeof kDriver);
    return ok();
}

// USBDEVFS_IOCTL carries DISCONNECT (detach the kernel driver) and CONNECT
// (let the kernel bind one again: 1 when a driver got bound, else 0).
Answer driver_ioctl(Device &d, UMockdevIoctlData *arg) {
    Data io = resolve(arg, 0, sizeof(usbdevfs_ioctl));
    if (!io)
        return fail(EFAULT);
    int ifno = get<int>(io.get(), offsetof(usbdevfs_ioctl, ifno));
    int code = get<int>(io.get(), offsetof(usbdevfs_ioctl, ioctl_code));
    if (code == int(USBDEVFS_DISCONNECT)) {
        if (int err = d.occur(Op::detach))
            return fail(err);
        if (ifno != 0 || !d.counters.driver_bound)
            return fail(ENODATA);
        d.counters.driver_bound = false;
        unbind_hid(d);
        return ok();
    }
    if (code == int(USBDEVFS_CONNECT)) {
        if (int err = d.occur(Op::attach))
            return fail(err);
        if (ifno != 0)
            return fail(EINVAL);
        // A claimed interface already has a driver: usbfs itself.
        if (!d.config.kernel_driver || d.counters.claims_held > 0)
            return ok(0);
        d.counters.driver_bound = true;
        bind_hid(d);
        return ok(1);
    }
    return fail(EINVAL);
}

Answer setconfig(Device &d, UMockdevIoctlData *arg) {
    Data number = resolve(arg, 0, sizeof(int));
    if (!number)
        return fail(EFAULT);
    if (int err = d.occur(Op::setconfig))
        return fail(err);
    int value = get<int>(number.get(), 0);
    if (d.counters.claims_held > 0)
        return fail(EBUSY);
    if (value != 1 && value != 0 && value != -1)
        return fail(EINVAL);
    d.configure(value == 1);
    return ok();
}

Answer submit(Device &d, Client &c, UMockdevIoctlData *arg) {
    Data urb = resolve(arg, 0, sizeof(usbdevfs_urb));
    if (!urb)
        return fail(EFAULT);
    int length = get<int>(urb.get(), offsetof(usbdevfs_urb, buffer_length));
    if (get<uint8_t>(urb.get(), offsetof(usbdevfs_urb, type)) != USBDEVFS_URB_TYPE_CONTROL ||
        (get<uint8_t>(urb.get(), offsetof(usbdevfs_urb, endpoint)) & 0x7F) != 0 ||
        length < int(kSetup))
        return fail(EINVAL);
    Data buffer = resolve(urb.get(), offsetof(usbdevfs_urb, buffer), size_t(length));
    if (!buffer)
        return fail(EFAULT);

    const guint8 *setup = buffer->data;
    Transfer t;
    t.request_type = setup[0];
    t.request = setup[1];
    t.value = uint16_t(setup[2] | setup[3] << 8);
    t.index = uint16_t(setup[4] | setup[5] << 8);
    t.length = uint16_t(setup[6] | setup[7] << 8);
    t.in = t.request_type & 0x80;
    // As Linux does: the buffer must hold the whole data stage.
    if (size_t(length) - kSetup < t.length)
        return fail(EINVAL);

    const auto [n, err] = count_transfer(d);
    unsigned long address = urb->client_addr;
    int status = 0;
    if (err == ETIMEDOUT) {
        t.result = -ETIMEDOUT;
        d.log.push_back(t);
        c.pending.insert(address);
        return ok();
    }
    if (err && !urb_status_errno(err)) {
        t.result = -err;
        d.log.push_back(t);
        return fail(err);
    }
    if (err) {
        status = -err;
        t.result = -err;
    } else {
        status = serve_control(d, t, buffer.get(), kSetup, n);
    }
    put<int>(urb.get(), offsetof(usbdevfs_urb, status), status);
    put<int>(urb.get(), offsetof(usbdevfs_urb, actual_length), std::max(t.result, 0));
    d.log.push_back(t);
    c.reap.push_back(address);
    return ok();
}

// A URB completed before the device was unplugged is still given back, as
// the kernel does: libusb would otherwise wait for it for ever.
Answer reap(const Device &d, Client &c, UMockdevIoctlData *arg) {
    if (c.reap.empty())
        return fail(d.counters.unplugged ? ENODEV : EAGAIN);
    Data slot = resolve(arg, 0, sizeof(void *));
    if (!slot)
        return fail(EFAULT);
    put<unsigned long>(slot.get(), 0, c.reap.front());
    c.reap.pop_front();
    return ok();
}

// libusb discards a URB that timed out; it then reaps it as cancelled.
Answer discard(Client &c, UMockdevIoctlData *arg) {
    unsigned long address = get<unsigned long>(arg, 0);
    if (!c.pending.erase(address))
        return fail(EINVAL);
    Data urb = resolve(arg, 0, sizeof(usbdevfs_urb));
    if (!urb)
        return fail(EFAULT);
    put<int>(urb.get(), offsetof(usbdevfs_urb, status), -ENOENT);
    put<int>(urb.get(), offsetof(usbdevfs_urb, actual_length), 0);
    c.reap.push_back(address);
    return ok();
}

Answer route(Device &d, Client &c, UMockdevIoctlClient *client) {
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
    switch (umockdev_ioctl_client_get_request(client)) {
    case USBDEVFS_GET_CAPABILITIES:
        return get_capabilities(d, arg);
    case USBDEVFS_CLAIMINTERFACE:
        return claim(d, c, arg);
    case USBDEVFS_RELEASEINTERFACE:
        return release(d, c, arg);
    case USBDEVFS_GETDRIVER:
        return getdriver(d, arg);
    case USBDEVFS_IOCTL:
        return driver_ioctl(d, arg);
    case USBDEVFS_SETCONFIGURATION:
        return setconfig(d, arg);
    case USBDEVFS_SUBMITURB:
        return submit(d, c, arg);
    case USBDEVFS_REAPURBNDELAY:
        return reap(d, c, arg);
    case USBDEVFS_DISCARDURB:
        return discard(c, arg);
    default:
        return fail(ENOTTY);
    }
}

}  // namespace

UMockdevIoctlBase *usbfs_handler(Device &device) { return new_handler<route>(device); }

void Device::configure(bool configured) {
    // An empty value is how sysfs shows an unconfigured device; libusb
    // refuses a bare newline.
    umockdev_testbed_set_attribute(bus->testbed, syspath.c_str(), "bConfigurationValue",
                                   configured ? "1\n" : "");
    counters.configuration = configured ? 1 : 0;
    usb = UsbState{};
    follow_configuration(*this);
}

}  // namespace zmemu
