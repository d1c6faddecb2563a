"""tools/foreignroot.py: the root of another architecture, unpacked without running scripts.

`./dev cross` makes its roots with it; a root it spoils (a merged /usr link turned into
a directory, a package unpacked but not recorded, a compiler link missing) shows up
only later, as tests on that architecture failing for no reason of their own.
"""

import os
import pathlib
import shutil
import subprocess
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tools"))
import foreignroot  # noqa: E402

GXX = """#! /bin/sh -e

update-alternatives \\
    --install /usr/bin/c++ c++ /usr/bin/g++ 20 \\
    #--slave /usr/share/man/man1/c++.1.gz c++.1.gz /usr/share/man/man1/g++.1.gz

exit 0
"""
AWK = """case "$1" in configure)
        update-alternatives --quiet --install /usr/bin/awk awk /usr/bin/mawk 5 \\
            --slave /usr/share/man/man1/awk.1.gz awk.1.gz /usr/share/man/man1/mawk.1.gz \\
            --slave /usr/bin/nawk nawk /usr/bin/mawk
        update-alternatives --install /lib/cpp cpp /usr/bin/cpp 10
esac
"""


@pytest.mark.parametrize("script, expected", [
    # a continued line whose last part is commented out (g++'s)
    (GXX, [("/usr/bin/c++", "c++", "/usr/bin/g++", "20", [])]),
    # options before --install, slaves, and two calls in one script
    (AWK, [("/usr/bin/awk", "awk", "/usr/bin/mawk", "5",
            [("/usr/share/man/man1/awk.1.gz", "awk.1.gz", "/usr/share/man/man1/mawk.1.gz"),
             ("/usr/bin/nawk", "nawk", "/usr/bin/mawk")]),
           ("/lib/cpp", "cpp", "/usr/bin/cpp", "10", [])]),
    # what only the shell could work out is left alone
    ('update-alternatives --install /usr/bin/x x "$path" 10\n', []),
    ("update-alternatives --remove awk /usr/bin/mawk\n", []),
    ("update-alternatives --install /usr/bin/x x\n", []),
    ('echo "unbalanced\n', []),
], ids=["continued-commented", "slaves-and-two-calls", "variable", "remove", "short", "unparsable"])
def test_alternatives_read_from_a_script(script, expected):
    assert foreignroot.alternatives(script) == expected


def make_deb(tmp, name, files, postinst=None):
    """A .deb of architecture all holding `files` ({path: text}) and the postinst given."""
    tree = tmp / f"{name}-tree"
    (tree / "DEBIAN").mkdir(parents=True)
    (tree / "DEBIAN" / "control").write_text(
        f"Package: {name}\nVersion: 1.0\nArchitecture: all\nMaintainer: nobody <nobody@invalid>\n"
        f"Description: test package\n two lines\n")
    if postinst is not None:
        (tree / "DEBIAN" / "postinst").write_text(postinst)
        (tree / "DEBIAN" / "postinst").chmod(0o755)
    for path, text in files.items():
        (tree / path).parent.mkdir(parents=True, exist_ok=True)
        (tree / path).write_text(text)
    deb = tmp / f"{name}.deb"
    subprocess.run(["dpkg-deb", "--root-owner-group", "--build", tree, deb], check=True, capture_output=True)
    return deb


@pytest.mark.skipif(shutil.which("dpkg-deb") is None or shutil.which("update-alternatives") is None,
                    reason="needs dpkg-deb and update-alternatives (Debian's dpkg)")
def test_install_keeps_the_merged_usr_and_does_what_the_scripts_would(tmp_path, monkeypatch):
    # dpkg-deb, tar and update-alternatives are not ours: the sanitizer runtimes stay out of them
    monkeypatch.delenv("LD_PRELOAD", raising=False)
    root = tmp_path / "root"
    (root / "usr" / "lib").mkdir(parents=True)
    (root / "lib").symlink_to("usr/lib")
    # a package of the old layout, its library under /lib, and a compiler registering c++
    old = make_deb(tmp_path, "oldlayout", {"lib/libold.so.1": "old\n"})
    gxx = make_deb(tmp_path, "gxx", {"usr/bin/g++": "#!/bin/sh\n"}, postinst=GXX)
    cas = make_deb(tmp_path, "cas", {"usr/share/ca-certificates/a/one.crt": "ONE\n",
                                     "usr/share/ca-certificates/b/two.crt": "TWO"})
    # a status that already holds a package: it stays
    (root / "var/lib/dpkg").mkdir(parents=True)
    (root / "var/lib/dpkg/status").write_text("Package: base\nStatus: install ok installed\nVersion: 1\n\n")

    foreignroot.install(root, [old, gxx, cas])

    assert (root / "lib").is_symlink() and os.readlink(root / "lib") == "usr/lib"
    assert (root / "usr/lib/libold.so.1").read_text() == "old\n"
    stanzas = foreignroot.read_status(root / "var/lib/dpkg/status")
    assert foreignroot.installed(stanzas) == {"base", "oldlayout", "gxx", "cas"}
    # the description's continuation line survives, and dpkg itself reads the file
    assert "Description: test package\n two lines" in stanzas["gxx"]
    query = subprocess.run(["dpkg-query", "--admindir", root / "var/lib/dpkg", "-W", "-f", "${Package} ${db:Status-Status}\n"],
                           capture_output=True, text=True, check=True).stdout
    assert sorted(query.split("\n")[:-1]) == ["base installed", "cas installed", "gxx installed", "oldlayout installed"]
    assert "/lib/libold.so.1\n" in (root / "var/lib/dpkg/info/oldlayout.list").read_text()
    # c++ -> /etc/alternatives/c++ -> /usr/bin/g++, inside the root
    assert os.readlink(root / "usr/bin/c++") == "/etc/alternatives/c++"
    assert os.readlink(root / "etc/alternatives/c++") == "/usr/bin/g++"
    # the certificate bundle that pip opens as it starts
    assert (root / "etc/ssl/certs/ca-certificates.crt").read_text() == "ONE\nTWO\n"
