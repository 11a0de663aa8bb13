"""Modhex and PBKDF2-HMAC-SHA1: no token needed, so they run here."""

from __future__ import annotations

import hashlib

import pytest

import zemro

HEX_TO_MODHEX = str.maketrans("0123456789abcdef", "cbdefghijklnrtuv")


@pytest.mark.parametrize("data", [b"", bytes.fromhex("12d687"), bytes(range(256))])
def test_modhex_round_trip(data: bytes) -> None:
    text = zemro.modhex_encode(data)
    assert text == data.hex().translate(HEX_TO_MODHEX)
    assert zemro.modhex_decode(text) == data


@pytest.mark.parametrize("text", ["bdthj", "bdthjx", "BDTHJI", "bd\0thj", "bdthjé", "12d687"])
def test_modhex_refuses_what_is_not_modhex(text: str) -> None:
    with pytest.raises(ValueError):
        zemro.modhex_decode(text)


# RFC 6070, PBKDF2-HMAC-SHA1.
@pytest.mark.parametrize("password, salt, iterations, length, derived", [
    (b"password", b"salt", 1, 20, "0c60c80f961f0e71f3a9b524af6012062fe037a6"),
    (b"password", b"salt", 2, 20, "ea6c014dc72d6f8ccd1ed92ace1d41f0d8de8957"),
    (b"password", b"salt", 4096, 20, "4b007901b765489abead49d926f721d065a429c1"),
    (b"passwordPASSWORDpassword", b"saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25,
     "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"),
])
def test_pbkdf2_vectors(password: bytes, salt: bytes, iterations: int, length: int,
                        derived: str) -> None:
    assert zemro.pbkdf2_hmac_sha1(password, salt, iterations, length).hex() == derived


@pytest.mark.parametrize("length", [1, 19, 20, 21, 64])
def test_pbkdf2_lengths_agree_with_hashlib(length: int) -> None:
    salt = bytes(range(252))  # the longest the library takes
    assert zemro.pbkdf2_hmac_sha1(b"secret", salt, 3, length) == \
        hashlib.pbkdf2_hmac("sha1", b"secret", salt, 3, length)


@pytest.mark.parametrize("password, salt, iterations, length", [
    (b"pass\0word", b"salt", 1, 20),
    (b"password", bytes(253), 1, 20),
    (b"password", b"salt", 0, 20),
    (b"password", b"salt", 1, -1),
])
def test_pbkdf2_refusals(password: bytes, salt: bytes, iterations: int, length: int) -> None:
    with pytest.raises(ValueError):
        zemro.pbkdf2_hmac_sha1(password, salt, iterations, length)
