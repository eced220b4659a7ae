"""Faults the sweep has found and that are not fixed yet, each with the case that shows it.

``KNOWN`` maps a finding id to (reason, back ends, repro case, matcher). A matcher
takes a ``Report`` and one of its violation lines (leak, secret or problem) and
says whether the finding explains it. ``split`` separates a report's violations into
the known findings it shows and the rest; the short pass and the soak fail only
on the rest, and ``test_sweep.py`` keeps each known finding as a strict xfail of
its own, so a fix shows up as an unexpected pass.
The findings are written up in /work/helper-notes/sweep-findings.md.
"""

from __future__ import annotations

import copy

from contract import CREATE_PERMANENT, CREATE_TRANSIENT, PERMANENT
from engine import Case

ALL = ("e2b", "opensandbox", "opensandbox-lite", "bedrock", "pydantic-executor")


# Fixed and removed: F1, F2 (redaction), F3 and F4 (opensandbox_sandbox), each with
# tests of its own in the module's tests (see the findings write-up). None open.
KNOWN = {}

# Per-back-end cases of a finding whose repro case is None (F2 had one; it is fixed).
F2_CASES = {
    "e2b": Case("code", "call", PERMANENT, 0),  # an SDK exception with a second argument
    "opensandbox": Case("start", "script", CREATE_TRANSIENT, count=1),
    "opensandbox-lite": Case("start", "script", CREATE_TRANSIENT, count=1),
    "bedrock": Case("upload", "script", "upload_failure"),
    "pydantic-executor": Case("start", "script", CREATE_PERMANENT),
}


def applies(finding, backend):
    return backend in KNOWN[finding][1]


def repro_cases():
    """(finding id, back end, case) of every known finding."""
    for fid, (_reason, backends, case, _match) in KNOWN.items():
        for backend in backends:
            if case is None and backend not in F2_CASES:
                continue  # seen outside the adapters (test_templates.py)
            yield fid, backend, case if case is not None else F2_CASES[backend]


def split(report):
    """(ids of the known findings the report shows, a copy holding only the other violations)."""
    rest = copy.copy(report)
    shown = set()
    for attr in ("leaks", "secrets", "problems"):
        kept = []
        for line in getattr(report, attr):
            hit = [fid for fid, (_r, backends, _c, match) in KNOWN.items()
                   if report.backend in backends and match(report, line)]
            if hit:
                shown.update(hit)
            else:
                kept.append(line)
        setattr(rest, attr, kept)
    return sorted(shown), rest
