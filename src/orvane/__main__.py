"""python -m orvane: which extension modules import, and the machine's capabilities.

Exits with status 1 when any extension module is missing or fails to import.
"""

import argparse
import importlib
import importlib.util
import json
import sys
from collections.abc import Sequence
from typing import TYPE_CHECKING, Literal, TypedDict

from orvane import EXTENSION_MODULES, __version__

if TYPE_CHECKING:
    from orvane.native.hwprobe import CapabilityReport


class ModuleStatus(TypedDict):
    """One module's entry of the report (an item of "modules" in the JSON document)."""

    name: str
    path: str | None
    status: Literal["ok", "missing", "failed"]
    error: str | None


def module_status(name: str) -> ModuleStatus:
    """One module's entry: its name, the file it loads from, and "ok", "missing" or "failed"."""
    entry: ModuleStatus = {"name": name, "path": None, "status": "missing", "error": None}
    try:
        found = importlib.util.find_spec(name)
    except (ImportError, ValueError) as exc:
        entry["error"] = f"{type(exc).__name__}: {exc}"
        found = None
    if found is None:
        return entry
    entry["path"] = found.origin
    try:
        module = importlib.import_module(name)
    except Exception as exc:  # a built module that fails to import is an error
        entry["status"] = "failed"
        entry["error"] = f"{type(exc).__name__}: {exc}"
        return entry
    entry["status"] = "ok"
    entry["path"] = getattr(module, "__file__", None) or found.origin
    return entry


def capabilities() -> CapabilityReport | None:
    """hwprobe's capability report, or None when that module does not import."""
    try:
        from orvane.native import hwprobe
    except Exception:
        return None
    return hwprobe.detect_capabilities()


def print_text(modules: list[ModuleStatus], caps: CapabilityReport | None) -> None:
    """The report as text: the version, one line per module, then the capabilities as JSON."""
    print(f"orvane {__version__} (Python {sys.version.split()[0]})")
    print("extension modules:")
    for entry in modules:
        if entry["status"] == "ok":
            print(f"  {entry['name']:38} {entry['path']}")
        elif entry["status"] == "missing":
            print(f"  {entry['name']:38} missing from this installation")
        else:
            print(f"  {entry['name']:38} FAILED: {entry['error']}")
    if caps is not None:
        print("capabilities:")
        print(json.dumps(caps, indent=2, default=repr))


def main(argv: Sequence[str] | None = None) -> int:
    """Print the report; return the exit status: 0 when every module imports, else 1."""
    parser = argparse.ArgumentParser(
        prog="python -m orvane",
        description="Report which orvane extension modules import, with their files, and the "
                    "machine's capabilities. Exits with status 1 when a module is missing or "
                    "fails to import.")
    parser.add_argument("--version", action="version", version=f"orvane {__version__}")
    parser.add_argument("--json", action="store_true",
                        help="print one JSON document instead of text")
    opts = parser.parse_args(argv)
    modules = [module_status(name) for name in EXTENSION_MODULES]
    caps = capabilities()
    if opts.json:
        doc = {
            "version": __version__,
            "python": sys.version,
            "modules": modules,
            "capabilities": caps,
        }
        print(json.dumps(doc, indent=2, default=repr))
    else:
        print_text(modules, caps)
    return 0 if all(entry["status"] == "ok" for entry in modules) else 1


if __name__ == "__main__":
    sys.exit(main())
