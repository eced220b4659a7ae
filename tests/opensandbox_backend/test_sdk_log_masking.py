"""The OpenSandbox SDKs' log records (loggers `opensandbox`, `code_interpreter` and those
below them) reach every handler masked, whatever the application's logging setup, with one
masking per process."""

from __future__ import annotations

import logging
import subprocess
import sys
import textwrap
import uuid

import pytest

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
from velk_tools.code_interpreter.code_template import opensandbox_template_builder as otb
from velk_tools.code_interpreter.code_sandbox import opensandbox_sandbox  # noqa: F401  (installs the masking)
from velk_tools.code_interpreter.redaction import register_secret
NAME = "velk_tools.code_interpreter.code_sandbox.opensandbox_sandbox"
for _ in range(2):
    del sys.modules[NAME]
    importlib.import_module(NAME)
del sys.modules[otb.__name__]
importlib.import_module(otb.__name__)
factories, factory = 0, logging.getLogRecordFactory()
while type(factory).__name__ == "_SdkRecordFactory":
    factories, factory = factories + 1, factory.previous
print(factories, factory is logging.LogRecord, [type(m).__name__ for m in logging.getLogRecordFactory().masks])
register_secret("sdk-secret-4e1b9c7d2a")
logging.getLogger("opensandbox.made_later").warning("lost %s", "sdk-secret-4e1b9c7d2a")
otb._BUILD_SECRETS.set(("registry-pw-5c3a",))  # a build still running on the builder's first copy
logging.getLogger("opensandbox.sync.sandbox").warning("login %s refused", "registry-pw-5c3a")
"""


def test_a_later_import_replaces_the_earlier_masking():
    # Three copies of the sandbox module, then a second of the builder: one
    # factory in the chain, one builder filter among its masks, a warning with
    # no handler printed once by logging's last resort, and the credentials of
    # a build on the builder's first copy still masked.
    out = subprocess.run([sys.executable, "-c", REIMPORTS], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr[-3000:]
    assert out.stdout == "1 True ['_SdkLogFilter', 'RedactingFilter']\n"
    assert out.stderr == "lost [SECRET]\nlogin [SECRET] refused\n"


# --- a record that cannot be merged ------------------------------------------------------------


@pytest.mark.parametrize("msg, args, shown, under_exception", [
    ("%s %s", (SECRET,), "('[SECRET]',)", False),
    ("%(a)s %(b)s", ({"a": SECRET},), "{'a': '[SECRET]'}", False),
    (f"%d {SECRET}", (SECRET,), "('[SECRET]',)", True),
], ids=["two fields, one argument", "a mapping without the key", "%d of a str, under an exception"])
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


def test_a_records_stack_is_masked_too():
    # The stack text holds source lines, here one with a registered secret.
    register_secret("sdk-stack-secret-8f2e61")
    seen = []

    class Keep(logging.Handler):
        def emit(self, record):
            seen.append(self.format(record))

    logger = logging.getLogger(f"opensandbox.made_later_{uuid.uuid4().hex[:8]}")
    handler = Keep()
    logger.addHandler(handler)
    try:
        logger.warning("here", stack_info=True)  # sdk-stack-secret-8f2e61
    finally:
        logger.removeHandler(handler)
    assert seen[0].startswith("here\nStack (most recent call last):") and "# [SECRET]" in seen[0]
    assert "sdk-stack-secret-8f2e61" not in seen[0]
