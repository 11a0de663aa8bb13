"""The package's waits: Ctrl-C ends each, leaving the token usable, and a
touch wait ends at its timeout."""

from __future__ import annotations

import os
import signal
import time

import pytest

import zemro
from conftest import Emulator


def _waiting() -> None:
    # The test reads this line and sends SIGINT a moment later.
    print(f"waiting {os.getpid()}", flush=True)


def interrupted(wait: str) -> list[object]:
    """The wait named, interrupted by the test's SIGINT; what it raised, then
    what a following open and exchange got."""
    seen: list[object] = []
    try:
        if wait == "touch":
            with zemro.open_key() as key:
                _waiting()
                key.challenge_response(b"touch me")
        else:  # a token never plugged in
            _waiting()
            zemro.open_key(serial=7, wait=600.0)
        seen.append("not interrupted")
    except KeyboardInterrupt:
        seen.append("KeyboardInterrupt")
    with zemro.open_key(wait=0) as key:
        seen.append(key.serial)
        try:
            key.challenge_response(b"again", touch=False)
        except zemro.TouchRequiredError:  # the token asks again: it was idle
            seen.append("touch asked again")
    return seen


@pytest.mark.parametrize("wait, options", [
    ("touch", ["--token", "--serial=5", "--touch=forever"]),
    ("open", ["--token", "--serial=5", "--touch=forever",
              "--token", "--serial=7", "--plug-at=600000"]),
])
def test_ctrl_c_ends_a_wait(emu: Emulator, wait: str, options: list[str]) -> None:
    child = emu.start(options, interrupted, wait)
    try:
        assert child.stdout is not None
        line = child.stdout.readline()
        assert line.startswith("waiting "), line + child.communicate()[1]
        time.sleep(0.5)  # into the wait; a SIGINT before it is no test of it
        os.kill(int(line.split()[1]), signal.SIGINT)
        assert emu.finish(child) == ["KeyboardInterrupt", 5, "touch asked again"]
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()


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
