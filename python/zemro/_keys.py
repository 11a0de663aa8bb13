"""Listing and opening tokens, and the Key that an open gives.

The library is used by one thread at a time, so every token call of the
package runs under _lock. The library is started (zm_init) by the first list
or open and stopped (zm_release) as soon as no key is open, so a program that
closes its keys leaves nothing running. A key that is garbage-collected
unclosed is queued and closed by whoever holds the lock next (a collection
may run in the middle of another call, where closing at once would clobber
that call's error state), and the keys still open at exit are closed then.
"""

from __future__ import annotations

import atexit
import contextlib
import ctypes
import math
import threading
import warnings
import weakref
from collections.abc import Iterator
from types import TracebackType

from . import _native
from ._errors import ZemroError, last_error
from ._records import Family, KeyInfo, KeyState

_lib = _native.lib
_lock = threading.Lock()
_started = False
_open_keys = 0
_orphans: list[int] = []  # handles of keys collected unclosed; appended without the lock

_STATES = {
    _native.ZM_KEY_READY: KeyState.READY,
    _native.ZM_KEY_BUSY: KeyState.BUSY,
    _native.ZM_KEY_NO_ACCESS: KeyState.NO_ACCESS,
    _native.ZM_KEY_NO_ANSWER: KeyState.NO_ANSWER,
}
_CHALLENGE_COMMANDS = {
    (1, 16): _native.ZM_CMD_CHALLENGE16_1,
    (2, 16): _native.ZM_CMD_CHALLENGE16_2,
    (1, 20): _native.ZM_CMD_CHALLENGE20_1,
    (2, 20): _native.ZM_CMD_CHALLENGE20_2,
}
_SLOT_BITS = {1: _native.ZM_TOUCH_SLOT1_PROGRAMMED, 2: _native.ZM_TOUCH_SLOT2_PROGRAMMED}
_UINT_MAX = 2**32 - 1
_INT_MAX = 2**31 - 1


def _start() -> None:
    global _started
    if not _started:
        if not _lib.zm_init():
            raise last_error()
        _started = True


def _tidy() -> ZemroError | None:
    """Closes the queued keys, then stops the library when no key is open.
    Holds _lock. Returns the failure of the stop, if it failed."""
    global _started, _open_keys
    while _orphans:
        # Nobody is left to hear of a failed close: the key is gone anyway.
        _lib.zm_close_key(_orphans.pop())
        _open_keys -= 1
    if _started and _open_keys == 0:
        _started = False
        if not _lib.zm_release():
            return last_error()
    return None


@contextlib.contextmanager
def _locked() -> Iterator[None]:
    """Holds _lock for one use of the library and tidies up after it."""
    try:
        with _lock:
            try:
                yield
            except BaseException:
                _tidy()  # the body's failure is the one to tell
                raise
            failure = _tidy()
            if failure is not None:
                raise failure
    finally:
        _tidy_if_free()


def _tidy_if_free() -> None:
    # A key collected while another thread held the lock waits in _orphans;
    # close it now unless someone else holds the lock (who will).
    while _orphans and _lock.acquire(blocking=False):
        try:
            _tidy()
        finally:
            _lock.release()


def _collect(handle: int) -> None:
    """Finalizer of a Key: the last resort that closes a key left open."""
    _orphans.append(handle)
    _tidy_if_free()


@atexit.register
def _at_exit() -> None:
    # Keys still open were queued by their finalizers (weakref.finalize runs
    # them at exit too, before or after this). A daemon thread may hold the
    # lock in a long wait: end the waits, then take the lock.
    if not _lock.acquire(blocking=False):
        _lib.zm_cancel()
        _lock.acquire()
    try:
        _tidy()
    finally:
        _lock.release()


def _key_info(raw: _native.KeyInfoStruct) -> KeyInfo:
    state = _STATES.get(raw.state, KeyState.NO_ANSWER)
    ready = state is KeyState.READY
    return KeyInfo(
        family=Family.PRIMARY if raw.family == _native.ZM_FAMILY_PRIMARY else Family.SECONDARY,
        vendor_id=raw.vendor_id,
        product_id=raw.product_id,
        index=None if raw.index < 0 else raw.index,
        location=bytes(raw.location).decode("utf-8", "replace"),
        state=state,
        serial=raw.serial if ready and raw.has_serial else None,
        version=(raw.version_major, raw.version_minor, raw.version_build) if ready else None,
    )


def list_keys() -> list[KeyInfo]:
    """Lists the tokens plugged in now, in the order of their open_key index.

    Each is asked for its serial number and firmware version; a token held by
    another program is listed as busy without waiting for it. Raises
    ZemroError when the USB layer cannot be read (no token is no error: the
    list is empty).
    """
    capacity = 8
    with _locked():
        _start()
        while True:
            records = (_native.KeyInfoStruct * capacity)()
            count = ctypes.c_uint(0)
            if not _lib.zm_list_keys(records, capacity, ctypes.byref(count)):
                raise last_error()
            if count.value <= capacity:
                return [_key_info(records[i]) for i in range(count.value)]
            capacity = count.value  # more were plugged in than there was room for


def _seconds_ms(seconds: float, what: str, most: int) -> int:
    """seconds as whole milliseconds, at most most; ValueError for what is no
    number of seconds at all."""
    if isinstance(seconds, bool) or not isinstance(seconds, (int, float)):
        raise TypeError(f"{what} must be a number of seconds, not {seconds!r}")
    if not seconds >= 0:  # also NaN
        raise ValueError(f"{what} must be a number of seconds, 0 or more, not {seconds!r}")
    return most if seconds * 1000 >= most else math.ceil(seconds * 1000)


def open_key(index: int | None = None, serial: int | None = None,
             wait: float | None = None) -> Key:
    """Opens a token and returns its Key, which holds the token until closed.

    index picks the index-th token (from 0, the order of list_keys; the
    default is 0), serial the one token with that serial number; give at
    most one of them. With wait (seconds), the open is tried again until the
    token is there and free or the time is up; without it the open tries
    once, and a token that another program holds is waited for up to two
    seconds. Raises NoKeyError when no token matches, BusyError when the
    token is held (by another program, or by an open Key of this one:
    "Token already open in this program"), NoAccessError when this user may
    not open it, CancelledError when cancel() ended the wait, or ZemroError.
    """
    if index is not None and serial is not None:
        raise ValueError("give index or serial, not both")
    if index is not None and not 0 <= index <= _INT_MAX:
        raise ValueError(f"index must be 0 or more, not {index}")
    if serial is not None and not 0 <= serial <= _UINT_MAX:
        raise ValueError(f"serial must be a 32-bit unsigned number, not {serial}")
    wait_ms = None if wait is None else _seconds_ms(wait, "wait", _UINT_MAX)
    global _open_keys
    with _locked():
        _start()
        if serial is not None:
            handle = (_lib.zm_open_key_by_serial(serial) if wait_ms is None
                      else _lib.zm_open_key_by_serial_wait(serial, wait_ms))
        else:
            i = index or 0
            handle = _lib.zm_open_key(i) if wait_ms is None else _lib.zm_open_key_wait(i, wait_ms)
        if not handle:
            raw = _native.KeyInfoStruct()
            failed = _key_info(raw) if _lib.zm_open_failure(ctypes.byref(raw)) else None
            raise last_error(failed)
        _open_keys += 1
        return Key(handle)


def cancel() -> None:
    """Asks every wait of the library to end: the waiting opens and the waits
    for a token's answer or touch, which then raise CancelledError; every
    later wait too, until clear_cancel(). Callable from any thread at any
    time (another thread than the one waiting, since Python runs signal
    handlers only once the library call has returned)."""
    _lib.zm_cancel()


def clear_cancel() -> None:
    """Lets waits run again after cancel()."""
    with _lock:
        _lib.zm_clear_cancel()


class Key:
    """One open token, from open_key.

    Holds the token for this program until close(), which the end of a with
    block calls; a key that is garbage-collected or left open at exit is
    closed then. Each property asks the token afresh. Using a closed key
    raises ValueError; a failure of the token raises ZemroError.
    """

    def __init__(self, handle: int) -> None:
        self._handle: int | None = handle
        self._finalizer = weakref.finalize(self, _collect, handle)

    def __enter__(self) -> Key:
        return self

    def __exit__(self, kind: type[BaseException] | None, value: BaseException | None,
                 traceback: TracebackType | None) -> None:
        self.close()

    @property
    def closed(self) -> bool:
        """True once the key is closed."""
        return self._handle is None

    def close(self) -> None:
        """Gives the token back (a second close does nothing). Raises
        ZemroError when the token's kernel driver could not be put back; the
        key is closed all the same."""
        global _open_keys
        with _locked():
            handle, self._handle = self._handle, None
            if handle is None:
                return
            self._finalizer.detach()
            _open_keys -= 1
            if not _lib.zm_close_key(handle):
                raise last_error()

    def _live(self) -> int:
        # Holds _lock.
        if self._handle is None:
            raise ValueError("the key is closed")
        return self._handle

    def _status(self) -> tuple[int, int, int, int, int]:
        with _locked():
            handle = self._live()
            status = _lib.zmds_alloc()
            if not status:
                raise last_error()
            try:
                if not _lib.zm_get_status(handle, status):
                    raise last_error()
                return (_lib.zmds_version_major(status), _lib.zmds_version_minor(status),
                        _lib.zmds_version_build(status), _lib.zmds_pgm_seq(status),
                        _lib.zmds_touch_level(status))
            finally:
                _lib.zmds_free(status)

    @property
    def serial(self) -> int:
        """The token's serial number."""
        serial = ctypes.c_uint32()
        with _locked():
            if not _lib.zm_get_serial(self._live(), 1, 0, ctypes.byref(serial)):
                raise last_error()
        return serial.value

    @property
    def version(self) -> tuple[int, int, int]:
        """The firmware version: major, minor, build."""
        major, minor, build, _, _ = self._status()
        return (major, minor, build)

    @property
    def touch_level(self) -> int:
        """The touch-level word of the status record."""
        return self._status()[4]

    @property
    def programming_sequence(self) -> int:
        """The programming sequence of the status record."""
        return self._status()[3]

    def slot_programmed(self, slot: int) -> bool:
        """Whether configuration slot 1 or 2 holds a configuration."""
        _check_slot(slot)
        return bool(self.touch_level & _SLOT_BITS[slot])

    @property
    def vendor_id(self) -> int:
        """The token's USB vendor id."""
        return self._ids()[0]

    @property
    def product_id(self) -> int:
        """The token's USB product id."""
        return self._ids()[1]

    def _ids(self) -> tuple[int, int]:
        vendor, product = ctypes.c_int(), ctypes.c_int()
        with _locked():
            if not _lib.zm_get_key_vid_pid(self._live(), ctypes.byref(vendor),
                                           ctypes.byref(product)):
                raise last_error()
        return (vendor.value, product.value)

    @property
    def capabilities(self) -> bytes:
        """The token's capabilities record, as it sends it."""
        size = _native.CAPABILITIES_BUFFER_SIZE
        buffer = (ctypes.c_uint8 * size)()
        length = ctypes.c_uint(size)
        with _locked():
            if not _lib.zm_get_capabilities(self._live(), 1, 0, buffer, ctypes.byref(length)):
                raise last_error()
        return bytes(buffer[:min(length.value, size)])

    def challenge_response(self, challenge: bytes | bytearray | memoryview, slot: int = 2,
                           size: int = 20, touch: bool = True,
                           timeout: float | None = None) -> bytes:
        """The token's answer to challenge (bytes, bytearray or memoryview, at
        most 64 bytes) under the key of slot 1 or 2: with size 20 the 20-byte
        HMAC-SHA1 answer, with size 16 the 16-byte one-block answer.

        The frame that carries the challenge carries no length, so its
        trailing zero bytes never reach the token: b"\\x01" and b"\\x01\\x00"
        get the same answer. A challenge that ends in a zero byte is answered
        so, with a warning.

        touch lets the token wait for its user's touch, for timeout seconds
        (default, and at most: 256) after it asks for one, then
        ZemroTimeoutError; without it, or with timeout 0, a token that asks
        for one raises TouchRequiredError. A KeyboardInterrupt, cancel(), or
        close() from another thread ends the wait; the token is left idle.
        """
        if not isinstance(challenge, (bytes, bytearray, memoryview)):
            raise TypeError(f"a challenge is bytes, bytearray or memoryview, "
                            f"not {type(challenge).__name__}")
        length = challenge.nbytes if isinstance(challenge, memoryview) else len(challenge)
        if length > _native.CHALLENGE_MAX_SIZE:
            raise ValueError(f"a challenge is at most 64 bytes, not {length}")
        _check_slot(slot)
        if isinstance(size, bool) or size not in (16, 20):
            raise ValueError(f"size must be 16 or 20, not {size!r}")
        most = _native.ZM_TOUCH_EXTENSION_MS
        touch_ms = most if timeout is None else _seconds_ms(timeout, "timeout", most)
        if not touch:
            touch_ms = 0
        data = bytes(challenge)
        if data.endswith(b"\0"):
            warnings.warn("the challenge's trailing zero bytes never reach the token: "
                          "it answers the challenge without them", stacklevel=2)
        command = _CHALLENGE_COMMANDS[(slot, size)]

        response = (ctypes.c_uint8 * _native.CHALLENGE_BUFFER_SIZE)()
        with _locked():
            if not _lib.zm_challenge_response_wait(self._live(), command, touch_ms, len(data),
                                                   data, len(response), response):
                raise last_error()
        return bytes(response[:size])


def _check_slot(slot: int) -> None:
    if isinstance(slot, bool) or not isinstance(slot, int):
        raise TypeError(f"slot must be the number 1 or 2, not {slot!r}")
    if slot not in _SLOT_BITS:
        raise ValueError(f"slot must be 1 or 2, not {slot!r}")


def library_version() -> str:
    """The version of the loaded libzemro, e.g. "1.19.0"."""
    return _native.library_version()


__all__ = ["Key", "cancel", "clear_cancel", "library_version", "list_keys", "open_key"]
