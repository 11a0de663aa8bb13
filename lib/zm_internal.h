// zm_internal.h: what the library's modules share and callers never see.
// The tool does not include this; the library's own tests do.
#ifndef ZM_INTERNAL_H
#define ZM_INTERNAL_H

#include "zemro.h"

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
// text until the backend keeps a result of its own again.
enum zm_usb_refusal : int {
    ZM_USB_NOT_STARTED,  // no zm_init yet, or zm_release has ended the library
    ZM_USB_IN_USE,       // another program holds the token
};
inline constexpr int kUsbRefusals = ZM_USB_IN_USE + 1;
const char *zm_usb_refusal_text(zm_usb_refusal why);

extern "C" {

// USB backend: the only code that calls libusb. Results as documented in
// zemro.h's terms: 1/0 (or a byte count, or a handle) with zm_errno set on
// failure and the libusb result kept for zm_usb_strerror.
int _zmusb_start(void);
int _zmusb_stop(void);
zm_key *_zmusb_open_device(int vendor_id, const int *product_ids, int count,
                           int index);
// Hands the kernel driver back and closes the handle on every path; 0 with
// ZM_ERR_USB when a driver could not be put back (see zm_close_key).
int _zmusb_close_device(zm_key *key);
// The same for a key that is being given up after a failure: whatever the
// driver does, zm_errno and zml_errno keep what that failure set.
void _zmusb_discard_device(zm_key *key);
// One report each way, judged alike: nothing moved is ZM_ERR_NO_DATA, fewer
// bytes than size ZM_ERR_WRONG_SIZE, a failed request ZM_ERR_USB. A read
// returns the byte count (size), a write 1.
int _zmusb_read(zm_key *key, int report_type, int report_number,
                uint8_t *buffer, int size);
int _zmusb_write(zm_key *key, int report_type, int report_number,
                 const uint8_t *buffer, int size);
int _zmusb_get_vid_pid(zm_key *key, int *vendor_id, int *product_id);
const char *_zmusb_strerror(void);
// Keeps the refusal for _zmusb_strerror, sets ZM_ERR_USB and returns 0.
int _zmusb_refuse(zm_usb_refusal why);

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
using sleep_hook = void (*)(unsigned int ms);
sleep_hook set_sleep_hook(sleep_hook hook);
void sleep_ms(unsigned int ms);

}  // namespace zm

#endif  // ZM_INTERNAL_H
