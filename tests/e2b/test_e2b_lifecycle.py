"""E2BSandbox lease renewal, termination and the deprecated transport calls."""

from __future__ import annotations

import logging
import warnings

import pytest
from e2b.exceptions import SandboxException

from velk_tools.code_interpreter.code_sandbox import e2b_sandbox
from velk_tools.code_interpreter.code_sandbox.e2b_sandbox import E2BSandbox
from velk_tools.code_interpreter.errors import SandboxTerminateError, Stage

TERMINATE_SPAN = "qx_sandbox.sandbox.terminate"


# --- lease renewal ----------------------------------------------------------------------


async def test_set_timeout_without_a_handle(records):
    assert await E2BSandbox().set_timeout(300) is None
    assert records == []


async def test_set_timeout_sync_and_async(sandbox):
    calls = []
    sandbox.sandbox.set_timeout = lambda seconds: calls.append(seconds)
    assert await sandbox.set_timeout(300) is None
    assert calls == [300]

    awaited = []

    async def renew(seconds):
        awaited.append(seconds)

    sandbox.sandbox.set_timeout = renew
    await sandbox.set_timeout(300)
    assert awaited == [300]


async def test_set_timeout_failure_is_logged(sandbox, records):
    async def renew(seconds):
        raise SandboxException("not found")

    sandbox.sandbox.set_timeout = renew
    assert await sandbox.set_timeout(300) is None
    (record,) = [r for r in records if r.levelno == logging.WARNING]
    assert record.getMessage() == "Failed to set sandbox timeout to 300s: not found"


async def test_set_timeout_reaches_the_sdk_handle(sandbox):
    await sandbox.set_timeout(900)
    assert sandbox.sandbox.timeouts == [900]


# --- termination ------------------------------------------------------------------------


def handles(box):
    return box.sandbox, box.files, box.commands


@pytest.mark.parametrize("timeout", [0, -1])
async def test_terminate_with_a_bad_budget(sandbox, timeout):
    assert await E2BSandbox().terminate(timeout=timeout) is None
    before = handles(sandbox)
    with pytest.raises(ValueError, match="`timeout` must be positive"):
        await sandbox.terminate(timeout=timeout)
    assert sandbox.sandbox.kills == 0 and handles(sandbox) == before


async def test_kill_retried_until_it_lands(sandbox, sleeps, records, spans):
    handle = sandbox.sandbox
    sandbox_id = sandbox.sandbox_id
    handle.kill_script.extend([SandboxException("busy"), SandboxException("busy again")])
    assert await sandbox.terminate() is None
    assert handle.kills == 3 and sleeps == [0.5, 0.5]
    retries = [r.getMessage() for r in records if r.getMessage().startswith("Sandbox operation retry")]
    assert retries == ["Sandbox operation retry 1/3 after: busy", "Sandbox operation retry 2/3 after: busy again"]
    assert handles(sandbox) == (None, None, None) and sandbox.sandbox_id is None
    (span,) = spans(TERMINATE_SPAN)
    assert span.attributes["qx_sandbox.sandbox_id"] == sandbox_id
    assert span.attributes["qx_sandbox.backend"] == "e2b" and "qx_sandbox.status" not in span.attributes

    assert await sandbox.terminate() is None  # a second terminate calls nothing
    assert handle.kills == 3
    assert dict(spans(TERMINATE_SPAN)[1].attributes) == {"qx_sandbox.backend": "e2b"}


async def test_kill_that_keeps_failing(sandbox, sleeps):
    handle = sandbox.sandbox
    failures = [SandboxException(f"refused {i}") for i in range(3)]
    handle.kill_script.extend(failures)
    before = handles(sandbox)
    with pytest.raises(SandboxTerminateError) as info:
        await sandbox.terminate()
    err = info.value
    assert err.stage == Stage.TERMINATE and err.__cause__ is failures[2]
    assert str(err) == "Failed to terminate E2B sandbox: refused 2"
    assert handles(sandbox) == before and handle.kills == 3
    handle.kill_script.extend([SandboxException("again")] * 2)
    await sandbox.terminate()  # the retry makes new attempts and lands on the third
    assert handle.kills == 6 and sandbox.sandbox is None


async def test_kill_that_never_completes(sandbox):
    sandbox.sandbox.kill_script.append("hang")
    before = handles(sandbox)
    with pytest.raises(SandboxTerminateError) as info:
        await sandbox.terminate(timeout=0.3)
    assert isinstance(info.value.__cause__, TimeoutError)
    assert str(info.value) == "Failed to terminate E2B sandbox: "
    assert handles(sandbox) == before


async def test_small_budget_shrinks_the_waits(sandbox, sleeps):
    sandbox.sandbox.kill_script.extend([SandboxException("x"), SandboxException("y")])
    await sandbox.terminate(timeout=1.2)
    assert sleeps == [pytest.approx(0.2), pytest.approx(0.2)]


async def test_secret_in_kill_failure_is_masked(sandbox, records):
    from e2b_fake import API_KEY

    sandbox.sandbox.kill_script.extend([SandboxException(f"key {API_KEY} rejected")] * 3)
    with pytest.raises(SandboxTerminateError) as info:
        await sandbox.terminate()
    assert API_KEY not in str(info.value) and "[SECRET]" in str(info.value)
    assert all(API_KEY not in r.getMessage() for r in records)


# --- deprecated transport calls ---------------------------------------------------------


@pytest.mark.parametrize("target", ["instance", "class", "instance-static"])
def test_reset_transport_is_a_deprecated_no_op(target):
    box = E2BSandbox()
    call = {"instance": box.reset_transport, "class": E2BSandbox.reset_transport_singleton,
            "instance-static": box.reset_transport_singleton}[target]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert call() is None
    (warning,) = caught
    assert warning.category is DeprecationWarning
    assert str(warning.message) == e2b_sandbox._RESET_TRANSPORT_DEPRECATION
    assert warning.filename == __file__
    assert handles(box) == (None, None, None)
