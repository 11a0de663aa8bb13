"""Modhex text and PBKDF2-HMAC-SHA1, by the library's own functions.

These need no token and no lock: the library's codecs and digests are
re-entrant. Their inputs are often secrets, which is why the library's
constant-time code does the work rather than Python's own.
"""

from __future__ import annotations

import ctypes

from . import _native

_lib = _native.lib


def modhex_encode(data: bytes) -> str:
    """data as modhex text: two letters of "cbdefghijklnrtuv" a byte."""
    data = bytes(data)
    text = ctypes.create_string_buffer(2 * len(data) + 1)
    _lib.zemro_modhex_encode(text, data, len(data))
    return text.value.decode("ascii")


def modhex_decode(text: str) -> bytes:
    """The bytes of modhex text (an even number of letters of
    "cbdefghijklnrtuv"); raises ValueError for any other text."""
    try:
        raw = text.encode("ascii")
    except UnicodeEncodeError:
        raw = b"\0"  # refused below, as any foreign character is
    if len(raw) % 2 != 0:
        raise ValueError(f"modhex text has an even number of letters, not {len(raw)}")
    if b"\0" in raw or not _lib.zemro_modhex_p(raw):
        raise ValueError("modhex text holds only the letters cbdefghijklnrtuv")
    data = ctypes.create_string_buffer(len(raw) // 2)
    _lib.zemro_modhex_decode(data, raw, len(data))
    return data.raw


def pbkdf2_hmac_sha1(password: bytes, salt: bytes, iterations: int, length: int) -> bytes:
    """PBKDF2 with HMAC-SHA1 (RFC 8018): length bytes derived from password
    and salt in iterations rounds. The library takes the password as C text
    and at most 252 bytes of salt: a password holding a zero byte, a longer
    salt, or fewer than one iteration raise ValueError."""
    password, salt = bytes(password), bytes(salt)
    if b"\0" in password:
        raise ValueError("the password must not hold a zero byte")
    if len(salt) > _native.PBKDF2_MAX_SALT:
        raise ValueError(f"the salt is at most {_native.PBKDF2_MAX_SALT} bytes, not {len(salt)}")
    if not 1 <= iterations <= 2**32 - 1:
        raise ValueError(f"iterations must be 1 or more (32 bits), not {iterations}")
    if length < 0:
        raise ValueError(f"length must be 0 or more, not {length}")
    out = ctypes.create_string_buffer(length)
    if not _lib.zm_pbkdf2(password, salt, len(salt), iterations, out, length,
                          ctypes.byref(_native.HMAC_SHA1_PRF)):
        raise ValueError(f"no key of {length} bytes can be derived")
    return out.raw
