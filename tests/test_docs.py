"""The examples in docs/*.md run against the installed package and print what the pages say.

Every ```pycon block of a page is a doctest; the blocks of one page share their
names, in order. A page about a module that is not built is skipped.
"""

import pathlib
import re
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tools"))
from docexamples import DOCS, pages, pycon_source, run_page  # noqa: E402

PAGES = pages()


def test_pycon_source_keeps_only_pycon_blocks_and_line_numbers():
    text = "# t\n```pycon\n>>> 1 + 1\n2\n```\n```python\n>>> 3\n```\ntext\n```pycon\n>>> x = 4\n```\n"
    source = pycon_source(text)
    assert source.splitlines() == ["", "", ">>> 1 + 1", "2", "", "", "", "", "", "", ">>> x = 4", ""]


@pytest.mark.parametrize("page", PAGES, ids=[p.name for p in PAGES])
def test_page_examples(page):
    outcome = run_page(page)
    if outcome is None:
        pytest.skip(f"{page.name}: its module is not built")
    results, report = outcome
    assert results.attempted > 0
    assert results.failed == 0, report


def test_relative_links_of_the_readme_and_the_pages_resolve():
    broken = []
    for page in [DOCS.parent / "README.md", *sorted(DOCS.glob("*.md"))]:
        for target in re.findall(r"\]\(([^)\s]+)\)", page.read_text(encoding="utf-8")):
            if re.match(r"[a-z]+:", target) or target.startswith("#"):
                continue
            if not (page.parent / target.split("#")[0]).exists():
                broken.append(f"{page.name}: {target}")
    assert broken == []
