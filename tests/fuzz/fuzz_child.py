"""The child side of the fuzz harness: hostile values and the call loop of one
batch (see fuzz_harness.py)."""

from __future__ import annotations

import asyncio
import collections
import collections.abc
import copy
import datetime
import decimal
import fractions
import gc
import importlib.util
import inspect
import os
import json
import math
import random
import resource
import signal
import socket
import sys
import time
import types
import warnings
from pathlib import Path

from fuzz_harness import HERE, INTERNAL, TESTS


class CallTimeout(KeyboardInterrupt):
    """Raised by the alarm that bounds one call (asyncio lets only
    KeyboardInterrupt and SystemExit out of its callbacks)."""


# ---------------------------------------------------------------------------
# Hostile values
# ---------------------------------------------------------------------------


class Boom(Exception):
    pass


def _raise(*_args, **_kwargs):
    raise Boom("hostile method")


class OddItems(dict):
    """A dict whose items() yields what `shape` says."""

    def __init__(self, data, shape):
        super().__init__(data)
        self._shape = shape

    def items(self):
        shape = self._shape
        if shape == "raise":
            raise Boom("items")
        if shape == "not-iterable":
            return 5
        out = []
        for k, v in dict.items(self):
            out.append({"lists": [k, v], "strings": "abc", "one": (k,), "triples": (k, v, v), "none": None,
                        "pair-string": "kv"}.get(shape, (k, v)))
        return out


class PlainMapping(collections.abc.Mapping):
    """A mapping that is not a dict."""

    def __init__(self, data):
        self._data = dict(data)

    def __getitem__(self, key):
        return self._data[key]

    def __iter__(self):
        return iter(self._data)

    def __len__(self):
        return len(self._data)


class OddIter:
    def __init__(self, mode):
        self.mode = mode

    def __iter__(self):
        if self.mode == "raise":
            raise Boom("iter")
        if self.mode == "not-iterator":
            return 5
        return iter([None, "\ud800", b"-r", 1e308])


class OddRepr:
    def __init__(self, mode):
        self.mode = mode

    def __repr__(self):
        if self.mode == "raise":
            raise Boom("repr")
        if self.mode == "not-str":
            return 5
        return "\ud800\x00" * 3

    __str__ = __repr__


class OddLen:
    def __init__(self, n):
        self.n = n

    def __len__(self):
        return self.n

    def __iter__(self):
        return iter(())

    def __getitem__(self, i):
        raise IndexError(i)


class OddBool:
    def __bool__(self):
        raise Boom("bool")

    def __eq__(self, other):
        raise Boom("eq")

    __hash__ = object.__hash__


class OddStr(str):
    __repr__ = _raise
    __str__ = _raise
    __len__ = _raise
    __iter__ = _raise
    __eq__ = _raise
    __hash__ = str.__hash__

    def lower(self):
        return self

    def startswith(self, *_a):
        raise Boom("startswith")


class OddList(list):
    def __repr__(self):
        return "['harmless']"

    def __iter__(self):
        return iter(["-r", "\ud800", None])


class OddInt(int):
    def __index__(self):
        raise Boom("index")

    def __bool__(self):
        raise Boom("bool")

    def __lt__(self, other):
        raise Boom("lt")

    __gt__ = __le__ = __ge__ = __lt__


class OddFloat(float):
    def __float__(self):
        raise Boom("float")


class OddGroup(ExceptionGroup):
    @property
    def exceptions(self):
        return [ValueError("not a tuple")]


class Chameleon:
    """Every attribute is itself; calling it returns itself."""

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        return self

    def __call__(self, *args, **kwargs):
        return self


class NeverAwaitable:
    def __await__(self):
        yield from asyncio.sleep(3600).__await__()


async def _async_value():
    return "async"


def _recursive_list():
    x = []
    x.append(x)
    return x


def _deep(n):
    x = ["leaf"]
    for _ in range(n):
        x = [x]
    return x


ATOMS = [
    None, True, False, 0, 1, -1, 2, 7, 30, 2**31, 2**63 - 1, 2**63, -(2**63) - 1, 2**64, 10**100, -(10**100),
    sys.maxsize, -sys.maxsize - 1, 0.0, -0.0, 0.5, -3.5, 1e308, -1e308, 5e-324, math.nan, math.inf, -math.inf,
    complex(1, 2), decimal.Decimal("NaN"), decimal.Decimal("-Infinity"), fractions.Fraction(1, 3),
    "", "a", "x" * 10, "-r", "--index-url=x", " ", "\x00", "a\x00b", "\ud800", "lone \udfff", "é😀",
    "'\"\\\n\t", "{}", "{0}{x}", "%s%d", "python", "Python3", "stdio", "sse", "streamable_http",
    "http://127.0.0.1:9/mcp", "text://greeting", "/tmp/vfz-nonexistent/x", "../../etc/passwd",
    "x" * 70_000, b"", b"-r", b"\x00\xff", bytearray(b"abc"), memoryview(b"mv"),
    [], [None], ["a", "b"], [1, [2, [3]]], (), (1,), ("a", "b"), ("k", "v", "x"), {}, {"a": 1}, {1: 2},
    {None: None}, set(), frozenset({1}), range(5), object(), type, int, str, dict, Exception,
    ValueError("value"), KeyError("\ud800"), BaseException("base"), asyncio.CancelledError(),
    datetime.timedelta(seconds=5), datetime.timedelta(days=-1), datetime.timedelta(days=999_999_999),
    datetime.datetime(2020, 1, 1), Path("/tmp"), ...,
]

ODD_FACTORIES = [
    lambda r: OddItems({"transport": "stdio", "command": "vfz-missing", "args": ["x"]}, r.choice(
        ["lists", "strings", "one", "triples", "none", "pair-string", "raise", "not-iterable"])),
    lambda r: OddItems({"a": 1}, r.choice(["one", "strings", "raise"])),
    lambda r: collections.UserDict({"transport": "sse", "url": "http://127.0.0.1:9/sse"}),
    lambda r: PlainMapping({"command": "vfz-missing", "args": ["a"], "env": {"A": "1"}}),
    lambda r: collections.OrderedDict(a=1),
    lambda r: types.MappingProxyType({"k": "v"}),
    lambda r: OddIter(r.choice(["raise", "not-iterator", "values"])),
    lambda r: OddRepr(r.choice(["raise", "not-str", "surrogates"])),
    lambda r: OddLen(r.choice([-1, 0, sys.maxsize, 2**70])),
    lambda r: OddBool(),
    lambda r: OddStr(r.choice(["python", "-r", "\ud800"])),
    lambda r: OddList(["numpy"]),
    lambda r: OddInt(r.choice([0, 5, -5])),
    lambda r: OddFloat(1.5),
    lambda r: OddGroup("odd", [ValueError("x")]),
    lambda r: ExceptionGroup("g", [ValueError("a"), KeyError("b")]),
    lambda r: BaseExceptionGroup("bg", [asyncio.CancelledError()]),
    lambda r: Chameleon(),
    lambda r: NeverAwaitable(),
    lambda r: _async_value,
    lambda r: _raise,
    lambda r: (lambda *a, **k: None),
    lambda r: _recursive_list(),
    lambda r: _deep(r.choice([50, 5000])),
    lambda r: iter(["a", "b"]),
    lambda r: (x for x in [1, 2]),
    lambda r: asyncio.Future,
    lambda r: type("Sub", (ValueError,), {"__str__": _raise})("sub"),
    lambda r: type("StrSub", (str,), {})("sub-str"),
    lambda r: type("DictSub", (dict,), {"__getitem__": _raise, "get": _raise})(a=1),
    lambda r: type("ListSub", (list,), {"__len__": lambda self: -1 if False else 10**6})([1]),
]

KEYS = ["transport", "command", "args", "env", "cwd", "url", "headers", "timeout", "sse_read_timeout",
        "session_kwargs", "encoding", "encoding_error_handler", "name", "uri", "description", "mime_type",
        "size", "text", "type", "stage", "language", "code", "packages", "status", "stdout", "error", "PATH"]


class Values:
    def __init__(self, rng: random.Random):
        self.rng = rng

    def value(self, depth=0):
        r = self.rng
        roll = r.random()
        if roll < 0.55 or depth > 2:
            atom = r.choice(ATOMS)
            # Mutable atoms are copied: a target may keep or change what it is given.
            return copy.copy(atom) if isinstance(atom, (list, dict, set, bytearray)) else atom
        if roll < 0.8:
            try:
                return r.choice(ODD_FACTORIES)(r)
            except Exception:
                return None
        kind = r.randrange(5)
        if kind == 0:
            return [self.value(depth + 1) for _ in range(r.randrange(4))]
        if kind == 1:
            return tuple(self.value(depth + 1) for _ in range(r.randrange(4)))
        if kind == 2:
            # Configuration-like mappings reach further into the code.
            return {r.choice(KEYS): self.value(depth + 1) for _ in range(r.randrange(1, 5))}
        if kind == 3:
            return OddItems({r.choice(KEYS): self.value(depth + 1)}, r.choice(["lists", "one", "strings", "ok"]))
        return {self.value(depth + 1) if r.random() < 0.3 else r.choice(KEYS): self.value(depth + 1)
                for _ in range(r.randrange(3))} if r.random() < 0.5 else {}

    def arguments(self, params):
        r = self.rng
        mode = r.randrange(6)
        positional = [p for p in params if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)]
        named = [p for p in params if p.kind in (p.POSITIONAL_OR_KEYWORD, p.KEYWORD_ONLY)]
        if mode == 0:
            return (), {}
        if mode in (1, 2) or not params:
            n = len(positional) if positional and mode == 1 else r.randrange(5)
            return tuple(self.value() for _ in range(n)), {}
        if mode == 3 and named:
            chosen = [p for p in named if p.default is p.empty or r.random() < 0.5]
            return (), {p.name: self.value() for p in chosen}
        if mode == 4:
            head = tuple(self.value() for _ in positional if r.random() < 0.7)
            kw = {p.name: self.value() for p in named[len(head):] if r.random() < 0.5}
            return head, kw
        junk = r.choice(["zz", "\ud800", "a\x00b", "self", "cls", "kwargs"])
        return tuple(self.value() for _ in range(r.randrange(3))), {junk: self.value()}


# ---------------------------------------------------------------------------
# Calls
# ---------------------------------------------------------------------------


def safe_text(obj, limit=300) -> str:
    try:
        text = repr(obj)
    except BaseException:  # noqa: BLE001 - hostile reprs
        text = f"<{type(obj).__qualname__} without repr>"
    if not isinstance(text, str):
        text = f"<{type(obj).__qualname__}>"
    return text.encode("utf-8", "backslashreplace").decode()[:limit]


def message_of(exc) -> str:
    try:
        text = str(exc)
    except BaseException:  # noqa: BLE001
        return ""
    return text if isinstance(text, str) else ""


def internal_error(exc) -> str | None:
    """Why `exc` (or an exception chained to it) counts as an internal error."""
    seen = set()
    current = exc
    while current is not None and id(current) not in seen and len(seen) < 50:
        seen.add(id(current))
        if isinstance(current, SystemError):
            return f"SystemError: {message_of(current)}"
        text = message_of(current)
        if INTERNAL.search(text):
            return f"{type(current).__qualname__}: {text}"
        current = current.__cause__ or current.__context__
    return None


class Runner:
    def __init__(self, report, call_limit: float):
        self.report = report
        self.call_limit = call_limit
        self.loop = asyncio.new_event_loop()
        self.calls = 0
        self.unraisable: list[str] = []
        self.reported: set = set()

    def fresh_loop(self):
        old = self.loop
        self.loop = asyncio.new_event_loop()
        try:
            old.close()
        except BaseException:  # noqa: BLE001 - a loop left running by a timeout
            pass

    def close_loop(self):
        # Let what the target left behind finish or be cancelled, bounded.
        loop = self.loop
        try:
            pending = [t for t in asyncio.all_tasks(loop) if not t.done()]
            for t in pending:
                t.cancel()
            if pending:
                signal.setitimer(signal.ITIMER_REAL, 3.0)
                try:
                    loop.run_until_complete(asyncio.wait(pending, timeout=2.0))
                finally:
                    signal.setitimer(signal.ITIMER_REAL, 0)
        except BaseException:  # noqa: BLE001
            pass
        try:
            loop.close()
        except BaseException:  # noqa: BLE001
            pass
        self.loop = asyncio.new_event_loop()

    async def settle(self, result):
        if inspect.isawaitable(result):
            return await asyncio.wait_for(result, self.call_limit)
        if hasattr(type(result), "__aenter__") and hasattr(type(result), "__aexit__"):
            async def use():
                async with result:
                    pass

            return await asyncio.wait_for(use(), self.call_limit)
        if isinstance(result, types.AsyncGeneratorType):
            async def drain():
                async for _ in result:
                    break
                await result.aclose()

            return await asyncio.wait_for(drain(), self.call_limit)
        return result

    def call(self, name, fn, args, kwargs):
        self.calls += 1
        # Fires again every second until cleared, should one alarm be swallowed.
        signal.setitimer(signal.ITIMER_REAL, self.call_limit + 2.0, 1.0)
        try:
            result = fn(*args, **kwargs)
            if inspect.isawaitable(result) or hasattr(type(result), "__aenter__") or isinstance(
                    result, types.AsyncGeneratorType):
                self.loop.run_until_complete(self.settle(result))
            elif isinstance(result, types.GeneratorType):
                result.close()
        except CallTimeout:
            self.fresh_loop()
        except BaseException as exc:  # noqa: BLE001 - every outcome is inspected
            why = internal_error(exc)
            if why:
                self.fail(name, "internal", why, args, kwargs)
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
        while self.unraisable:
            self.fail(name, "unraisable", self.unraisable.pop(), args, kwargs)

    def fail(self, name, kind, message, args, kwargs):
        # One report per target and kind of error (the first call that shows it).
        key = (name, kind, message.split(":", 1)[0], message[:60])
        if key in self.reported:
            return
        self.reported.add(key)
        call = f"args={safe_text(args)} kwargs={safe_text(kwargs)}"
        self.report({"kind": "failure", "target": name, "failure": kind, "message": message, "call": call})


def _alarm(_signum, _frame):
    raise CallTimeout()


def _local_only_resolution():
    """Refuse to resolve any name but this machine's: no target reaches the network."""
    real = socket.getaddrinfo
    local = {None, "", "localhost", "127.0.0.1", "::1", b"localhost", b"127.0.0.1"}

    def getaddrinfo(host, *args, **kwargs):
        if host not in local:
            raise socket.gaierror(socket.EAI_NONAME, "name resolution is disabled in the fuzz harness")
        return real(host, *args, **kwargs)

    socket.getaddrinfo = getaddrinfo


def load_targets(module: str):
    path = HERE / f"{module}.py"
    spec = importlib.util.spec_from_file_location(module, path)
    mod = importlib.util.module_from_spec(spec)
    sys.modules[module] = mod
    spec.loader.exec_module(mod)
    return list(mod.targets())


def child_main(args) -> int:
    out = open(args.report, "a", encoding="utf-8", buffering=1)

    def report(entry):
        entry.setdefault("module", args.module)
        out.write(json.dumps(entry) + "\n")
        out.flush()

    sys.path[:0] = [str(TESTS), str(HERE)]
    # A sanitizer build reserves terabytes of shadow memory: no cap there.
    if not os.environ.get("VELK_SANITIZER"):
        try:
            limit = 6 * 1024**3
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        except (ValueError, OSError):
            pass
    _local_only_resolution()
    signal.signal(signal.SIGALRM, _alarm)
    warnings.simplefilter("ignore")
    import logging

    logging.disable(logging.CRITICAL)
    runner = Runner(report, args.call_limit)

    def hook(unraisable):
        why = internal_error(unraisable.exc_value) if unraisable.exc_value is not None else None
        if why:
            runner.unraisable.append(f"unraisable in {safe_text(unraisable.object, 100)}: {why}")

    sys.unraisablehook = hook
    asyncio.set_event_loop(None)

    try:
        table = load_targets(args.module)
    except Exception as exc:  # noqa: BLE001
        if not isinstance(exc, ImportError):
            import traceback

            report({"kind": "import-failure", "reason": "targets() failed: " + "".join(
                traceback.format_exception(exc))[-1500:]})
            report({"kind": "done", "calls": 0})
            return 0
        # A module of the package that is not built in this (partial)
        # development build leaves nothing to call; any other import failure
        # is a failure of the batch.
        reason = f"{type(exc).__name__}: {message_of(exc)}"
        missing = getattr(exc, "name", None) or ""
        built = sys.modules.get("velk_tools") is not None
        if built and missing.startswith("velk_tools."):
            report({"kind": "skipped", "reason": reason})
        else:
            report({"kind": "import-failure", "reason": reason})
        report({"kind": "done", "calls": 0})
        return 0
    if args.only:
        table = [(n, f) for n, f in table if n == args.only]
    deadline_each = args.duration / max(len(table), 1)
    for name, fn in table:
        report({"kind": "target", "name": name})
        rng = random.Random(f"{args.seed}|{args.module}|{name}")
        values = Values(rng)
        try:
            params = list(inspect.signature(fn).parameters.values())
        except (TypeError, ValueError):
            params = []
        stop = time.monotonic() + deadline_each
        n = 0
        while time.monotonic() < stop and (not args.max_calls or n < args.max_calls):
            n += 1
            try:
                call_args, kwargs = values.arguments(params)
            except Exception:  # noqa: BLE001 - a hostile value failed to build
                continue
            runner.call(name, fn, call_args, kwargs)
        runner.close_loop()
        gc.collect()
    gc.collect()
    report({"kind": "done", "calls": runner.calls})
    out.close()
    return 0
