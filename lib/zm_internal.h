// zm_internal.h: what the library's modules share and callers never see.
// The tool does not include this; the library's own tests do.
#ifndef ZM_INTERNAL_H
#define ZM_INTERNAL_H

#include "usb/zm_usb.h"
#include "zemro.h"

#include <cstddef>
#include <cstdint>

// The six-byte status record, exactly as bytes 1..6 of a status report.
struct zm_status {
    uint8_t version_major;
    uint8_t version_minor;
    uint8_t version_build;
    uint8_t pgm_seq;
    uint16_t touch_level;  // host order once zm_get_status has returned
};
static_assert(sizeof(zm_status) == 6, "the status record mirrors six wire bytes");

// Every report is one HID feature report of eight bytes: seven of data and
// the state byte.
inline constexpr int kReportSize = 8;
inline constexpr int kReportDataSize = 7;
inline constexpr int kHidFeatureReport = 3;

// Failures that the library finds itself instead of hearing them from the
// USB stack. They fail with ZM_ERR_USB, and zm_usb_strerror tells their
// text until the backend keeps a result of its own again (zm::refuse).
enum zm_usb_refusal : int {
    ZM_USB_NOT_STARTED,    // no zm_init yet, or zm_release has ended the library
    ZM_USB_IN_USE,         // another program holds the token
    ZM_USB_OPEN_HERE,      // a key that this thread opened holds the token
    ZM_USB_OTHER_PROCESS,  // a key inherited through fork: its token is the parent's
};
inline constexpr int kUsbRefusals = ZM_USB_OTHER_PROCESS + 1;
const char *zm_usb_refusal_text(zm_usb_refusal why);

// The two device families, in the order the open's index counts them
// (zm::token_walk).
struct zm_family {
    int family;  // ZM_FAMILY_PRIMARY or ZM_FAMILY_SECONDARY
    int vendor_id;
    const int *product_ids;
    int count;
};
inline constexpr int kPrimaryProducts[ZM_PRIMARY_PRODUCT_COUNT] = ZM_PRIMARY_PRODUCT_IDS;
inline constexpr int kSecondaryProducts[ZM_SECONDARY_PRODUCT_COUNT] = ZM_SECONDARY_PRODUCT_IDS;
inline constexpr zm_family kFamilies[] = {
    {ZM_FAMILY_PRIMARY, ZM_PRIMARY_VENDOR_ID, kPrimaryProducts, ZM_PRIMARY_PRODUCT_COUNT},
    {ZM_FAMILY_SECONDARY, ZM_SECONDARY_VENDOR_ID, kSecondaryProducts,
     ZM_SECONDARY_PRODUCT_COUNT},
};

extern "C" {

// Verified write: status, frame, wait for write-pending to clear, status,
// and judgement by the programming sequence.
int _zm_write(zm_key *key, uint8_t command, const uint8_t *payload,
              unsigned int length);

}  // extern "C"

// Whether a response buffer holds the chunks that expected_length data
// bytes and their check fill (at least one) and room for the report that
// ends the response; refused buffers fail with ZM_ERR_WRONG_SIZE before
// any transfer.
bool zm_response_buffer_fits(unsigned int buffer_size, unsigned int expected_length);

namespace zm {

// The token functions' way to fail: set the calling thread's code and
// return 0.
inline int fail(int code) {
    zm_errno = code;
    return 0;
}

// The waits sleep through this seam so that tests can count polls and
// summed sleeps instead of sleeping. A null hook restores the real sleep.
// While a hook sleeps, now_ms is the sum of its sleeps since it was set.
using sleep_hook = void (*)(unsigned int ms);
sleep_hook set_sleep_hook(sleep_hook hook);
// Sleeps ms milliseconds: true, or false at once when zm_cancel asks the
// waits to end (before the sleep, or during a real one).
bool sleep_ms(unsigned int ms);
// Milliseconds on a monotonic clock: the bounds of the waits.
uint64_t now_ms();
inline constexpr uint64_t kNoDeadline = UINT64_MAX;
// Whether zm_cancel has asked the waits to end (and no zm_clear_cancel since).
bool cancel_requested();

// How a frame wait (zmcore_frame.cpp) treats a token that asks for a touch.
struct touch_rule {
    uint32_t wait_ms;   // 0: it may not wait (ZM_ERR_WOULD_BLOCK after the reset report)
    bool from_request;  // wait_ms counts from the request, and a wait that runs out ends
                        // with the reset report (zm_challenge_response_wait); else it is
                        // added once to the wait's bound (ZM_FLAG_ALLOW_BLOCKING)
};
// The rule of a flags word of the public waits.
touch_rule touch_rule_of(uint32_t flags);
// zm_wait_for_key_status and zm_read_response_from_key under a touch rule.
int wait_for_state(zm_key *key, touch_rule touch, uint32_t max_time_ms, bool all_bits, uint8_t mask,
                   uint8_t *last_report);
int read_response(zm_key *key, touch_rule touch, void *buffer, unsigned int buffer_size,
                  unsigned int expected_length, unsigned int *bytes_read);

// The token lock (zmcore_lock.cpp): an exclusive flock on the token's USB
// device record in sysfs, a directory that both backends reach for the same
// device and that every user may open; where there is no such record, on
// the device node the backend opens. flock locks belong to one open file,
// so a second open in the same process is excluded too, and waits as
// another program's does; only the thread that holds the token, which would
// wait for itself, is told apart (open_here) without waiting.
enum class lock_result {
    taken,       // *fd holds the lock (close-on-exec) until release_token
    busy,        // another holder kept it past the wait's bound
    open_here,   // a key that this thread opened holds it
    gone,        // the token went away while the wait went on
    cancelled,   // zm_cancel ended the wait
    unlockable,  // nothing to lock (no record and no node, or no flock there):
                 // nobody using this library can be excluded
};
// How long an open waits for another holder: until quiet_ms have passed
// since the token last changed hands (so that a queue of short users moves
// on, while one that keeps the token, waiting for a touch, say, is not
// waited for long), and never past until_ms on now_ms's clock.
struct wait_limit {
    unsigned int quiet_ms;
    uint64_t until_ms;
};
inline constexpr wait_limit kNoWait = {0, 0};
// Locks the record of the device at USB port path location (or, without
// one, the device node node), polling every few ms through sleep_ms while
// another holder keeps it, within limit.
lock_result lock_token(const char *location, const char *node, const wait_limit &limit,
                       int *fd);
// Drops a lock from lock_token; -1 is no lock.
void release_token(int fd);

// The kept result (zmcore_error.cpp): zm_usb_strerror tells the backend's
// kept result, or the text the core kept after it. Keeps text (constant,
// or the backend's text, which stays valid until the backend keeps
// another) in place of anything kept so far.
void keep_text(const char *text);
// Keeps the refusal's text, sets ZM_ERR_USB and returns 0.
int refuse(zm_usb_refusal why);

// Whether zm_init has started the USB stack in this process and no
// zm_release has stopped it since (zmcore_device.cpp): a child made by
// fork has a copy of its parent's stack, which it must not use.
bool usb_started();

// Keys (zmcore_key.cpp, the only file that sees inside one).
// Opens a device of a held list as every open of the library does: the
// token's lock first, waiting within limit for another holder, then a key,
// then the backend's open. Null on failure, with zm_errno set, nothing
// held, and *why what listing makes of it: ZM_KEY_BUSY (ZM_ERR_USB, the
// in-use or open-here refusal kept), ZM_KEY_NO_ACCESS (ZM_ERR_USB, the
// device node refused this user) or ZM_KEY_NO_ANSWER (any other failure:
// ZM_ERR_NO_KEY for a token gone while waited for, ZM_ERR_CANCELLED).
zm_key *open_listed(const usb::entry &device, const wait_limit &limit, int *why);
// Reads the token's status as the opens do before handing a key out: a
// token still in an exchange that a program left unfinished (a response
// ready, a touch awaited, a write pending past its time) has it ended by
// the reset report and is read again. 0 with ZM_ERR_NOT_IDLE when it stays
// in that exchange, or with the reads' codes.
int idle_status(zm_key *key, zm_status *status);
// zm_open_key and zm_open_key_by_serial, waiting for a held token within
// limit (zmcore_device.cpp, zmcore_list.cpp).
zm_key *open_index(int index, const wait_limit &limit);
zm_key *open_serial(unsigned int serial, const wait_limit &limit);
// The token whose open failed last (zm_open_failure): forget() at the start
// of every open, note() where one token's open fails.
namespace open_failure {
void forget();
void note(const zm_family &family, const usb::entry &token, int index, int state);
}  // namespace open_failure
// Closes a key being given up after a failure: whatever the close does,
// zm_errno and the kept result stay as that failure set them.
void discard_key(zm_key *key);
// A key around a device the backend opened elsewhere (the libusb
// stand-in's tests and the token fuzz target), with no lock and no ids:
// zm_close_key closes the device. Null with ZM_ERR_NO_MEMORY.
zm_key *key_around(zm_usb_device *device);
// Moves one report of size bytes (at most kReportSize) between the token
// and buffer: report_type 3 is the feature report. 1, or 0 with ZM_ERR_USB
// (the backend's result kept), ZM_ERR_NO_DATA (no byte moved) or
// ZM_ERR_WRONG_SIZE (fewer than size bytes moved).
int read_report(zm_key *key, int report_type, int report_number, uint8_t *buffer, int size);
int write_report(zm_key *key, int report_type, int report_number, const uint8_t *buffer,
                 int size);
// zm_close_key of a key (not null).
int close_key(zm_key *key);
// zm_get_key_vid_pid: the ids the stack reads now (libusb), or as listed.
int key_ids(zm_key *key, int *vendor_id, int *product_id);

// The one walk over the tokens present (zmcore_walk.cpp): family by family
// in the order of zm_open_key's index, each family's tokens in the stack's
// order. The open by index, the list and the open by serial all take it,
// so the index a token is listed with is counted where the open counts it.
class token_walk {
public:
    // What a family whose device list cannot be read means to the walk's
    // caller: no token of that family (zm_open_key), or a USB error that
    // ends a search of every token (zm_list_keys, zm_open_key_by_serial).
    enum class unreadable { no_token, usb_error };
    explicit token_walk(unreadable rule) : rule_(rule) {}
    ~token_walk();
    token_walk(const token_walk &) = delete;
    token_walk &operator=(const token_walk &) = delete;

    // Lists the next family's tokens (the first family at the first call),
    // giving back the list of the family before: true, or false when both
    // families are done or the walk failed (failed() says which).
    bool next_family();
    // Whether the walk ended on a failure, with zm_errno set: ZM_ERR_USB for
    // a library not started (refused) or, under the usb_error rule, a device
    // list that could not be read (the backend's result kept).
    bool failed() const { return failed_; }
    const zm_family &family() const { return kFamilies[family_ - 1]; }
    // The family's tokens, valid until the next call of next_family.
    size_t count() const { return list_.count; }
    const usb::entry &token(size_t nth) const { return list_.entries[nth]; }
    // The token that zm_open_key(index) opens in this family, or null: the
    // index-th, each family counted from 0 (the second family is searched
    // when the first gave no key).
    const usb::entry *token_at(int index) const;
    // The zm_open_key index that reaches the family's nth token, -1 when
    // none does: the second family's tokens are reached only past the first
    // family's count, since the first family's token at an index answers
    // for it.
    int index_of(size_t nth) const;

private:
    void give_back();

    unreadable rule_;
    usb::device_list list_;
    bool held_ = false;
    bool failed_ = false;
    size_t family_ = 0;        // families listed so far
    size_t first_count_ = 0;   // tokens of the first family
};
}  // namespace zm

#endif  // ZM_INTERNAL_H
