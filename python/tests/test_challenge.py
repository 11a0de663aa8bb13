"""Challenge-response: the token's answers against HMAC-SHA1 and AES-128
computed here, the touch, and the arguments refused before the token."""

from __future__ import annotations

import hashlib
import hmac
import array
import subprocess
import warnings
from typing import Any

import pytest

import zemro
from conftest import Emulator

# The emulated token's slot keys unless --hmac-key/--hmac-key2 say otherwise.
DEFAULT_KEYS = {1: bytes(range(0x00, 0x14)), 2: bytes(range(0x20, 0x34))}
OTHER_KEY = bytes.fromhex("0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c")


def expected(key: bytes, challenge: bytes, size: int) -> bytes:
    """The answer the token should give: HMAC-SHA1 of the challenge, or its
    first 16 bytes (zero-padded) enciphered with AES-128 under the key's
    first 16, by OpenSSL's command line."""
    if size == 20:
        return hmac.new(key, challenge, hashlib.sha1).digest()
    block = challenge[:16].ljust(16, b"\0")
    done = subprocess.run(["openssl", "enc", "-aes-128-ecb", "-nopad", "-K", key[:16].hex()],
                          input=block, capture_output=True, check=True)
    return done.stdout


def answer(challenge: str, slot: int, size: int, touch: bool) -> str:
    with zemro.open_key() as key:
        return key.challenge_response(bytes.fromhex(challenge), slot=slot, size=size,
                                      touch=touch).hex()


# The token answers the challenge without its trailing zero bytes: these end
# in others.
@pytest.mark.parametrize("options, slot, size, challenge, key", [
    (["--token"], 1, 20, b"zemro", DEFAULT_KEYS[1]),
    (["--token"], 2, 20, bytes(range(1, 65)), DEFAULT_KEYS[2]),
    (["--token"], 2, 20, b"", DEFAULT_KEYS[2]),
    (["--token"], 1, 16, b"abc", DEFAULT_KEYS[1]),
    (["--token"], 2, 16, bytes(range(0x41, 0x61)), DEFAULT_KEYS[2]),
    (["--token", f"--hmac-key2={OTHER_KEY.hex()}"], 2, 20, b"other key", OTHER_KEY),
    (["--token", "--hmac-key=0102"], 1, 16, b"short key", bytes.fromhex("0102").ljust(20, b"\0")),
])
def test_answers(emu: Emulator, options: list[str], slot: int, size: int, challenge: bytes,
                 key: bytes) -> None:
    got = bytes.fromhex(emu.run(options, answer, challenge.hex(), slot, size, True))
    assert got == expected(key, challenge, size)


def default_answer(challenge: str) -> str:
    with zemro.open_key() as key:
        return key.challenge_response(bytes.fromhex(challenge)).hex()


def test_the_default_is_slot_2_hmac(emu: Emulator) -> None:
    got = emu.run(["--token"], default_answer, b"zemro".hex())
    assert bytes.fromhex(got) == expected(DEFAULT_KEYS[2], b"zemro", 20)


def test_a_touch_is_waited_for_when_allowed(emu: Emulator) -> None:
    got = emu.run(["--token", "--touch=3"], answer, b"touch".hex(), 2, 20, True)
    assert bytes.fromhex(got) == expected(DEFAULT_KEYS[2], b"touch", 20)


def test_a_touch_not_allowed_raises(emu: Emulator) -> None:
    with pytest.raises(zemro.TouchRequiredError, match="operation would block") as raised:
        emu.run(["--token", "--touch=3"], answer, b"touch".hex(), 2, 20, False)
    assert raised.value.code == 11


def refusals() -> list[str]:
    """The errors of calls refused before anything reaches the token (or is
    allocated for it)."""
    calls: list[Any] = [
        lambda key: key.challenge_response(bytes(65)),
        lambda key: key.challenge_response(memoryview(array.array("I", range(17)))),
        lambda key: key.challenge_response(5),
        lambda key: key.challenge_response(10**9),
        lambda key: key.challenge_response("text"),
        lambda key: key.challenge_response(b"x", slot=3),
        lambda key: key.challenge_response(b"x", slot=True),
        lambda key: key.challenge_response(b"x", slot=1.0),
        lambda key: key.challenge_response(b"x", size=32),
        lambda key: key.challenge_response(b"x", size=True),
        lambda key: key.slot_programmed(0),
        lambda key: key.slot_programmed(True),
    ]
    seen = []
    with zemro.open_key() as key:
        for call in calls:
            try:
                call(key)
                seen.append("accepted")
            except (TypeError, ValueError) as error:
                seen.append(type(error).__name__)
        seen.append(str(key.serial))  # and the key still works
    return seen


def test_bad_arguments_are_refused(emu: Emulator) -> None:
    assert emu.run(["--token", "--serial=7"], refusals) == [
        "ValueError", "ValueError", "TypeError", "TypeError", "TypeError",
        "ValueError", "TypeError", "TypeError", "ValueError", "ValueError",
        "ValueError", "TypeError", "7"]


def bytes_like(challenge: str) -> list[object]:
    """The answers to challenge as bytes, bytearray and memoryview, and the
    warnings each gave."""
    data = bytes.fromhex(challenge)
    seen: list[object] = []
    with zemro.open_key() as key:
        for given in (data, bytearray(data), memoryview(data)):
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                seen.append(key.challenge_response(given).hex())
            seen.append([str(w.message) for w in caught])
    return seen


# The frame carries no length: a challenge's trailing zero bytes never reach
# the token, which the warning says.
@pytest.mark.parametrize("challenge, warned", [
    (b"\x01", []),
    (b"\x01\x00", ["the challenge's trailing zero bytes never reach the token: "
                   "it answers the challenge without them"]),
])
def test_bytes_like_challenges(emu: Emulator, challenge: bytes, warned: list[str]) -> None:
    want = expected(DEFAULT_KEYS[2], b"\x01", 20).hex()
    assert emu.run(["--token"], bytes_like, challenge.hex()) == [want, warned] * 3
