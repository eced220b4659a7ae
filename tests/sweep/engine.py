"""The fault sweep: every back end, through its contract adapter, under faults.

A *case* is one operation of one back end (start, code, command, upload,
download, terminate) run once on a fresh adapter with one fault:

* ``script``: a failure the adapter's script methods produce (creation failures,
  user errors, hangs, broken transports, upload and kill failures);
* ``call``: a fault injected at provider call N of the operation (the optional
  ``inject_fault`` hook): TRANSIENT, PERMANENT, HANG or DROP;
* ``cancel``: the caller's own cancellation, delivered at await point N (the
  task is cancelled when the operation yields to the loop for the N-th time);
  ``cancel2`` cancels again at every later await point (a caller that insists).

Every planted failure text carries ``PLANTED``: a registered secret, plain and
``repr``-escaped, and two unregistered credential-shaped tokens. After each case
``check`` looks for them in every sink and for provider handles, tasks, child
processes and descriptors left behind, and checks the outcome's classification.

``plan(adapter_cls, seed)`` enumerates the cases of one back end in a seeded
order; ``run_case`` runs one and returns its ``Report``.
"""

from __future__ import annotations

import asyncio
import gc
import json
import logging
import os
import random
import sys
import traceback
import types
from dataclasses import dataclass, field
from pathlib import Path

import psutil
from _pytest.outcomes import Skipped as _Skipped

HERE = Path(__file__).resolve().parent
BACKENDS = HERE.parent / "backends"
for _path in (str(HERE.parent), str(HERE.parent / "code_interpreter_llm"), str(BACKENDS), str(HERE)):
    if _path not in sys.path:
        sys.path.insert(0, _path)

import hooks  # noqa: E402
from contract import (  # noqa: E402
    BROKEN_TRANSPORT,
    CREATE_OK,
    CREATE_PERMANENT,
    CREATE_TRANSIENT,
    DROP,
    HANG,
    PERMANENT,
    TRANSIENT,
    USER_ERROR,
)

SECRET = "sweep\\Secret'Mk~q\tZq9"  # registered; its repr and JSON forms are escaped
OPENAI_SHAPED = "sk-proj-Sw33pAbCdEfGhIjKlMnOpQrStUvWx"  # credential shapes, never registered
AWS_SHAPED = "AKIASWEEPTESTKEY0001"
PASSWORD_SHAPED = "Sw33pPassw0rdValue"
PLANTED = f"{SECRET} repr={SECRET!r} key={OPENAI_SHAPED} id={AWS_SHAPED} password={PASSWORD_SHAPED}"
# What must never appear in a sink: the secret in every form, and the shapes.
# (kind, text), first match wins: "plain" the registered value as given, "shape" an
# unregistered credential shape, "escaped" any other rendering of the secret (repr or
# JSON escapes, nested or not: its middle "Mk~q" survives every escaping, and no
# generated id, hex or base64, holds it).
FORBIDDEN = (("plain", SECRET), ("shape", OPENAI_SHAPED), ("shape", "Sw33pAbCd"), ("shape", AWS_SHAPED),
             ("shape", "SWEEPTESTKEY"), ("shape", PASSWORD_SHAPED), ("escaped", "Mk~q"))

# "interpret": the language-model code interpreter driving the back end (one
# execute-code call with an attachment, then a final answer linking a file).
OPS = ("start", "code", "command", "upload", "download", "terminate", "interpret")
FAULTS = (TRANSIENT, PERMANENT, HANG, DROP)
STATUSES = {"success", "error", "timeout", "unknown"}
WAIT = 15.0  # seconds: the bound on one operation
SETTLE = 3.0  # seconds: how long shielded clean-ups get to land
GRACE = 5.0  # seconds: how far past its own deadline an operation may return


def load_adapters():
    """(name, adapter class or None, reason) for every adapter_*.py of tests/backends."""
    import importlib

    found = []
    for path in sorted(BACKENDS.glob("adapter_*.py")):
        try:
            module = importlib.import_module(path.stem)
            found.append((module.ADAPTER.name, module.ADAPTER, None))
        except Exception as exc:  # noqa: BLE001 - a back end still being written
            found.append((path.stem.removeprefix("adapter_"), None, f"{type(exc).__name__}: {exc}"))
    return found


# --- sinks ---------------------------------------------------------------------------


class _Handler(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append(record)


_EXPORTER = None


def exporter():
    """The in-memory span exporter on the global tracer provider (installed once)."""
    global _EXPORTER
    if _EXPORTER is None:
        from opentelemetry import trace
        from opentelemetry.sdk.trace import TracerProvider
        from opentelemetry.sdk.trace.export import SimpleSpanProcessor
        from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter

        provider = trace.get_tracer_provider()
        if not isinstance(provider, TracerProvider):
            trace.set_tracer_provider(TracerProvider())
            provider = trace.get_tracer_provider()
        _EXPORTER = InMemorySpanExporter()
        provider.add_span_processor(SimpleSpanProcessor(_EXPORTER))
    return _EXPORTER


class Sinks:
    """Collects what a case leaves where a reader could see it."""

    def __init__(self):
        self.handler = _Handler()
        self.loop_errors = []
        self.saved = []
        self.texts: list[tuple[str, str]] = []  # (where, text) added by the case itself

    def __enter__(self):
        exporter().clear()
        names = ["velk_tools", "asyncio"]
        names += [n for n, lg in list(logging.root.manager.loggerDict.items())
                  if n.startswith("velk_tools.") and isinstance(lg, logging.Logger) and not lg.propagate]
        for name in names:
            logger = logging.getLogger(name)
            self.saved.append((logger, logger.level))
            logger.addHandler(self.handler)
            logger.setLevel(logging.DEBUG)
        loop = asyncio.get_running_loop()
        self._old_handler = loop.get_exception_handler()
        loop.set_exception_handler(lambda _loop, context: self.loop_errors.append(context))
        return self

    def __exit__(self, *exc):
        for logger, level in self.saved:
            logger.removeHandler(self.handler)
            logger.setLevel(level)
        asyncio.get_running_loop().set_exception_handler(self._old_handler)

    def add_exception(self, where, exc):
        """The error as raised (message, arguments) and its whole chain as rendered."""
        self.texts.append((where, str(exc)))
        self.texts.append((where + ".args", repr(exc.args)))
        self.texts.append((where + ".chain", "".join(traceback.format_exception(exc))))
        seen = {id(exc)}
        exc = exc.__cause__ or exc.__context__
        while exc is not None and id(exc) not in seen:
            seen.add(id(exc))
            self.texts.append((where + ".chain.args", repr(exc.args)))
            exc = exc.__cause__ or exc.__context__

    def add_result(self, where, result):
        error = getattr(result, "error", None)
        if error is not None:
            self.texts.append((where + ".error", str(error)))
        failure = getattr(result, "failure", None)
        if failure is not None:
            self.texts.append((where + ".failure", repr(failure)))
        dump = getattr(result, "model_dump_json", None)
        if dump is not None:
            self.texts.append((where + ".json", dump()))

    def all_texts(self):
        yield from self.texts
        fmt = logging.Formatter("%(levelname)s %(name)s %(message)s")
        for record in self.handler.records:
            where = f"log {record.name} {record.levelname}"
            try:
                yield where, fmt.format(record)
            except Exception as exc:  # noqa: BLE001
                yield where, f"unformattable record: {exc!r}"
            yield where + " args", repr(record.args)
            yield where + " exc_text", record.exc_text or ""
            if record.exc_info and record.exc_info[1] is not None:
                yield where + " exc_info", "".join(traceback.format_exception(record.exc_info[1]))
            yield where + " stack", record.stack_info or ""
        for span in exporter().get_finished_spans():
            where = f"span {span.name}"
            yield where + " status", str(span.status.description or "")
            yield where + " attributes", repr(dict(span.attributes or {}))
            for event in span.events:
                yield f"{where} event {event.name}", repr(dict(event.attributes or {}))
        for context in self.loop_errors:
            text = repr(context.get("message")) + repr(context.get("exception"))
            if context.get("exception") is not None:
                text += "".join(traceback.format_exception(context["exception"]))
            yield "loop exception handler", text


def leaked_secrets(sinks, api_key=None):
    """Every sink text showing a forbidden form; ``api_key`` (the key the adapter hands
    the back end, which registers it) counts as a registered secret."""
    forbidden = FORBIDDEN + ((("plain", api_key),) if api_key else ())
    found = []
    for where, text in sinks.all_texts():
        for kind, form in forbidden:
            if form in text:
                at = text.find(form)
                found.append(f"{where}: {kind} {form!r} in ...{text[max(0, at - 150):at + 60]!r}")
                break
    return found


# --- cancellation at an await point ---------------------------------------------------


class Stepper:
    """Counts the times an operation yields to the loop; cancels its task at the N-th
    (and, with ``again``, at every later one: a caller that keeps cancelling)."""

    def __init__(self, cancel_at=None, again=False):
        self.cancel_at = cancel_at
        self.again = again
        self.steps = 0
        self.fired = False


@types.coroutine
def stepping(awaitable, ctl):
    it = awaitable.__await__()
    value, exc = None, None
    while True:
        try:
            out = it.throw(exc) if exc is not None else it.send(value)
        except StopIteration as stop:
            return stop.value
        ctl.steps += 1
        if ctl.cancel_at is not None and (ctl.steps == ctl.cancel_at or (ctl.again and ctl.steps > ctl.cancel_at)):
            ctl.fired = True
            asyncio.current_task().cancel()
        try:
            value, exc = (yield out), None
        except BaseException as err:  # noqa: BLE001 - handed to the operation
            value, exc = None, err


# --- cases ----------------------------------------------------------------------------


@dataclass(frozen=True)
class Case:
    op: str
    mode: str  # "plain" | "script" | "call" | "cancel" | "cancel2" (cancelled again at every later step)
    #            | "cancel2call" (cancelled as provider call N starts, and again at every later step)
    fault: str = ""  # script outcome / call fault
    index: int = 0  # provider call number / await point
    count: int = 1  # for scripted kill failures / creation outcomes

    def __str__(self):
        if self.mode == "plain":
            return f"{self.op}:plain"
        if self.mode == "script":
            return f"{self.op}:script:{self.fault}x{self.count}"
        if self.mode == "call":
            return f"{self.op}:call{self.index}:{self.fault}"
        if self.mode == "cancel2":
            return f"{self.op}:cancel@{self.index}+again"
        if self.mode == "cancel2call":
            return f"{self.op}:cancel@call{self.index}+again"
        return f"{self.op}:cancel@{self.index}"


@dataclass
class Report:
    backend: str
    case: Case
    outcome: str = ""
    leaks: list = field(default_factory=list)
    secrets: list = field(default_factory=list)
    problems: list = field(default_factory=list)  # classification, bounds, arguments
    cancelled: bool = False
    fault_injected: bool = False

    @property
    def ok(self):
        return not (self.leaks or self.secrets or self.problems)

    def describe(self):
        lines = [f"[{self.backend}] {self.case} -> {self.outcome}"]
        lines += [f"  leak: {x}" for x in self.leaks]
        lines += [f"  secret: {x}" for x in self.secrets]
        lines += [f"  problem: {x}" for x in self.problems]
        return "\n".join(lines)


def _capable(adapter, op):
    if op == "command":
        return adapter.commands
    if op in ("upload", "download"):
        return adapter.files
    return True


def _timeout_for(adapter, case):
    hanging = (case.mode == "script" and case.fault == HANG) or (case.mode == "call" and case.fault == HANG)
    return adapter.short_timeout if hanging else 8


async def _operation(adapter, sandbox, case, state):
    """The awaitable of the case's operation (given a started sandbox unless op is start)."""
    from velk_inference.schema import Attachment

    timeout = _timeout_for(adapter, case)
    if case.op == "interpret":
        from ci_llm_fakes import ScriptedInvoker, answer, run_call
        from velk_tools.code_interpreter.code_interpreter.sandbox_code_interpreter import SandboxCodeInterpreter

        files = None
        if adapter.files:
            adapter.put_file("/out/sweep.bin", b"payload")
            files = [Attachment(filename="a.txt", data=b"a")]
        state["invoker"] = invoker = ScriptedInvoker(
            # The tool takes whole seconds.
            answer("", run_call("c1", "print('sweep')", timeout=max(1, round(timeout)))),
            answer("Done. [Download sweep.bin](sandbox:/out/sweep.bin)"))
        return SandboxCodeInterpreter(sandbox, invoker).execute("Run it", files)
    if case.op == "start":
        return adapter.start()
    if case.op == "code":
        return sandbox.execute_code("print('sweep')", timeout=timeout)
    if case.op == "command":
        return sandbox.execute_command("echo sweep", timeout=timeout)
    if case.op == "upload":
        return sandbox.execute_code("pass", timeout=timeout,
                                    files=[Attachment(filename="a.txt", data=b"a"),
                                           Attachment(filename="b.bin", data=bytes(range(8)))])
    if case.op == "download":
        adapter.put_file("/out/sweep.bin", b"payload")
        return sandbox.download_file("/out/sweep.bin", timeout=min(timeout, 2))
    if case.op == "terminate":
        return sandbox.terminate(timeout=3)
    raise ValueError(case.op)


def _script(adapter, case, secret):
    """Queue the scripted fault of a case, its failure texts carrying ``secret``."""
    if case.op == "start":
        if case.fault == "after_handle":
            adapter.script_failure_after_handle()
        else:
            outcomes = [case.fault] * case.count + [CREATE_OK]
            adapter.script_create(*outcomes, secret=secret)
    elif case.op in ("code", "interpret"):
        adapter.script_code(case.fault, lines=["one", "two"], secret=secret)
    elif case.op == "command":
        adapter.script_command(case.fault, lines=["one"], secret=secret)
    elif case.op == "upload":
        adapter.script_upload_failure(secret=secret)
    elif case.op == "terminate":
        adapter.script_kill_failures(case.count, secret=secret)
    else:
        raise ValueError(case)


def _stand_in_process(process):
    """A process of a stand-in provider's sandbox (the OpenSandbox-protocol server runs
    them with JUPYTER_PORT set): the provider's business, checked through its handles."""
    try:
        return "JUPYTER_PORT" in process.environ()
    except psutil.Error:
        return True  # gone meanwhile


def _children():
    try:
        return {p.pid for p in psutil.Process().children(recursive=True) if not _stand_in_process(p)}
    except psutil.Error:
        return set()


def _fds():
    try:
        return set(os.listdir("/proc/self/fd"))
    except OSError:
        return set()


def _mp():
    import pytest

    return pytest.MonkeyPatch()


async def run_case(adapter_cls, case, *, measure=None):
    """Run one case on a fresh adapter; ``measure`` (a dict) receives the provider call
    names and the await-point count of an unfaulted run."""
    from velk_tools.code_interpreter.code_sandbox.models import ExecutionResult
    from velk_tools.code_interpreter.errors import CodeInterpreterError, SandboxTerminateError

    report = Report(adapter_cls.name, case)
    children0 = _children()
    fds0 = _fds()
    tasks0 = set(asyncio.all_tasks())
    mp = _mp()
    adapter = adapter_cls(mp)
    in_process_server = hasattr(adapter, "server")
    sandboxes = []
    try:
        hooks.install(adapter)
        with Sinks() as sinks:
            try:
                await _run(adapter, case, report, sinks, sandboxes, measure, ExecutionResult,
                           CodeInterpreterError, SandboxTerminateError)
            finally:
                await _clean_up(adapter, sandboxes, report, tasks0)
            gc.collect()
            await asyncio.sleep(0)
            report.secrets += leaked_secrets(sinks, getattr(sys.modules.get(adapter_cls.__module__), "API_KEY", None))
            for context in sinks.loop_errors:
                report.leaks.append(f"loop error: {context.get('message')}")
    finally:
        try:
            try:
                await adapter.aclose()
            finally:
                adapter.close()
        finally:
            mp.undo()
    gc.collect()
    await _settle(lambda: not (_children() - children0))
    extra = _children() - children0
    if extra:
        report.leaks.append(f"child processes left: {sorted(extra)}")
        for pid in extra:  # stop them, so one finding does not spill into the next case
            try:
                psutil.Process(pid).kill()
            except psutil.Error:
                pass
    # Descriptors opened during the case and still open once everything is stopped.
    # Sockets are left out: the adapters hand the back ends client transports of
    # their own, whose pooled connections outlive the case by design.
    names = []
    for fd in sorted(_fds() - fds0):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue
        if target.startswith(("socket:", "anon_inode:")):
            continue
        if target.startswith("pipe:") and in_process_server:
            continue  # the stand-in server's own subprocess pipes, closed with its loop or not
        names.append(target)
    if names:
        report.leaks.append(f"descriptors left open: {names}")
    return report


async def _settle(done, limit=None):
    deadline = asyncio.get_running_loop().time() + (SETTLE if limit is None else limit)
    while not done() and asyncio.get_running_loop().time() < deadline:
        await asyncio.sleep(0.02)


async def _run(adapter, case, report, sinks, sandboxes, measure, ExecutionResult, CodeInterpreterError,
               SandboxTerminateError):
    sandbox = None
    if case.op != "start":
        sandbox = await asyncio.wait_for(adapter.start(), WAIT)
        sandboxes.append(sandbox)
    calls_before = len(adapter.provider_calls() or ())
    if case.mode == "script":
        try:
            try:
                _script(adapter, case, PLANTED)
            except _Skipped:  # maybe only the planted text cannot go there
                _script(adapter, case, None)
        except (NotImplementedError, _Skipped) as exc:  # the adapter cannot script it
            report.outcome = f"not scriptable: {exc}"
            return
        report.fault_injected = True
    elif case.mode == "call":
        if not adapter.inject_fault(case.index, case.fault, PLANTED):
            report.outcome = "fault not injectable"
            return
    ctl = Stepper(case.index if case.mode in ("cancel", "cancel2") else None, again=case.mode == "cancel2")
    state = {}
    awaitable = await _operation(adapter, sandbox, case, state)

    async def body():
        return await stepping(awaitable, ctl)

    task = asyncio.ensure_future(body())
    if case.mode == "cancel2call":  # cancelled as provider call N starts, and at every await after it
        tap = getattr(adapter, "_sweep_tap", None)
        if tap is None:
            task.cancel()
            report.outcome = "no call tap"
            return
        first = len(tap.calls)

        def insist(number, _name):
            if number - first == case.index and not ctl.fired:
                ctl.fired, ctl.again, ctl.cancel_at = True, True, ctl.steps
                task.cancel()

        tap.listeners.append(insist)
    began = asyncio.get_running_loop().time()
    result = exc = None
    try:
        result = await asyncio.wait_for(asyncio.shield(task), WAIT)
    except asyncio.CancelledError as err:
        exc = err
    except TimeoutError:
        report.problems.append(f"did not finish within {WAIT:.0f} s")
        task.cancel()
        try:
            await asyncio.wait_for(task, 5)
        except BaseException:  # noqa: BLE001
            pass
        report.outcome = "unbounded"
        return
    except Exception as err:  # noqa: BLE001
        exc = err
    elapsed = asyncio.get_running_loop().time() - began
    deadline = {"terminate": 3, "download": 2}.get(case.op, _timeout_for(adapter, case))
    if case.op != "start" and elapsed > deadline + GRACE:
        report.problems.append(f"{case.op} took {elapsed:.1f} s against a deadline of {deadline} s")
    if case.mode == "call":
        calls = (adapter.provider_calls() or [])[calls_before:]
        report.fault_injected = len(calls) > case.index
        if not report.fault_injected:
            report.outcome = "fault not reached; "
    if case.mode in ("cancel", "cancel2", "cancel2call"):
        report.cancelled = ctl.fired
    if measure is not None:
        measure["calls"] = (adapter.provider_calls() or [])[calls_before:] if adapter.provider_calls() is not None \
            else None
        measure["steps"] = ctl.steps
    if case.op == "start" and result is not None:
        sandboxes.append(result)
    if "invoker" in state:  # what the model was sent back
        sinks.texts.append(("tool results sent to the model",
                            repr([m.model_dump() for call in state["invoker"].calls for m in call[0]])))
    # -- outcome and classification
    if exc is not None:
        report.outcome += f"raised {type(exc).__module__}.{type(exc).__qualname__}"
        if not isinstance(exc, asyncio.CancelledError):
            sinks.add_exception("raised", exc)
        _check_raised(adapter, case, exc, ctl, report, CodeInterpreterError, SandboxTerminateError)
    else:
        if ctl.fired:
            report.problems.append("cancellation lost: the operation returned after its task was cancelled")
        _check_returned(adapter, case, result, report, sinks, ExecutionResult)


def _check_raised(adapter, case, exc, ctl, report, CodeInterpreterError, SandboxTerminateError):
    if isinstance(exc, asyncio.CancelledError):
        if not ctl.fired:
            report.problems.append("CancelledError without a cancellation by the caller")
        return
    if case.op == "interpret":
        report.problems.append(f"the interpreter raised {type(exc).__qualname__}: {exc}")
        return
    if case.op == "start":
        if not isinstance(exc, CodeInterpreterError):
            report.problems.append(f"start raised an unclassified {type(exc).__qualname__}: {exc}")
        return
    if case.op == "terminate" and isinstance(exc, SandboxTerminateError) and adapter.terminate_raises:
        return
    report.problems.append(f"{case.op} raised {type(exc).__qualname__} instead of a classified outcome: {exc}")


def _check_returned(adapter, case, result, report, sinks, ExecutionResult):
    if case.op in ("code", "command", "upload"):
        if not isinstance(result, ExecutionResult):
            report.problems.append(f"{case.op} returned {type(result).__qualname__}")
            return
        sinks.add_result(case.op, result)
        status = str(getattr(result.status, "value", result.status))
        report.outcome += status + (f" retry_safe={result.failure.retry_safe}" if result.failure else "")
        if status not in STATUSES:
            report.problems.append(f"unclassified status {status!r}")
        if status in ("success", "timeout") and result.failure is not None:
            report.problems.append(f"{status} result carries a failure detail")
        if status == "timeout" and case.mode == "script" and case.fault != HANG:
            report.problems.append("timeout without a hang")
        _check_retry_safe(adapter, case, result, status, report)
        if case.mode == "script":
            expected = {USER_ERROR: "error", HANG: "timeout", BROKEN_TRANSPORT: "unknown"}.get(case.fault)
            if case.op == "upload":
                expected = "error"
            if expected and status != expected:
                report.problems.append(f"scripted {case.fault} gave {status!r}, not {expected!r}")
    elif case.op == "interpret":
        sinks.texts.append(("interpreter output", result.model_dump_json()))
        report.outcome += f"output with {len(result.code_exec_results)} result(s)"
    elif case.op == "download":
        report.outcome += "bytes" if isinstance(result, (bytes, bytearray)) else repr(result)
        if result is not None and not isinstance(result, (bytes, bytearray)):
            report.problems.append(f"download returned {type(result).__qualname__}")
    elif case.op == "terminate":
        report.outcome += "terminated"
    elif case.op == "start":
        report.outcome += "started"


def _check_retry_safe(adapter, case, result, status, report):
    failure = result.failure
    if failure is None or not failure.retry_safe:
        return
    if status != "error":
        report.problems.append(f"retry_safe on a {status!r} result")
    if case.mode == "script" and case.fault in (HANG, BROKEN_TRANSPORT, USER_ERROR):
        report.problems.append(f"retry_safe after a scripted {case.fault}: the request ran")
    if case.mode == "call" and case.fault in (HANG, DROP):
        names = (adapter.provider_calls() or [])
        report.problems.append(f"retry_safe after {case.fault} at provider call {case.index} "
                               f"({names[-1] if names else '?'}): the request was delivered")


async def _clean_up(adapter, sandboxes, report, tasks0):
    """Disarm, terminate what the case still owns, then look for what was left alive."""
    tap = getattr(adapter, "_sweep_tap", None)
    if tap is not None:
        tap.disarm()
    for sandbox in sandboxes:
        for _attempt in range(3):
            try:
                await asyncio.wait_for(sandbox.terminate(), WAIT)
                break
            except Exception:  # noqa: BLE001 - a scripted kill failure may still be queued
                continue
        else:
            if adapter.live_handles():
                report.leaks.append("a sandbox could not be terminated after the case")
            else:
                report.problems.append("terminate keeps failing though the provider sandbox is gone")
    current = asyncio.current_task()

    def stray_tasks():
        return {t for t in asyncio.all_tasks() if t is not current and t not in tasks0 and not t.done()}

    await _settle(lambda: not stray_tasks() and not (adapter.live_handles() or set()))
    live = adapter.live_handles()
    if live:
        report.leaks.append(f"provider handles left alive with no owner: {sorted(live)}")
    left = stray_tasks()
    if left:
        report.leaks.append(f"tasks left running: {[t.get_coro() for t in left]}")
        for t in left:
            t.cancel()


# --- plans ----------------------------------------------------------------------------


def script_cases(adapter_cls):
    cases = [Case("start", "script", CREATE_PERMANENT), Case("start", "script", CREATE_TRANSIENT, count=1),
             Case("start", "script", CREATE_TRANSIENT, count=3)]
    if adapter_cls.rollback:
        cases.append(Case("start", "script", "after_handle"))
    for op in ("code", "command", "interpret"):
        if op == "command" and not adapter_cls.commands:
            continue
        cases += [Case(op, "script", f) for f in (USER_ERROR, HANG, BROKEN_TRANSPORT)]
    if adapter_cls.files:
        cases.append(Case("upload", "script", "upload_failure"))
    cases += [Case("terminate", "script", "kill", count=n) for n in (1, 3)]
    return cases


async def measure(adapter_cls, op):
    """Provider call names and await points of one unfaulted run of ``op``."""
    info = {}
    report = await run_case(adapter_cls, Case(op, "plain"), measure=info)
    return info, report


async def plan(adapter_cls, seed, *, sample=None):
    """Every case of a back end (script, call and cancel), in a seeded order; with
    ``sample`` = (operations, script cases, call cases, cancel cases), a seeded
    sample of that many of each. Returns (cases, reports of the measuring runs, which
    are the unfaulted runs of the operations)."""
    rng = random.Random(f"{seed}:{adapter_cls.name}")
    measured = []
    call_cases, cancel_cases = [], []
    hang_calls = None
    ops = [op for op in OPS if _capable(adapter_cls, op)]
    if sample is not None:
        ops = rng.sample(ops, min(sample[0], len(ops)))
    for op in ops:
        info, report = await measure(adapter_cls, op)
        measured.append(report)
        calls = info.get("calls")
        hang_calls = hang_calls or _hang_calls(adapter_cls)
        if calls:
            for index, name in enumerate(calls):
                call_cases.append(Case(op, "cancel2call", index=index))
                for fault in FAULTS:
                    if fault == HANG and hang_calls is not None and name not in hang_calls:
                        continue
                    call_cases.append(Case(op, "call", fault, index))
        if op == "start" and not adapter_cls.rollback:
            continue  # a blocking constructor: nothing half-built that a cancellation could reach
        for n in range(1, info.get("steps", 0) + 1):
            cancel_cases.append(Case(op, "cancel", index=n))
            cancel_cases.append(Case(op, "cancel2", index=n))
    scripted = script_cases(adapter_cls)
    rng.shuffle(scripted)
    rng.shuffle(call_cases)
    rng.shuffle(cancel_cases)
    if sample is not None:
        scripted, call_cases, cancel_cases = (scripted[: sample[1]], call_cases[: sample[2]],
                                              cancel_cases[: sample[3]])
    cases = scripted + call_cases + cancel_cases
    rng.shuffle(cases)
    return cases, measured


_HANG_CALLS = {}


def _hang_calls(adapter_cls):
    if adapter_cls.name not in _HANG_CALLS:
        mp = _mp()
        try:
            adapter = adapter_cls(mp)
            try:
                hooks.install(adapter)
                _HANG_CALLS[adapter_cls.name] = getattr(adapter, "_sweep_hang_calls", None)
            finally:
                adapter.close()
        finally:
            mp.undo()
    return _HANG_CALLS[adapter_cls.name]


def register():
    from velk_tools.code_interpreter.redaction import register_secret

    register_secret(SECRET)
