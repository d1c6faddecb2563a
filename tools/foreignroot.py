"""A Debian root of another architecture, made and extended without running its programs.

    python3.14 tools/foreignroot.py ARCH MIRROR ROOT PACKAGE...

Run by `./dev cross` in the toolchain's chroot, as root, with the root of Debian
architecture ARCH (arm64, s390x) mounted at ROOT (empty for a new root). This
machine's apt, told that architecture and the root's dpkg status, works out and
downloads the PACKAGEs and what they depend on that the root lacks (in a new root
also every package of priority required, what a minimal Debian system holds); each
is unpacked with dpkg-deb and recorded in the root's dpkg status as installed.

The packages' maintainer scripts are never run: under emulation they took most of
half an hour per root. What they do that the root's users need is done here: the
merged /usr links, the accounts (base-passwd's tables), the certificate bundle
(ca-certificates'), the update-alternatives links (cc, c++, awk, ...) that the
scripts register with literal arguments. The
dynamic loader finds the libraries without a cache: the architecture's library
directories are built into it.
"""

import os
import pathlib
import shlex
import shutil
import subprocess
import sys


def log(msg):
    print(f"foreignroot: {msg}", file=sys.stderr, flush=True)


def run(cmd, **kw):
    proc = subprocess.run([str(c) for c in cmd], capture_output=True, **kw)
    if proc.returncode != 0:
        err = proc.stderr.decode(errors="replace") if isinstance(proc.stderr, bytes) else proc.stderr
        sys.exit(f"foreignroot: {' '.join(map(str, cmd))} failed ({proc.returncode}):\n{err}")
    return proc.stdout


def apt_options(arch, root):
    """apt-get's options that point it at the root: its architecture, its dpkg status,
    its lists, its package cache and its sources; nothing of this machine's own state."""
    options = {
        "APT::Architecture": arch,
        "APT::Architectures": arch,
        "Dir::State": root / "var/lib/apt",
        "Dir::State::status": root / "var/lib/dpkg/status",
        "Dir::Cache": root / "var/cache/apt",
        "Dir::Etc::SourceList": root / "etc/apt/sources.list",
        "Dir::Etc::SourceParts": root / "etc/apt/sources.list.d",
        "Dir::Etc::Preferences": root / "etc/apt/preferences",
        "Dir::Etc::PreferencesParts": root / "etc/apt/preferences.d",
        "Dir::Log": root / "var/log/apt",
        # the mirror may serve a dated snapshot whose Release file has expired
        "Acquire::Check-Valid-Until": "false",
        "Acquire::Languages": "none",
        "APT::Install-Recommends": "false",
        "APT::Sandbox::User": "root",
        "Debug::NoLocking": "true",
    }
    return [arg for key, value in options.items() for arg in ("-o", f"{key}={value}")]


def control(deb):
    """The deb's control fields as [(name, value)], in their order (values keep their
    continuation lines)."""
    fields = []
    for line in run(["dpkg-deb", "-f", deb]).decode().splitlines():
        if line[:1] in (" ", "\t") and fields:
            fields[-1] = (fields[-1][0], fields[-1][1] + "\n" + line)
        elif line.strip():
            name, _, value = line.partition(":")
            fields.append((name, value.strip()))
    return fields


def read_status(path):
    """package name -> its stanza (text without the final blank line), in file order."""
    stanzas = {}
    text = path.read_text() if path.exists() else ""
    for stanza in text.split("\n\n"):
        stanza = stanza.strip("\n")
        if not stanza:
            continue
        name = next(line.split(":", 1)[1].strip() for line in stanza.splitlines() if line.startswith("Package:"))
        stanzas[name] = stanza
    return stanzas


def write_status(path, stanzas):
    tmp = path.with_name(path.name + ".orvane-new")
    tmp.write_text("".join(stanza + "\n\n" for stanza in stanzas.values()))
    os.replace(tmp, path)


def installed(stanzas):
    return {name for name, stanza in stanzas.items() if "\nStatus: install ok installed" in "\n" + stanza}


def alternatives(script):
    """The `update-alternatives --install` calls of a maintainer script whose arguments are
    literal: [(link, name, path, priority, [(link, name, path), ...])]."""
    text = script.replace("\\\n", " ")
    found = []
    for line in text.splitlines():
        try:
            words = shlex.split(line, comments=True)
        except ValueError:
            continue
        if "update-alternatives" not in words:
            continue
        words = words[words.index("update-alternatives") + 1:]
        while words and words[0] != "--install" and words[0].startswith("--"):
            words.pop(0)  # --quiet and the like
        if len(words) < 5 or words[0] != "--install" or any("$" in w for w in words):
            continue
        master = tuple(words[1:5])
        slaves, rest = [], words[5:]
        while len(rest) >= 4 and rest[0] == "--slave":
            slaves.append(tuple(rest[1:4]))
            rest = rest[4:]
        found.append((*master, slaves))
    return found


def unpack(deb, root):
    """Unpack the deb's files into the root (the merged /usr links stay links); returns the
    paths, as dpkg lists them."""
    data = subprocess.Popen(["dpkg-deb", "--fsys-tarfile", deb], stdout=subprocess.PIPE)
    listing = run(["tar", "-x", "-v", "-f", "-", "-C", root, "--keep-directory-symlink", "--no-overwrite-dir"],
                  stdin=data.stdout)
    data.stdout.close()
    if data.wait() != 0:
        sys.exit(f"foreignroot: dpkg-deb cannot read {deb}")
    paths = []
    for member in listing.decode().splitlines():
        member = member.rstrip("/")
        paths.append("/." if member in (".", "") else "/" + member.removeprefix("./"))
    return paths


def install(root, debs):
    """Unpack the debs into the root, record them in its dpkg status as installed, and make
    the links their scripts register with update-alternatives."""
    status = root / "var/lib/dpkg/status"
    for d in ("var/lib/dpkg/info", "var/lib/dpkg/alternatives", "etc/alternatives"):
        (root / d).mkdir(parents=True, exist_ok=True)
    stanzas = read_status(status)
    registered = []
    try:
        for deb in debs:
            fields = control(deb)
            name = dict(fields)["Package"]
            paths = unpack(deb, root)
            (root / f"var/lib/dpkg/info/{name}.list").write_text("".join(p + "\n" for p in paths))
            stanzas[name] = "\n".join([f"Package: {name}", "Status: install ok installed",
                                       *(f"{k}: {v}" for k, v in fields if k != "Package")])
            postinst = subprocess.run(["dpkg-deb", "-I", deb, "postinst"], capture_output=True)
            if postinst.returncode == 0:
                registered += alternatives(postinst.stdout.decode(errors="replace"))
    finally:
        # what was unpacked is recorded even when a later package fails: a second run
        # then fetches only the rest
        write_status(status, stanzas)
    # the accounts, as base-passwd's scripts make them
    for table in ("passwd", "group"):
        master = root / f"usr/share/base-passwd/{table}.master"
        if master.exists() and not (root / f"etc/{table}").exists():
            shutil.copy2(master, root / f"etc/{table}")
    # the certificate bundle, as ca-certificates' script makes it (pip opens it as it starts,
    # even to install a wheel from a file)
    certs, bundle = root / "usr/share/ca-certificates", root / "etc/ssl/certs/ca-certificates.crt"
    if certs.is_dir() and not bundle.exists():
        names = sorted(p.relative_to(certs).as_posix() for p in certs.rglob("*.crt"))
        conf = root / "etc/ca-certificates.conf"
        if not conf.exists():
            conf.write_text("".join(name + "\n" for name in names))
        bundle.parent.mkdir(parents=True, exist_ok=True)
        bundle.write_text("".join((certs / name).read_text().rstrip("\n") + "\n" for name in names))
    # the alternatives' links, by this machine's update-alternatives working in the root
    for link, name, path, priority, slaves in registered:
        cmd = ["update-alternatives", "--quiet", "--root", root, "--install", link, name, path, priority]
        for slave in slaves:
            cmd += ["--slave", *slave]
        run(cmd)


def main(argv):
    if len(argv) < 4:
        sys.exit(__doc__)
    arch, mirror, root, wanted = argv[0], argv[1], pathlib.Path(argv[2]), argv[3:]
    status = root / "var/lib/dpkg/status"
    for d in ("var/lib/dpkg/info", "var/lib/dpkg/updates", "var/lib/apt/lists/partial",
              "var/cache/apt/archives/partial", "var/log/apt", "etc/apt/sources.list.d",
              "etc/apt/preferences.d", "etc/apt/apt.conf.d", "usr/bin", "usr/sbin", "usr/lib"):
        (root / d).mkdir(parents=True, exist_ok=True)
    status.touch()
    new_root = not installed(read_status(status))
    if new_root:
        # a merged /usr, as Debian's bootstrap tools make it, before anything is unpacked
        for link in ("bin", "sbin", "lib"):
            if not (root / link).exists():
                (root / link).symlink_to(f"usr/{link}")
        (root / "etc/apt/sources.list").write_text(f"deb {mirror} sid main\n")
        (root / "etc/apt/apt.conf.d/99orvane").write_text('Acquire::Check-Valid-Until "false";\n')
    apt = ["apt-get", "-q", *apt_options(arch, root)]
    log(f"reading the {arch} package lists")
    run([*apt, "update"])
    archives = root / "var/cache/apt/archives"
    for old in archives.glob("*.deb"):
        old.unlink()
    request = list(wanted)
    if new_root:
        request += ["?essential", "?priority(required)"]
    log(f"downloading {' '.join(wanted)} and what they need")
    run([*apt, "install", "--download-only", "--yes", *request], env={**os.environ, "DEBIAN_FRONTEND": "noninteractive"})
    debs = sorted(archives.glob("*.deb"))
    log(f"unpacking {len(debs)} packages into {root}")
    install(root, debs)
    for old in archives.glob("*.deb"):
        old.unlink()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
