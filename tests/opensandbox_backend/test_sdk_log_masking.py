"""The OpenSandbox SDKs' log records (loggers `opensandbox`, `code_interpreter` and those
below them) reach every handler masked, whatever the application's logging setup (a record
factory that does not chain the masking's included), once each, with one masking per
process."""

from __future__ import annotations

import logging
import subprocess
import sys
import textwrap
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


@pytest.mark.parametrize("msg, args, shown, under_exception", [
    ("%s %s", (SECRET,), "('[SECRET]',)", False),
    ("%(a)s %(b)s", ({"a": SECRET},), "{'a': '[SECRET]'}", False),
    ("%(a)s %(b)s", ({"a": 1, SECRET: 2},), "{'a': '1', '[SECRET]': '2'}", False),
    (f"%d {SECRET}", (SECRET,), "('[SECRET]',)", True),
], ids=["two fields, one argument", "a mapping without the key", "a mapping's key",
        "%d of a str, under an exception"])
def test_a_record_that_cannot_be_merged_is_reported_masked(capfd, monkeypatch, msg, args, shown, under_exception):
    # `code_interpreter` is also a common name of an application's package: a
    # format mistake never raises into the caller; logging reports it as
    # usual, with no argument, no message part and no exception being handled
    # shown in the clear.
    register_secret(SECRET)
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
    err = capfd.readouterr().err
    assert err.count("--- Logging error ---") == 1, err
    assert f"\nArguments: {shown}\n" in err
    assert SECRET not in err
    if under_exception:
        assert "Message: '%d [SECRET]'" in err


def test_a_records_stack_is_masked_too(sdk_logger):
    # The stack text holds source lines, here one with a registered secret.
    register_secret("sdk-stack-secret-8f2e61")
    sdk_logger.warning("here", stack_info=True)  # sdk-stack-secret-8f2e61
    seen = sdk_logger.handler.seen
    assert seen[0].startswith("here\nStack (most recent call last):") and "# [SECRET]" in seen[0]
    assert "sdk-stack-secret-8f2e61" not in seen[0]
