"""E2BSandbox: module shape, construction, the create factory with its retries,
rollback and default-template ensure."""

from __future__ import annotations

import asyncio
import inspect
import logging
import subprocess
import sys
import threading
import types
from datetime import timedelta

import httpx
import pytest
from e2b.exceptions import AuthenticationException, RateLimitException, SandboxException, TimeoutException
from opentelemetry import trace

from e2b_fake import API_KEY
from e2b_fake import FakeHandle, Run, execution_error
from velk_tools.code_interpreter.code_sandbox import e2b_sandbox
from velk_tools.code_interpreter.code_sandbox.code_interpreter_sandbox import CodeInterpreterSandbox
from velk_tools.code_interpreter.code_sandbox.e2b_sandbox import E2BSandbox
from velk_tools.code_interpreter.errors import SandboxExecutionError, SandboxStartError, Stage

BUILDER_MODULE = "velk_tools.code_interpreter.code_template.e2b_template_builder"
CREATE_SPAN = "qx_sandbox.sandbox.create"


# --- module and class shape -------------------------------------------------------------


def test_module_constants_and_class_attributes():
    assert e2b_sandbox._TERMINATE_FAILED == "Failed to terminate E2B sandbox: {}"
    assert e2b_sandbox._URL_ATTEMPT_SHARE == 0.5
    assert e2b_sandbox._RESET_TRANSPORT_DEPRECATION.startswith("E2BSandbox.reset_transport() is a no-op")
    assert e2b_sandbox.logger.name == "velk_tools.code_interpreter.code_sandbox.e2b_sandbox"
    assert issubclass(E2BSandbox, CodeInterpreterSandbox)
    assert E2BSandbox._BACKEND == "e2b" and E2BSandbox._DEFAULT_UPLOAD_DIR == "/files"
    assert E2BSandbox.__module__ == "velk_tools.code_interpreter.code_sandbox.e2b_sandbox"
    assert not inspect.isabstract(E2BSandbox)


def test_signatures():
    params = inspect.signature(E2BSandbox.create).parameters
    assert list(params) == ["api_key", "domain", "template", "language", "additional_packages",
                            "sandbox_timeout", "create_retries", "create_backoff", "ensure_default_template",
                            "kwargs"]
    assert [params[p].default for p in list(params)[1:-1]] == [None, None, "python", None, None, 3, 2.0, False]
    code = inspect.signature(E2BSandbox.execute_code).parameters
    assert list(code)[:8] == ["self", "code", "timeout", "files", "upload_dir", "env", "on_stdout", "on_stderr"]
    assert inspect.signature(E2BSandbox.terminate).parameters["timeout"].default == 10
    assert inspect.signature(E2BSandbox.download_file).parameters["timeout"].default == 30


def test_importing_the_module_does_not_load_the_template_builder():
    probe = (f"import sys, {e2b_sandbox.__name__}; "
             f"print({BUILDER_MODULE!r} in sys.modules)")
    out = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "False"


def test_direct_construction():
    box = E2BSandbox()
    assert (box.language, box.additional_packages) == ("python", [])
    assert (box.sandbox, box.files, box.commands, box.sandbox_id) == (None, None, None, None)
    empty = []
    assert E2BSandbox(additional_packages=empty).additional_packages is not empty
    with pytest.raises(TypeError):
        E2BSandbox(api_key="x")


def test_sandbox_id_without_attribute_on_the_handle():
    box = E2BSandbox()
    box.sandbox = types.SimpleNamespace()
    assert box.sandbox_id is None
    box.sandbox = types.SimpleNamespace(sandbox_id="sbx-7")
    assert box.sandbox_id == "sbx-7"


# --- creation ---------------------------------------------------------------------------

BASE = {"api_key": API_KEY, "domain": None, "template": None}


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({}, {**BASE, "timeout": 600}),
        ({"timeout": 120}, {**BASE, "timeout": 120}),
        ({"timeout": 120, "sandbox_timeout": 300}, {**BASE, "timeout": 300}),
        ({"timeout": timedelta(minutes=5)}, {**BASE, "timeout": 300}),
        ({"sandbox_timeout": 1.9}, {**BASE, "timeout": 1}),
        ({"domain": "e2b.example", "template": "tpl", "metadata": {"a": "b"}, "envs": {"K": "V"}},
         {**BASE, "domain": "e2b.example", "template": "tpl", "timeout": 600, "metadata": {"a": "b"},
          "envs": {"K": "V"}}),
    ],
    ids=["defaults", "legacy-timeout", "explicit-wins", "timedelta", "truncated", "extras-forwarded"],
)
async def test_create_forwards_keywords(sdk, kwargs, expected):
    box = await E2BSandbox.create(API_KEY, **kwargs)
    assert sdk.calls == [expected]
    assert list(sdk.calls[0]) == list(expected)  # the four named keywords first, extras after
    handle = sdk.handles[0]
    assert (box.sandbox, box.files, box.commands) == (handle, handle.files, handle.commands)
    assert box.sandbox_id == handle.sandbox_id


@pytest.fixture
def builder(monkeypatch):
    """A stand-in for the template-builder module, imported by its path at call time."""
    module = types.ModuleType(BUILDER_MODULE)
    state = types.SimpleNamespace(made=[], threads=[], parent_spans=[], answer="qxsandbox-base")

    class E2BTemplateBuilder:
        def __init__(self, **kwargs):
            state.made.append(kwargs)

        def ensure_default(self):
            state.threads.append(threading.get_ident())
            state.parent_spans.append(getattr(trace.get_current_span(), "name", None))
            return state.answer

    module.E2BTemplateBuilder = E2BTemplateBuilder
    monkeypatch.setitem(sys.modules, BUILDER_MODULE, module)
    return state


@pytest.mark.parametrize("value", [0, -5, 0.5, True, "600"])
async def test_invalid_lifetime_fails_before_any_call(sdk, builder, value):
    with pytest.raises(ValueError, match="sandbox timeout must be a positive number of seconds, got "):
        await E2BSandbox.create(API_KEY, sandbox_timeout=value, ensure_default_template=True)
    assert sdk.calls == [] and builder.made == []


async def test_ensure_default_template(sdk, builder, spans):
    await E2BSandbox.create(API_KEY, domain="e2b.example", ensure_default_template=True)
    assert builder.made == [{"api_key": API_KEY, "domain": "e2b.example"}]
    assert builder.threads and builder.threads[0] != threading.get_ident()
    assert builder.parent_spans == [CREATE_SPAN]  # the worker thread runs in the caller's context
    assert sdk.calls[0]["template"] == "qxsandbox-base"
    (span,) = spans(CREATE_SPAN)
    assert span.attributes["qx_sandbox.template_id"] == "qxsandbox-base"


async def test_ensure_default_template_failure_falls_back(sdk, builder, spans):
    builder.answer = None
    await E2BSandbox.create(API_KEY, ensure_default_template=True)
    assert sdk.calls[0]["template"] is None
    (span,) = spans(CREATE_SPAN)
    assert "qx_sandbox.template_id" not in span.attributes


@pytest.mark.parametrize("kwargs", [{"template": "mine", "ensure_default_template": True}, {}])
async def test_no_ensure_without_the_opt_in_or_with_a_template(sdk, builder, spans, kwargs):
    await E2BSandbox.create(API_KEY, **kwargs)
    assert builder.made == []
    assert sdk.calls[0]["template"] == kwargs.get("template")
    attrs = spans(CREATE_SPAN)[0].attributes
    assert attrs.get("qx_sandbox.template_id") == kwargs.get("template")


async def test_real_template_builder_is_reached_by_its_module_path(sdk, monkeypatch):
    module = pytest.importorskip(BUILDER_MODULE)
    seen = []

    def ensure_default(self):
        seen.append(type(self).__name__)
        return "qxsandbox-base"

    monkeypatch.setattr(module.E2BTemplateBuilder, "ensure_default", ensure_default)
    await E2BSandbox.create(API_KEY, ensure_default_template=True)
    assert seen == ["E2BTemplateBuilder"] and sdk.calls[0]["template"] == "qxsandbox-base"


@pytest.mark.parametrize(
    "kwargs, message",
    [({"create_retries": 0}, "`attempts` must be at least 1"),
     ({"create_backoff": -1}, "`backoff` must be non-negative")],
)
async def test_retry_arguments_checked_after_the_ensure(sdk, builder, kwargs, message):
    with pytest.raises(ValueError, match=message):
        await E2BSandbox.create(API_KEY, ensure_default_template=True, **kwargs)
    assert len(builder.made) == 1 and sdk.calls == []


async def test_transient_failures_are_retried(sdk, sleeps, records, spans):
    sdk.script.extend([TimeoutException("cold start"), RateLimitException("slow down")])
    box = await E2BSandbox.create(API_KEY)
    assert len(sdk.calls) == 3 and sleeps == [2.0, 2.0]
    retries = [r.getMessage() for r in records if r.getMessage().startswith("Sandbox operation retry")]
    assert retries == ["Sandbox operation retry 1/3 after: Failed to start E2B sandbox: cold start",
                       "Sandbox operation retry 2/3 after: Failed to start E2B sandbox: slow down"]
    assert all(r.levelno == logging.INFO for r in records if r.getMessage().startswith("Sandbox operation"))
    (span,) = spans(CREATE_SPAN)
    assert span.attributes["qx_sandbox.sandbox_id"] == box.sandbox_id
    assert span.attributes["qx_sandbox.backend"] == "e2b"
    assert "qx_sandbox.status" not in span.attributes


@pytest.mark.parametrize(
    "failure, transient",
    [
        (TimeoutException("t"), True),
        (RateLimitException("r"), True),
        (httpx.ConnectTimeout("c"), True),
        (httpx.ConnectError("refused"), True),
        (AuthenticationException("bad key"), False),
        (SandboxException("404: template not found"), False),
        (TimeoutError("builtin"), False),
        (ConnectionError("builtin"), False),
        (httpx.RemoteProtocolError("dropped"), False),
    ],
)
async def test_failure_classification(sdk, sleeps, failure, transient):
    assert E2BSandbox._is_transient_create_error(failure) is transient
    sdk.script.append(failure)
    with pytest.raises(SandboxStartError) as info:
        await E2BSandbox.create(API_KEY, create_retries=1)
    err = info.value
    assert err.stage == Stage.CREATE and err.__cause__ is failure and err.transient is transient
    assert str(err) == f"Failed to start E2B sandbox: {failure}"
    assert len(sdk.calls) == 1 and sleeps == []


async def test_permanent_failure_is_not_retried(sdk, sleeps):
    sdk.script.extend([TimeoutException("cold start"), AuthenticationException("bad key"), FakeHandle()])
    with pytest.raises(SandboxStartError) as info:
        await E2BSandbox.create(API_KEY)
    assert isinstance(info.value.__cause__, AuthenticationException)
    assert len(sdk.calls) == 2 and sleeps == [2.0]


async def test_api_key_in_sdk_text_is_masked(sdk, records, spans):
    sdk.script.append(AuthenticationException(f"Invalid API key {API_KEY}"))
    with pytest.raises(SandboxStartError) as info:
        await E2BSandbox.create(API_KEY)
    assert str(info.value) == "Failed to start E2B sandbox: Invalid API key [SECRET]"
    (span,) = spans(CREATE_SPAN)
    assert span.status.status_code == trace.StatusCode.ERROR
    assert all(API_KEY not in str(v) for e in span.events for v in e.attributes.values())


async def test_session_timeout_among_extras_is_a_type_error(sdk):
    with pytest.raises(TypeError, match="multiple values for keyword argument 'session_timeout'"):
        await E2BSandbox.create(API_KEY, session_timeout=5)
    assert sdk.calls == []


# --- initialisation and rollback --------------------------------------------------------


def handle_with(*runs, kills=()):
    handle = FakeHandle("sbx-init")
    handle.run_script.extend(runs)
    handle.kill_script.extend(kills)
    return handle


async def test_packages_are_installed_through_execute_code(sdk):
    handle = handle_with(Run(stdout=["installed\n"]))
    sdk.script.append(handle)
    box = await E2BSandbox.create(API_KEY, additional_packages=["pandas==2.2"])
    (call,) = handle.run_calls
    assert "pandas==2.2" in call["code"] and call["timeout"] == 300 and call["language"] == "python"
    assert box.additional_packages == ["pandas==2.2"] and handle.kills == 0


@pytest.mark.parametrize("kill", [None, SandboxException("kill refused")], ids=["kill-ok", "kill-fails"])
async def test_failed_install_rolls_back(sdk, sleeps, records, kill):
    handle = handle_with(Run(error=execution_error("CalledProcessError", "pip failed")), kills=[kill])
    sdk.script.append(handle)
    with pytest.raises(SandboxExecutionError) as info:
        await E2BSandbox.create(API_KEY, additional_packages=["pandas"])
    assert info.value.stage == Stage.PACKAGE_INSTALL
    assert handle.kills == 1 and len(sdk.calls) == 1 and sleeps == []
    warnings = [r.getMessage() for r in records if r.levelno == logging.WARNING]
    if kill is None:
        assert not any("Failed to kill" in w for w in warnings)
    else:
        assert "Failed to kill E2B sandbox after a failed create: kill refused" in warnings


async def test_cancelled_install_rolls_back(sdk):
    handle = handle_with(Run(hang=True))
    sdk.script.append(handle)
    task = asyncio.ensure_future(E2BSandbox.create(API_KEY, additional_packages=["pandas"]))
    await asyncio.wait_for(handle.hanging.wait(), 5)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await asyncio.wait_for(task, 5)
    assert handle.kills == 1


async def test_non_python_language_skips_the_install(sdk, records):
    box = await E2BSandbox.create(API_KEY, language="javascript", additional_packages=["lodash"])
    assert sdk.handles[0].run_calls == [] and box.language == "javascript"
    assert any(r.levelno == logging.WARNING and "lodash" in r.getMessage() for r in records)


async def test_subclass_hooks_take_effect(sdk, sleeps):
    class Custom(E2BSandbox):
        rolled_back = []

        @classmethod
        def _is_transient_create_error(cls, exc):
            return isinstance(exc, ValueError)

        @staticmethod
        async def _rollback(sandbox):
            Custom.rolled_back.append(sandbox.sandbox_id)

    sdk.script.extend([ValueError("flaky"), handle_with(Run(error=execution_error()))])
    with pytest.raises(SandboxExecutionError):
        await Custom.create(API_KEY, additional_packages=["x"])
    assert len(sdk.calls) == 2 and Custom.rolled_back == ["sbx-init"]
    box = await Custom.create(API_KEY)
    assert type(box) is Custom
