"""zemro: USB security tokens from Python, through libzemro.

Lists the tokens plugged in, opens one, reads its facts (serial number,
firmware version, status, USB ids, capabilities) and runs its
challenge-response, over the installed libzemro.so.1 (or the file that the
environment variable ZEMRO_LIBRARY names). Importing fails with ImportError
when that library cannot be loaded, is no libzemro, or is older than 1.20.0.

    >>> import zemro
    >>> with zemro.open_key(serial=1234567) as key:
    ...     key.version
    (3, 4, 0)

Threads may share the package and its keys: the calls on one key take
turns, and a wait on one token (for a touch, say) holds up no other.
Ctrl-C (KeyboardInterrupt) ends every wait of the package, leaving no token
held by a half-done open and no token waiting for a touch.
"""

from ._codec import modhex_decode, modhex_encode, pbkdf2_hmac_sha1
from ._errors import (BusyError, CancelledError, NoAccessError, NoKeyError, TouchRequiredError,
                      ZemroError, ZemroTimeoutError)
from ._keys import Key, cancel, clear_cancel, library_version, list_keys, open_key
from ._records import Family, KeyInfo, KeyState

# Tracebacks and reprs name them as scripts use them: zemro.BusyError.
for _public in (BusyError, CancelledError, Family, Key, KeyInfo, KeyState, NoAccessError,
                NoKeyError, TouchRequiredError, ZemroError, ZemroTimeoutError):
    _public.__module__ = __name__
del _public

__all__ = [
    "BusyError", "CancelledError", "Family", "Key", "KeyInfo", "KeyState", "NoAccessError",
    "NoKeyError", "TouchRequiredError", "ZemroError", "ZemroTimeoutError", "cancel",
    "clear_cancel", "library_version", "list_keys", "modhex_decode", "modhex_encode",
    "open_key", "pbkdf2_hmac_sha1",
]
