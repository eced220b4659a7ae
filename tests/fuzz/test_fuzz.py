"""A short, seeded pass of the fuzz harness over every targets module (the
long pass is `make fuzz`).  Batches run in parallel child processes."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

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


# The harness bounds each step of a batch (a hung batch fails within the
# batch's duration and the grace); on a loaded 2-core machine the pass as a
# whole takes a minute or more, mostly in the imports of the batches.
@pytest.mark.timeout(600)
def test_short_seeded_pass():
    results = run_pass(seed=SEED, duration=SECONDS_PER_BATCH, call_limit=0.3, grace=60)
    report = describe(results)
    print(report)
    assert not any(r.failures for r in results), f"seed {SEED}:\n{report}"
    # The package's own landed modules are always exercised.
    ran = {r.module for r in results if not r.skipped and r.calls}
    assert {"targets_core", "targets_sandbox_core", "targets_mcp"} <= ran, report


class ScriptedBatch:
    """A batch process on a clock of its own: each wait lasts its timeout,
    then the next step of the script happens ("line" appends a line to the
    report, "quiet" nothing, "exit" ends the process); past the script it is
    quiet for good."""

    def __init__(self, report, script):
        self.report, self.script, self.now = report, list(script), 0.0

    def clock(self):
        return self.now

    def wait(self, timeout):
        self.now += timeout
        assert self.now < 10_000, "never judged hung"
        step = self.script.pop(0) if self.script else "quiet"
        if step == "exit":
            return 0
        if step == "line":
            with open(self.report, "a") as out:
                out.write("{}\n")
        raise subprocess.TimeoutExpired("batch", timeout)


# Polls of 0.25 s and a limit of 2 s of silence.
@pytest.mark.parametrize(
    "script, hung_at",
    [
        # Slow start-up, then a line every 1.5 s for 150 s in all: long, but never silent for 2 s.
        (["quiet"] * 7 + (["line"] + ["quiet"] * 5) * 100 + ["exit"], None),
        (["exit"], None),
        # Silent from the start (start-up that never ends), or after its 10th line.
        ([], 2.25),
        (["line"] * 10, 2.5 + 2.25),
    ],
    ids=["slow-but-moving", "quick", "silent", "stops"],
)
def test_a_batch_hangs_when_its_report_stops_growing(tmp_path, script, hung_at):
    from fuzz_harness import wait_while_progressing

    report = tmp_path / "report.jsonl"
    batch = ScriptedBatch(report, script)
    hung = wait_while_progressing(batch, report, 2.0, poll=0.25, clock=batch.clock)
    assert hung == (hung_at is not None)
    if hung:
        assert batch.now == pytest.approx(hung_at)
