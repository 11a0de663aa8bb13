// ioctl.h: what the two routes to a device share, its usbfs node
// (usbfs.cpp) and a token's hidraw node (hidraw.cpp): the client's memory
// behind an ioctl's argument, the answer, the counting of opens and control
// transfers against the fault rules, and the handler that umockdev calls on
// its worker thread.
#ifndef ZMEMU_IOCTL_H
#define ZMEMU_IOCTL_H

#include "bus.h"

#include <umockdev.h>

#include <cstddef>
#include <cstring>
#include <memory>

namespace zmemu {

struct Unref {
    void operator()(void *object) const { g_object_unref(object); }
};
using Data = std::unique_ptr<UMockdevIoctlData, Unref>;

// The client's memory behind the pointer at `offset` of parent, copied
// here; changes made through put() travel back when the ioctl completes.
// Empty when the client's pointer is bad.
Data resolve(UMockdevIoctlData *parent, size_t offset, size_t length);

template <class T>
T get(const UMockdevIoctlData *data, size_t offset) {
    T value;
    std::memcpy(&value, data->data + offset, sizeof value);
    return value;
}

template <class T>
void put(UMockdevIoctlData *data, size_t offset, T value) {
    umockdev_ioctl_data_update(data, offset, reinterpret_cast<guint8 *>(&value), sizeof value);
}

// The ioctl's result, or -1 and an errno.
struct Answer {
    long result;
    int err;
};
constexpr Answer ok(long result = 0) { return {result, 0}; }
constexpr Answer fail(int err) { return {-1, err}; }

// An open that reached the device: counted, and the node readied for the
// next one. Fails with ENODEV once the device is unplugged.
Answer count_open(Device &d);

// A control transfer on either route: its number, counted from 1 over the
// device's life, and the errno a fault rule gives it (from the --unplug
// transfer on, ENODEV), or 0.
struct TransferTurn {
    unsigned n;
    int err;
};
TransferTurn count_transfer(Device &d);

// A route's ioctls, answered for the open file `c` of device d.
using Route = Answer (*)(Device &d, Client &c, UMockdevIoctlClient *client);

namespace detail {
gboolean on_ioctl(Device &d, UMockdevIoctlBase *handler, UMockdevIoctlClient *client, Route route);
void on_client_connected(UMockdevIoctlBase *handler, UMockdevIoctlClient *client, void *user);

template <Route route>
gboolean on_route_ioctl(UMockdevIoctlBase *handler, UMockdevIoctlClient *client, gpointer user) {
    return on_ioctl(*static_cast<Device *>(user), handler, client, route);
}
}  // namespace detail

// A handler that answers each ioctl through route under the bus's lock,
// counts it, and takes the node away once the device is unplugged; each
// client that opens the node is counted among the device's open files.
template <Route route>
UMockdevIoctlBase *new_handler(Device &d) {
    UMockdevIoctlBase *handler = umockdev_ioctl_base_new();
    g_signal_connect(handler, "handle-ioctl", G_CALLBACK(detail::on_route_ioctl<route>), &d);
    g_signal_connect(handler, "client-connected", G_CALLBACK(detail::on_client_connected), &d);
    return handler;
}

}  // namespace zmemu

#endif  // ZMEMU_IOCTL_H
