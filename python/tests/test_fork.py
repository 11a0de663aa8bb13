"""A child made by fork never closes the keys it inherits: the tokens stay
its parent's."""

from __future__ import annotations

import gc
import os
import subprocess
import sys

import pytest

import zemro
from conftest import Emulator

_held: list[zemro.Key] = []


def forked(close: bool) -> list[object]:
    """The parent holds a key; its child closes it (if close), drops it and
    exits normally. What the child's close raised, what another program's
    open of the token got after the child ended, and the parent's key."""
    _held.append(zemro.open_key())
    reading, writing = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(reading)
        told = "no close"
        if close:
            try:
                _held[0].close()
                told = "closed"
            except ValueError as error:
                told = str(error)
        os.write(writing, told.encode())
        _held.clear()
        gc.collect()
        sys.exit(0)  # the exit's own finalizers and atexit functions run
    os.close(writing)
    with os.fdopen(reading) as pipe:
        told = pipe.read()
    _, status = os.waitpid(pid, 0)
    other = subprocess.run([sys.executable, "-c", "import zemro; zemro.open_key(wait=0)"],
                           capture_output=True, text=True)
    key = _held.pop()
    seen = [told.replace(str(os.getpid()), "PARENT"), os.waitstatus_to_exitcode(status),
            (other.stderr.strip().splitlines() or ["opened"])[-1],
            key.serial]
    key.close()
    return seen


@pytest.mark.parametrize("close, told", [
    (False, "no close"),
    (True, "the key belongs to process PARENT, which opened it: "
           "a process made by fork cannot use or close it"),
])
def test_a_forked_child_leaves_the_parents_token(emu: Emulator, close: bool, told: str) -> None:
    assert emu.run(["--token", "--serial=7"], forked, close) == [
        told, 0, "zemro.BusyError: Token in use by another program", 7]
