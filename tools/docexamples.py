"""The examples of the documentation pages, run as doctests against the installed package.

    python tools/docexamples.py [PAGE.md ...]     (default: every page of docs/ with examples)

Every ```pycon block of a page is a doctest; the blocks of one page share their
names, in order. A page about a module that is not installed is skipped. Needs
only the standard library, so that it runs in a bare environment holding just
the installed wheel; tests/test_docs.py runs the same pages under pytest.
Exits non-zero when an example fails.
"""

import doctest
import importlib.util
import pathlib
import re
import sys

DOCS = pathlib.Path(__file__).resolve().parent.parent / "docs"
FENCE = re.compile(r"^```(\w*)\s*$")


def pages():
    """The pages of docs/ that hold at least one ```pycon block."""
    return sorted(p for p in DOCS.glob("*.md") if "```pycon" in p.read_text(encoding="utf-8"))


def pycon_source(text):
    """The page with everything outside ```pycon blocks blanked, so line numbers stay the page's."""
    out, inside = [], False
    for line in text.splitlines():
        fence = FENCE.match(line)
        if fence:
            inside = not inside and fence.group(1) == "pycon"
            out.append("")
        else:
            out.append(line if inside else "")
    return "\n".join(out) + "\n"


def page_module(text):
    """The module a page documents, from its title: "# `orvane.x.y`: ..."."""
    m = re.match(r"# `(orvane(?:\.\w+)+)`", text)
    return m.group(1) if m else None


def run_page(page):
    """Run one page's examples: None when its module is not installed, else
    (doctest's TestResults(failed, attempted), the report of the failures)."""
    text = page.read_text(encoding="utf-8")
    module = page_module(text)
    if module and importlib.util.find_spec(module) is None:
        return None
    test = doctest.DocTestParser().get_doctest(pycon_source(text), {}, page.stem, str(page), 0)
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    output = []
    runner.run(test, out=output.append)
    return runner.summarize(verbose=False), "".join(output)


def main(argv):
    chosen = [pathlib.Path(a) for a in argv] or pages()
    failed = 0
    for page in chosen:
        outcome = run_page(page)
        if outcome is None:
            print(f"{page.name}: skipped (its module is not installed)")
            continue
        results, report = outcome
        if results.failed or not results.attempted:
            print(report, end="")
            print(f"{page.name}: FAILED ({results.failed} of {results.attempted} examples)")
            failed += 1
        else:
            print(f"{page.name}: {results.attempted} examples ok")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
