"""Runs one function of a test module in this process and prints its result.

    child.py MODULE:FUNCTION JSON-ARGUMENTS

The tests run this under zmemu, so that the library loaded here sees the
emulated tokens. One JSON line goes to standard output: {"value": ...}, the
function's result, or {"raised": ...}, the exception it raised, which the
test raises again in its own process.
"""

import dataclasses
import importlib
import json
import sys
from typing import Any


def main() -> int:
    target, arguments = sys.argv[1], json.loads(sys.argv[2])
    module, function = target.split(":")
    result: dict[str, Any]
    try:
        result = {"value": getattr(importlib.import_module(module), function)(*arguments)}
    except Exception as error:  # handed to the test, which judges it
        info = getattr(error, "info", None)
        result = {"raised": {
            "module": type(error).__module__,
            "type": type(error).__name__,
            "message": str(error),
            "code": getattr(error, "code", None),
            "info": dataclasses.asdict(info) if info is not None else None,
        }}
    print(json.dumps(result))
    return 0


if __name__ == "__main__":
    sys.exit(main())
