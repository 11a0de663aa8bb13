"""The import refuses a library it cannot load or one too old, saying which."""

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


@pytest.fixture(scope="module")
def old_library(tmp_path_factory: pytest.TempPathFactory) -> str:
    """A library that says it is 1.18.9."""
    path = tmp_path_factory.mktemp("old") / "libzemro.so.1"
    subprocess.run(["cc", "-shared", "-fPIC", "-o", str(path), "-x", "c", "-"], check=True,
                   input='const char *zm_library_version(void) { return "1.18.9"; }\n',
                   text=True)
    return str(path)


def test_the_library_named_is_loaded() -> None:
    project = (SOURCE.parent / "CMakeLists.txt").read_text()
    version = re.search(r"^project\(zemro VERSION ([0-9.]+) ", project, re.M)
    assert version is not None
    done = imported(os.environ["ZEMRO_LIBRARY"])
    assert (done.returncode, done.stdout) == (0, version[1] + "\n"), done.stderr


def test_a_library_too_old_is_refused(old_library: str) -> None:
    done = imported(old_library)
    assert f"ImportError: zemro: {old_library} is libzemro '1.18.9'; zemro needs 1.19.0 or newer" \
        in done.stderr


@pytest.mark.parametrize("library, says", [
    ("/nowhere/libzemro.so.1", "ImportError: zemro: cannot load /nowhere/libzemro.so.1: "),
    ("libm.so.6", "ImportError: zemro: libm.so.6 is older than libzemro 1.19.0 "
                  "(it has no zm_library_version)"),
])
def test_a_library_missing_or_without_version_is_refused(library: str, says: str) -> None:
    done = imported(library)
    assert done.returncode != 0 and says in done.stderr, done.stderr
