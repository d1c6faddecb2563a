"""python -m orvane: which extension modules import, and the machine's capabilities."""

import importlib
import importlib.util
import json
import sys

from orvane import EXTENSION_MODULES


def main() -> int:
    failed = 0
    print("orvane extension modules:")
    for name in EXTENSION_MODULES:
        try:
            found = importlib.util.find_spec(name)
        except ImportError:
            found = None
        if found is None:
            print(f"  {name:38} not built")
            continue
        try:
            module = importlib.import_module(name)
        except Exception as exc:  # a built module that fails to import is an error
            failed += 1
            print(f"  {name:38} FAILED: {type(exc).__name__}: {exc}")
            continue
        print(f"  {name:38} {module.__file__}")
    try:
        hwprobe = importlib.import_module("orvane.native.hwprobe")
    except ImportError:
        hwprobe = None
    if hwprobe is not None:
        print("capabilities:")
        print(json.dumps(hwprobe.detect_capabilities(), indent=2, default=repr))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
