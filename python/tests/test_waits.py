"""The waits of the package: a touch wait bounded by its timeout."""

from __future__ import annotations

import pytest

import zemro
from conftest import Emulator


def refused_timeouts() -> list[str]:
    seen = []
    with zemro.open_key() as key:
        for timeout in (-1.0, float("nan"), "1"):
            try:
                key.challenge_response(b"x", timeout=timeout)  # type: ignore[arg-type]
                seen.append("accepted")
            except (TypeError, ValueError) as error:
                seen.append(type(error).__name__)
    return seen


def test_bad_timeouts_are_refused(emu: Emulator) -> None:
    assert emu.run(["--token"], refused_timeouts) == ["ValueError", "ValueError", "TypeError"]


def touch_timed_out(timeout: float) -> list[str]:
    seen = []
    with zemro.open_key() as key:
        try:
            key.challenge_response(b"x", timeout=timeout)
            seen.append("answered")
        except zemro.ZemroTimeoutError:
            seen.append("timed out")
        except zemro.TouchRequiredError:
            seen.append("touch required")
        seen.append(str(key.serial))
    return seen


# A touch never given: the wait ends at timeout, and the key goes on.
@pytest.mark.parametrize("timeout, outcome", [(0.3, "timed out"), (0, "touch required")])
def test_a_touch_wait_ends_at_its_timeout(emu: Emulator, timeout: float, outcome: str) -> None:
    assert emu.run(["--token", "--serial=5", "--touch=forever"], touch_timed_out,
                   timeout) == [outcome, "5"]
