"""Listing and opening tokens, and the Key that an open gives.

Each Key has a lock of its own for its calls, so a token that waits for a
touch stalls only the calls on its own key. Nothing that other keys need is
held across a wait: the package's shared lock guards only its counts, and
is held for no call that waits (over a hidapi build the opens and lists
take turns, waits included). The library is started (zm_init) by the first
list or open and stopped (zm_release) as soon as no key is open and no list
or open is under way.

Every call that may wait (an open, a challenge) runs in the calling
thread's worker thread, in a cancel scope of its own; the calling thread
waits for it in short slices, so that its signal handlers run: a
KeyboardInterrupt (or any exception) raised there cancels the scope, which
ends the wait within a few tens of milliseconds, and is raised once the
worker is done. zm_errno is per thread, so the worker reads it and builds
the exception itself.

A key that is garbage-collected unclosed is closed then, or queued when the
shared lock is taken and closed by whoever takes it next; keys still open at
exit are closed then. A process made by fork inherits the keys of its parent
but not the tokens they hold: it never closes them.
"""

from __future__ import annotations

import atexit
import contextlib
import ctypes
import math
import os
import queue
import threading
import warnings
import weakref
from collections.abc import Callable, Iterator
from types import TracebackType
from typing import TypeVar

from . import _native
from ._errors import ZemroError, last_error
from ._records import Family, KeyInfo, KeyState

_lib = _native.lib
_T = TypeVar("_T")

# Short holds only: the counts below and the zm_init and zm_release they
# decide on, and closing the queued keys.
_shared = threading.Lock()
_started = False
_users = 0  # open keys, and lists and opens under way
_orphans: list[int] = []  # handles of keys collected unclosed; appended without the lock
_keys: weakref.WeakSet[Key] = weakref.WeakSet()  # open keys, marked inherited in a child
# The cancel scopes of the waits under way, with the key each waits on (None
# for an open). Freed only under the lock, so a cancel through it is safe.
_scopes_lock = threading.Lock()
_scopes: dict[int, Key | None] = {}
# Taken for each open and list, with its waits, in a hidapi build alone.
_opening = threading.Lock()
_workers = threading.local()  # .worker: the calling thread's _Worker
# How long the calling thread waits for a worker between checks for its
# signals: a KeyboardInterrupt is raised within this much of its signal.
_SLICE = 0.05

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


def _enter() -> None:
    """Counts a list or open under way, starting the library for the first."""
    global _started, _users
    with _shared:
        if not _started:
            if not _lib.zm_init():
                raise last_error()
            _started = True
        _users += 1


def _leave(closed: int | None = None) -> ZemroError | None:
    """Counts a list or open done, or closes the key of handle closed; stops
    the library after its last user. Returns the failure of the close, else
    that of the stop."""
    global _users
    failure = None
    with _shared:
        if closed is not None and not _lib.zm_close_key(closed):
            failure = last_error()
        _users -= 1
        stopped = _tidy()
    _drain()
    return failure or stopped


def _tidy() -> ZemroError | None:
    """Closes the queued keys, then stops the library when nobody uses it.
    Holds _shared. Returns the failure of the stop, if it failed."""
    global _started, _users
    while _orphans:
        # Nobody is left to hear of a failed close: the key is gone anyway.
        # A collection may run between another call and its zm_errno read.
        cell = _lib._zm_errno_location()
        code = cell[0]
        _lib.zm_close_key(_orphans.pop())
        cell[0] = code
        _users -= 1
    if _started and _users == 0:
        _started = False
        if not _lib.zm_release():
            return last_error()
    return None


def _drain() -> None:
    # A key collected while another thread (or this one) held _shared waits
    # in _orphans; close it now unless someone holds the lock (who will).
    while _orphans and _shared.acquire(blocking=False):
        try:
            _tidy()
        finally:
            _shared.release()


def _collect(handle: int) -> None:
    """Finalizer of a Key: the last resort that closes a key left open."""
    _orphans.append(handle)
    _drain()


class _Worker:
    """The thread that makes the library calls of one calling thread that
    may wait, one at a time. One per calling thread, not one per call: the
    library refuses at once a second open of a token by the thread that
    holds it (another thread's open waits for it), and so does this
    package for the thread that asks."""

    def __init__(self, owner: threading.Thread) -> None:
        self.owner = owner
        self.jobs: queue.SimpleQueue[Callable[[], None]] = queue.SimpleQueue()
        self.thread = threading.Thread(target=self._run, name=f"zemro calls of {owner.name}",
                                       daemon=True)
        self.thread.start()

    def _run(self) -> None:
        while True:
            try:
                job = self.jobs.get(timeout=1.0)
            except queue.Empty:
                if not self.owner.is_alive():
                    return  # a job comes only from the owner
                continue
            job()
            del job  # nothing of it kept alive while the thread waits


def _worker() -> _Worker:
    worker: _Worker | None = getattr(_workers, "worker", None)
    if worker is None or not worker.thread.is_alive():
        worker = _workers.worker = _Worker(threading.current_thread())
    return worker


def _waiting(call: Callable[[], _T], key: Key | None = None,
             undo: Callable[[_T], None] | None = None) -> _T:
    """call() run by this thread's worker in a cancel scope of its own (on
    key, for Key.close to end), while this thread waits in slices. An exception here
    cancels the scope and is raised once the worker is done; undo(result) is
    for a result the worker got all the same (a key opened as the cancel
    came)."""
    scope = _lib.zm_cancel_scope_new()
    if not scope:
        raise last_error()
    outcome: list[tuple[bool, object]] = []
    # Set by the job itself: the worker outlives it.
    finished = threading.Event()

    def work() -> None:
        previous = _lib.zm_cancel_scope_enter(scope)
        try:
            outcome.append((True, call()))
        except BaseException as error:  # raised in the caller's thread
            outcome.append((False, error))
        finally:
            _lib.zm_cancel_scope_enter(previous)
            finished.set()

    with _scopes_lock:
        _scopes[scope] = key
    try:
        _worker().jobs.put(work)
    except BaseException:
        # No thread to be had, or an interrupt while it started: should the
        # job run, it runs cancelled, in a scope never freed.
        _lib.zm_cancel_scope_cancel(scope)
        with _scopes_lock:
            del _scopes[scope]
        raise
    try:
        while not finished.wait(_SLICE):
            pass
    except BaseException:
        _lib.zm_cancel_scope_cancel(scope)
        _wait_out(finished)
        if outcome and outcome[0][0] and undo is not None:
            undo(outcome[0][1])  # type: ignore[arg-type]  # the value of call()
        raise
    finally:
        with _scopes_lock:
            del _scopes[scope]
            _lib.zm_cancel_scope_free(scope)
    done, value = outcome[0]
    if not done:
        assert isinstance(value, BaseException)
        raise value
    return value  # type: ignore[return-value]  # the value of call()


def _wait_out(finished: threading.Event) -> None:
    # The worker ends within a few tens of milliseconds of its cancel; a
    # second Ctrl-C meanwhile must not leave it running with a freed scope.
    while not finished.is_set():
        try:
            finished.wait()
        except BaseException:
            continue


def _cancel_waits(key: Key | None) -> None:
    """Cancels the waits on key (None: every wait of the package)."""
    with _scopes_lock:
        for scope, on in _scopes.items():
            if key is None or on is key:
                _lib.zm_cancel_scope_cancel(scope)


@atexit.register
def _at_exit() -> None:
    # A daemon thread may be in a long wait on a key: end the waits, then
    # close each key once its lock is free.
    _cancel_waits(None)
    for key in list(_keys):
        if key._lock.acquire(timeout=5):
            try:
                key._close_held()
            except ZemroError:
                pass  # nobody is left to hear of it
            finally:
                key._lock.release()


def _forked() -> None:
    """In the child of a fork: the keys are the parent's, and so are the
    locks that other threads of the parent held."""
    global _shared, _scopes_lock, _opening, _started, _users, _workers
    _workers = threading.local()  # the parent's workers are not here
    _shared, _scopes_lock, _opening = threading.Lock(), threading.Lock(), threading.Lock()
    _started, _users = False, 0
    _orphans.clear()
    _scopes.clear()
    for key in list(_keys):
        key._inherit()
    _keys.clear()


os.register_at_fork(after_in_child=_forked)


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
    with _turn():
        return _listed()


def _listed() -> list[KeyInfo]:
    capacity = 8
    _enter()
    try:
        while True:
            records = (_native.KeyInfoStruct * capacity)()
            count = ctypes.c_uint(0)
            if not _lib.zm_list_keys(records, capacity, ctypes.byref(count)):
                raise last_error()
            if count.value <= capacity:
                found = [_key_info(records[i]) for i in range(count.value)]
                break
            capacity = count.value  # more were plugged in than there was room for
    except BaseException:
        _leave()  # the list's failure is the one to tell
        raise
    failure = _leave()
    if failure is not None:
        raise failure
    return found


def _seconds_ms(seconds: float, what: str, most: int) -> int:
    """seconds as whole milliseconds, at most most: TypeError for what is no
    number (a bool neither), ValueError for a negative number or NaN."""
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
    most one of them. With wait (seconds; what passes 2**32 - 1 milliseconds,
    infinity too, is that), the open is tried again until the token is there
    and free or the time is up, and a token that another thread of this
    program holds is waited for too; without it the open tries once, and a
    token that another program holds is waited for up to two seconds. Over
    a library built on hidapi, the opens and lists of all threads take
    turns, waits included.
    Raises NoKeyError when no token matches, BusyError when the token is
    held (by another program, or by an open Key of this one: "Token already
    open in this program"), NoAccessError when this user may not open it,
    CancelledError when cancel() ended the wait, or ZemroError. A
    KeyboardInterrupt ends the wait, and no token is held after it.
    """
    if index is not None and serial is not None:
        raise ValueError("give index or serial, not both")
    if index is not None and not 0 <= index <= _INT_MAX:
        raise ValueError(f"index must be 0 or more, not {index}")
    if serial is not None and not 0 <= serial <= _UINT_MAX:
        raise ValueError(f"serial must be a 32-bit unsigned number, not {serial}")
    wait_ms = None if wait is None else _seconds_ms(wait, "wait", _UINT_MAX)

    def opened() -> int:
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
        return int(handle)

    with _turn():
        _enter()
        try:
            # An open that succeeded as the interrupt came is closed here, so
            # the leave below is the one of that key.
            handle = _waiting(opened, undo=_lib.zm_close_key)
        except BaseException:
            _leave()
            raise
        return Key(handle)


@contextlib.contextmanager
def _turn() -> Iterator[None]:
    """Holds _opening in a hidapi build, whose opens and lists take turns."""
    if not _native.HIDAPI:
        yield
        return
    with _opening:
        yield


def cancel() -> None:
    """Asks every wait of the library to end: the waiting opens and the waits
    for a token's answer or touch, which then raise CancelledError; every
    later wait too, until clear_cancel(). Callable from any thread at any
    time. It ends the waits of every user of the library in this process
    (another module that uses it too): a KeyboardInterrupt ends the
    package's own waits without it."""
    _lib.zm_cancel()


def clear_cancel() -> None:
    """Lets waits run again after cancel()."""
    _lib.zm_clear_cancel()


class Key:
    """One open token, from open_key.

    Holds the token for this program until close(), which the end of a with
    block calls; a key that is garbage-collected or left open at exit is
    closed then. Each property asks the token afresh. Using a closed key
    raises ValueError; a failure of the token raises ZemroError. In a child
    made by fork the key is the parent's: the child never closes it, and its
    calls (close too) raise ValueError.
    """

    def __init__(self, handle: int) -> None:
        self._handle: int | None = handle
        self._lock = threading.Lock()
        self._parent: int | None = None  # the parent's pid, in a forked child
        self._finalizer = weakref.finalize(self, _collect, handle)
        # _at_exit closes it, once a wait on it in a daemon thread has ended.
        self._finalizer.atexit = False
        _keys.add(self)

    def __enter__(self) -> Key:
        return self

    def __exit__(self, kind: type[BaseException] | None, value: BaseException | None,
                 traceback: TracebackType | None) -> None:
        self.close()

    @property
    def closed(self) -> bool:
        """True once the key is closed (and in a forked child)."""
        return self._handle is None

    def close(self) -> None:
        """Gives the token back (a second close does nothing). A wait on this
        key in another thread ends with CancelledError first. Raises
        ZemroError when the token's kernel driver could not be put back; the
        key is closed all the same."""
        self._refuse_inherited()
        _cancel_waits(self)
        with self._lock:
            self._close_held()

    def _close_held(self) -> None:
        # Holds self._lock.
        handle, self._handle = self._handle, None
        if handle is None:
            return
        self._finalizer.detach()
        _keys.discard(self)
        failure = _leave(closed=handle)
        if failure is not None:
            raise failure

    def _inherit(self) -> None:
        # In a forked child: the parent's token, which zm_close_key would
        # give back under the parent's feet.
        if self._handle is not None:
            self._handle = None
            self._finalizer.detach()
            self._parent = os.getppid()
        self._lock = threading.Lock()

    def _refuse_inherited(self) -> None:
        if self._parent is not None:
            raise ValueError(f"the key belongs to process {self._parent}, which opened it: "
                             "a process made by fork cannot use or close it")

    def _live(self) -> int:
        # Holds self._lock.
        self._refuse_inherited()
        if self._handle is None:
            raise ValueError("the key is closed")
        return self._handle

    def _status(self) -> tuple[int, int, int, int, int]:
        with self._lock:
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
        with self._lock:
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
        with self._lock:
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
        with self._lock:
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

        def answered() -> bytes:
            response = (ctypes.c_uint8 * _native.CHALLENGE_BUFFER_SIZE)()
            if not _lib.zm_challenge_response_wait(handle, command, touch_ms, len(data), data,
                                                   len(response), response):
                raise last_error()
            return bytes(response[:size])

        with self._lock:
            handle = self._live()
            return _waiting(answered, key=self)


def _check_slot(slot: int) -> None:
    if isinstance(slot, bool) or not isinstance(slot, int):
        raise TypeError(f"slot must be the number 1 or 2, not {slot!r}")
    if slot not in _SLOT_BITS:
        raise ValueError(f"slot must be 1 or 2, not {slot!r}")


def library_version() -> str:
    """The version of the loaded libzemro, e.g. "1.20.0"."""
    return _native.library_version()


__all__ = ["Key", "cancel", "clear_cancel", "library_version", "list_keys", "open_key"]
