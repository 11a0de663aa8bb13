// ioctl.cpp: what both routes to a device share (see ioctl.h), and the
// device's open files and fault counters.
#include "ioctl.h"

namespace zmemu {

Data resolve(UMockdevIoctlData *parent, size_t offset, size_t length) {
    GError *error = nullptr;
    Data data(umockdev_ioctl_data_resolve(parent, offset, length, &error));
    if (error)
        g_error_free(error);
    return data;
}

Answer count_open(Device &d) {
    ++d.counters.calls[size_t(Op::open)];
    d.prepare_next_open();
    return d.counters.unplugged ? fail(ENODEV) : ok();
}

TransferTurn count_transfer(Device &d) {
    const unsigned n = d.counters.calls[size_t(Op::transfer)] + 1;
    if (d.config.unplug_at && n >= d.config.unplug_at)
        d.counters.unplugged = true;
    return {n, d.occur(Op::transfer)};
}

namespace detail {

gboolean on_ioctl(Device &d, UMockdevIoctlClient *client, Route route) {
    std::lock_guard lock(d.bus->mutex);
    ++d.counters.ioctls;
    d.forget_closed();  // their claims must not block this file's
    Answer answer = route(d, d.client(client), client);
    if (d.counters.unplugged)
        d.bus->hide_node(d, ENODEV);
    umockdev_ioctl_client_complete(client, answer.result, answer.err);
    return TRUE;
}

void on_client_connected(UMockdevIoctlBase *, UMockdevIoctlClient *client, void *user) {
    auto &d = *static_cast<Device *>(user);
    std::lock_guard lock(d.bus->mutex);
    d.client(client);
}

}  // namespace detail

// A failed open never reaches the device, so the node has to go before the
// open that is to fail comes.
void Device::prepare_next_open() {
    unsigned next = counters.calls[size_t(Op::open)] + 1;
    for (const FaultRule &rule : config.faults)
        if (rule.op == Op::open && rule.nth <= next)
            bus->hide_node(*this, rule.err);
}

Client &Device::client(UMockdevIoctlClient *handle) {
    auto [it, added] = clients.try_emplace(handle);
    if (added)
        g_object_ref(handle);
    return it->second;
}

// umockdev 0.17 marks a closed file as no longer connected but does not
// emit client-vanished, so closes are found by asking.
void Device::forget_closed() {
    for (auto it = clients.begin(); it != clients.end();) {
        if (umockdev_ioctl_client_get_connected(it->first)) {
            ++it;
            continue;
        }
        counters.claims_held -= it->second.claimed;
        g_object_unref(it->first);
        it = clients.erase(it);
    }
}

int Device::occur(Op op) {
    unsigned n = ++counters.calls[size_t(op)];
    if (counters.unplugged)
        return ENODEV;
    for (const FaultRule &rule : config.faults)
        if (rule.op == op && (n == rule.nth || (rule.and_later && n > rule.nth)))
            return rule.err;
    return 0;
}

}  // namespace zmemu
