"""The installed modules keep to the wheel's manylinux policy.

A module that needs a newer GLIBC, GLIBCXX, CXXABI or GCC symbol version than
the policy named in pyproject.toml allows would load on the build machine and
fail on an older system the wheel's tag promises. The versions each module
needs are read from its ELF version-needs section; the policy's versions from
auditwheel's policy file where auditwheel is installed (or where
ORVANE_MANYLINUX_POLICY names it: `./dev cross` runs this on the target
architecture with the build machine's), else from the table below (the same
policy, its newest version of each family).
"""

import importlib.util
import json
import os
import pathlib
import platform
import re
import struct
import tomllib

import pytest

import orvane

SOURCE = pathlib.Path(__file__).resolve().parent.parent
POLICY = tomllib.loads((SOURCE / "pyproject.toml").read_text())["tool"]["orvane"]["manylinux"]
FAMILIES = ("GLIBC", "GLIBCXX", "CXXABI", "GCC")
# Newest version of each family per policy, where auditwheel's policy file is missing.
NEWEST = {
    "manylinux_2_17": {"GLIBC": "2.17", "GLIBCXX": "3.4.19", "CXXABI": "1.3.7", "GCC": "4.8.0"},
    "manylinux_2_24": {"GLIBC": "2.24", "GLIBCXX": "3.4.22", "CXXABI": "1.3.10", "GCC": "4.8.0"},
    "manylinux_2_28": {"GLIBC": "2.28", "GLIBCXX": "3.4.24", "CXXABI": "1.3.11", "GCC": "7.0.0"},
}

pytestmark = pytest.mark.skipif(bool(os.environ.get("ORVANE_SANITIZED") or os.environ.get("ORVANE_COVERAGE")),
                                reason="the sanitizer and coverage builds link their runtimes and are never shipped")


def version_needs(path):
    """{(library, version name)} from the ELF file's SHT_GNU_verneed section (any class, byte order)."""
    data = pathlib.Path(path).read_bytes()
    assert data[:4] == b"\x7fELF", f"{path} is not an ELF file"
    wide, order = data[4] == 2, "<" if data[5] == 1 else ">"
    if wide:
        shoff, = struct.unpack_from(order + "Q", data, 0x28)
        shentsize, shnum = struct.unpack_from(order + "HH", data, 0x3A)
        section = lambda off: struct.unpack_from(order + "IIQQQQII", data, off)
    else:
        shoff, = struct.unpack_from(order + "I", data, 0x20)
        shentsize, shnum = struct.unpack_from(order + "HH", data, 0x2E)
        section = lambda off: struct.unpack_from(order + "IIIIIIII", data, off)
    headers = [section(shoff + i * shentsize) for i in range(shnum)]
    needs = set()
    for _name, kind, _flags, _addr, offset, _size, link, info in headers:
        if kind != 0x6FFFFFFE:  # SHT_GNU_verneed
            continue
        strtab = headers[link][4]
        text = lambda at: data[strtab + at:data.index(b"\0", strtab + at)].decode()
        entry = offset
        for _ in range(info):
            _ver, count, file, aux, nxt = struct.unpack_from(order + "HHIII", data, entry)
            at = entry + aux
            for _ in range(count):
                _hash, _flags2, _other, name, anext = struct.unpack_from(order + "IHHII", data, at)
                needs.add((text(file), text(name)))
                at += anext
            entry += nxt
    return needs


def policy_file():
    """auditwheel's policy file: the one named by ORVANE_MANYLINUX_POLICY (a cross run, whose
    build machine has auditwheel), else the installed auditwheel's, else None."""
    if os.environ.get("ORVANE_MANYLINUX_POLICY"):
        return pathlib.Path(os.environ["ORVANE_MANYLINUX_POLICY"])
    try:
        spec = importlib.util.find_spec("auditwheel")
    except (ImportError, ValueError):
        spec = None
    return None if spec is None else pathlib.Path(spec.origin).parent / "policy" / "manylinux-policy.json"


def allowed_versions(arch):
    """family -> a test of one version: auditwheel's lists for the policy, else the table's maxima."""
    path = policy_file()
    if path is not None:
        policies = json.loads(path.read_text())
        [policy] = [p for p in policies if p["name"] == POLICY]
        versions = policy["symbol_versions"][arch]
        return {family: set(versions.get(family, ())).__contains__ for family in FAMILIES}
    numbers = lambda v: tuple(int(n) for n in re.findall(r"\d+", v))
    return {family: (lambda v, top=numbers(NEWEST[POLICY][family]): not re.match(r"(LDBL_)?\d", v) or numbers(v) <= top)
            for family in FAMILIES}


def too_new(needs, allowed):
    """The needed versions of the four families that the policy does not allow, as 'FAMILY_x.y'."""
    out = []
    for _library, name in sorted(needs):
        family, _, version = name.rpartition("_")
        if family == "CXXABI_TM":  # CXXABI_TM_1: the transactional-memory ABI, one version
            family, version = "CXXABI", "TM_1"
        elif family.endswith("_LDBL"):  # GLIBCXX_LDBL_3.4.7: s390x's and ppc64le's 128-bit long double
            family, version = family.removesuffix("_LDBL"), "LDBL_" + version
        if family in FAMILIES and not allowed[family](version):
            out.append(name)
    return out


ARCH = {"amd64": "x86_64", "arm64": "aarch64"}.get(platform.machine().lower(), platform.machine())
MODULES = [(name, importlib.util.find_spec(name)) for name in orvane.EXTENSION_MODULES]


@pytest.mark.parametrize("name, spec", MODULES, ids=[n.rsplit(".", 1)[1] for n, _ in MODULES])
def test_module_needs_no_symbol_version_newer_than_the_policy(name, spec):
    if spec is None:
        pytest.skip(f"{name} is not built")
    needs = version_needs(spec.origin)
    # every module calls into the C library and libstdc++: a reader that found nothing is broken
    libraries = {library for library, _ in needs}
    assert "libc.so.6" in libraries and "libstdc++.so.6" in libraries, needs
    assert too_new(needs, allowed_versions(ARCH)) == [], f"{name} needs more than {POLICY}"


def test_a_newer_version_is_refused():
    # the C++ runtime of the build machine itself needs a far newer C library than any old policy
    libstdcxx = next((p for d in ("/usr/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu",
                                  "/usr/lib/s390x-linux-gnu", "/usr/lib64", "/usr/lib")
                      if (p := pathlib.Path(d) / "libstdc++.so.6").exists()), None)
    if libstdcxx is None:
        pytest.skip("no libstdc++.so.6 to read")
    refused = too_new(version_needs(libstdcxx.resolve()), allowed_versions(ARCH))
    assert any(v.startswith("GLIBC_2.") for v in refused), refused


# GLIBC_2.17: a version in every architecture's list (aarch64's begins there)
@pytest.mark.parametrize("name, refused", [
    ("GLIBC_2.17", False), ("GLIBC_2.99", True), ("GLIBCXX_3.4.11", False), ("GLIBCXX_3.4.99", True),
    ("CXXABI_1.3.9", False), ("CXXABI_1.3.99", True), ("GCC_3.0", False), ("GCC_99.0.0", True),
    ("CXXABI_TM_1", False), ("GLIBCXX_LDBL_3.4.99", True), ("CXXABI_LDBL_1.3.99", True),
    ("LIBATOMIC_9.9", False),
])
def test_each_family_is_checked(name, refused):
    assert too_new({("lib", name)}, allowed_versions(ARCH)) == ([name] if refused else [])
