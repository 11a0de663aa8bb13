"""Python threads sharing the package: calls on one key take turns, and a
wait holds up no other key."""

from __future__ import annotations

import hashlib
import hmac
import os
import threading
import time
from pathlib import Path

import pytest

import zemro
from conftest import Emulator

SLOT2_KEY = bytes(range(0x20, 0x34))


def shared(rounds: int) -> list[str]:
    """Two threads ask one key for answers while a third opens and closes
    another token; the wrong answers and the exceptions they met."""
    wrong: list[str] = []
    key = zemro.open_key(serial=1)

    def ask(challenge: bytes) -> None:
        want = hmac.new(SLOT2_KEY, challenge, hashlib.sha1).digest()
        for _ in range(rounds):
            if key.challenge_response(challenge) != want or key.serial != 1:
                wrong.append(f"a wrong answer to {challenge!r}")

    def reopen() -> None:
        for _ in range(rounds):
            with zemro.open_key(serial=2) as other:
                if other.serial != 2:
                    wrong.append("the other token's serial")

    def guarded(work: threading.Thread) -> None:
        try:
            work.run()
        except Exception as error:
            wrong.append(repr(error))

    workers = [threading.Thread(target=ask, args=(b"first",)),
               threading.Thread(target=ask, args=(b"second",)),
               threading.Thread(target=reopen)]
    threads = [threading.Thread(target=guarded, args=(w,)) for w in workers]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    key.close()
    return wrong


def test_threads_share_a_key_and_the_library(emu: Emulator) -> None:
    assert emu.run(["--token", "--serial=1", "--token", "--serial=2"], shared, 15) == []


def cancelled() -> list[str]:
    """A waiting open that another thread cancels, and an open after the
    cancel is cleared."""
    seen: list[str] = []

    def wait_for_token(wait: float) -> None:
        try:
            zemro.open_key(wait=wait).close()
            seen.append("opened")
        except zemro.ZemroError as error:
            seen.append(type(error).__name__)

    waiter = threading.Thread(target=wait_for_token, args=(60.0,))
    waiter.start()
    time.sleep(0.3)  # into the wait; had the cancel come first, the open fails the same
    zemro.cancel()
    waiter.join()
    zemro.clear_cancel()
    wait_for_token(0.5)
    return seen


def test_cancel_ends_a_wait_in_another_thread(emu: Emulator) -> None:
    assert emu.run(["--token", "--plug-at=600000"], cancelled) == [
        "CancelledError", "NoKeyError"]


def handed_over() -> list[object]:
    """Thread A holds the token and closes its key a moment after thread B
    starts an open with wait=10: B gets the token."""
    seen: list[object] = []
    held = zemro.open_key()
    started = threading.Event()

    def open_it() -> None:
        started.set()
        try:
            with zemro.open_key(wait=10.0) as key:
                seen.append(key.serial)
        except zemro.ZemroError as error:
            seen.append(repr(error))

    b = threading.Thread(target=open_it)
    b.start()
    started.wait()
    time.sleep(0.3)  # into B's wait; had the close come first, B opens all the same
    held.close()
    seen.append("closed")
    b.join()
    return seen


def test_an_open_waits_for_a_token_another_thread_holds(emu: Emulator) -> None:
    assert emu.run(["--token", "--serial=3"], handed_over) == ["closed", 3]


def other_keys_go_on() -> list[object]:
    """While a thread waits for a touch on one token (which never comes),
    another reads the other token and opens a third; closing the waiting
    key from here ends the wait."""
    seen: list[object] = []
    touched = zemro.open_key(serial=1)
    other = zemro.open_key(serial=2)

    def wait_for_touch() -> None:
        try:
            touched.challenge_response(b"touch")
            seen.append("answered")
        except zemro.ZemroError as error:
            seen.append(type(error).__name__)

    waiter = threading.Thread(target=wait_for_touch)
    waiter.start()
    time.sleep(0.3)  # into the wait; before it, the calls below go on all the same
    seen += [other.serial, other.version]
    with zemro.open_key(serial=3, wait=5.0) as third:
        seen.append(third.serial)
    touched.close()
    waiter.join()
    other.close()
    return seen


def test_a_touch_wait_holds_up_no_other_key(emu: Emulator) -> None:
    assert emu.run(["--token", "--serial=1", "--touch=forever", "--token", "--serial=2",
                    "--token", "--serial=3"], other_keys_go_on) == [
        2, [3, 4, 0], 3, "CancelledError"]


@pytest.mark.parametrize("wait, error", [
    (-1.0, ValueError), (float("nan"), ValueError), (float("-inf"), ValueError),
    (True, TypeError), ("5", TypeError),
])
def test_wait_must_be_seconds(wait: object, error: type[Exception]) -> None:
    with pytest.raises(error):  # before the library is asked anything
        zemro.open_key(wait=wait)  # type: ignore[arg-type]


def listed_during_an_open() -> list[list[object]]:
    """Thread A opens the token, which is plugged in only after thread B has
    started a list, and holds it until B is done; what B listed (serial and
    state of each token)."""
    listed: list[list[object]] = []
    done = threading.Event()

    def open_late() -> None:
        with zemro.open_key(wait=10.0):
            done.wait()

    def list_all() -> None:
        listed.extend([k.serial, k.state.value] for k in zemro.list_keys())
        done.set()

    a = threading.Thread(target=open_late)
    a.start()
    time.sleep(0.3)  # A is in its wait; the list starts long before the token comes
    b = threading.Thread(target=list_all)
    b.start()
    a.join()
    b.join()
    return listed


def test_a_hidapi_build_takes_opens_and_lists_in_turn(emu: Emulator) -> None:
    # hidapi keeps the failure of its last open or list process-wide, so
    # over it the list waits for the open (and finds the token held by it);
    # over libusb it runs at once, before the token is there.
    listed = emu.run(["--token", "--serial=7", "--plug-at=1500"], listed_during_an_open)
    cache = Path(os.environ["ZEMRO_LIBRARY"]).resolve().parent.parent / "CMakeCache.txt"
    hidapi = "ZM_USB_BACKEND:STRING=hidapi\n" in cache.read_text()
    assert listed == ([[None, "busy"]] if hidapi else [])
