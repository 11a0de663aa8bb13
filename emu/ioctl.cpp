// ioctl.cpp: what both routes to a device share (see ioctl.h), and the
// device's open files and fault counters.
#include "ioctl.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>

namespace zmemu {

namespace {

// umockdev's end of a client's connection. umockdev 0.17 gives it out
// through no call, but keeps it in the client's private part right behind
// the handler serving the client (as its `connected` reads it); it is taken
// from there only when the handler found in front of it is this one.
GSocketConnection *connection_of(UMockdevIoctlClient *client, const UMockdevIoctlBase *handler) {
    void *const *fields = client->priv ? reinterpret_cast<void *const *>(client->priv) : nullptr;
    if (!fields || fields[0] != handler || !G_IS_SOCKET_CONNECTION(fields[1])) return nullptr;
    return G_SOCKET_CONNECTION(fields[1]);
}

// The client's process closed the file, or ended: the kernel hangs up a
// Unix socket once its peer's last descriptor is closed.
bool hung_up(const Client &c) {
    if (c.socket < 0) return false;
    pollfd peer{c.socket, 0, 0};
    return poll(&peer, 1, 0) == 1 && (peer.revents & (POLLHUP | POLLERR)) != 0;
}

// No read or write of umockdev's is under way on the stream.
bool idle(GIOStream *stream) {
    return !g_io_stream_has_pending(stream) &&
           !g_input_stream_has_pending(g_io_stream_get_input_stream(stream)) &&
           !g_output_stream_has_pending(g_io_stream_get_output_stream(stream));
}

// What the kernel gives back when the file is closed.
void release(Device &d, Client &c) {
    if (c.claimed) --d.counters.claims_held;
    c.claimed = false;
    c.reap.clear();
    c.pending.clear();
}

void let_go(UMockdevIoctlClient *handle, Client &c) {
    if (c.stream) g_object_unref(c.stream);
    if (c.socket >= 0) close(c.socket);
    g_object_unref(handle);
}

}  // namespace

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

gboolean on_ioctl(Device &d, UMockdevIoctlBase *handler, UMockdevIoctlClient *client, Route route) {
    std::lock_guard lock(d.bus->mutex);
    ++d.counters.ioctls;
    d.close_vanished(client);  // their claims must not block this file's
    Answer answer = route(d, d.client(client, handler), client);
    if (d.counters.unplugged)
        d.bus->hide_node(d, ENODEV);
    umockdev_ioctl_client_complete(client, answer.result, answer.err);
    return TRUE;
}

void on_client_connected(UMockdevIoctlBase *handler, UMockdevIoctlClient *client, void *user) {
    auto &d = *static_cast<Device *>(user);
    std::lock_guard lock(d.bus->mutex);
    d.client(client, handler);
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

Client &Device::client(UMockdevIoctlClient *handle, UMockdevIoctlBase *handler) {
    auto [it, added] = clients.try_emplace(handle);
    if (!added) return it->second;
    g_object_ref(handle);
    Client &c = it->second;
    if (GSocketConnection *connection = connection_of(handle, handler)) {
        c.stream = G_IO_STREAM(g_object_ref(connection));
        GSocket *socket = g_socket_connection_get_socket(connection);
        c.socket = fcntl(g_socket_get_fd(socket), F_DUPFD_CLOEXEC, 0);
    }
    return c;
}

// umockdev 0.17 marks a closed file as no longer connected but does not
// emit client-vanished, so closes are found by asking. It never marks one
// whose process died while one of its ioctls was being answered: the
// answer cannot be written, and umockdev then stops reading from the file
// without closing it. The file's socket shows such an end, and its claims
// go then; umockdev's end is closed on its own thread (close_vanished).
void Device::forget_closed() {
    for (auto it = clients.begin(); it != clients.end();) {
        Client &c = it->second;
        if (!umockdev_ioctl_client_get_connected(it->first)) {
            release(*this, c);
            let_go(it->first, c);
            it = clients.erase(it);
            continue;
        }
        // Again for a file already gone: the ioctl it died in may have
        // claimed the interface since.
        if (c.gone || hung_up(c)) {
            c.gone = true;
            release(*this, c);
        }
        ++it;
    }
}

void Device::close_vanished(const UMockdevIoctlClient *serving) {
    forget_closed();
    for (auto &[handle, c] : clients)
        if (c.gone && c.stream && handle != serving && idle(c.stream))
            g_io_stream_close(c.stream, nullptr, nullptr);
    forget_closed();
}

// The testbed is gone and its worker told to stop: what umockdev never
// closed is closed here, so that it does not destroy its clients with their
// files open.
void Device::drop_clients() {
    for (auto &[handle, c] : clients) {
        if (c.gone && c.stream && idle(c.stream)) g_io_stream_close(c.stream, nullptr, nullptr);
        let_go(handle, c);
    }
    clients.clear();
}

unsigned Device::open_files() const {
    return unsigned(std::count_if(clients.begin(), clients.end(),
                                  [](const auto &entry) { return !entry.second.gone; }));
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
