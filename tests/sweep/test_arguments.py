"""Every invalid argument of every public call gives a fixed ValueError or TypeError
before any provider call: one table per call, run on every back end through its
contract adapter (a row names the back ends it applies to; None: all)."""

from __future__ import annotations

import asyncio
import math
import re

import pytest

import engine
import hooks

ADAPTERS = engine.load_adapters()
WAIT = 10

LIFETIME = r"sandbox timeout must be a positive number of seconds, got "
LIFETIME_BACKENDS = ("e2b", "opensandbox", "opensandbox-lite", "bedrock")
RETRYING = ("e2b", "opensandbox", "opensandbox-lite")

# (id, keywords, exception type, message pattern (re.fullmatch) or None, back ends or None)
START = [
    ("lifetime-zero", {"sandbox_timeout": 0}, ValueError, LIFETIME + "0", LIFETIME_BACKENDS),
    ("lifetime-negative", {"sandbox_timeout": -5}, ValueError, LIFETIME + "-5", LIFETIME_BACKENDS),
    ("lifetime-fraction", {"sandbox_timeout": 0.5}, ValueError, LIFETIME + "0.5", LIFETIME_BACKENDS),
    ("lifetime-bool", {"sandbox_timeout": True}, ValueError, LIFETIME + "True", LIFETIME_BACKENDS),
    ("lifetime-text", {"sandbox_timeout": "600"}, ValueError, LIFETIME + "'600'", LIFETIME_BACKENDS),
    ("lifetime-nan", {"sandbox_timeout": math.nan}, (ValueError, TypeError), None, LIFETIME_BACKENDS),
    ("attempts-zero", {"create_retries": 0}, ValueError, r"`attempts` must be at least 1", RETRYING),
    ("language-lite", {"language": "javascript"}, ValueError,
     r"OpenSandboxLite only supports Python, got: javascript", ("opensandbox-lite",)),
    ("language-bedrock", {"language": "javascript"}, ValueError,
     r"Bedrock AgentCore only supports Python, got: javascript", ("bedrock",)),
    ("language-executor", {"language": "python3"}, ValueError,
     r"PydanticCodeExecutor only supports Python language", ("pydantic-executor",)),
]

# E2B code execution guards its preparation: such a timeout comes back as an "error"
# result instead of a raise, still before anything is uploaded or run.
ERROR_RESULT = "error result"
RAISING_CODE = ("opensandbox", "opensandbox-lite", "bedrock", "pydantic-executor")
CODE = [
    ("timeout-text", {"timeout": "5"}, TypeError, None, RAISING_CODE),
    ("timeout-list", {"timeout": []}, TypeError, None, RAISING_CODE),
    ("timeout-text-e2b", {"timeout": "5"}, ERROR_RESULT, r".*'<' not supported.*|.*'<=' not supported.*", ("e2b",)),
    ("timeout-list-e2b", {"timeout": []}, ERROR_RESULT, r".*not supported.*", ("e2b",)),
]

COMMAND = [
    ("timeout-text", {"timeout": "5"}, TypeError, None, None),
]

TERMINATE_BOUNDED = ("e2b", "opensandbox", "opensandbox-lite", "bedrock")
TERMINATE = [
    ("zero", {"timeout": 0}, ValueError, r"`timeout` must be positive", TERMINATE_BOUNDED),
    ("negative", {"timeout": -1}, ValueError, r"`timeout` must be positive", TERMINATE_BOUNDED),
    ("zero-executor", {"timeout": 0}, ValueError, r"`timeout` must be positive and finite",
     ("pydantic-executor",)),
    ("nan-executor", {"timeout": math.nan}, ValueError, r"`timeout` must be positive and finite",
     ("pydantic-executor",)),
    ("inf-executor", {"timeout": math.inf}, ValueError, r"`timeout` must be positive and finite",
     ("pydantic-executor",)),
]


def _rows(table, call):
    for name, cls, why in ADAPTERS:
        for row_id, kwargs, exc, message, backends in table:
            if backends is not None and name not in backends:
                continue
            marks = [pytest.mark.skip(reason=f"adapter not importable: {why}")] if cls is None else []
            yield pytest.param(cls, call, kwargs, exc, message, id=f"{name}-{call}-{row_id}", marks=marks)


ROWS = [*_rows(START, "start"), *_rows(CODE, "code"), *_rows(COMMAND, "command"), *_rows(TERMINATE, "terminate")]


@pytest.fixture
async def adapter(request, monkeypatch):
    cls = request.node.callspec.params["adapter_cls"]
    instance = cls(monkeypatch)
    hooks.install(instance)
    try:
        yield instance
    finally:
        try:
            await instance.aclose()
        finally:
            instance.close()


def _provider_traffic(adapter):
    calls = adapter.provider_calls()
    creates = adapter.provider_create_calls()
    return (len(calls) if calls is not None else None, len(creates))


@pytest.mark.parametrize("adapter_cls, call, kwargs, exc, message", ROWS)
async def test_invalid_argument_is_refused_before_any_provider_call(adapter, adapter_cls, call, kwargs, exc,
                                                                    message):
    if call == "command" and not adapter.commands:
        pytest.skip("back end without `commands`")
    sandbox = None
    if call != "start":
        sandbox = await asyncio.wait_for(adapter.start(), WAIT)
    before = _provider_traffic(adapter)
    try:
        if exc == ERROR_RESULT:
            result = await asyncio.wait_for(sandbox.execute_code("pass", **kwargs), WAIT)
            assert result.status.value == "error" and re.fullmatch(message, result.error), result
            assert _provider_traffic(adapter) == before
            return
        with pytest.raises(exc) as info:
            if call == "start":
                await asyncio.wait_for(adapter.start(**kwargs), WAIT)
            elif call == "code":
                await asyncio.wait_for(sandbox.execute_code("pass", **kwargs), WAIT)
            elif call == "command":
                await asyncio.wait_for(sandbox.execute_command("true", **kwargs), WAIT)
            else:
                await asyncio.wait_for(sandbox.terminate(**kwargs), WAIT)
        if message is not None:
            assert re.fullmatch(message, str(info.value)), str(info.value)
        assert _provider_traffic(adapter) == before
    finally:
        if sandbox is not None:
            await asyncio.wait_for(sandbox.terminate(), WAIT)


# The code interpreter borrows a sandbox without a type test, and refuses any other
# language-model invoker.
INTERPRETER = [None, object(), "model", 5]


@pytest.mark.parametrize("invoker", INTERPRETER, ids=["none", "object", "text", "number"])
def test_interpreter_refuses_an_invoker_of_another_type(invoker):
    from velk_tools.code_interpreter.code_interpreter.sandbox_code_interpreter import SandboxCodeInterpreter

    with pytest.raises(TypeError) as info:
        SandboxCodeInterpreter(None, invoker)
    assert str(info.value) == "lm_invoker must be a BaseLMInvoker instance"
