// Loaded ahead of umockdev's preload in COMMAND's processes.
//
// umockdev stands in for a process's uevent socket with a Unix socket named
// after the descriptor's number in the testbed, unlinking the name before it
// binds. Processes started together hold the same numbers, so one's unlink
// can land between another's unlink and bind, and that bind fails with
// EADDRINUSE: libusb then cannot start its hotplug monitor, and its start
// fails. Binding again takes the name over, as the process that bound last
// would have held it anyway.
#include <dlfcn.h>
#include <sys/socket.h>

#include <cerrno>

namespace {

using bind_function = int (*)(int, const struct sockaddr *, socklen_t);
constexpr int kTries = 8;

}  // namespace

extern "C" __attribute__((visibility("default"))) int bind(int fd, const struct sockaddr *address,
                                                           socklen_t length) {
    static const auto next = reinterpret_cast<bind_function>(dlsym(RTLD_NEXT, "bind"));
    if (next == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    int result = next(fd, address, length);
    const bool uevent_socket = address != nullptr && address->sa_family == AF_NETLINK;
    for (int tries = 1; result != 0 && errno == EADDRINUSE && uevent_socket && tries < kTries;
         ++tries)
        result = next(fd, address, length);
    return result;
}
