// bus.h: the emulated bus behind zmemu::Bus. A umockdev testbed holds one
// sysfs entry and one usbfs node per device; each node's ioctls are answered
// by a handler on umockdev's worker thread, which plays the Linux usbfs
// driver for libusb and hands HID reports to the device's Token.
#ifndef ZMEMU_BUS_H
#define ZMEMU_BUS_H

#include "descriptors.h"
#include "emulator.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;
typedef struct _UMockdevIoctlData UMockdevIoctlData;
typedef struct _GIOStream GIOStream;

namespace zmemu {

// The sysfs name of device `index` of `count`, chosen so that libusb, which
// lists devices in the reverse of the string order of their sysfs paths,
// lists them by index: the first device gets the highest port, and ports
// are zero-padded to a common width so that string order is number order.
std::string sysfs_name(size_t index, size_t count);

// Bytes as upper-case hex, the only form umockdev's records take.
std::string upper_hex(const std::vector<uint8_t> &bytes);

// What one open file of a device node holds, as the kernel would per fd.
// The bus keeps a reference to each client it has seen, so that a closed
// one cannot be mistaken for a new one at the same address.
struct Client {
    bool claimed = false;
    std::deque<unsigned long> reap;    // URB addresses ready to be reaped
    std::set<unsigned long> pending;   // URBs never to be completed
    // umockdev's end of the file's connection, and a descriptor of the same
    // socket of the bus's own, through which the end of the file's process
    // shows (ioctl.cpp); empty and -1 if umockdev did not show it.
    GIOStream *stream = nullptr;
    int socket = -1;
    // The file is closed, but umockdev has not seen it: its process died
    // while umockdev was answering one of its ioctls.
    bool gone = false;
};

// What the device keeps of the control requests it was sent; a new
// configuration starts it afresh.
struct UsbState {
    bool halted = false;   // the interrupt endpoint's halt feature
    uint8_t idle = 125;    // HID idle rate in 4 ms units: 500 ms, a keyboard's default
    uint8_t protocol = 1;  // HID protocol: 1 report, 0 boot
};

struct Device {
    Bus::Impl *bus = nullptr;
    DeviceConfig config;
    std::optional<Token> token;
    std::string syspath;  // /sys/devices/...
    std::string devnode;  // /dev/bus/usb/001/NNN
    UMockdevIoctlBase *handler = nullptr;
    Counters counters;
    UsbState usb;
    std::vector<Transfer> log;
    std::map<UMockdevIoctlClient *, Client> clients;
    int node_refusal = 0;  // the errno every open of the device's nodes gets; 0: they open
    // The hidraw route (hidraw.cpp): its records exist while hid_bound.
    std::string port;         // USB port name, 1-NN
    size_t number = 0;        // place on the bus
    unsigned binds = 0;       // times a driver got bound: each bind a new hidraw minor
    std::string hidraw_node;  // /dev/hidrawN; empty for a device that is no token
    UMockdevIoctlBase *hidraw = nullptr;
    bool hid_bound = false;

    // Counts a call of op and gives the errno a fault rule assigns it, or 0.
    int occur(Op op);
    void configure(bool configured);  // configuration 1, or none
    void prepare_next_open();
    // The open file behind handle, which handler (usbfs or hidraw) serves.
    Client &client(UMockdevIoctlClient *handle, UMockdevIoctlBase *handler);
    // Drops the files umockdev has seen closed, and the claims of those
    // closed unseen; any thread.
    void forget_closed();
    // On umockdev's worker thread: closes umockdev's end of the files
    // closed unseen, but serving's, so that it forgets them too.
    void close_vanished(const UMockdevIoctlClient *serving);
    void drop_clients();  // as the bus goes, once the testbed is gone
    unsigned open_files() const;
};

// The usbfs driver for one device: answers its ioctls on umockdev's worker
// thread under the bus's lock (usbfs.cpp).
UMockdevIoctlBase *usbfs_handler(Device &device);

// Answers one control request of the device, for either route
// (control.cpp): its data stage lies at `offset` of buffer (behind the
// setup packet, or behind a report id) and holds t.length bytes. n counts
// the device's control transfers, this one included. Sets t.data and
// t.result and returns the request's status: 0, or -EPIPE for a stall.
int serve_control(Device &d, Transfer &t, UMockdevIoctlData *buffer, size_t offset, unsigned n);

// The hidraw route of a token (hidraw.cpp): its interface record and ioctl
// handler once, the hid and hidraw records while a driver is bound. With
// announce, each record that comes or goes sends its uevent.
void add_interface_record(Device &d, bool announce = false);
void remove_interface_record(Device &d);  // announced
void bind_hid(Device &d, bool announce = false);
void unbind_hid(Device &d, bool announce = false);
void follow_configuration(Device &d);  // no hidraw node while unconfigured
void release_hidraw(Device &d);  // before the testbed goes
void free_hidraw(Device &d);     // after

struct Bus::Impl {
    explicit Impl(const BusConfig &config);
    ~Impl();

    std::mutex mutex;  // guards every device against the worker thread
    UMockdevTestbed *testbed = nullptr;
    std::string root;  // the testbed's root directory
    std::vector<std::unique_ptr<Device>> devices;

    // The clock of --plug-at and --unplug-at (plug.cpp).
    std::thread clock;
    std::mutex clock_mutex;
    std::condition_variable clock_changed;
    bool clock_stopped = false;
    void run_clock();
    void stop_clock();

    void add(const DeviceConfig &config, size_t index, size_t count);
    void plug(Device &device, bool announce);
    void unplug(Device &device);
    void announce(const std::string &syspath, const char *action);
    void teardown();
    void hide_node(Device &device, int err);
    void refuse_opens(const std::string &node, int err);  // node: /dev/...
    Device &at(size_t index) const;
};

}  // namespace zmemu

#endif  // ZMEMU_BUS_H
