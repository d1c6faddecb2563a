"""bench/run.py's command line: --json writes the table as data, --strict fails on a missed target.

A tiny benchmark file with one target no call can meet and one that every call
meets stands in for the real ones; nothing here measures speed.
"""

import json
import pathlib
import subprocess
import sys
import textwrap

import pytest

RUN = pathlib.Path(__file__).resolve().parent.parent / "bench" / "run.py"

TINY = """
    from run import Bench, record_check

    def setup():
        record_check("tiny budget", 1.0, 2.0, {budget_ok}, detail="spread")
        return {{"f": int}}

    def benches():
        return [
            Bench("tiny within", "f()", setup, "f()", max_x_bare=1e9, min_speedup=1e-9, number=200),
            Bench("tiny beyond", "f()", setup, "f()", max_x_bare=1e-9, number=200),
        ]
"""


@pytest.mark.parametrize("select, budget_ok, strict_code, missed", [
    (["-k", "within"], True, 0, {}),
    (["-k", "beyond"], True, 1, {"tiny beyond": ["max_x_bare"]}),
    (["-k", "within"], False, 1, {}),
], ids=["all-met", "target-missed", "check-missed"])
def test_json_and_strict(tmp_path, select, budget_ok, strict_code, missed):
    (tmp_path / "bench_tiny.py").write_text(textwrap.dedent(TINY.format(budget_ok=budget_ok)))
    out = tmp_path / "table.json"
    base = [sys.executable, str(RUN), "--bench-dir", str(tmp_path), "--repeat", "1", *select, "--json", str(out)]
    for extra, code in (([], 0), (["--strict"], strict_code)):
        out.unlink(missing_ok=True)
        proc = subprocess.run(base + extra, capture_output=True, text=True, timeout=120)
        assert proc.returncode == code, proc.stdout + proc.stderr
        doc = json.loads(out.read_text())
        [row] = doc["rows"]
        assert row["name"] in proc.stdout
        assert {r["name"]: r["missed"] for r in doc["rows"] if r["missed"]} == missed
        assert row["native_ns"] > 0 and row["x_bare"] == pytest.approx(row["native_ns"] / row["bare_ns"])
        assert doc["checks"] == [{"name": "tiny budget", "value": 1.0, "limit": 2.0, "unit": "ms", "ok": budget_ok,
                                  "detail": "spread"}]
        assert doc["missed"] == len(missed) + (not budget_ok)


LONG = """
    from run import Bench, record_check

    CHECKED = []

    def setup():
        if not CHECKED:  # once, in the first benchmark's setup, as bench_hwprobe does
            CHECKED.append(True)
            record_check("a budget checked while the table is being printed", 0.5, 2.0, True)
            record_check("short", 3.25, 2.0, False, detail="over 3 runs")
        return {"f": int}

    def benches():
        return [
            Bench("short", "f()", setup, "f()", max_x_bare=1e9, number=50),
            Bench("a name far longer than any column of the table was ever laid out for", "f()", setup,
                  number=50),
            Bench("mid-length name (with a target)", "f()", setup, "f()", min_speedup=1e-9, number=50),
        ]
"""


def test_table_stays_aligned_and_budget_lines_follow_it(tmp_path):
    (tmp_path / "bench_long.py").write_text(textwrap.dedent(LONG))
    proc = subprocess.run([sys.executable, str(RUN), "--bench-dir", str(tmp_path), "--repeat", "1", "--quick"],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    lines = proc.stdout.splitlines()
    table = [i for i, line in enumerate(lines) if line.startswith("|")]
    assert len(table) == 5 and table == list(range(table[0], table[0] + 5))  # heading, rule, three rows
    bars = {tuple(i for i, ch in enumerate(lines[t]) if ch == "|") for t in table}
    assert len(bars) == 1 and len(next(iter(bars))) == 6
    budget = [line for line in lines if line.startswith(("a budget", "short "))]
    assert [lines.index(line) > table[-1] for line in budget] == [True, True]
    assert budget[0].index("ms") == budget[1].index("ms")  # values aligned too
    assert budget[1].split()[-4:] == ["MISS", "over", "3", "runs"]
