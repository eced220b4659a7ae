"""Source rules that guard against a g++ 12 coroutine miscompilation.

Inside a co_await expression g++ 12 destroys some temporaries twice: the
by-value parameters of a C++ coroutine called there, and a lambda written
there. The sources bind both to named locals before awaiting.
"""

import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SOURCES = sorted(
    p for d in ("src", "runtime", "tests", "bench") for p in (ROOT / d).rglob("*.cpp")
)
CORO_DEF = re.compile(r"\bCoro\s+(\w+)\s*\(([^)]*)\)")
TRIVIAL = re.compile(r"^\s*(const\s+)?(\w+\s*\*|int|long|bool|double|size_t|float|unsigned)\b")


def risky_coroutines(text):
    names = set()
    for name, params in CORO_DEF.findall(text):
        params = [p for p in params.split(",") if p.strip()]
        if any(not TRIVIAL.match(p) and not p.strip().endswith("&") for p in params):
            names.add(name)
    return names


@pytest.mark.parametrize("path", SOURCES, ids=lambda p: str(p.relative_to(ROOT)))
def test_no_coroutine_called_with_by_value_arguments_inside_co_await(path):
    text = path.read_text()
    names = risky_coroutines(text) - {"async_with"}
    bad = [
        m.group(0)
        for name in names
        for m in re.finditer(rf"co_await\s+(?:[\w:]+::)?{name}\s*\((?!\s*\))", text)
    ]
    assert not bad, f"start these coroutines before awaiting them: {bad}"
    lambdas = re.findall(r"co_await[^;{]*\[[^\]\[]+\]\s*\([^)]*\)[^;{]*->\s*Coro", text)
    assert not lambdas, f"bind these lambdas to a local before co_await: {lambdas}"
