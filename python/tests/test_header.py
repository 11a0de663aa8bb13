"""The package's copies of zemro.h: its constants and record layouts, as the
C compiler reads the header, so that an edit of one without the other
fails here."""

from __future__ import annotations

import ctypes
import os
import subprocess
from pathlib import Path

import pytest

from conftest import SOURCE
from zemro import _native

INCLUDE = SOURCE.parent / "include"
# zemro_ids.h, which zemro.h includes, is made by the build.
BUILT_INCLUDE = Path(os.environ["ZEMRO_LIBRARY"]).resolve().parent.parent / "include"
# The package's constants of its own, each with the header's bound it keeps.
AT_LEAST = {
    "CHALLENGE_BUFFER_SIZE": "ZM_CHALLENGE20_MIN_SIZE",
    "CAPABILITIES_BUFFER_SIZE": "ZM_CAPABILITIES_MIN_SIZE",
}
RECORDS = {"zm_key_info": _native.KeyInfoStruct, "zm_prf_desc": _native.PrfDescStruct}


def copied_constants() -> dict[str, int]:
    return {name: value for name, value in vars(_native).items()
            if name.startswith("ZM_") and isinstance(value, int)}


def c_program() -> str:
    """Prints NAME VALUE for each constant the package copies or is bound by,
    and RECORD.FIELD OFFSET SIZE for each field of its records (and RECORD
    SIZE); a name the header lacks fails the compile."""
    lines = ["#include <stddef.h>", "#include <stdio.h>", '#include "zemro.h"',
             "int main(void) {"]
    for name in sorted(set(copied_constants()) | set(AT_LEAST.values())):
        lines.append(f'    printf("{name} %lld\\n", (long long)({name}));')
    for record, struct in RECORDS.items():
        lines.append(f'    printf("{record} %zu\\n", sizeof({record}));')
        for field, *_ in struct._fields_:
            lines.append(f'    printf("{record}.{field} %zu %zu\\n", offsetof({record}, {field}), '
                         f'sizeof((({record} *)0)->{field}));')
    lines += ["    return 0;", "}"]
    return "\n".join(lines) + "\n"


@pytest.fixture(scope="module")
def header(tmp_path_factory: pytest.TempPathFactory) -> dict[str, list[int]]:
    """What the compiled program printed: name to numbers."""
    directory = tmp_path_factory.mktemp("header")
    source, program = directory / "header.c", directory / "header"
    source.write_text(c_program())
    built = subprocess.run(["cc", "-std=c11", "-Wall", "-Werror", f"-I{INCLUDE}",
                            f"-I{BUILT_INCLUDE}", "-o", str(program), str(source)],
                           capture_output=True, text=True)
    assert built.returncode == 0, built.stderr
    out = subprocess.run([str(program)], check=True, capture_output=True, text=True).stdout
    return {words[0]: [int(w) for w in words[1:]] for words in map(str.split, out.splitlines())}


def test_constants_are_the_headers(header: dict[str, list[int]]) -> None:
    copied = copied_constants()
    assert copied == {name: header[name][0] for name in copied}
    assert all(getattr(_native, own) >= header[bound][0] for own, bound in AT_LEAST.items())


@pytest.mark.parametrize("record", sorted(RECORDS))
def test_records_are_laid_out_as_the_headers(header: dict[str, list[int]], record: str) -> None:
    struct = RECORDS[record]
    assert ctypes.sizeof(struct) == header[record][0]
    for field, *_ in struct._fields_:
        described = getattr(struct, field)
        assert [described.offset, described.size] == header[f"{record}.{field}"], field

