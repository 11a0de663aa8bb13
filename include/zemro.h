/**
 * @file zemro.h
 * zemro.h: the public interface of libzemro, the token access library.
 *
 * Plain C (C11 or C++). Every token function returns 1 on success and 0 on
 * failure (or a pointer that is null on failure) and sets zm_errno when it
 * fails; none of them clears zm_errno on success, so a caller that wants a
 * clean start sets it to 0 first. The library prints nothing and allocates
 * only the status records of zmds_alloc and the per-thread error cells.
 *
 * Threads: zm_errno, the result zm_usb_strerror tells and the failed open
 * that zm_open_failure tells are the calling thread's own. Threads may use
 * the token functions at the same time, each with keys of its own (a key
 * is used by one thread at a time), and a token that one thread holds is
 * waited for by another's open as one that another program holds. In a
 * hidapi build, hidapi keeps the text of its last failed open or list
 * process-wide, so there the opens and zm_list_keys are called by one
 * thread at a time. zm_init and zm_release are called while no other
 * thread uses the library; the static status record is shared. The codec,
 * cipher and digest functions are re-entrant.
 *
 * A pending cancel (zm_cancel, or a cancel of the calling thread's scope,
 * until cleared): every call that may wait fails at once with
 * ZM_ERR_CANCELLED. The opens (zm_open_key and every other form), and
 * zm_list_keys when it has records to fill, fail before any device is
 * opened; the calls that start an exchange (zm_write_to_key, the commands
 * and verified writes) before any report moves; the waits within an
 * exchange already under way (zm_wait_for_key_status,
 * zm_read_response_from_key) end it with the reset report and nothing
 * else. Calls that never wait work as ever: zm_close_key, zm_release,
 * zm_get_status, zm_read_from_key, zm_force_key_update, the status record
 * readers, the ids, the texts.
 *
 * fork: a key belongs to the process that opened it. In a child made by
 * fork, zm_close_key only drops the child's copies of the key's files and
 * frees its memory: the parent keeps the token, its lock, its interface
 * and a detached driver. Every other call on an inherited key fails with
 * ZM_ERR_USB and the text "Token opened by another process", nothing sent.
 * The library counts as not started in a child until the child's own
 * zm_init, which starts a USB stack of the child's (zm_release there stops
 * nothing of the parent's).
 *
 * Pointers of the token and codec functions below: an argument that may be
 * null says so; every other pointer must not be null. A zm_key argument is
 * a key from zm_open_key that has not been closed; only zm_close_key also
 * takes null. zemro_crypto.h states its own.
 */
#ifndef ZEMRO_H
#define ZEMRO_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "zemro_ids.h"

/** @def ZM_API
 * Marks the functions the library exports. */
#if defined(__GNUC__)
#define ZM_API __attribute__((visibility("default")))
#else
#define ZM_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------ */
/* Error state and texts                                               */
/* ------------------------------------------------------------------ */

/** The calling thread's error code, usable as an int variable. */
#define zm_errno (*_zm_errno_location())

/** @{ */
/** Codes of zm_errno; zm_strerror gives the text of each. */
#define ZM_ERR_USB 1              /**< detail in zm_usb_strerror() */
#define ZM_ERR_WRONG_SIZE 2
#define ZM_ERR_WRITE 3
#define ZM_ERR_TIMEOUT 4
#define ZM_ERR_NO_KEY 5
#define ZM_ERR_FIRMWARE 6
#define ZM_ERR_NO_MEMORY 7
#define ZM_ERR_NO_STATUS 8
#define ZM_ERR_NOT_IMPLEMENTED 9
#define ZM_ERR_CHECKSUM 10
#define ZM_ERR_WOULD_BLOCK 11
#define ZM_ERR_INVALID_COMMAND 12
#define ZM_ERR_MORE_THAN_ONE 13
#define ZM_ERR_NO_DATA 14
#define ZM_ERR_CANCELLED 15       /**< zm_cancel, or the thread's cancel scope, ended a wait */
#define ZM_ERR_NOT_IDLE 16        /**< the token stays in an earlier exchange */
/** @} */

/** Address of the calling thread's error cell; never null. When per-thread
 * storage or memory for a cell cannot be had, every thread shares one
 * process-wide cell from then on. */
ZM_API int *_zm_errno_location(void);

/** Constant text of an error code 0..16 (code 0: ""), null for any other. */
ZM_API const char *zm_strerror(int errnum);

/** Constant text of the last result of the USB backend (libusb's or
 * hidapi's) that the library stored for the calling thread, or of the
 * library's own refusal. */
ZM_API const char *zm_usb_strerror(void);

/* ------------------------------------------------------------------ */
/* Device access and status record                                     */
/* ------------------------------------------------------------------ */

/** Handle of one open token, owned by the caller until zm_close_key. */
typedef struct zm_key zm_key;

/** The token's six-byte status record: firmware version, programming
 * sequence and touch-level word. Reached through the zmds_ functions. */
typedef struct zm_status zm_status;

/** The version of the library that runs ("1.20.0"), which may be newer
 * than the ZM_VERSION_STRING of the headers a program was built with. */
ZM_API const char *zm_library_version(void);

/** Starts the USB backend (1), or fails with ZM_ERR_USB (0); call it before any
 * other token function. While started, a second call returns 1 and starts
 * nothing: one zm_release then stops the library. */
ZM_API int zm_init(void);

/** Stops the USB backend; fails with ZM_ERR_USB when it was not started.
 * Close every key first. A hidapi build starts hidapi in zm_init (hid_init,
 * which does nothing where the application started it already) and leaves
 * it running here, for an application that uses hidapi itself: hid_exit is
 * the application's to call. */
ZM_API int zm_release(void);

/** @{ */
/** Opens the index-th token (from 0) of the first device family or, when
 * that family has no such token, of the second, and proves it answers by a
 * status read. Null on failure: ZM_ERR_NO_KEY when nothing matches,
 * ZM_ERR_USB when the device cannot be opened, or the status read's code.
 * On success zm_errno is as on entry (first family) or 0 (second family).
 * Before zm_init, or after zm_release, null with ZM_ERR_USB.
 * The key holds the token for itself until zm_close_key: no other program
 * using this library, and no other open in this one, exchanges reports
 * with it meanwhile. A token so held by another program, or by a key that
 * another thread of this one opened, is waited for until ZM_BUSY_WAIT_MS
 * have passed without it changing hands, then the open fails with
 * ZM_ERR_USB and the text "Token in use by another program" (the second
 * family is not tried for it); one held by a key that the calling thread
 * opened, which it would wait for in vain, fails at once, with ZM_ERR_USB
 * and "Token already open in this program". So does a first-family token
 * whose device node refuses this user: the open fails with ZM_ERR_USB and
 * the backend's access text (zm_open_failure tells which of these it was,
 * and where).
 * A token that an earlier program left in an exchange (a response not
 * read, a touch not given, a write pending past its time: it was killed,
 * say) has that exchange ended by the reset report before its status is
 * read; one that stays in it fails the open with ZM_ERR_NOT_IDLE. The
 * state byte's sequence bits (ZM_STATE_SEQ_MASK) alone are no exchange.
 * zm_cancel (or the thread's cancel scope) ends the wait for a held token:
 * ZM_ERR_CANCELLED.
 * Programs that do not use this library are not excluded.
 * libusb builds detach a kernel driver bound to interface 0 while the key
 * is open; hidapi builds leave it bound, and count a token so held by a
 * libusb build at its index all the same, though its HID node is gone. */
ZM_API zm_key *zm_open_key(int index);
ZM_API zm_key *zm_open_first_key(void);
/** @} */

/** @{ */
/** zm_open_key and zm_open_key_by_serial, but waiting up to wait_ms for
 * the token to be there and free: the open is tried again every 200 ms
 * while it fails, and a held token is waited for no longer than the time
 * left (a token that goes while waited for is missing, ZM_ERR_NO_KEY, not
 * in use). The call ends within wait_ms and one exchange, with the last
 * try's failure; wait_ms 0 is one try that waits for nothing, not even a
 * held token. zm_cancel ends the wait: ZM_ERR_CANCELLED. */
ZM_API zm_key *zm_open_key_wait(int index, unsigned int wait_ms);
ZM_API zm_key *zm_open_key_by_serial_wait(unsigned int serial, unsigned int wait_ms);
/** @} */

/** @{ */
/** Asks every wait of the library to end: the wait for a held token, the
 * pauses of the waiting opens, and the polls of a frame exchange (for
 * write-pending to clear, for a response, for a touch). A wait under way
 * ends within about 20 ms (at once when the call comes from a signal
 * handler that interrupted it), sends the reset report when it waited on
 * the token, and fails with ZM_ERR_CANCELLED; every later wait fails so at
 * once, until zm_clear_cancel. Nothing else is stopped: a report transfer
 * under way completes, and zm_close_key, zm_release and the calls that do
 * not wait work as ever, so a program can close the token and leave.
 * zm_cancel is async-signal-safe (a store to a lock-free atomic flag) and
 * may be called from any thread, without zm_init; zm_clear_cancel is for
 * the thread that uses the library, before its next exchange. */
ZM_API void zm_cancel(void);
ZM_API void zm_clear_cancel(void);
/** @} */

/** A cancel of the caller's own, for a program that hosts several users of
 * the library (a login module in a display manager, a plug-in of a disk
 * tool), where one user's zm_cancel would end every other user's wait. A
 * thread that has entered a scope has its waits (the same as zm_cancel's)
 * ended by zm_cancel_scope_cancel of that scope as by zm_cancel: the wait
 * sends the reset report when it waited on the token and fails with
 * ZM_ERR_CANCELLED, and until zm_cancel_scope_clear every later wait of a
 * thread in the scope fails so at once. Waits of threads in another scope,
 * or in none, go on. zm_cancel still ends every wait. */
typedef struct zm_cancel_scope zm_cancel_scope;

/** A new scope, not cancelled, the caller's until zm_cancel_scope_free; null
 * with ZM_ERR_NO_MEMORY when there is no memory for it. Needs no zm_init. */
ZM_API zm_cancel_scope *zm_cancel_scope_new(void);

/** Frees a scope that no thread is in (null: nothing done). A thread that
 * entered it must have left it (zm_cancel_scope_enter of another scope, or
 * of null) first, and no other thread may cancel it meanwhile. */
ZM_API void zm_cancel_scope_free(zm_cancel_scope *scope);

/** Puts the calling thread in scope (null: in none) and returns the scope it
 * was in before (null: none), so that scopes nest: a caller that enters its
 * scope puts the one it gets back when it is done. A thread is in one scope
 * at a time, and a new thread in none. Any number of threads may be in one
 * scope. Not async-signal-safe. */
ZM_API zm_cancel_scope *zm_cancel_scope_enter(zm_cancel_scope *scope);

/** Cancels scope: every wait of a thread in it ends within about 20 ms (at
 * once when the call comes from a signal handler that interrupted that
 * wait, in that thread), and every later one fails at once, until
 * zm_cancel_scope_clear. Async-signal-safe (a store to a lock-free atomic
 * flag), from any thread, without zm_init; it reads and writes nothing but
 * the scope's flag. */
ZM_API void zm_cancel_scope_cancel(zm_cancel_scope *scope);

/** Ends a cancel of scope, so that the waits of its threads run again; for
 * a thread in the scope, before its next exchange. Async-signal-safe. */
ZM_API void zm_cancel_scope_clear(zm_cancel_scope *scope);

/** Re-attaches the kernel driver and closes the handle, on every path: the
 * key is gone after the call whatever it returns. 0 with ZM_ERR_USB (the
 * attach's result in zm_usb_strerror) when a driver could not be put
 * back; no driver to put back, or a token that is gone, is success. Null:
 * 1, nothing done, so zm_close_key(zm_open_key(i)) is safe. A key that a
 * child of fork inherited is only dropped, 1, its token left to the parent
 * (see fork at the top). */
ZM_API int zm_close_key(zm_key *key);

/** How long an open waits for a token that another program holds: enough for
 * a few ordinary queries (each well under half a second) to finish, and
 * short enough that a token held while its user is asked for a touch (up to
 * many seconds) gives a prompt "in use" answer. */
#define ZM_BUSY_WAIT_MS 2000u

/** What listing learned of a token (zm_key_info.state). */
#define ZM_KEY_READY     0  /**< opened: firmware version read, and serial when
                                 the token gave one */
#define ZM_KEY_BUSY      1  /**< held by another program (or another open in
                                 this one); not waited for */
#define ZM_KEY_NO_ACCESS 2  /**< its device node could not be opened for lack of
                                 permission */
#define ZM_KEY_NO_ANSWER 3  /**< could not be opened for another reason, or did
                                 not answer the status read */

#define ZM_FAMILY_PRIMARY   1  /**< the first device family (zm_key_info.family) */
#define ZM_FAMILY_SECONDARY 2  /**< the second device family */
#define ZM_LOCATION_SIZE 32    /**< room of zm_key_info.location, its NUL included */

/** One token as zm_list_keys found it. */
typedef struct zm_key_info {
    int family;                      /**< ZM_FAMILY_PRIMARY or ZM_FAMILY_SECONDARY */
    int vendor_id;                   /**< its USB vendor id */
    int product_id;                  /**< its USB product id */
    int index;                       /**< the zm_open_key index that reaches this token,
                                          -1 when none does */
    char location[ZM_LOCATION_SIZE]; /**< USB port path "bus-port[.port...]", e.g.
                                          "1-2.4"; stays while the token stays in its
                                          port; "" where the platform does not tell it */
    int state;                       /**< ZM_KEY_READY .. ZM_KEY_NO_ANSWER */
    int has_serial;                  /**< 1 when serial holds the token's serial number */
    unsigned int serial;             /**< the serial number, when has_serial is 1 */
    int version_major;               /**< firmware version, valid when state is ZM_KEY_READY */
    int version_minor;               /**< firmware version, minor */
    int version_build;               /**< firmware version, build */
} zm_key_info;

/** Lists the tokens of both families present now, in the order of the -n
 * index (first family first). Fills at most capacity records (keys may be
 * null when capacity is 0) and sets *count to the number of tokens present,
 * which may exceed capacity; only the records filled are asked anything.
 * Each token is opened as by zm_open_key but never waited for: a token held
 * elsewhere is ZM_KEY_BUSY and left alone. A token whose serial read fails
 * is still ZM_KEY_READY, with has_serial 0. Needs zm_init. Returns 1, or 0
 * with zm_errno set (ZM_ERR_USB: not started, or the device list could not
 * be read); zm_errno is left alone on success. */
ZM_API int zm_list_keys(zm_key_info *keys, unsigned int capacity,
                        unsigned int *count);

/** Opens the one token, of either family, whose serial number is serial,
 * asking each token present in list order; the key is as zm_open_key's.
 * Null on failure: ZM_ERR_MORE_THAN_ONE when several tokens answered with
 * it; else, when none did, ZM_ERR_USB with "Token in use by another
 * program" when a token that could not be asked stayed held past
 * ZM_BUSY_WAIT_MS (busy tokens are waited for only when no other token
 * matched), ZM_ERR_USB with the backend's text when a token refused this
 * user, or ZM_ERR_NO_KEY. A token that could not be asked is not counted
 * when another matched. */
ZM_API zm_key *zm_open_key_by_serial(unsigned int serial);

/** What the last failed open (zm_open_key, zm_open_key_by_serial, their
 * waiting forms) learned of the token it could not open: fills *info's
 * family, ids, index, location and state (ZM_KEY_BUSY, ZM_KEY_NO_ACCESS,
 * or ZM_KEY_NO_ANSWER) and returns 1. 0, *info untouched, when that open
 * opened no token at all (none matched, the library not started, several
 * matched), when the last open succeeded, or for a null info. Kept for the
 * calling thread, as zm_usb_strerror's text is, until its next open. */
ZM_API int zm_open_failure(zm_key_info *info);

/** Reads one report and copies its bytes 1..size (size at most 7, else
 * ZM_ERR_WRONG_SIZE with no transfer) into buffer (size bytes); *count is
 * set to size. The slot byte is ignored. A report read fails with
 * ZM_ERR_USB, ZM_ERR_NO_DATA when no byte came, or ZM_ERR_WRONG_SIZE when
 * fewer than its eight bytes came. */
ZM_API int zm_read_from_key(zm_key *key, uint8_t slot, void *buffer,
                            unsigned int size, unsigned int *count);

/** Fills status from the token's status report; touch_level in host order.
 * Null status: ZM_ERR_NO_STATUS, no transfer. Fails as zm_read_from_key;
 * a report of fewer than eight bytes is ZM_ERR_WRONG_SIZE. */
ZM_API int zm_get_status(zm_key *key, zm_status *status);

/** @{ */
/** 1 when the token's (or the record's) firmware version is supported; the
 * record form fails with ZM_ERR_FIRMWARE (ZM_ERR_NO_STATUS for null), the
 * key form with ZM_ERR_FIRMWARE or the status read's code. */
ZM_API int zm_check_firmware_version(zm_key *key);
ZM_API int zm_check_firmware_version2(zm_status *status);
/** @} */

/** Stores the token's USB vendor and product id in *vendor_id and
 * *product_id; ZM_ERR_USB, both left alone, when the descriptor cannot be
 * read. No transfer. */
ZM_API int zm_get_key_vid_pid(zm_key *key, int *vendor_id, int *product_id);

/** Converts a 16-bit value between the token's byte order (least
 * significant byte first) and the host's; its own inverse. */
ZM_API uint16_t zm_endian_swap_16(uint16_t value);

/** A new status record (contents undefined), or null with ZM_ERR_NO_MEMORY;
 * the caller's until zmds_free. */
ZM_API zm_status *zmds_alloc(void);
ZM_API void zmds_free(zm_status *status);      /**< Frees a record; null allowed. */
/** The library's own record, all zero until a caller fills it; the same
 * address every time, shared by all threads. */
ZM_API zm_status *zmds_static(void);

/** @{ */
/** Field readers; given null they return 0 and set ZM_ERR_NO_STATUS. */
ZM_API int zmds_version_major(const zm_status *status);
ZM_API int zmds_version_minor(const zm_status *status);
ZM_API int zmds_version_build(const zm_status *status);
ZM_API int zmds_pgm_seq(const zm_status *status);
ZM_API int zmds_touch_level(const zm_status *status);
/** @} */

/** @{ */
/** Bits of the touch-level word: whether each configuration slot holds a
 * configuration. */
#define ZM_TOUCH_SLOT1_PROGRAMMED 0x01
#define ZM_TOUCH_SLOT2_PROGRAMMED 0x02
/** @} */

/* ------------------------------------------------------------------ */
/* Frame exchange                                                      */
/* ------------------------------------------------------------------ */

/** @{ */
/** State byte (byte 7 of every report). */
#define ZM_STATE_WRITE_PENDING 0x80
#define ZM_STATE_RESPONSE_READY 0x40
#define ZM_STATE_AWAITING_TOUCH 0x20
#define ZM_STATE_SEQ_MASK 0x1F
#define ZM_REPORT_RESET 0x8F     /**< state byte of the reset report */
/** @} */

/** Flags word of the waits: let a wait run on while the token waits for a
 * touch (once, by ZM_TOUCH_EXTENSION_MS). */
#define ZM_FLAG_ALLOW_BLOCKING 0x10000u

/** @{ */
/** Limits of the waits, in milliseconds. */
#define ZM_WRITE_WAIT_MS 1150u        /**< for write-pending to clear */
#define ZM_RESPONSE_WAIT_MS 1000u     /**< for a response */
#define ZM_TOUCH_EXTENSION_MS 256000u /**< added once for a touch */
#define ZM_POLL_MAX_SLEEP_MS 500u     /**< longest sleep between polls */
/** @} */

/** Writes the reset report (seven zero bytes, state ZM_REPORT_RESET). A
 * report write fails with ZM_ERR_USB, ZM_ERR_NO_DATA when no byte went, or
 * ZM_ERR_WRONG_SIZE when fewer than its eight bytes went. */
ZM_API int zm_force_key_update(zm_key *key);

/** Polls the state byte, sleeping 1, 2, 4 ... 500 ms between polls, until
 * (state & mask) == mask (all_bits) or (state & mask) == 0 (!all_bits).
 * Fails with ZM_ERR_TIMEOUT when the summed sleeps reach max_time_ms,
 * ZM_ERR_WOULD_BLOCK (after a reset report) when the token waits for a
 * touch and flags lack ZM_FLAG_ALLOW_BLOCKING, ZM_ERR_CANCELLED (after a
 * reset report) when zm_cancel asked the waits to end, or the report read's code
 * (see zm_read_from_key). With max_time_ms 0 it fails at once, no transfer.
 * last_report (8 bytes, or null) receives every report read whole. */
ZM_API int zm_wait_for_key_status(zm_key *key, uint8_t command,
                                  uint32_t flags, uint32_t max_time_ms,
                                  bool all_bits, uint8_t mask,
                                  uint8_t *last_report);

/** Sends one frame: payload (length 0..64, else ZM_ERR_WRONG_SIZE with no
 * transfer; null allowed when length is 0) and the low byte of command, as
 * chunks of seven bytes, each after a wait for write-pending to clear;
 * all-zero middle chunks are skipped. Fails with the wait's or the report
 * write's code (see zm_force_key_update); chunks already sent stay sent. */
ZM_API int zm_write_to_key(zm_key *key, int command, const void *payload,
                           unsigned int length);

/** The smallest buffer_size that zm_read_response_from_key takes for
 * expected_length checked bytes: the chunks of seven that the data and its
 * two check bytes fill (at least one), and room for the eight-byte report
 * read after the last of them. For constant lengths. */
#define ZM_RESPONSE_MIN_SIZE(expected_length) \
    (7u * (((expected_length) + 8u) / 7u) + 8u)

/** Reads one response into buffer (cleared first), seven bytes per report,
 * and, when expected_length is not 0, checks the CRC over expected_length
 * data bytes and the two check bytes behind them (ZM_ERR_CHECKSUM).
 * A buffer_size below ZM_RESPONSE_MIN_SIZE(expected_length) fails with
 * ZM_ERR_WRONG_SIZE before any transfer; a token that sends more chunks
 * than fit (each needs seven bytes and eight more behind it) fails with
 * ZM_ERR_WRONG_SIZE and the reset report. Other codes: those of the wait
 * and the report read, ZM_ERR_NO_DATA when response-ready drops before the
 * response ends. *bytes_read counts the stored bytes, also on failure. */
ZM_API int zm_read_response_from_key(zm_key *key, uint8_t command,
                                     uint32_t flags, void *buffer,
                                     unsigned int buffer_size,
                                     unsigned int expected_length,
                                     unsigned int *bytes_read);

/* ------------------------------------------------------------------ */
/* Command set                                                         */
/* ------------------------------------------------------------------ */

/** @{ */
/** Command codes: the command byte of a frame. */
#define ZM_CMD_PROGRAM_SLOT1 0x01
#define ZM_CMD_PROGRAM_SLOT2 0x03
#define ZM_CMD_STORE_NDEF1 0x08
#define ZM_CMD_STORE_NDEF2 0x09
#define ZM_CMD_READ_SERIAL 0x10
#define ZM_CMD_SET_DEVICE_CONFIG 0x11
#define ZM_CMD_SET_SCAN_MAP 0x12
#define ZM_CMD_READ_CAPABILITIES 0x13
#define ZM_CMD_CHALLENGE16_1 0x20
#define ZM_CMD_CHALLENGE16_2 0x28
#define ZM_CMD_CHALLENGE20_1 0x30
#define ZM_CMD_CHALLENGE20_2 0x38
/** @} */

/** Bytes of content in a slot configuration. */
#define ZM_SLOT_CONFIG_CONTENT_SIZE 50

/** A slot configuration: 50 bytes of content, passed through unread, and
 * the check field that zm_write_command fills in (the complement of the
 * CRC-16 of the content, least significant byte first). */
typedef struct zm_slot_config {
    uint8_t content[ZM_SLOT_CONFIG_CONTENT_SIZE]; /**< passed through unread */
    uint8_t check[2];                             /**< filled in by zm_write_command */
} zm_slot_config;

/** The access code sent with a slot configuration. */
typedef struct zm_access_code { uint8_t bytes[6]; /**< as sent */ } zm_access_code;
/** An NDEF record, sent whole by zm_write_ndef and zm_write_ndef2. */
typedef struct zm_ndef_record { uint8_t bytes[62]; /**< as sent */ } zm_ndef_record;
/** The device configuration, sent whole by zm_write_device_config. */
typedef struct zm_device_config { uint8_t bytes[4]; /**< as sent */ } zm_device_config;
/** The scan map, sent whole by zm_write_scan_map. */
typedef struct zm_scan_map { uint8_t bytes[45]; /**< as sent */ } zm_scan_map;

/** @{ */
/** Programming commands are verified writes: the status is read before and
 * after, and the write counts as taken when the programming sequence
 * changed (or is 0 with neither slot programmed); else ZM_ERR_WRITE. Other
 * codes: those of the status read, the frame and the wait after it (a
 * token asking for a touch: ZM_ERR_WOULD_BLOCK). zm_errno is not meaningful
 * after a success.
 *
 * zm_write_command sends config (null: 52 zero bytes) and access_code
 * (null: 6 zero bytes) with the low byte of command, unchecked; it fills
 * config's check field before anything is sent, also when the write then
 * fails. zm_write_config does so with the code of slot 1 or 2, and
 * zm_write_ndef2 sends the NDEF record of slot 1 or 2 (zm_write_ndef: slot
 * 1); any other slot fails with ZM_ERR_INVALID_COMMAND, nothing sent. ndef,
 * device_config and scan_map are sent whole and must not be null. */
ZM_API int zm_write_command(zm_key *key, zm_slot_config *config, int command,
                            const zm_access_code *access_code);
ZM_API int zm_write_config(zm_key *key, zm_slot_config *config, int slot,
                           const zm_access_code *access_code);
ZM_API int zm_write_ndef(zm_key *key, const zm_ndef_record *ndef);
ZM_API int zm_write_ndef2(zm_key *key, const zm_ndef_record *ndef, int slot);
ZM_API int zm_write_device_config(zm_key *key,
                                  const zm_device_config *device_config);
ZM_API int zm_write_scan_map(zm_key *key, const zm_scan_map *scan_map);
/** @} */

/** Reads the token's serial number (most significant byte first on the
 * wire) into *serial, left alone on failure. slot is not used. flags:
 * ZM_FLAG_ALLOW_BLOCKING lets the response wait run on for a touch.
 * Codes: those of zm_write_to_key and zm_read_response_from_key. */
ZM_API int zm_get_serial(zm_key *key, uint8_t slot, uint32_t flags,
                         uint32_t *serial);

/** The smallest capabilities buffer: one chunk and a report of room. */
#define ZM_CAPABILITIES_MIN_SIZE ZM_RESPONSE_MIN_SIZE(0u) /* 15 */

/** Reads the capabilities record into buffer; *length goes in as the
 * buffer's size and comes out as the record's first byte plus one (1 to
 * 256, not bounded by the buffer: copy at most the buffer's size). A size
 * below ZM_CAPABILITIES_MIN_SIZE fails with ZM_ERR_WRONG_SIZE before any
 * transfer; a token that sends more chunks than the buffer takes fails
 * with ZM_ERR_WRONG_SIZE (255 bytes take 35 chunks, 245 bytes). *length is
 * left alone on failure. slot and flags as for zm_get_serial. */
ZM_API int zm_get_capabilities(zm_key *key, uint8_t slot, uint32_t flags,
                               uint8_t *buffer, unsigned int *length);

/** @{ */
/** The smallest response buffers of zm_challenge_response: the answer and
 * its two check bytes in whole chunks, and a report of room. */
#define ZM_CHALLENGE16_MIN_SIZE ZM_RESPONSE_MIN_SIZE(16u) /* 29 */
#define ZM_CHALLENGE20_MIN_SIZE ZM_RESPONSE_MIN_SIZE(20u) /* 36 */
/** @} */

/** Sends a challenge (challenge_length at most 64 bytes; challenge may be
 * null when it is 0) with one of the four ZM_CMD_CHALLENGE codes and reads
 * the 16- or 20-byte answer and its two check bytes into response, which
 * is checked. The frame carries no length, only the challenge padded with
 * zeros to 64 bytes, so trailing zero bytes of a challenge never reach the
 * token: "01" and "0100" (hex) give the same answer. may_block lets the
 * token wait for a touch. Refused before
 * any transfer: another code (ZM_ERR_INVALID_COMMAND); a response_size
 * below ZM_CHALLENGE16_MIN_SIZE or ZM_CHALLENGE20_MIN_SIZE, or a longer
 * challenge (ZM_ERR_WRONG_SIZE). Other codes: those of zm_write_to_key and
 * zm_read_response_from_key. */
ZM_API int zm_challenge_response(zm_key *key, uint8_t command, int may_block,
                                 unsigned int challenge_length,
                                 const uint8_t *challenge,
                                 unsigned int response_size,
                                 uint8_t *response);

/** zm_challenge_response with a wait for a touch that the caller bounds.
 * touch_wait_ms 0: the token may not wait for a touch (as may_block 0:
 * ZM_ERR_WOULD_BLOCK after the reset report). Otherwise, once the token
 * asks for a touch, the wait goes on for at most touch_wait_ms more (at most
 * ZM_TOUCH_EXTENSION_MS), then fails with ZM_ERR_TIMEOUT after the reset
 * report, the token left idle for the next exchange. Other codes, and the
 * challenge's trailing zero bytes, as for zm_challenge_response. */
ZM_API int zm_challenge_response_wait(zm_key *key, uint8_t command,
                                      unsigned int touch_wait_ms,
                                      unsigned int challenge_length,
                                      const uint8_t *challenge,
                                      unsigned int response_size,
                                      uint8_t *response);

/* ------------------------------------------------------------------ */
/* Hex, modhex and CRC-16                                              */
/* ------------------------------------------------------------------ */

/** @{ */
/** Write n bytes as 2n lower-case hex (or modhex) characters and a NUL;
 * dst holds 2n + 1 characters. */
ZM_API void zemro_hex_encode(char *dst, const uint8_t *src, size_t count);
ZM_API void zemro_modhex_encode(char *dst, const uint8_t *src, size_t count);
/** @} */

/** @{ */
/** Decode text into exactly dst_size bytes: an odd-length text is
 * right-aligned, foreign characters count as 0, bytes past the text are
 * zeroed, nothing past dst_size is written. */
ZM_API void zemro_hex_decode(uint8_t *dst, const char *src, size_t dst_size);
ZM_API void zemro_modhex_decode(uint8_t *dst, const char *src,
                                size_t dst_size);
/** @} */

/** @{ */
/** 1 when every character of the text belongs to the alphabet, else 0. */
ZM_API int zemro_hex_p(const char *text);
ZM_API int zemro_modhex_p(const char *text);
/** @} */

/** @{ */
/** CRC-16 register (start 0xFFFF, reflected polynomial 0x8408, no final
 * complement). Data followed by the complement of its CRC, low byte first,
 * gives ZM_CRC_OK_RESIDUE. */
#define ZM_CRC_OK_RESIDUE 0xF0B8
ZM_API uint16_t zemro_crc16(const uint8_t *buf, size_t count);
/** @} */

#ifdef __cplusplus
}
#endif

#include "zemro_crypto.h"

#endif /* ZEMRO_H */
