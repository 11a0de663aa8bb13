"""The shared library: loaded once, its version checked, its functions typed.

Loads libzemro.so.1 by its soname, or the file that ZEMRO_LIBRARY names (a
build tree's copy, for tests), and declares the argument and result types of
every function the package calls. An unloadable or too old library makes the
import fail with ImportError, which says what was found.
"""

from __future__ import annotations

import ctypes
import os
import re

SONAME = "libzemro.so.1"
LIBRARY_VARIABLE = "ZEMRO_LIBRARY"
# The cancel scopes and the touch wait that the caller bounds came with
# 1.20.0 (zm_library_version with 1.19.0: an older library cannot even say
# what it is).
MINIMUM_VERSION = (1, 20, 0)

ZM_ERR_USB = 1
ZM_ERR_TIMEOUT = 4
ZM_ERR_NO_KEY = 5
ZM_ERR_WOULD_BLOCK = 11
ZM_ERR_CANCELLED = 15
ZM_ERR_NO_MEMORY = 7

ZM_KEY_READY = 0
ZM_KEY_BUSY = 1
ZM_KEY_NO_ACCESS = 2
ZM_KEY_NO_ANSWER = 3

ZM_FAMILY_PRIMARY = 1

ZM_TOUCH_SLOT1_PROGRAMMED = 0x01
ZM_TOUCH_SLOT2_PROGRAMMED = 0x02

ZM_TOUCH_EXTENSION_MS = 256000

ZM_CMD_CHALLENGE16_1 = 0x20
ZM_CMD_CHALLENGE16_2 = 0x28
ZM_CMD_CHALLENGE20_1 = 0x30
ZM_CMD_CHALLENGE20_2 = 0x38

# Room for the longest capabilities record the token can announce (256
# bytes: 37 chunks of seven) and the report read after it.
CAPABILITIES_BUFFER_SIZE = 7 * 37 + 8
# Room for a 20-byte answer, its two check bytes and the report after them
# (ZM_CHALLENGE20_MIN_SIZE is 36).
CHALLENGE_BUFFER_SIZE = 64
CHALLENGE_MAX_SIZE = 64
PBKDF2_MAX_SALT = 252
HMAC_SHA1_SIZE = 20

_u8p = ctypes.POINTER(ctypes.c_uint8)


class KeyInfoStruct(ctypes.Structure):
    """zm_key_info, as zemro.h lays it out."""

    _fields_ = [
        ("family", ctypes.c_int),
        ("vendor_id", ctypes.c_int),
        ("product_id", ctypes.c_int),
        ("index", ctypes.c_int),
        ("location", ctypes.c_char * 32),
        ("state", ctypes.c_int),
        ("has_serial", ctypes.c_int),
        ("serial", ctypes.c_uint),
        ("version_major", ctypes.c_int),
        ("version_minor", ctypes.c_int),
        ("version_build", ctypes.c_int),
    ]


PrfFunction = ctypes.CFUNCTYPE(
    ctypes.c_int, _u8p, ctypes.c_size_t, _u8p, ctypes.c_size_t, _u8p, ctypes.c_size_t
)


class PrfDescStruct(ctypes.Structure):
    """zm_prf_desc: the pseudo-random function of zm_pbkdf2."""

    _fields_ = [("out_size", ctypes.c_size_t), ("compute", PrfFunction)]


def _version_tuple(text: str) -> tuple[int, int, int] | None:
    match = re.fullmatch(r"(\d+)\.(\d+)\.(\d+)", text)
    if match is None:
        return None
    return (int(match[1]), int(match[2]), int(match[3]))


def _load() -> ctypes.CDLL:
    name = os.environ.get(LIBRARY_VARIABLE) or SONAME
    try:
        lib = ctypes.CDLL(name)
    except OSError as error:
        raise ImportError(f"zemro: cannot load {name}: {error}") from error
    wanted = ".".join(map(str, MINIMUM_VERSION))
    if not hasattr(lib, "zm_library_version"):
        if not hasattr(lib, "zm_init"):
            raise ImportError(f"zemro: {name} is no libzemro (it has no zm_init)")
        raise ImportError(
            f"zemro: {name} is older than libzemro {wanted} (it has no zm_library_version)")
    version_function = lib.zm_library_version
    version_function.argtypes = []
    version_function.restype = ctypes.c_char_p
    found = (version_function() or b"").decode("ascii", "replace")
    version = _version_tuple(found)
    if version is None or version < MINIMUM_VERSION:
        raise ImportError(f"zemro: {name} is libzemro {found!r}; zemro needs {wanted} or newer")
    missing = _declare(lib)
    if missing:
        raise ImportError(f"zemro: {name} says it is libzemro {found} but lacks "
                          f"{', '.join(missing)}")
    return lib


def _declare(lib: ctypes.CDLL) -> list[str]:
    """Types every function the package calls; returns the names missing."""
    c_int, c_uint, c_void_p = ctypes.c_int, ctypes.c_uint, ctypes.c_void_p
    c_char_p, c_size_t = ctypes.c_char_p, ctypes.c_size_t
    info_p = ctypes.POINTER(KeyInfoStruct)
    table: list[tuple[str, list[type], type | None]] = [
        ("_zm_errno_location", [], ctypes.POINTER(c_int)),
        ("zm_strerror", [c_int], c_char_p),
        ("zm_usb_strerror", [], c_char_p),
        ("zm_init", [], c_int),
        ("zm_release", [], c_int),
        ("zm_open_key", [c_int], c_void_p),
        ("zm_open_key_by_serial", [c_uint], c_void_p),
        ("zm_open_key_wait", [c_int, c_uint], c_void_p),
        ("zm_open_key_by_serial_wait", [c_uint, c_uint], c_void_p),
        ("zm_open_failure", [info_p], c_int),
        ("zm_list_keys", [info_p, c_uint, ctypes.POINTER(c_uint)], c_int),
        ("zm_close_key", [c_void_p], c_int),
        ("zm_cancel", [], None),
        ("zm_clear_cancel", [], None),
        ("zm_cancel_scope_new", [], c_void_p),
        ("zm_cancel_scope_free", [c_void_p], None),
        ("zm_cancel_scope_enter", [c_void_p], c_void_p),
        ("zm_cancel_scope_cancel", [c_void_p], None),
        ("zm_cancel_scope_clear", [c_void_p], None),
        ("zmds_alloc", [], c_void_p),
        ("zmds_free", [c_void_p], None),
        ("zm_get_status", [c_void_p, c_void_p], c_int),
        ("zmds_version_major", [c_void_p], c_int),
        ("zmds_version_minor", [c_void_p], c_int),
        ("zmds_version_build", [c_void_p], c_int),
        ("zmds_pgm_seq", [c_void_p], c_int),
        ("zmds_touch_level", [c_void_p], c_int),
        ("zm_get_serial", [c_void_p, ctypes.c_uint8, ctypes.c_uint32,
                           ctypes.POINTER(ctypes.c_uint32)], c_int),
        ("zm_get_key_vid_pid", [c_void_p, ctypes.POINTER(c_int), ctypes.POINTER(c_int)], c_int),
        ("zm_get_capabilities", [c_void_p, ctypes.c_uint8, ctypes.c_uint32, _u8p,
                                 ctypes.POINTER(c_uint)], c_int),
        ("zm_challenge_response_wait", [c_void_p, ctypes.c_uint8, c_uint, c_uint, c_char_p,
                                        c_uint, _u8p], c_int),
        ("zemro_modhex_encode", [c_char_p, c_char_p, c_size_t], None),
        ("zemro_modhex_decode", [c_char_p, c_char_p, c_size_t], None),
        ("zemro_modhex_p", [c_char_p], c_int),
        ("zm_pbkdf2", [c_char_p, c_char_p, c_size_t, c_uint, c_char_p, c_size_t,
                       ctypes.POINTER(PrfDescStruct)], c_int),
    ]
    missing = [name for name, _, _ in table if not hasattr(lib, name)]
    # zm_hmac_sha1 is called by address only, through HMAC_SHA1_PRF.
    missing += [] if hasattr(lib, "zm_hmac_sha1") else ["zm_hmac_sha1"]
    if missing:
        return missing
    for name, argtypes, restype in table:
        function = getattr(lib, name)
        function.argtypes = argtypes
        function.restype = restype
    return []


lib = _load()
# A hidapi build's opens and lists are called one thread at a time: hidapi
# keeps the failure of the last one process-wide. Its handle reaches hidapi.
HIDAPI = hasattr(lib, "hid_init")
# zm_pbkdf2's pseudo-random function: the library's own HMAC-SHA1, called by
# address, so no Python callback runs inside the derivation.
_hmac_sha1_address = ctypes.cast(lib.zm_hmac_sha1, ctypes.c_void_p).value
assert _hmac_sha1_address is not None  # a symbol the loader found has an address
HMAC_SHA1_PRF = PrfDescStruct(HMAC_SHA1_SIZE, PrfFunction(_hmac_sha1_address))


def errno() -> int:
    """The calling thread's zm_errno (zm_errno is a macro over this cell)."""
    return int(lib._zm_errno_location()[0])


def library_version() -> str:
    """The version of the loaded library, as zm_library_version says it."""
    return bytes(lib.zm_library_version()).decode("ascii", "replace")
