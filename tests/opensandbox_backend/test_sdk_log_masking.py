"""The OpenSandbox SDKs' log records (loggers `opensandbox`, `code_interpreter` and those
below them) reach every handler masked, whatever the application's logging setup (a record
factory that does not chain the masking's included), once each, with one masking per
process."""

from __future__ import annotations

import collections.abc
import contextlib
import functools
import logging
import logging.handlers
import pickle
import queue
import re
import socket
import subprocess
import sys
import textwrap
import threading
import traceback
import uuid

import pytest

from velk_tools.code_interpreter import sdk_log_masking
from velk_tools.code_interpreter.code_sandbox import opensandbox_sandbox  # noqa: F401  (installs the masking)
from velk_tools.code_interpreter.redaction import register_secret

SECRET = "sdk-secret-4e1b9c7d2a"

# A child process: the application's set-up before the sandbox module's import,
# the import, its set-up after it (which names `log`), then a record with the
# secret as an argument and one with the secret in its exception. APP writes
# what the application's own handlers see.
CHILD = """
import logging, logging.config, sys
SECRET = {secret!r}
APP = logging.StreamHandler(sys.stdout)
APP.setFormatter(logging.Formatter("%(name)s %(message)s"))
{before}
import velk_tools.code_interpreter.code_sandbox.opensandbox_sandbox
from velk_tools.code_interpreter.code_sandbox import opensandbox_sandbox  # noqa: F401  (installs the masking)
from velk_tools.code_interpreter.redaction import register_secret
register_secret(SECRET)
{after}
log.setLevel(logging.DEBUG)
log.debug("token %s", SECRET)
try:
    raise RuntimeError(f"refused {{SECRET}}")
except RuntimeError:
    log.exception("failed")
"""


def run_child(before="", after=""):
    code = CHILD.format(secret=SECRET, before=textwrap.dedent(before), after=textwrap.dedent(after))
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)


# A factory of the application's that chains the one it replaces and tags its records.
APP_FACTORY = """
chained = logging.getLogRecordFactory()
def app_factory(*args, **kwargs):
    record = chained(*args, **kwargs)
    record.app_tag = "tagged"
    return record
logging.setLogRecordFactory(app_factory)
APP.setFormatter(logging.Formatter("%(app_tag)s %(name)s %(message)s"))
"""


# The factory handling of OpenTelemetry's LoggingInstrumentor: `instrument` keeps the
# factory in place and chains it, `uninstrument` puts the one it kept back.
INSTRUMENTOR = """
class Instrumentor:
    kept = None
    def instrument(self):
        old = Instrumentor.kept = logging.getLogRecordFactory()
        def record_factory(*args, **kwargs):
            record = old(*args, **kwargs)
            record.otelSpanID = "0"
            return record
        logging.setLogRecordFactory(record_factory)
    def uninstrument(self):
        logging.setLogRecordFactory(Instrumentor.kept)
Instrumentor().instrument()
"""

# A logger class whose records are made without the record factory.
DIRECT_LOGGER = """
class DirectLogger(logging.Logger):
    def makeRecord(self, name, level, fn, lno, msg, args, exc_info, func=None, extra=None, sinfo=None):
        return logging.LogRecord(name, level, fn, lno, msg, args, exc_info, func, sinfo)
logging.setLoggerClass(DirectLogger)
"""

# A factory that renders the traceback text at once and drops the live exception,
# as a record is prepared to be sent on.
RENDERING_FACTORY = """
rendered = logging.getLogRecordFactory()
def rendering_factory(*args, **kwargs):
    record = rendered(*args, **kwargs)
    if record.exc_info:
        record.exc_text, record.exc_info = logging.Formatter().formatException(record.exc_info), None
    return record
logging.setLogRecordFactory(rendering_factory)
"""


@pytest.mark.parametrize("before, after, written", [
    pytest.param("", """
        logging.config.dictConfig({
            "version": 1,
            "handlers": {"out": {"class": "logging.StreamHandler", "stream": "ext://sys.stdout"}},
            "loggers": {"opensandbox": {"handlers": ["out"], "level": "DEBUG"}},
        })
        log = logging.getLogger("opensandbox.made_later")
        """, "", id="dictConfig names opensandbox"),
    pytest.param("", """
        log = logging.getLogger("opensandbox.made_later")
        log.propagate = False
        log.addHandler(APP)
        """, "opensandbox.made_later ", id="logger made later, propagate=False, own handler"),
    pytest.param("", """
        log = logging.getLogger("code_interpreter.made_later")
        log.propagate = False
        log.addHandler(APP)
        """, "code_interpreter.made_later ", id="code_interpreter: logger made later, propagate=False"),
    pytest.param("", """
        logging.getLogger("opensandbox.adapters").addHandler(APP)
        log = logging.getLogger("opensandbox.adapters.made_later")
        """, "opensandbox.adapters.made_later ", id="handler on a middle logger, child made later"),
    pytest.param("""
        logging.getLogger("opensandbox").addHandler(APP)
        """, """
        log = logging.getLogger("opensandbox.made_later")
        """, "opensandbox.made_later ", id="handler on opensandbox attached before the import"),
    pytest.param("", """
        log = logging.getLogger("code_interpreter")
        log.addHandler(APP)
        """, "code_interpreter ", id="the family's top logger itself"),
    pytest.param(APP_FACTORY, """
        log = logging.getLogger("opensandbox.sandbox")
        log.addHandler(APP)
        """, "tagged opensandbox.sandbox ", id="application factory set before the import"),
    pytest.param("", APP_FACTORY + 'log = logging.getLogger("opensandbox.sandbox")\nlog.addHandler(APP)\n',
                 "tagged opensandbox.sandbox ", id="application factory set after the import, chaining ours"),
    pytest.param("", """
        logging.setLogRecordFactory(type("AppRecord", (logging.LogRecord,), {}))
        log = logging.getLogger("opensandbox.sandbox")
        log.addHandler(APP)
        """, "opensandbox.sandbox ", id="LogRecord subclass set as the factory after the import"),
    pytest.param(INSTRUMENTOR, """
        Instrumentor().uninstrument()
        log = logging.getLogger("code_interpreter.made_later")
        log.addHandler(APP)
        """, "code_interpreter.made_later ", id="instrumented before the import, uninstrumented after"),
    pytest.param(DIRECT_LOGGER, """
        log = logging.getLogger("opensandbox.made_later")
        log.addHandler(APP)
        assert type(log).__name__ == "DirectLogger"
        """, "opensandbox.made_later ", id="logger class whose makeRecord bypasses the factory"),
    pytest.param(RENDERING_FACTORY, """
        log = logging.getLogger("opensandbox.sandbox")
        log.addHandler(APP)
        """, "opensandbox.sandbox ", id="traceback text rendered by a factory before ours"),
])
def test_sdk_records_are_masked_whatever_the_logging_setup(before, after, written):
    out = run_child(before, after)
    assert out.returncode == 0, out.stderr[-3000:]
    lines = out.stdout.splitlines()
    assert lines[0] == f"{written}token [SECRET]"
    assert lines[1] == f"{written}failed" and "RuntimeError: refused [SECRET]" in out.stdout
    assert SECRET not in out.stdout + out.stderr


def test_records_of_other_loggers_pass_untouched():
    # A name that only begins like a family's is the application's own.
    out = run_child(after="""
        log = logging.getLogger("opensandbox_app.module")
        log.addHandler(APP)
        log.addFilter(lambda record: print("args", record.args) or True)
        """)
    assert out.returncode == 0, out.stderr[-3000:]
    assert out.stdout.splitlines()[:2] == [f"args ('{SECRET}',)", f"opensandbox_app.module token {SECRET}"]
    assert f"RuntimeError: refused {SECRET}" in out.stdout


@pytest.mark.parametrize("name, masked", [
    ("opensandbox", True), ("opensandbox.sync.sandbox", True), ("code_interpreter", True),
    ("code_interpreter.a.b", True), ("opensandboxer", False), ("code_interpreter2.x", False),
    ("opensandbox-cli", False), ("opensandbox_app.module", False), ("code_interpreter_tools", False),
    ("app.opensandbox", False), ("OpenSandbox", False),
])
def test_only_the_two_families_and_their_children_are_masked(name, masked):
    # Only `opensandbox`, `code_interpreter` and the loggers below them: a
    # name that begins like one of them without a dot is an application's.
    register_secret(SECRET)
    seen = []

    class Seeing(logging.Handler):
        def emit(self, record):
            seen.append((record.args, record.getMessage()))

    logger, handler = logging.getLogger(name), Seeing()
    propagate = logger.propagate
    logger.propagate = False
    logger.addHandler(handler)
    try:
        logger.warning("token %s", SECRET)
    finally:
        logger.removeHandler(handler)
        logger.propagate = propagate
    assert seen == [(None, "token [SECRET]") if masked else ((SECRET,), f"token {SECRET}")]


# --- one masking per process -------------------------------------------------------------------

REIMPORTS = """
import importlib, logging, sys
ORIGINAL = logging.Logger.handle
from velk_tools.code_interpreter.code_template import opensandbox_template_builder as otb
from velk_tools.code_interpreter.redaction import register_secret
NAME = "velk_tools.code_interpreter.sdk_log_masking"
for _ in range(2):
    del sys.modules[NAME]
    importlib.import_module(NAME)
del sys.modules[otb.__name__]
importlib.import_module(otb.__name__)
factories, factory = 0, logging.getLogRecordFactory()
while type(factory).__name__ == "_SdkRecordFactory":
    factories, factory = factories + 1, factory.previous
handle = logging.Logger.handle
print(factories, factory is logging.LogRecord, handle.__module__ == NAME and handle.__wrapped__ is ORIGINAL,
      [type(m).__name__ for m in logging.getLogRecordFactory().masks])
register_secret("sdk-secret-4e1b9c7d2a")
logging.getLogger("opensandbox.made_later").warning("lost %s", "sdk-secret-4e1b9c7d2a")
otb._BUILD_SECRETS.set(("registry-pw-5c3a",))  # a build still running on the builder's first copy
logging.getLogger("opensandbox.sync.sandbox").warning("login %s refused", "registry-pw-5c3a")
"""


def test_a_later_import_replaces_the_earlier_masking():
    # Three copies of the masking module, then a second of the builder: one
    # factory in the chain and one method on Logger in front of logging's own,
    # one builder filter among the masks, a warning with no handler printed
    # once by logging's last resort, and the credentials of a build on the
    # builder's first copy still masked.
    out = subprocess.run([sys.executable, "-c", REIMPORTS], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr[-3000:]
    assert out.stdout == "1 True True ['_SdkLogFilter', 'RedactingFilter']\n"
    assert out.stderr == "lost [SECRET]\nlogin [SECRET] refused\n"


# An application's wrapping of what the masking put in place, then a second
# import of the masking module. The application's wrapper calls what it wraps
# and counts its calls; `APPLICATION` is the object the application put in place.
REIMPORT_OVER = """
import functools, importlib, logging, sys, types
from velk_tools.code_interpreter import sdk_log_masking as first
from velk_tools.code_interpreter.redaction import register_secret
NAME = first.__name__
calls = []
{wrap}
del sys.modules[NAME]
second = importlib.import_module(NAME)

class Counting(logging.Filter):
    runs = 0
    def filter(self, record):
        Counting.runs += 1
        return True

for masks in {{id(m): m for m in (first._SDK_LOG_MASKS, second._SDK_LOG_MASKS)}}.values():
    masks.append(Counting())
register_secret("sdk-secret-4e1b9c7d2a")
logging.getLogger("opensandbox.sandbox").warning("token %s", "sdk-secret-4e1b9c7d2a")
print(len(calls), Counting.runs, logging.Logger.handle is second._sdk_masking_handle,
      second._PREVIOUS_LOGGER_HANDLE is APPLICATION or second._SDK_RECORD_FACTORY.previous is APPLICATION)
"""

WRAPS_HANDLE = """
hook = logging.Logger.handle
@functools.wraps(hook)
def handle(self, record):
    calls.append(record.name)
    return hook(self, record)
logging.Logger.handle = APPLICATION = handle
"""

# A wrapper object, which functools.update_wrapper gives the hook's whole
# __dict__ (its __globals__ too), bound as a method by its own __get__.
WRAPPER_OBJECT = """
class Wrapper:
    def __init__(self, wrapped):
        functools.update_wrapper(self, wrapped)
    def __get__(self, instance, owner=None):
        return self if instance is None else types.MethodType(self, instance)
    def __call__(self, logger, record):
        calls.append(record.name)
        return self.__wrapped__(logger, record)
logging.Logger.handle = APPLICATION = Wrapper(logging.Logger.handle)
"""

# A record factory of the application's that chains the one in place and is
# named as the masking's is.
NAMESAKE_FACTORY = """
class _SdkRecordFactory:
    def __init__(self, previous):
        self.previous = previous
    def __call__(self, *args, **kwargs):
        calls.append(args[0])
        return self.previous(*args, **kwargs)
_SdkRecordFactory.__module__ = NAME
logging.setLogRecordFactory(APPLICATION := _SdkRecordFactory(logging.getLogRecordFactory()))
"""


@pytest.mark.parametrize("wrap", [
    WRAPS_HANDLE, WRAPPER_OBJECT, NAMESAKE_FACTORY,
    WRAPS_HANDLE + "logging.setLogRecordFactory(logging.LogRecord)\n",
], ids=["functools.wraps of Logger.handle", "wrapper object with the hook's __dict__",
        "factory named as the masking's", "a wrapper of Logger.handle and a factory that does not chain"])
def test_a_later_import_keeps_what_an_application_put_over_the_masking(wrap):
    # The later copy recognises the earlier copy's hook and factory by what
    # they are, not by names a wrapper copies: the application's object stays
    # in the chain, under the later copy's, and still runs; the record is
    # masked once, the copies sharing their masks and notes.
    code = REIMPORT_OVER.format(wrap=textwrap.dedent(wrap))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr[-3000:]
    assert (out.stdout, out.stderr) == ("1 1 True True\n", "token [SECRET]\n")


class Keep(logging.Handler):
    """Keeps what it would write."""

    def __init__(self):
        super().__init__()
        self.seen = []

    def emit(self, record):
        self.seen.append(self.format(record))


@pytest.fixture
def sdk_logger():
    # A logger of the family made now, with a handler of the application's.
    logger = logging.getLogger(f"opensandbox.made_later_{uuid.uuid4().hex[:8]}")
    handler = Keep()
    logger.addHandler(handler)
    logger.handler = handler
    yield logger
    logger.removeHandler(handler)


def test_an_sdk_record_is_merged_once_and_masked_once(sdk_logger):
    # Both lines see the record (the factory and Logger.handle): the argument's
    # text is made once, and each mask runs once.
    register_secret(SECRET)

    class Argument:
        calls = 0

        def __str__(self):
            Argument.calls += 1
            return SECRET

    class Counting(logging.Filter):
        calls = 0

        def filter(self, record):
            Counting.calls += 1
            return True

    masks = sdk_log_masking._SDK_LOG_MASKS
    counting = Counting()
    masks.append(counting)
    try:
        sdk_logger.warning("token %s", Argument())
    finally:
        masks.remove(counting)
    assert sdk_logger.handler.seen == ["token [SECRET]"]
    assert (Argument.calls, Counting.calls) == (1, 1)


class EqualRecord(logging.LogRecord):
    """Records that are all equal to each other, with one hash."""

    def __eq__(self, other):
        return True

    def __hash__(self):
        return 0


class UnhashableRecord(logging.LogRecord):
    __hash__ = None


@pytest.mark.parametrize("record_class", [EqualRecord, UnhashableRecord], ids=["all equal", "unhashable"])
def test_records_are_noted_as_masked_by_identity(record_class):
    # An application's LogRecord subclass set as the factory after the
    # import (so Logger.handle masks), and a buffering handler that keeps the
    # records it has seen alive: each record is masked, whatever its class
    # makes of equality and hashing.
    register_secret(SECRET)
    target = Keep()
    buffering = logging.handlers.MemoryHandler(capacity=100, flushLevel=logging.CRITICAL + 1, target=target)
    logger = logging.getLogger(f"opensandbox.made_later_{uuid.uuid4().hex[:8]}")
    logger.propagate = False
    logger.addHandler(buffering)
    previous = logging.getLogRecordFactory()
    logging.setLogRecordFactory(record_class)
    try:
        logger.warning("token %s", SECRET)
        logger.warning("again %s", SECRET)
    finally:
        logging.setLogRecordFactory(previous)
        logger.removeHandler(buffering)
        buffering.close()
    assert target.seen == ["token [SECRET]", "again [SECRET]"]


def test_a_record_received_from_elsewhere_is_masked_when_handled(sdk_logger):
    # As a socket listener hands on what another process sent: the record made
    # from its attributes (logging.makeLogRecord, with no name for the factory
    # to go by), its traceback rendered by the sender, then Logger.handle.
    register_secret(SECRET)
    sent = {"name": sdk_logger.name, "levelno": logging.WARNING, "levelname": "WARNING", "msg": "token %s",
            "args": (SECRET,), "exc_info": None,
            "exc_text": f"Traceback (most recent call last):\nRuntimeError: refused {SECRET}"}
    sdk_logger.handle(logging.makeLogRecord(sent))
    assert sdk_logger.handler.seen == ["token [SECRET]\nTraceback (most recent call last):\n"
                                       "RuntimeError: refused [SECRET]"]


@pytest.mark.parametrize("msg, args", [("token %s", (SECRET,)), ("%s %s", (SECRET,))],
                         ids=["formattable", "two fields, one argument"])
def test_a_mask_that_raises_leaves_nothing_in_clear(capfd, sdk_logger, msg, args):
    # The record then carries the failure's text alone: no message, no argument
    # (logging would show them in its report of a record it cannot merge).
    register_secret(SECRET)

    class Raising(logging.Filter):
        def filter(self, record):
            raise RuntimeError("mask failed")

    masks = sdk_log_masking._SDK_LOG_MASKS
    raising = Raising()
    masks.insert(0, raising)
    capfd.readouterr()
    try:
        sdk_logger.warning(msg, *args)
    finally:
        masks.remove(raising)
    err = capfd.readouterr().err
    assert sdk_logger.handler.seen == ["[REDACTION FAILED]"]
    assert SECRET not in err and "--- Logging error ---" not in err


# --- a record that cannot be merged ------------------------------------------------------------


# Credentials only in their context (not registered): a record that cannot be
# merged shows its arguments by number and type alone.
PASSWORD = "hunter2-in-context"
TOKEN = "tok9f8e7d6c5b4a3e2d1"
KV = "[REDACTED:GENERIC_CREDENTIAL_KV]"
# Credentials with a logging field in them: a registered one, and the field's
# key of one in its context (each masked in the message, whole).
FIELD_SECRET = "Pa%(tail0fsecret)s"
FIELD_KEY = "s3cr3tpart"


class Unprintable:
    """An object whose text cannot be made: the failure names a credential."""

    def __init__(self, error_class):
        self.error_class = error_class

    def __str__(self):
        raise self.error_class(f"no text for {SECRET}")


# How a failure raised converting an argument is shown: by its type alone;
# and one of `%` that would tell of a masked part of the message.
CONVERTING = "<raised converting an argument, its text not shown>"
MASKED_PART = "<raised by the format of the message, its text not shown: it tells of a masked part>"


def converting(method, error_class=ValueError, said=f"bad value {PASSWORD}"):
    """A `Tok` whose one conversion `method` raises `error_class(said)`, quoting a credential."""

    def convert(self, *args):
        raise error_class(said)

    return type("Tok", (), {method: convert})()


class Hostile(ValueError):
    """A failure whose own text and representation are a credential."""

    def __str__(self):
        return PASSWORD

    __repr__ = __str__


class Vault(collections.abc.Mapping):
    """A mapping whose lookup fails, quoting a credential."""

    def __getitem__(self, key):
        raise KeyError(f"{key}: {PASSWORD}")

    def __iter__(self):
        return iter(["pw"])

    def __len__(self):
        return 1


# Conversions that are C functions, so that their failures are raised in the
# merge's own frame: one with a text of no form of the merge's, one with a
# text of the form "%d format: ... not <type>", naming a type no argument has.
IN_C = type("Tok", (), {"__str__": staticmethod(functools.partial(int, PASSWORD))})()
FAKING = type("Tok", (), {
    "__float__": staticmethod(functools.partial(str.__mod__, "%d", type(PASSWORD, (), {})())),
})()


def merge_failure(msg, args):
    """The last line of the traceback of the record's own merge, as Python raises it."""
    try:
        logging.LogRecord("n", logging.WARNING, "", 0, msg, args, None).getMessage()
    except Exception as exc:
        return traceback.format_exception_only(exc)[-1].rstrip("\n")
    raise AssertionError(f"{msg!r} merges with {args!r}")


def no_credential(*texts):
    return not any(value in text for text in texts for value in (SECRET, PASSWORD, TOKEN, "tail0f", FIELD_KEY))


# The message and arguments logged, the message and arguments logging's report
# shows, and the failure it shows (None: the failure of the record's own
# merge, as Python raises it).
@pytest.mark.parametrize("msg, args, message, shown, failure", [
    ("%s %s", (SECRET,), "%s %s", "<1 argument, not shown: str>", None),
    ("password=%s %s", (TOKEN,), f"password={KV} %s", "<1 argument, not shown: str>", None),
    ("password=%s %s %s", (TOKEN, "x"), f"password={KV} %s %s", "<2 arguments, not shown: str, str>", None),
    ("%s password=%s %s", ("alice", PASSWORD), f"%s password={KV} %s", "<2 arguments, not shown: str, str>", None),
    ("password=%*s attempt %d", (10, PASSWORD, "one"), f"password={KV} attempt %d",
     "<3 arguments, not shown: int, str, str>", None),
    ("rate 100%% password=%s %d", (PASSWORD, "x"), f"rate 100%% password={KV} %d",
     "<2 arguments, not shown: str, str>", None),
    ("%(a)s %(b)s", ({"a": SECRET},), "%(a)s %(b)s", "<a dict of 1 item, not shown>", None),
    ("%(a)s %(b)s", ({"a": 1, SECRET: 2},), "%(a)s %(b)s", "<a dict of 2 items, not shown>", None),
    ("password=%(x)s", ({"pw": PASSWORD},), "password=%(x)s", "<a dict of 1 item, not shown>", None),
    ("%(sk-abcdefgh12345)s", ({"a": 1},), "%([REDACTED:API_KEY])s", "<a dict of 1 item, not shown>",
     f"KeyError: '{MASKED_PART}'"),
    (f"password=ab%({FIELD_KEY})s user=%(u)s", ({"u": "x"},), f"password={KV} user=%(u)s",
     "<a dict of 1 item, not shown>", f"KeyError: '{MASKED_PART}'"),
    ("user password=ab%(user)s", ({"u": "x"},), f"user password={KV}", "<a dict of 1 item, not shown>",
     f"KeyError: '{MASKED_PART}'"),
    (f"https://alice:ab%({FIELD_KEY})s@host user=%(u)s", ({"u": "x"},),
     "https://[REDACTED:URL_CREDENTIALS]host user=%(u)s", "<a dict of 1 item, not shown>",
     f"KeyError: '{MASKED_PART}'"),
    (f"login {FIELD_SECRET} user=%(u)s", ({"u": "x"},), "login [SECRET] user=%(u)s",
     "<a dict of 1 item, not shown>", f"KeyError: '{MASKED_PART}'"),
    ("user=%(u)s password=hunter2 %(missing)s", ({"u": "x"},), f"user=%(u)s password={KV} %(missing)s",
     "<a dict of 1 item, not shown>", None),
    ("password=ab%ycd", ("x",), f"password={KV}", "<1 argument, not shown: str>", f"ValueError: {MASKED_PART}"),
    ("password=hunter2 %y", ("x",), f"password={KV} %y", "<1 argument, not shown: str>",
     f"ValueError: {MASKED_PART}"),
    ("%y password=%s", (PASSWORD,), f"%y password={KV}", "<1 argument, not shown: str>", None),
    (f"%d {SECRET}", (SECRET,), "%d [SECRET]", "<1 argument, not shown: str>", None),
    ("user %s id %d", ("alice", "x"), "user %s id %d", "<2 arguments, not shown: str, str>", None),
    ("password=%s attempt %d", (PASSWORD, "one"), f"password={KV} attempt %d", "<2 arguments, not shown: str, str>",
     None),
    ("password=%(pw)s attempt %(n)d", ({"pw": PASSWORD, "n": "one"},), "password=%(pw)s attempt %(n)d",
     "<a dict of 2 items, not shown>", None),
    ("Authorization: Bearer %s (try %d)", (TOKEN, "one"), "Authorization: Bearer %s (try %d)",
     "<2 arguments, not shown: str, str>", None),
    ("%s:%s@host (%d)", ("https://alice", PASSWORD, "one"), "%s:%s@host (%d)",
     "<3 arguments, not shown: str, str, str>", None),
    ("%(a)s %(b)s", ({"a": 1, "password": PASSWORD},), "%(a)s %(b)s", "<a dict of 2 items, not shown>", None),
    ("login %(password)s %(n)d", ({"password": PASSWORD, "n": "x"},), "login %(password)s %(n)d",
     "<a dict of 2 items, not shown>", None),
    ("%d attempts", ("two", "Bearer", TOKEN), "%d attempts", "<3 arguments, not shown: str, str, str>", None),
    ("user %(pw)s password=%(pw)s %(n)d", ({"pw": PASSWORD, "n": "x"},), "user %(pw)s password=%(pw)s %(n)d",
     "<a dict of 2 items, not shown>", None),
    ("password=%s %y", (PASSWORD,), f"password={KV} %y", "<1 argument, not shown: str>", None),
    ("%(pw)s %(n)y", ({"pw": PASSWORD, "n": 1},), "%(pw)s %(n)y", "<a dict of 2 items, not shown>", None),
    ("%(pw)s", (PASSWORD, 1), "%(pw)s", "<2 arguments, not shown: str, int>", None),
    ("%c", (0x110000,), "%c", "<1 argument, not shown: int>", None),
    ("token %s", (Unprintable(ValueError),), "token %s", "<1 argument, not shown: Unprintable>",
     f"ValueError: {CONVERTING}"),
    ("token %s", (Unprintable(RuntimeError),), "token %s", "<1 argument, not shown: Unprintable>",
     "TypeError: <builtins.RuntimeError raised converting an argument, its text not shown>"),
    (Unprintable(KeyError), (), "[REDACTION FAILED]", "<no arguments>",
     "KeyError: '<raised converting the message, its text not shown>'"),
    ("password=%s", (converting("__str__"),), f"password={KV}", "<1 argument, not shown: Tok>",
     f"ValueError: {CONVERTING}"),
    ("password=%10s", (converting("__str__"),), f"password={KV}", "<1 argument, not shown: Tok>",
     f"ValueError: {CONVERTING}"),
    ("password=%r", (converting("__repr__"),), f"password={KV}", "<1 argument, not shown: Tok>",
     f"ValueError: {CONVERTING}"),
    ("password=%a", (converting("__repr__"),), f"password={KV}", "<1 argument, not shown: Tok>",
     f"ValueError: {CONVERTING}"),
    ("attempt %d", (converting("__int__"),), "attempt %d", "<1 argument, not shown: Tok>",
     f"ValueError: {CONVERTING}"),
    ("code %x", (converting("__index__"),), "code %x", "<1 argument, not shown: Tok>", f"ValueError: {CONVERTING}"),
    ("%c", (converting("__index__", OverflowError),), "%c", "<1 argument, not shown: Tok>",
     f"OverflowError: {CONVERTING}"),
    ("rate %f", (converting("__float__"),), "rate %f", "<1 argument, not shown: Tok>", f"ValueError: {CONVERTING}"),
    ("rate %f", (converting("__float__", TypeError),), "rate %f", "<1 argument, not shown: Tok>",
     f"TypeError: {CONVERTING}"),
    ("code %x", (converting("__index__", TypeError),), "code %x", "<1 argument, not shown: Tok>", None),
    ("password=%(pw)s", (Vault(),), "password=%(pw)s", "<a Vault of 1 item, not shown>",
     f"KeyError: '{CONVERTING}'"),
    ("user %s", (converting("__str__", TypeError, "not enough arguments for format string"),), "user %s",
     "<1 argument, not shown: Tok>", f"TypeError: {CONVERTING}"),
    ("user %s", (converting("__str__", Hostile),), "user %s", "<1 argument, not shown: Tok>",
     f"TypeError: <{__name__}.Hostile raised converting an argument, its text not shown>"),
    ("password=%s", (IN_C,), f"password={KV}", "<1 argument, not shown: Tok>", f"ValueError: {CONVERTING}"),
    ("rate %f", (FAKING,), "rate %f", "<1 argument, not shown: Tok>", f"TypeError: {CONVERTING}"),
], ids=["two fields, one argument", "password=%s %s, one argument", "password=%s %s %s, two arguments",
        "%s password=%s %s, two arguments", "a * width", "%% in a message", "a mapping without the key",
        "a mapping's key", "a mapping the message does not read", "a key that is a credential",
        "a key in a credential", "a key in a credential, its text shown elsewhere", "a key in a URL's password", "a key in a registered secret",
        "a key after a credential", "a format character in a credential",
        "a format character after a credential (its index)", "a format character before a credential",
        "%d of a str, a secret in the message", "no credential",
        "password=%s", "password=%(pw)s", "Bearer %s", "%s:%s@host", "a mapping's key gives the context",
        "a referenced key gives the context", "arguments no field takes", "a mapping's value read twice",
        "unsupported conversion (ValueError)", "unsupported conversion of a mapping (ValueError)",
        "a key of a tuple (TypeError)", "%c out of range (OverflowError)", "an argument without text (ValueError)",
        "an argument without text (RuntimeError)", "a message without text", "password=%s, __str__ quoting its value",
        "password=%10s, __str__", "password=%r, __repr__", "password=%a, __repr__", "%d, __int__", "%x, __index__",
        "%c, __index__ (OverflowError)", "%f, __float__", "%f, __float__ (TypeError)",
        "%x, __index__ (TypeError, which % replaces by its own)", "a mapping's __getitem__",
        "a conversion raising a text of the merge's", "a failure class whose text is a credential",
        "a conversion in C", "a conversion in C raising a text of the merge's form"])
@pytest.mark.parametrize("under_exception", [False, True], ids=["", "under an exception"])
def test_a_record_that_cannot_be_merged_is_reported_without_its_values(capfd, monkeypatch, msg, args, message, shown,
                                                                      failure, under_exception):
    # `code_interpreter` is also a common name of an application's package: a
    # format mistake never raises into the caller, nor prints as a line; logging
    # reports it as usual, its merge failing as the record's own did (decided
    # on the message as logged, whatever masking makes of it), the message
    # masked, the arguments by number and type, no value shown, and not the
    # exception being handled.
    register_secret(SECRET)
    register_secret(FIELD_SECRET)
    failure = failure or merge_failure(msg, args)
    monkeypatch.setattr(logging.root, "handlers", [])
    logger = logging.getLogger("code_interpreter")
    capfd.readouterr()
    if under_exception:
        try:
            raise RuntimeError(f"refused {SECRET}")
        except RuntimeError:
            logger.warning(msg, *args, exc_info=True)
    else:
        logger.warning(msg, *args)
    out, err = capfd.readouterr()
    assert no_credential(out, err), err
    assert err.startswith("--- Logging error ---\n") and err.count("--- Logging error ---") == 1, err
    assert f"\n{failure}\nCall stack:\n" in err and "RuntimeError" not in err.replace(failure, ""), err
    assert f"\nMessage: {message!r}\nArguments: {shown}\n" in err, err


def reported(logger, msg, args, handler=None):
    """What logging's report of `msg` logged with `args` on `logger` prints, to stderr by default."""
    handler = handler or logging.StreamHandler(sys.stderr)
    propagate, logger.propagate = logger.propagate, False
    logger.addHandler(handler)
    try:
        logger.warning(msg, *args)
    finally:
        logger.removeHandler(handler)
        logger.propagate = propagate


# Failures that `%` raises on its own, one of each form but those of the table
# above (a form naming a type: of an argument, of a mapping's value, a long name
# cut as `%` cuts it).
@pytest.mark.parametrize("msg, args", [
    ("%s", ("a", "b")), ("%(a)s", ("a",)), ("%(a", ({"a": 1},)), ("abc %", ("x",)), ("%*s", ("x", "y")),
    ("%99999999999999999999s", ("x",)), ("%.99999999999999999999s", ("x",)), ("%*s", (10**30, "x")),
    ("%\u00e9", (1,)), ("%c", ("ab",)), ("%x", (1.5,)), ("%f", ("x",)), ("%(n)d", ({"n": "x"},)),
    ("%f", (type("L" * 60, (), {})(),)), ("%d", (type("L" * 250, (), {})(),)), ("%d", (float("nan"),)),
    ("%d", (float("inf"),)), ("%d", (10**5000,)), ("%f", (10**400,)),
], ids=["not all converted", "a mapping required", "incomplete key", "incomplete format", "* wants int",
        "width too big", "precision too big", "* too large", "a format character not ASCII", "%c of a str",
        "%x of a float", "%f of a str", "%d of a mapping's value", "%f of a type of a long name",
        "%d of a type of a longer name", "%d of NaN", "%d of infinity", "%d of a long int", "%f of a long int"])
def test_a_failure_the_merge_raises_on_its_own_keeps_its_text(capfd, msg, args):
    failure = merge_failure(msg, args)
    capfd.readouterr()
    reported(logging.getLogger("code_interpreter.merge"), msg, args)
    err = capfd.readouterr().err
    assert err.count("--- Logging error ---") == 1 and f"\n{failure}\nCall stack:\n" in err, err


class Template:
    """A message that a record class reads from its catalog, by the record's first argument."""

    def __str__(self):
        return "a message of the catalog"


# A text of the catalog: a bad format character (at index 12) in a credential.
CATALOG = {"login": "password=ab%ycd"}


class OwnMerge(logging.LogRecord):
    """A record class that merges on its own: `%` in its own frame, or a catalog's text."""

    def getMessage(self):
        if isinstance(self.msg, Template):
            return CATALOG[self.args[0]] % self.args[1:]
        return "[app] " + (str(self.msg) % self.args)


@pytest.mark.parametrize("msg, args, failure", [
    ("user %s %s", ("alice",), "TypeError: not enough arguments for format string"),
    ("password=%s", (converting("__str__"),),
     "ValueError: <raised merging the message with its arguments, its text not shown>"),
    (Template(), (PASSWORD,), "KeyError: '<raised merging the message with its arguments, its text not shown>'"),
    (Template(), ("login", "x"), "ValueError: <raised merging the message with its arguments, its text not shown>"),
], ids=["% in its frame", "a conversion below its frame", "a lookup of an argument in its frame",
        "% of a catalog's text in its frame"])
def test_a_record_class_that_merges_on_its_own_shows_only_the_failures_of_percent(capfd, monkeypatch, msg, args,
                                                                                    failure):
    # A record class's own merge (its `getMessage` does not run logging's):
    # the failures of `%`, raised in its frame, keep their text; any other is
    # shown by its type alone, a KeyError too when the message names no such key,
    # and a bad format character the message does not have.
    monkeypatch.setattr(logging, "_logRecordFactory", OwnMerge)
    capfd.readouterr()
    reported(logging.getLogger("opensandbox.own_merge"), msg, args)
    err = capfd.readouterr().err
    assert no_credential(err) and err.count("--- Logging error ---") == 1, err
    assert f"\n{failure}\nCall stack:\n" in err, err


@pytest.mark.parametrize("formatter", [
    logging.Formatter("%(levelname)s %(name)s: %(message)s"),
    logging.Formatter("{levelname} {name}: {message}", style="{"),
    logging.Formatter("$levelname $name: $message", style="$"),
], ids=["%", "{", "$"])
def test_a_failing_conversion_is_shown_by_its_type_whatever_the_format(capfd, formatter):
    handler = logging.StreamHandler(sys.stderr)
    handler.setFormatter(formatter)
    capfd.readouterr()
    reported(logging.getLogger("opensandbox.formats"), "password=%s", (converting("__str__"),), handler)
    err = capfd.readouterr().err
    assert no_credential(err) and f"\nValueError: {CONVERTING}\nCall stack:\n" in err, err


def test_the_failure_reported_carries_no_chain():
    # A conversion whose failure is chained to one that quotes the value,
    # logged while an exception that quotes a secret is handled: the failure
    # logging reports has neither cause nor context, nothing of either shown.
    register_secret(SECRET)

    class Chained:
        def __str__(self):
            try:
                raise KeyError(PASSWORD)
            except KeyError as exc:
                raise ValueError("no text") from exc

    class Catching(logging.Handler):
        caught = []

        def handleError(self, record):
            self.caught.append(sys.exception())

        def emit(self, record):
            try:
                self.format(record)
            except Exception:
                self.handleError(record)

    try:
        raise RuntimeError(f"refused {SECRET}")
    except RuntimeError:
        reported(logging.getLogger("opensandbox.chained"), "password=%s", (Chained(),), Catching())
    [failure] = Catching.caught
    assert (str(failure), failure.__cause__, failure.__context__) == (CONVERTING, None, None)
    assert no_credential("".join(traceback.format_exception(failure)))


@pytest.mark.parametrize("msg, args, shown", [
    (Unprintable(KeyError), None, "<no arguments>"),
    ("password=%s %s", PASSWORD, "<1 argument, not shown: str>"),
], ids=["no arguments", "one argument, not in a tuple"])
def test_a_received_record_that_cannot_be_merged_is_reported_without_its_values(capfd, msg, args, shown):
    # Records made from what another process sent hold any `args`.
    logger = logging.getLogger(f"opensandbox.made_later_{uuid.uuid4().hex[:8]}")
    logger.propagate = False
    handler = logging.StreamHandler(sys.stderr)
    logger.addHandler(handler)
    capfd.readouterr()
    try:
        logger.handle(logging.makeLogRecord({"name": logger.name, "levelno": logging.WARNING, "msg": msg, "args": args}))
    finally:
        logger.removeHandler(handler)
    out, err = capfd.readouterr()
    assert no_credential(out, err) and err.count("--- Logging error ---") == 1, err
    assert re.findall(r"^Arguments: (.*)$", err, re.M) == [shown], err


class Sending(logging.Handler):
    """Hands each record, pickled, to `receiver`, as a process's queue does."""

    def __init__(self, receiver):
        super().__init__()
        self.receiver = receiver

    def emit(self, record):
        self.receiver.handle(pickle.loads(pickle.dumps(record)))


class PairSocketHandler(logging.handlers.SocketHandler):
    """A socket handler whose socket is one end of a pair: what it sends is read at the other."""

    def __init__(self):
        super().__init__("127.0.0.1", 0)
        self.here, self.there = socket.socketpair()

    def makeSocket(self, timeout=1):
        return self.here

    def received(self):
        self.there.setblocking(False)
        try:
            return self.there.recv(65536)
        except BlockingIOError:
            return b""
        finally:
            self.here.close()
            self.there.close()


@contextlib.contextmanager
def handler_setup(name, logger, monkeypatch):
    """The handlers of one setup on `logger`; yields what a socket received (a list)."""
    received, stream, elsewhere = [], logging.StreamHandler(sys.stderr), None
    if name == "queue":
        queue_ = queue.Queue()
        listener = logging.handlers.QueueListener(queue_, stream)
        handler = logging.handlers.QueueHandler(queue_)
        listener.start()
    elif name == "memory":
        handler = logging.handlers.MemoryHandler(capacity=100, flushLevel=logging.CRITICAL + 1, target=stream)
    elif name == "socket":
        handler = PairSocketHandler()
    elif name == "pickled":
        elsewhere = logging.getLogger(f"opensandbox.received_{uuid.uuid4().hex[:8]}")
        elsewhere.propagate = False
        elsewhere.addHandler(stream)
        handler = Sending(elsewhere)
    else:
        handler = stream
    if name == "raiseExceptions false":
        monkeypatch.setattr(logging, "raiseExceptions", False)
    if name == "a record factory that does not chain":
        monkeypatch.setattr(logging, "_logRecordFactory", type("AppRecord", (logging.LogRecord,), {}))
    logger.addHandler(handler)
    try:
        yield received
    finally:
        logger.removeHandler(handler)
        handler.close()
        if name == "queue":
            listener.stop()
        if name == "socket":
            received.append(handler.received())
        if elsewhere is not None:
            elsewhere.removeHandler(stream)


# The forms that printed as an ordinary line, or showed a value, when masking
# the message decided the merge: each as logging's report shows its arguments.
FORMS = [
    ("password=%s %s", (TOKEN,), "<1 argument, not shown: str>"),
    ("%s password=%s %s", ("alice", PASSWORD), "<2 arguments, not shown: str, str>"),
    ("password=%*s attempt %d", (10, PASSWORD, "one"), "<3 arguments, not shown: int, str, str>"),
    ("password=%(x)s", ({"pw": PASSWORD},), "<a dict of 1 item, not shown>"),
]


@pytest.mark.parametrize("setup", ["stream", "queue", "memory", "socket", "pickled", "raiseExceptions false",
                                   "a record factory that does not chain", "threads"])
def test_no_unmergeable_record_prints_a_value_whatever_the_handlers(capfd, monkeypatch, setup):
    # Each handler setup formats (or pickles, or sends) the record: logging
    # reports each once, showing no value, and nothing is sent or printed as a
    # line; with raiseExceptions false, nothing at all.
    logger = logging.getLogger(f"opensandbox.made_later_{uuid.uuid4().hex[:8]}")
    logger.propagate = False
    capfd.readouterr()
    with handler_setup(setup, logger, monkeypatch) as received:
        for msg, args, _ in FORMS:
            if setup == "threads":
                thread = threading.Thread(target=logger.warning, args=(msg, *args))
                thread.start()
                thread.join(10)
                assert not thread.is_alive()
            else:
                logger.warning(msg, *args)
    out, err = capfd.readouterr()
    assert no_credential(out, err, *(map(repr, received))) and received in ([], [b""]), (err, received)
    shown = [] if setup == "raiseExceptions false" else [s for _, _, s in FORMS]
    assert re.findall(r"^Arguments: (.*)$", err, re.M) == shown, err
    assert err.count("--- Logging error ---") == len(shown) and out == "", err
    assert not [line for line in err.splitlines() if "password=" in line and not line.startswith("Message: ")], err


@pytest.mark.parametrize("msg, args, line", [
    ("rate 100%% password=%s", (PASSWORD,), f"rate 100% password={KV}"),
    ("password=%*s attempt %d", (4, PASSWORD, 1), f"password={KV} attempt 1"),
], ids=["%%", "a * width"])
def test_a_record_that_merges_prints_one_masked_line(sdk_logger, msg, args, line):
    sdk_logger.warning(msg, *args)
    assert sdk_logger.handler.seen == [line]


def test_a_record_that_cannot_be_merged_carries_its_traceback_only_as_masked_text(capfd):
    # A handler that renders `exc_info` itself (as error trackers do) before
    # the message, which logging then reports it cannot merge: the live
    # exception is gone, its text masked in `exc_text`.
    register_secret(SECRET)
    rendered = []

    class Rendering(logging.Handler):
        def emit(self, record):
            if record.exc_info:
                rendered.append(logging.Formatter().formatException(record.exc_info))
            rendered.append(record.exc_text)
            try:
                self.format(record)
            except Exception:
                self.handleError(record)

    logger = logging.getLogger(f"opensandbox.made_later_{uuid.uuid4().hex[:8]}")
    logger.propagate = False
    handler = Rendering()
    logger.addHandler(handler)
    capfd.readouterr()
    try:
        try:
            raise RuntimeError(f"refused {SECRET}")
        except RuntimeError:
            logger.exception("%s %s", SECRET)
    finally:
        logger.removeHandler(handler)
    err = capfd.readouterr().err
    assert len(rendered) == 1 and rendered[0].endswith("RuntimeError: refused [SECRET]"), rendered
    assert err.count("--- Logging error ---") == 1 and SECRET not in err


def test_a_records_stack_is_masked_too(sdk_logger):
    # The stack text holds source lines, here one with a registered secret.
    register_secret("sdk-stack-secret-8f2e61")
    sdk_logger.warning("here", stack_info=True)  # sdk-stack-secret-8f2e61
    seen = sdk_logger.handler.seen
    assert seen[0].startswith("here\nStack (most recent call last):") and "# [SECRET]" in seen[0]
    assert "sdk-stack-secret-8f2e61" not in seen[0]
