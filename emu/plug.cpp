// plug.cpp: devices plugged in and out while COMMAND runs (--plug-at,
// --unplug-at), on a clock of their own; see bus.h.
#include "bus.h"

#include <umockdev.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace zmemu {

// Linux takes a device's records away children first, each announced while
// it still exists. Open files of the device stay open; their every call
// fails with ENODEV from now on.
void Bus::Impl::unplug(Device &d) {
    d.counters.unplugged = true;
    unbind_hid(d, true);
    remove_interface_record(d);
    // umockdev leaves the usbfs node behind; a listener woken by the event
    // finds it gone already.
    unlink((root + d.devnode).c_str());
    announce(d.syspath, "remove");
    umockdev_testbed_remove_device(testbed, d.syspath.c_str());
}

void Bus::Impl::run_clock() {
    struct Event {
        unsigned ms;
        Device *device;
        bool plug;
    };
    std::vector<Event> events;
    for (const auto &d : devices) {
        if (d->config.plug_at_ms)
            events.push_back({*d->config.plug_at_ms, d.get(), true});
        if (d->config.unplug_at_ms)
            events.push_back({*d->config.unplug_at_ms, d.get(), false});
    }
    // A device's plug comes before its unplug: the options make it later.
    std::stable_sort(events.begin(), events.end(),
                     [](const Event &a, const Event &b) { return a.ms < b.ms; });
    const auto start = std::chrono::steady_clock::now();
    std::unique_lock clock_lock(clock_mutex);
    for (const Event &e : events) {
        if (clock_changed.wait_until(clock_lock, start + std::chrono::milliseconds(e.ms),
                                     [this] { return clock_stopped; }))
            return;
        clock_lock.unlock();
        try {
            std::lock_guard lock(mutex);
            if (e.plug)
                plug(*e.device, true);
            else
                unplug(*e.device);
        } catch (const std::exception &error) {
            std::fprintf(stderr, "zmemu: %s\n", error.what());
        }
        clock_lock.lock();
    }
}

void Bus::Impl::stop_clock() {
    {
        std::lock_guard lock(clock_mutex);
        clock_stopped = true;
    }
    clock_changed.notify_all();
    if (clock.joinable())
        clock.join();
}

void Bus::start_clock() {
    std::lock_guard lock(impl_->clock_mutex);
    if (impl_->clock.joinable() || impl_->clock_stopped)
        return;
    impl_->clock = std::thread([impl = impl_.get()] { impl->run_clock(); });
}

void Bus::stop_clock() { impl_->stop_clock(); }

}  // namespace zmemu
