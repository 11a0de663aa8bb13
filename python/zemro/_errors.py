"""The exceptions the package raises for the library's failures."""

from __future__ import annotations

from . import _native
from ._records import KeyInfo, KeyState


class ZemroError(Exception):
    """A failure the library reported.

    code is the library's error code (zm_errno), and the message is the
    library's text for it: the USB layer's text for a USB error (code 1),
    else the code's own. info tells, after a failed open, what the open
    learned of the token it could not open (else None).
    """

    code: int
    info: KeyInfo | None

    def __init__(self, code: int, message: str, info: KeyInfo | None = None) -> None:
        super().__init__(message)
        self.code = code
        self.info = info


class NoKeyError(ZemroError):
    """No token matched: none is plugged in, or none with that index or serial."""


class BusyError(ZemroError):
    """The token is in use: held by another program, or by an open key of this one."""


class NoAccessError(ZemroError):
    """This user may not open the token's device node."""


class TouchRequiredError(ZemroError):
    """The token waits for a touch, and the call did not allow one."""


class ZemroTimeoutError(ZemroError, TimeoutError):
    """The token did not answer in time."""


class CancelledError(ZemroError):
    """cancel(), or the key's close() in another thread, ended the wait."""


_BY_CODE: dict[int, type[ZemroError]] = {
    _native.ZM_ERR_NO_KEY: NoKeyError,
    _native.ZM_ERR_WOULD_BLOCK: TouchRequiredError,
    _native.ZM_ERR_TIMEOUT: ZemroTimeoutError,
    _native.ZM_ERR_CANCELLED: CancelledError,
}
_BY_STATE: dict[KeyState, type[ZemroError]] = {
    KeyState.BUSY: BusyError,
    KeyState.NO_ACCESS: NoAccessError,
}


def message(code: int) -> str:
    """The library's text for code, as it stands now (read it at once)."""
    lib = _native.lib
    text = lib.zm_usb_strerror() if code == _native.ZM_ERR_USB else lib.zm_strerror(code)
    return bytes(text).decode("utf-8", "replace") if text is not None else f"error {code}"


def last_error(info: KeyInfo | None = None) -> ZemroError:
    """The exception for the calling thread's zm_errno, called right after the
    failed call; info is what zm_open_failure told of a failed open."""
    code = _native.errno()
    cls = _BY_CODE.get(code, ZemroError)
    # The library refuses a held or forbidden token with a USB error; the
    # open's failure record says which it was.
    if code == _native.ZM_ERR_USB and info is not None:
        cls = _BY_STATE.get(info.state, ZemroError)
    return cls(code, message(code), info)
