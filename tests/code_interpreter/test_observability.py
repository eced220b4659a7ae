"""Tracing spans: names, attributes, masked exception events, optional OpenTelemetry."""

from __future__ import annotations

import asyncio
import inspect
import os
import subprocess
import sys
import textwrap
import typing
import uuid

import pytest
from opentelemetry import trace
from opentelemetry.trace import StatusCode

from velk_tools.code_interpreter import observability
from velk_tools.code_interpreter.observability import (
    SpanAttr,
    SpanName,
    set_current_span_attributes,
    traced,
)
from support import fresh_spans, memory_span_exporter
from velk_tools.code_interpreter.redaction import register_secret


@pytest.fixture(scope="session")
def _exporter():
    # The module took its tracer at import; a proxy tracer resolves to the
    # global provider once one is set, so either order works.
    return memory_span_exporter()


@pytest.fixture
def spans(_exporter):
    yield from fresh_spans(_exporter)


def finished(exporter, name):
    return [s for s in exporter.get_finished_spans() if s.name == name]


def span_name():
    return f"test.{uuid.uuid4().hex[:8]}"


# --- constants -------------------------------------------------------------------


def test_span_names_and_keys():
    assert SpanName.__bases__ == (object,)
    assert SpanName.__doc__ == "Span names for the code-interpreter sandbox lifecycle."
    assert {k: getattr(SpanName, k) for k in SpanName.__annotations__} == {
        "TEMPLATE_BUILD": "qx_sandbox.template.build",
        "CREATE": "qx_sandbox.sandbox.create",
        "EXECUTE_CODE": "qx_sandbox.execute_code",
        "EXECUTE_COMMAND": "qx_sandbox.execute_command",
        "UPLOAD": "qx_sandbox.file.upload",
        "DOWNLOAD": "qx_sandbox.file.download",
        "TERMINATE": "qx_sandbox.sandbox.terminate",
    }
    assert {k: getattr(SpanAttr, k) for k in SpanAttr.__annotations__} == {
        "BACKEND": "qx_sandbox.backend",
        "SANDBOX_ID": "qx_sandbox.sandbox_id",
        "TEMPLATE_ID": "qx_sandbox.template_id",
        "FILE_PATH": "qx_sandbox.file_path",
        "FILE_COUNT": "qx_sandbox.file_count",
        "TOTAL_BYTES": "qx_sandbox.total_bytes",
        "STATUS": "qx_sandbox.status",
    }
    assert set(SpanName.__annotations__.values()) == {typing.Final[str]}
    assert not hasattr(observability, "__all__")
    assert observability._TRACING_AVAILABLE is True
    assert observability.trace is trace


# --- wrappers -------------------------------------------------------------------


def test_wrappers_keep_metadata():
    async def operation(self, code, *, timeout=30):
        """Run code."""

    def plain(x):
        """Plain."""

    async_wrapped = traced(SpanName.EXECUTE_CODE)(operation)
    sync_wrapped = traced(SpanName.TERMINATE)(plain)
    assert inspect.iscoroutinefunction(async_wrapped)
    assert not inspect.iscoroutinefunction(sync_wrapped)
    assert async_wrapped.__name__ == "operation" and async_wrapped.__doc__ == "Run code."
    assert sync_wrapped.__name__ == "plain" and sync_wrapped.__doc__ == "Plain."
    assert async_wrapped.__wrapped__ is operation
    assert str(inspect.signature(async_wrapped)) == "(self, code, *, timeout=30)"
    assert traced.__name__ == "traced"
    assert traced("x").__qualname__ == "traced.<locals>.decorator"


def test_method_binding_and_sync_span(spans):
    name = span_name()

    class Sandbox:
        @traced(name, **{SpanAttr.BACKEND: "e2b", SpanAttr.TEMPLATE_ID: None})
        def kill(self, force=False):
            set_current_span_attributes(**{SpanAttr.SANDBOX_ID: "sb-1", SpanAttr.STATUS: None})
            return (self, force)

    sandbox = Sandbox()
    assert sandbox.kill(force=True) == (sandbox, True)
    (span,) = finished(spans, name)
    assert dict(span.attributes) == {"qx_sandbox.backend": "e2b", "qx_sandbox.sandbox_id": "sb-1"}
    assert span.status.status_code is StatusCode.UNSET
    assert span.events == ()


async def test_async_span_is_current_in_the_coroutine(spans):
    outer, inner = span_name(), span_name()

    @traced(inner)
    async def child():
        await asyncio.sleep(0)
        set_current_span_attributes(**{SpanAttr.FILE_COUNT: 2})
        return trace.get_current_span()

    @traced(outer, **{SpanAttr.BACKEND: "opensandbox"})
    async def parent(x):
        current = trace.get_current_span()
        child_span = await child()
        set_current_span_attributes(**{SpanAttr.STATUS: "success"})
        return x, current, child_span

    result, current, child_span = await parent(5)
    assert result == 5
    (p,) = finished(spans, outer)
    (c,) = finished(spans, inner)
    assert current.get_span_context().span_id == p.context.span_id
    assert child_span.get_span_context().span_id == c.context.span_id
    assert c.parent.span_id == p.context.span_id
    assert dict(p.attributes) == {"qx_sandbox.backend": "opensandbox", "qx_sandbox.status": "success"}
    assert dict(c.attributes) == {"qx_sandbox.file_count": 2}
    assert trace.get_current_span() is trace.INVALID_SPAN or not trace.get_current_span().is_recording()


async def test_concurrent_operations_reach_their_own_spans(spans):
    name = span_name()

    @traced(name)
    async def op(tag, delay):
        await asyncio.sleep(delay)
        set_current_span_attributes(**{SpanAttr.SANDBOX_ID: tag})
        await asyncio.sleep(0)
        return tag

    assert await asyncio.gather(op("a", 0.01), op("b", 0)) == ["a", "b"]
    ids = sorted(s.attributes[SpanAttr.SANDBOX_ID] for s in finished(spans, name))
    assert ids == ["a", "b"]


@pytest.mark.parametrize("is_async", [False, True])
async def test_exception_is_masked_on_span_and_reraised(spans, is_async):
    name = span_name()
    secret = "zq" + uuid.uuid4().hex[:14]
    register_secret(secret)
    error = ValueError(f"bad key {secret}")

    if is_async:
        @traced(name)
        async def op():
            await asyncio.sleep(0)
            raise error
        call = op
    else:
        @traced(name)
        def sync_op():
            raise error

        async def call():
            return sync_op()

    with pytest.raises(ValueError) as info:
        await call()
    assert info.value is error
    (span,) = finished(spans, name)
    assert span.status.status_code is StatusCode.ERROR
    assert span.status.description == "builtins.ValueError"
    (event,) = span.events
    assert event.name == "exception"
    assert list(event.attributes) == ["exception.type", "exception.message", "exception.stacktrace"]
    assert event.attributes["exception.type"] == "builtins.ValueError"
    assert event.attributes["exception.message"] == "bad key [SECRET]"
    assert secret not in event.attributes["exception.stacktrace"]
    assert event.attributes["exception.stacktrace"].endswith("ValueError: bad key [SECRET]")


async def test_cancellation_ends_span_without_error(spans):
    name = span_name()
    started = asyncio.Event()

    @traced(name)
    async def op():
        started.set()
        await asyncio.Event().wait()

    task = asyncio.create_task(op())
    await started.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    (span,) = finished(spans, name)
    assert span.status.status_code is StatusCode.UNSET
    assert span.events == ()
    assert span.end_time is not None


async def test_awaitable_returning_function_gets_sync_wrapper(spans):
    name = span_name()

    async def body():
        return 7

    @traced(name)
    def make():
        return body()

    assert not inspect.iscoroutinefunction(make)
    awaitable = make()
    assert len(finished(spans, name)) == 1  # span already ended
    assert await awaitable == 7


def test_generator_function_span_covers_creation_only(spans):
    name = span_name()

    @traced(name)
    def gen():
        yield 1

    g = gen()
    assert len(finished(spans, name)) == 1
    assert list(g) == [1]


def test_unawaited_coroutine_opens_no_span(spans):
    name = span_name()

    @traced(name)
    async def op():
        return 1

    coro = op()
    coro.close()
    assert finished(spans, name) == []


def test_no_static_attributes(spans):
    name = span_name()

    @traced(name)
    def op():
        set_current_span_attributes(**{SpanAttr.FILE_PATH: "/x", SpanAttr.TOTAL_BYTES: 3})

    op()
    (span,) = finished(spans, name)
    assert dict(span.attributes) == {"qx_sandbox.file_path": "/x", "qx_sandbox.total_bytes": 3}


def test_set_current_span_attributes_without_recording_span():
    assert set_current_span_attributes(**{SpanAttr.STATUS: "x"}) is None
    with trace.use_span(trace.NonRecordingSpan(trace.INVALID_SPAN_CONTEXT)):
        assert set_current_span_attributes(**{SpanAttr.STATUS: "x"}) is None


def test_recording_failure_replaces_exception(spans, monkeypatch):
    failure = RuntimeError("recording failed")

    def broken(exc):
        raise failure

    monkeypatch.setattr(observability, "redacted_message", broken)
    original = KeyError("k")

    @traced(span_name())
    def op():
        raise original

    with pytest.raises(RuntimeError) as info:
        op()
    assert info.value is failure
    assert info.value.__context__ is original


def test_initial_attribute_failure_skips_operation(spans, monkeypatch):
    name = span_name()
    calls = []

    def broken(span, attrs):
        raise TypeError("bad attribute")

    monkeypatch.setattr(observability, "_apply_attrs", broken)

    @traced(name, **{SpanAttr.BACKEND: "e2b"})
    def op():
        calls.append(1)

    with pytest.raises(TypeError, match="bad attribute"):
        op()
    assert calls == []
    (span,) = finished(spans, name)
    assert span.events == ()


def test_base_exception_is_not_recorded(spans):
    name = span_name()

    @traced(name)
    def op():
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        op()
    (span,) = finished(spans, name)
    assert span.status.status_code is StatusCode.UNSET
    assert span.events == ()


async def test_disabled_flag_makes_no_span(spans, monkeypatch):
    monkeypatch.setattr(observability, "_TRACING_AVAILABLE", False)
    name = span_name()
    with observability._start_span(name, a=1) as span:
        assert span is None

    @traced(name)
    async def op():
        set_current_span_attributes(a=1)
        return 3

    assert await op() == 3
    assert finished(spans, name) == []


def test_start_span_yields_recording_span(spans):
    name = span_name()
    with observability._start_span(name, **{"k": 1, "n": None}) as span:
        assert span.is_recording()
        assert trace.get_current_span() is span
    (done,) = finished(spans, name)
    assert dict(done.attributes) == {"k": 1}


# --- the wrapper drives the module's own _start_span directly; a replaced one ------------
# --- through the context-manager protocol: both give the same Python-visible outcome ----


class _SuppressingTracer:
    """A tracer whose span context manager swallows the failure it is left with."""

    def __init__(self, inner):
        self.inner = inner

    def start_as_current_span(self, *args, **kwargs):
        cm = self.inner.start_as_current_span(*args, **kwargs)

        class Suppressing:
            def __enter__(self):
                return cm.__enter__()

            def __exit__(self, *exc):
                cm.__exit__(*exc)
                return True

        return Suppressing()


def _describe_error(error):
    if error is None:
        return None
    return (type(error).__name__, str(error), type(error.__context__).__name__, error.__cause__,
            error.__suppress_context__)


async def _traced_outcome(spans, monkeypatch, *, replaced, is_async, scenario):
    name = span_name()
    failure = ValueError("body failed")
    seen = {}
    if replaced:
        original = observability._start_span
        monkeypatch.setattr(observability, "_start_span", lambda *a, **k: original(*a, **k))
    if scenario.startswith("suppress"):
        monkeypatch.setattr(observability, "_tracer", _SuppressingTracer(observability._tracer))
    if scenario.endswith("attrs-fail"):
        def broken(span, attrs):
            raise TypeError("bad attribute")
        monkeypatch.setattr(observability, "_apply_attrs", broken)
    if scenario == "record-fails":
        def broken_record(span, exc):
            raise RuntimeError("recording failed")
        monkeypatch.setattr(observability, "_record_redacted_exception", broken_record)
    if scenario == "off":
        monkeypatch.setattr(observability, "_TRACING_AVAILABLE", False)

    def body(x):
        seen["current"] = trace.get_current_span()
        set_current_span_attributes(**{SpanAttr.STATUS: "success"})
        if scenario in ("raises", "suppress-raises", "record-fails", "off-raises"):
            raise failure
        if scenario == "base":
            raise KeyboardInterrupt
        return x * 2

    if is_async:
        async def op(x):
            await asyncio.sleep(0)
            return body(x)
    else:
        op = body
    wrapped = traced(name, **{SpanAttr.BACKEND: "e2b", SpanAttr.TEMPLATE_ID: None})(op)
    result = error = None
    try:
        result = (await wrapped(21)) if is_async else wrapped(21)
    except BaseException as caught:  # noqa: BLE001
        error = caught
    if replaced:
        monkeypatch.undo()
    (span,) = finished(spans, name) if scenario not in ("off",) else (None,)
    described = None
    if span is not None:
        described = (span.status.status_code, span.status.description, dict(span.attributes),
                     [(e.name, dict(e.attributes)) for e in span.events],
                     seen.get("current") is not None and seen["current"].get_span_context().span_id
                     == span.context.span_id)
    return result, _describe_error(error), error is failure, described


@pytest.mark.parametrize("is_async", [False, True])
@pytest.mark.parametrize(
    "scenario",
    ["ok", "raises", "base", "attrs-fail", "record-fails", "suppress-raises", "suppress-attrs-fail", "off"],
)
async def test_direct_and_protocol_paths_agree(spans, monkeypatch, is_async, scenario):
    direct = await _traced_outcome(spans, monkeypatch, replaced=False, is_async=is_async, scenario=scenario)
    monkeypatch.undo()
    spans.clear()
    via_protocol = await _traced_outcome(spans, monkeypatch, replaced=True, is_async=is_async, scenario=scenario)
    assert direct == via_protocol
    expected = {
        "ok": (42, None), "off": (42, None), "raises": (None, "ValueError"), "base": (None, "KeyboardInterrupt"),
        "attrs-fail": (None, "TypeError"), "record-fails": (None, "RuntimeError"),
        "suppress-raises": (None, None), "suppress-attrs-fail": (None, "RuntimeError"),
    }[scenario]
    assert (direct[0], direct[1] and direct[1][0]) == expected
    if scenario == "suppress-attrs-fail":
        assert direct[1] == ("RuntimeError", "generator didn't yield", "StopIteration", None, True)


# --- OpenTelemetry unusable (fresh interpreters) -----------------------------------

STAGE = os.environ.get("PYTHONPATH", "")

BLOCK_OTEL = """
import sys
class _Block:
    def find_spec(self, name, path=None, target=None):
        if name == "opentelemetry" or name.startswith("opentelemetry."):
            raise ModuleNotFoundError(f"No module named {name!r}")
        return None
sys.meta_path.insert(0, _Block())
"""

RAISING_TRACER = """
import opentelemetry.trace
def _broken(*args, **kwargs):
    raise RuntimeError("no tracer")
opentelemetry.trace.get_tracer = _broken
"""

CHECK_DISABLED = """
import asyncio
from velk_tools.code_interpreter import observability as o
assert o._TRACING_AVAILABLE is False and o.trace is None and o._tracer is None
err = ValueError("x")

@o.traced(o.SpanName.EXECUTE_CODE, **{o.SpanAttr.BACKEND: "e2b"})
def f(a):
    o.set_current_span_attributes(**{o.SpanAttr.STATUS: "ok"})
    return a + 1

@o.traced(o.SpanName.CREATE)
async def g(a):
    await asyncio.sleep(0)
    return a * 2

@o.traced(o.SpanName.TERMINATE)
async def h():
    raise err

assert f(1) == 2
assert asyncio.run(g(4)) == 8
try:
    asyncio.run(h())
except ValueError as caught:
    assert caught is err
else:
    raise AssertionError("no exception")
assert o.set_current_span_attributes(a=1) is None
with o._start_span("x") as span:
    assert span is None
print("OK")
"""


def run_python(code):
    env = dict(os.environ, PYTHONPATH=STAGE)
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, env=env, timeout=60
    )


@pytest.mark.parametrize("prelude", [BLOCK_OTEL, RAISING_TRACER], ids=["missing", "get_tracer-raises"])
def test_tracing_off_when_opentelemetry_unusable(prelude):
    result = run_python(prelude + CHECK_DISABLED)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "OK"


def test_base_exception_at_set_up_fails_import():
    code = """
    import opentelemetry.trace
    class Stop(BaseException):
        pass
    def _broken(*args, **kwargs):
        raise Stop()
    opentelemetry.trace.get_tracer = _broken
    try:
        import velk_tools.code_interpreter.observability
    except BaseException as error:
        print("propagated" if isinstance(error, Stop) else repr(error))
    """
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "propagated"


# --- no tracer provider configured (fresh interpreters) -----------------------------

NO_PROVIDER_THEN_PROVIDER = """
import asyncio
from opentelemetry import trace
from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.sdk.trace.export import SimpleSpanProcessor
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter
from velk_tools.code_interpreter import observability as o

started = []
proxy_start = trace.ProxyTracer.start_as_current_span
def counting(self, *args, **kwargs):
    started.append(args[0])
    return proxy_start(self, *args, **kwargs)
trace.ProxyTracer.start_as_current_span = counting

def exporter_of(provider):
    exporter = InMemorySpanExporter()
    provider.add_span_processor(SimpleSpanProcessor(exporter))
    return exporter

current = []

@o.traced(o.SpanName.EXECUTE_CODE, **{o.SpanAttr.BACKEND: "e2b"})
async def run(value):
    await asyncio.sleep(0)
    current.append(trace.get_current_span())
    o.set_current_span_attributes(**{o.SpanAttr.STATUS: "success"})
    return value

@o.traced(o.SpanName.TERMINATE)
def stop():
    current.append(trace.get_current_span())
    o.set_current_span_attributes(**{o.SpanAttr.SANDBOX_ID: "sbx"})

async def calls():
    assert await run(1) == 1
    stop()

# No provider: no span is opened; inside an operation the current span is
# whatever it was outside (here a span of the host's own, private provider),
# and the operation's attributes do not land on it.
assert o._tracer.__class__ is trace.ProxyTracer
private = TracerProvider()
host = exporter_of(private)
with private.get_tracer("host").start_as_current_span("host") as outer:
    asyncio.run(calls())
    with o._start_span(o.SpanName.UPLOAD) as entered:
        assert entered is None
assert started == [] and current == [outer, outer]
[host_span] = host.get_finished_spans()
assert dict(host_span.attributes) == {}

# A provider set afterwards is used from the next call on.
provider = TracerProvider()
exporter = exporter_of(provider)
trace.set_tracer_provider(provider)
current.clear()
asyncio.run(calls())
names = [s.name for s in exporter.get_finished_spans()]
assert names == ["qx_sandbox.execute_code", "qx_sandbox.sandbox.terminate"], names
run_span, stop_span = exporter.get_finished_spans()
assert dict(run_span.attributes) == {"qx_sandbox.backend": "e2b", "qx_sandbox.status": "success"}
assert dict(stop_span.attributes) == {"qx_sandbox.sandbox_id": "sbx"}
assert [s.get_span_context().span_id for s in current] == [run_span.context.span_id, stop_span.context.span_id]
assert started == ["qx_sandbox.execute_code", "qx_sandbox.sandbox.terminate"]
print("OK")
"""


def test_no_span_without_a_provider_and_spans_once_one_is_set():
    result = run_python(NO_PROVIDER_THEN_PROVIDER)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "OK"
