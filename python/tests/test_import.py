"""The import refuses a library it cannot load, one too old, or one that is
no libzemro at all, saying which."""

from __future__ import annotations

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import SOURCE


def imported(library: str) -> subprocess.CompletedProcess[str]:
    env = dict(os.environ, ZEMRO_LIBRARY=library, PYTHONPATH=str(SOURCE))
    return subprocess.run([sys.executable, "-c", "import zemro; print(zemro.library_version())"],
                          env=env, capture_output=True, text=True)


def built(directory: Path, source: str) -> str:
    """A shared library built from the C source, named as the real one."""
    path = directory / "libzemro.so.1"
    subprocess.run(["cc", "-shared", "-fPIC", "-o", str(path), "-x", "c", "-"], check=True,
                   input=source, text=True)
    return str(path)


@pytest.fixture(scope="module")
def impostors(tmp_path_factory: pytest.TempPathFactory) -> dict[str, str]:
    """Libraries that are not the libzemro the package needs."""
    def version(text: str) -> str:
        return f'const char *zm_library_version(void) {{ return "{text}"; }}\n'

    return {
        "old": built(tmp_path_factory.mktemp("old"), version("1.19.0")),
        "older": built(tmp_path_factory.mktemp("older"), "int zm_init(void) { return 1; }\n"),
        # The version, but none of the functions.
        "hollow": built(tmp_path_factory.mktemp("hollow"),
                        version("1.20.0") + "int zm_init(void) { return 1; }\n"),
    }


def test_the_library_named_is_loaded() -> None:
    project = (SOURCE.parent / "CMakeLists.txt").read_text()
    version = re.search(r"^project\(zemro VERSION ([0-9.]+) ", project, re.M)
    assert version is not None
    done = imported(os.environ["ZEMRO_LIBRARY"])
    assert (done.returncode, done.stdout) == (0, version[1] + "\n"), done.stderr


@pytest.mark.parametrize("library, says", [
    ("old", "ImportError: zemro: {} is libzemro '1.19.0'; zemro needs 1.20.0 or newer"),
    ("older", "ImportError: zemro: {} is older than libzemro 1.20.0 "
              "(it has no zm_library_version)"),
    ("hollow", "ImportError: zemro: {} says it is libzemro 1.20.0 but lacks _zm_errno_location, "
               "zm_strerror, "),
    ("/nowhere/libzemro.so.1", "ImportError: zemro: cannot load /nowhere/libzemro.so.1: "),
    # Not a libzemro at all, which the loader finds by its name.
    ("libc.so.6", "ImportError: zemro: libc.so.6 is no libzemro (it has no zm_init)"),
    ("libm.so.6", "ImportError: zemro: libm.so.6 is no libzemro (it has no zm_init)"),
])
def test_a_library_not_the_one_needed_is_refused(impostors: dict[str, str], library: str,
                                                  says: str) -> None:
    path = impostors.get(library, library)
    done = imported(path)
    assert done.returncode != 0 and says.format(path) in done.stderr, done.stderr
