"""The examples in docs/*.md run against the installed package and print what the pages say.

Every ```pycon block of a page is a doctest; the blocks of one page share their
names, in order. A page about a module that is not built is skipped.
"""

import doctest
import importlib.util
import pathlib
import re

import pytest

DOCS = pathlib.Path(__file__).resolve().parent.parent / "docs"
PAGES = sorted(p for p in DOCS.glob("*.md") if "```pycon" in p.read_text(encoding="utf-8"))
FENCE = re.compile(r"^```(\w*)\s*$")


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


def test_pycon_source_keeps_only_pycon_blocks_and_line_numbers():
    text = "# t\n```pycon\n>>> 1 + 1\n2\n```\n```python\n>>> 3\n```\ntext\n```pycon\n>>> x = 4\n```\n"
    source = pycon_source(text)
    assert source.splitlines() == ["", "", ">>> 1 + 1", "2", "", "", "", "", "", "", ">>> x = 4", ""]


@pytest.mark.parametrize("page", PAGES, ids=[p.name for p in PAGES])
def test_page_examples(page):
    text = page.read_text(encoding="utf-8")
    module = page_module(text)
    if module and importlib.util.find_spec(module) is None:
        pytest.skip(f"{module} is not built")
    parser = doctest.DocTestParser()
    test = parser.get_doctest(pycon_source(text), {}, page.stem, str(page), 0)
    assert test.examples
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    output = []
    runner.run(test, out=output.append)
    result = runner.summarize(verbose=False)
    assert result.failed == 0, "".join(output)


def test_relative_links_of_the_readme_and_the_pages_resolve():
    broken = []
    for page in [DOCS.parent / "README.md", *sorted(DOCS.glob("*.md"))]:
        for target in re.findall(r"\]\(([^)\s]+)\)", page.read_text(encoding="utf-8")):
            if re.match(r"[a-z]+:", target) or target.startswith("#"):
                continue
            if not (page.parent / target.split("#")[0]).exists():
                broken.append(f"{page.name}: {target}")
    assert broken == []
