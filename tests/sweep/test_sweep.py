"""The short fault sweep of every back end, with a fixed seed (the long one: `make soak`).

Each back end runs its scripted faults, then a seeded sample of the faults at
provider call N and of the cancellations at await point N (engine.py). Faults
already written up (findings.py) are kept apart: the pass fails only on new
ones, and each known one stays a strict xfail of its own until it is fixed.
"""

from __future__ import annotations

import pytest

import engine
import findings

SEED = 15
# Per back end: operations measured (each an unfaulted run), scripted faults,
# faults at a provider call, cancellations at an await point.
SAMPLE = (3, 6, 4, 4)

ADAPTERS = engine.load_adapters()


def _param(name, cls, why):
    marks = [pytest.mark.skip(reason=f"adapter not importable: {why}")] if cls is None else []
    return pytest.param(cls, id=name, marks=marks)


@pytest.fixture(scope="module", autouse=True)
def _registered():
    engine.register()


@pytest.mark.timeout(240)
@pytest.mark.parametrize("adapter_cls", [_param(*a) for a in ADAPTERS])
async def test_short_pass(adapter_cls):
    cases, measured = await engine.plan(adapter_cls, SEED, sample=SAMPLE)
    failures = []
    for report in measured + [await engine.run_case(adapter_cls, case) for case in cases]:
        _known, rest = findings.split(report)
        if not rest.ok:
            failures.append(rest.describe())
    assert not failures, f"seed {SEED}:\n" + "\n".join(failures)


def _finding_params():
    names = {name: cls for name, cls, _ in ADAPTERS}
    for fid, backend, case in findings.repro_cases():
        cls = names.get(backend)
        if cls is None:
            continue
        reason = f"{fid}: {findings.KNOWN[fid][0]}"
        yield pytest.param(fid, cls, case, id=f"{fid}-{backend}", marks=pytest.mark.xfail(strict=True, reason=reason))


@pytest.mark.parametrize("fid, adapter_cls, case", list(_finding_params()))
async def test_known_finding(fid, adapter_cls, case):
    report = await engine.run_case(adapter_cls, case)
    shown, _rest = findings.split(report)
    assert fid not in shown, report.describe()
