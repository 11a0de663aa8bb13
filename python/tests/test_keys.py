"""Listing and opening tokens, their facts, and how an open fails."""

from __future__ import annotations

import dataclasses
import gc
import re
import subprocess
import tempfile
import time
from pathlib import Path
from typing import Any

import pytest

import zemro
from conftest import HOLD_KEY, Emulator


def listed_twice() -> list[list[dict[str, Any]]]:
    """The list, then the list again while the secondary token is open here."""
    first = [dataclasses.asdict(k) for k in zemro.list_keys()]
    with zemro.open_key(serial=9):
        second = [dataclasses.asdict(k) for k in zemro.list_keys()]
    return [first, second]


def test_list_tells_each_token_and_which_one_is_held(emu: Emulator) -> None:
    first, second = emu.run(["--token", "--serial=7",
                             "--token=secondary", "--serial=9", "--version=5.1.2"], listed_twice)
    primary = {"family": "primary", "vendor_id": 0x1209, "product_id": 0x0001, "index": 0,
               "state": "ready", "serial": 7, "version": [3, 4, 0]}
    # Index 0 is the primary token's, so none reaches the secondary one.
    secondary = {"family": "secondary", "vendor_id": 0x1209, "product_id": 0x000F,
                 "index": None, "state": "ready", "serial": 9, "version": [5, 1, 2]}
    held: dict[str, Any] = {**secondary, "state": "busy", "serial": None, "version": None}
    locations = [record.pop("location") for record in first + second]
    assert first == [primary, secondary]
    assert second == [primary, held]
    assert all(re.fullmatch(r"\d+-\d+(\.\d+)*", place) for place in locations)
    assert locations[0] != locations[1] and locations[:2] == locations[2:]


def opened_each() -> list[list[int | None]]:
    """For each listed token: its serial, and those of the keys opened by its
    index and by its serial."""
    found = []
    for info in zemro.list_keys():
        with zemro.open_key(index=info.index) as by_index:
            via_index = by_index.serial
        with zemro.open_key(serial=info.serial) as by_serial:
            via_serial = by_serial.serial
        found.append([info.serial, via_index, via_serial])
    return found


def test_index_and_serial_open_the_token_the_list_names(emu: Emulator) -> None:
    found = emu.run(["--token", "--serial=11", "--token", "--serial=22", "--token", "--serial=33"],
                    opened_each)
    assert sorted(found) == [[11, 11, 11], [22, 22, 22], [33, 33, 33]]


def facts() -> dict[str, Any]:
    with zemro.open_key() as key:
        return {"serial": key.serial, "version": key.version, "touch_level": key.touch_level,
                "programming_sequence": key.programming_sequence,
                "slots": [key.slot_programmed(1), key.slot_programmed(2)],
                "ids": [key.vendor_id, key.product_id], "capabilities": key.capabilities.hex()}


def test_facts_are_the_tokens(emu: Emulator) -> None:
    assert emu.run(["--token=1209:0005", "--serial=4096", "--version=2.5.1", "--pgm-seq=9",
                    "--touch-level=0x102", "--capabilities=0a0102030405060708090a"], facts) == {
        "serial": 4096, "version": [2, 5, 1], "touch_level": 0x102,
        "programming_sequence": 9, "slots": [False, True], "ids": [0x1209, 0x0005],
        "capabilities": "0a0102030405060708090a"}


def serial_of(how: dict[str, Any]) -> int:
    with zemro.open_key(**how) as key:
        return key.serial


# Plugged in after the child has started and opened (or not) at once.
LATE = ["--token", "--serial=7", "--plug-at=1000"]
NEVER = ["--token", "--serial=7", "--plug-at=600000"]


@pytest.mark.parametrize("options, how, serial", [
    (LATE, {"serial": 7, "wait": 5.0}, 7),
    (LATE, {"index": 0, "wait": 5.0}, 7),
    (["--token=secondary", "--serial=9"], {"index": 0}, 9),
    (["--token", "--serial=7"], {"serial": 7, "wait": 0}, 7),
    # Past what the library's milliseconds hold: as long as they can.
    (["--token", "--serial=7"], {"serial": 7, "wait": 1e300}, 7),
    (["--token", "--serial=7"], {"index": 0, "wait": float("inf")}, 7),
])
def test_open(emu: Emulator, options: list[str], how: dict[str, Any], serial: int) -> None:
    assert emu.run(options, serial_of, how) == serial


@pytest.mark.parametrize("options, how, error, text", [
    (["--device=dead:beef"], {}, zemro.NoKeyError, "no zemro present"),
    (NEVER, {"serial": 7, "wait": 0.2}, zemro.NoKeyError, "no zemro present"),
    (["--token", "--serial=7"], {"serial": 8}, zemro.NoKeyError, "no zemro present"),
    (["--token", "--serial=7"], {"index": 1}, zemro.NoKeyError, "no zemro present"),
    (["--token", "--fail=open:1+:EACCES"], {}, zemro.NoAccessError, ""),
    (["--token", "--delay=100"], {}, zemro.ZemroTimeoutError, "timeout"),
])
def test_open_failures(emu: Emulator, options: list[str], how: dict[str, Any],
                       error: type[zemro.ZemroError], text: str) -> None:
    with pytest.raises(error, match=text) as raised:
        emu.run(options, serial_of, how)
    if error is zemro.NoAccessError:  # the backend's text; where it failed, from the library
        assert raised.value.code == 1
        assert raised.value.info is not None
        assert raised.value.info.state is zemro.KeyState.NO_ACCESS


def test_timeouts_are_timeout_errors() -> None:
    assert issubclass(zemro.ZemroTimeoutError, TimeoutError)


def list_of_no_token() -> list[Any]:
    return zemro.list_keys()


def test_no_token_is_an_empty_list(emu: Emulator) -> None:
    assert emu.run(["--device=dead:beef"], list_of_no_token) == []


def opened_while_held(how: dict[str, Any]) -> list[Any]:
    """The failure of an open while zm_hold_key holds the token, and the
    serial read once it let go."""
    with tempfile.TemporaryDirectory() as directory:
        ready = Path(directory) / "ready"
        holder = subprocess.Popen([HOLD_KEY, "0", str(ready)])
        try:
            while not ready.exists():
                assert holder.poll() is None, "zm_hold_key could not open the token"
                time.sleep(0.01)
            try:
                zemro.open_key(**how).close()
                failure: list[Any] = ["opened"]
            except zemro.BusyError as error:
                assert error.info is not None
                failure = [str(error), error.code, error.info.state.value]
        finally:
            holder.terminate()
            holder.wait()
    return [failure, serial_of(how)]


# wait 0: the open does not wait for the holder (else it would for two seconds).
@pytest.mark.parametrize("how", [{"wait": 0}, {"serial": 7, "wait": 0}])
def test_a_token_held_by_another_program_is_busy(emu: Emulator, how: dict[str, Any]) -> None:
    assert emu.run(["--token", "--serial=7"], opened_while_held, how) == [
        ["Token in use by another program", 1, "busy"], 7]


def test_index_or_serial_not_both() -> None:
    with pytest.raises(ValueError):
        zemro.open_key(index=0, serial=7)


def closed_by_block() -> dict[str, Any]:
    with zemro.open_key() as key:
        try:
            zemro.open_key().close()
            inner = "opened twice"
        except zemro.BusyError as error:
            inner = str(error)
    try:
        use: Any = key.serial
    except ValueError as error:
        use = str(error)
    with zemro.open_key() as again:
        return {"inner": inner, "closed": key.closed, "use": use, "again": again.serial}


def test_the_block_holds_the_token_and_closes_it(emu: Emulator) -> None:
    assert emu.run(["--token", "--serial=7"], closed_by_block) == {
        "inner": "Token already open in this program", "closed": True,
        "use": "the key is closed", "again": 7}


def collected() -> int:
    key = zemro.open_key()
    del key
    gc.collect()
    return serial_of({})


def test_a_key_collected_unclosed_gives_the_token_back(emu: Emulator) -> None:
    assert emu.run(["--token", "--serial=7"], collected) == 7


_kept: list[zemro.Key] = []


def left_open() -> int:
    _kept.append(zemro.open_key())
    return _kept[0].serial


def test_a_key_left_open_is_closed_at_exit(emu: Emulator, tmp_path: Path) -> None:
    # A libusb build detaches the kernel driver while the key is open and
    # puts it back when it closes: a key never closed would leave none bound.
    stats = tmp_path / "stats"
    assert emu.run(["--token", "--serial=7"], left_open, stats=stats) == 7
    assert re.search(r"\bdriver=bound\b", stats.read_text()), stats.read_text()
