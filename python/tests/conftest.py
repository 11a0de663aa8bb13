"""The tests' emulator: runs test functions in a Python process under zmemu.

The library must be loaded in a process that zmemu started (zmemu preloads
umockdev there), so each test that needs tokens runs a function of its
module through child.py under its own zmemu bus, and checks the result
here. The build to test is named by the environment, as
scripts/check-python.sh sets it:
  ZEMRO_LIBRARY  the library file (default: the project's build/)
  ZMEMU          the emulator (default: the project's build/)
  ZM_HOLD_KEY    the program that holds a token (default: the project's build/)
"""

from __future__ import annotations

import builtins
import json
import os
import subprocess
import sys
from collections.abc import Callable
from pathlib import Path
from typing import Any

import pytest

TESTS = Path(__file__).resolve().parent
SOURCE = TESTS.parent
BUILD = SOURCE.parent / "build"
os.environ.setdefault("ZEMRO_LIBRARY", str(BUILD / "lib" / "libzemro.so.1"))
ZMEMU = os.environ.get("ZMEMU", str(BUILD / "emu" / "zmemu"))
HOLD_KEY = os.environ.get("ZM_HOLD_KEY", str(BUILD / "tests" / "zm_hold_key"))

import zemro  # noqa: E402  (after ZEMRO_LIBRARY is set)

# The children's environment: the package and the test modules importable.
ENV = dict(os.environ, PYTHONPATH=os.pathsep.join([str(SOURCE), str(TESTS)]))


def _raise_again(raised: dict[str, Any]) -> None:
    info = None
    if raised["info"] is not None:
        fields: dict[str, Any] = dict(raised["info"])
        fields.update(family=zemro.Family(fields["family"]), state=zemro.KeyState(fields["state"]),
                      version=tuple(fields["version"]) if fields["version"] else None)
        info = zemro.KeyInfo(**fields)
    if raised["module"].startswith("zemro"):
        raise getattr(zemro, raised["type"])(raised["code"], raised["message"], info)
    if raised["module"] == "builtins":
        raise getattr(builtins, raised["type"])(raised["message"])
    raise AssertionError(f"the child raised {raised}")


class Emulator:
    """Runs test functions under zmemu."""

    def words(self, options: list[str], function: Callable[..., Any], *arguments: Any,
              stats: Path | None = None) -> list[str]:
        """The command that runs function(*arguments) under `zmemu OPTIONS`.
        Every token gets a kernel driver bound, as on a real system (a hidapi
        build needs one to find the token at all)."""
        words = [ZMEMU]
        if stats is not None:
            words.append(f"--stats={stats}")
        for option in options:
            words.append(option)
            if option.startswith("--token"):
                words.append("--kernel-driver")
        target = f"{function.__module__}:{function.__name__}"
        return words + ["--", sys.executable, str(TESTS / "child.py"), target,
                        json.dumps(arguments)]

    def start(self, options: list[str], function: Callable[..., Any],
              *arguments: Any) -> subprocess.Popen[str]:
        """function(*arguments) started under `zmemu OPTIONS`, its standard
        output a pipe line by line; finish() takes its result."""
        return subprocess.Popen(self.words(options, function, *arguments), env=ENV,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                bufsize=1)

    def finish(self, process: subprocess.Popen[str]) -> Any:
        """The result of a function started by start(), or its exception
        raised here."""
        out, err = process.communicate(timeout=60)
        return self._result(process.args, process.returncode, out, err)  # type: ignore[arg-type]

    def run(self, options: list[str], function: Callable[..., Any], *arguments: Any,
            stats: Path | None = None) -> Any:
        """function(*arguments) run under `zmemu OPTIONS`; its result, or its
        exception raised here."""
        words = self.words(options, function, *arguments, stats=stats)
        done = subprocess.run(words, env=ENV, capture_output=True, text=True, timeout=60)
        return self._result(words, done.returncode, done.stdout, done.stderr)

    @staticmethod
    def _result(words: list[str], status: int, out: str, err: str) -> Any:
        assert status == 0 and out, (
            f"{' '.join(words[:-4])} ... {words[-2]} ended {status}:\n{out}{err}")
        result = json.loads(out.splitlines()[-1])
        if "raised" in result:
            _raise_again(result["raised"])
        return result["value"]


@pytest.fixture
def emu() -> Emulator:
    """The emulator, to run a function of the test's module against tokens."""
    return Emulator()
