"""A short, seeded pass of the fuzz harness over every targets module (the
long pass is `make fuzz`).  Batches run in parallel child processes."""

import os
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))

from fuzz_harness import describe, run_pass, target_modules  # noqa: E402

SEED = int(os.environ.get("VELK_FUZZ_SEED", "7"))
SECONDS_PER_BATCH = float(os.environ.get("VELK_FUZZ_SECONDS", "3"))


def test_table_format():
    # Every targets module defines targets(); the harness finds them all.
    modules = target_modules()
    assert {"targets_core", "targets_sandbox_core", "targets_mcp"} <= set(modules)
    for name in modules:
        text = (Path(__file__).parent / f"{name}.py").read_text()
        assert "def targets():" in text, name


def test_short_seeded_pass():
    results = run_pass(seed=SEED, duration=SECONDS_PER_BATCH, call_limit=0.3, grace=40)
    report = describe(results)
    print(report)
    assert not any(r.failures for r in results), f"seed {SEED}:\n{report}"
    # The package's own landed modules are always exercised.
    ran = {r.module for r in results if not r.skipped and r.calls}
    assert {"targets_core", "targets_sandbox_core", "targets_mcp"} <= ran, report
