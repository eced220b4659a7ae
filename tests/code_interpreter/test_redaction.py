"""Secret registry, text masking, exception renderers and the redacting logger."""

from __future__ import annotations

import json
import logging
import re
import threading
import traceback
import uuid

import pytest

from velk_core.masking.text import MaskingRuleError, mask_text
from velk_tools.code_interpreter import redaction
from velk_tools.code_interpreter.redaction import (
    REDACTION_FAILED,
    SECRET_PLACEHOLDER,
    format_error_chain,
    get_redacting_logger,
    qualified_type,
    redact,
    redacted_chain,
    redacted_message,
    redacted_traceback,
    register_secret,
)


def fresh_secret(prefix: str = "zq") -> str:
    """A value that no credential-shape rule matches, unique per call."""
    return prefix + uuid.uuid4().hex[:14]


@pytest.fixture
def empty_registry(monkeypatch):
    registry = redaction._SecretRegistry()
    monkeypatch.setattr(redaction, "_SECRETS", registry)
    return registry


@pytest.fixture
def failing_mask(monkeypatch):
    def fail(text, rules):
        raise MaskingRuleError("rule failed", rule_name="X")

    monkeypatch.setattr(redaction, "mask_text", fail)


class ListHandler(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records: list[logging.LogRecord] = []
        self.lines: list[str] = []
        self.setFormatter(logging.Formatter("%(levelname)s %(message)s"))

    def emit(self, record):
        self.records.append(record)
        self.lines.append(self.format(record))


@pytest.fixture
def log():
    logger = get_redacting_logger(f"velk_tools.tests.redaction.{uuid.uuid4().hex[:8]}")
    logger.setLevel(logging.DEBUG)
    logger.propagate = False
    handler = ListHandler()
    logger.addHandler(handler)
    yield logger, handler
    logger.removeHandler(handler)


# --- constants and rules ------------------------------------------------------


def test_constants():
    assert SECRET_PLACEHOLDER == "[SECRET]"
    assert REDACTION_FAILED == "[REDACTION FAILED]"
    assert redaction._MIN_REGISTERED_SECRET_LENGTH == 8


def test_rule_order():
    assert [rule.name for rule in redaction._PROVIDER_ERROR_RULES] == [
        "PRIVATE_KEY_BLOCK", "AUTHORIZATION_HEADER", "BEARER_TOKEN", "BASIC_CREDENTIALS",
        "CONN_STRING_CREDS", "URL_CREDENTIALS", "AWS_SIGV4_QS", "E2B_KEY", "OPENAI_KEY",
        "ANTHROPIC_KEY", "OPENROUTER_KEY", "AWS_ACCESS_KEY_ID", "AWS_SECRET_KEY",
        "GITHUB_PAT_CLASSIC", "GITHUB_PAT_FINE", "GOOGLE_API_KEY", "HUGGINGFACE_TOKEN",
        "SLACK_TOKEN", "JWT", "API_KEY", "QUOTED_CREDENTIAL_KV", "GENERIC_CREDENTIAL_KV", "EMAIL",
    ]
    assert isinstance(redaction._PROVIDER_ERROR_RULES, tuple)


def test_url_credentials_match_is_user_password_and_at_sign():
    url = "postgres://alice:pa55word@db.example.com:5432/app"
    match = re.search(redaction._URL_CREDENTIALS.pattern, url)
    assert match.group() == "alice:pa55word@"
    assert redact(url) == "postgres://[REDACTED:URL_CREDENTIALS]db.example.com:5432/app"


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        ("key sk-abc123 leaked", "key [REDACTED:API_KEY] leaked"),
        ("task-abcdefgh stays", "task-abcdefgh stays"),
        ("sk-abc is short", "sk-abc is short"),
        ("{'api_key': 'v1'}", "{[REDACTED:QUOTED_CREDENTIAL_KV]}"),
        ("{'X-Client_Secret': 'hidden value'}", "{[REDACTED:QUOTED_CREDENTIAL_KV]}"),
        ("{'PASSWD' : 'x'}", "{[REDACTED:QUOTED_CREDENTIAL_KV]}"),
        ("{'name': 'value'}", "{'name': 'value'}"),
    ],
)
def test_local_rules(text, expected):
    assert redact(text) == expected


# --- registry ------------------------------------------------------------------


def test_registry_is_plain_class_with_lock():
    cls = redaction._SecretRegistry
    assert cls.__bases__ == (object,)
    assert cls.__module__ == "velk_tools.code_interpreter.redaction"
    assert cls.__doc__ == "Configured secrets that every redaction masks by exact value"
    registry = cls()
    assert registry.values == ()
    assert isinstance(registry._lock, type(threading.Lock()))
    assert isinstance(redaction._SECRETS, cls)


@pytest.mark.parametrize("value", [None, "", "1234567"])
def test_rejected_values_leave_registry_unchanged(value):
    before = redaction._SECRETS.values
    assert register_secret(value) is None
    assert redaction._SECRETS.values is before


def test_eight_characters_is_registered_and_masked_everywhere():
    value = fresh_secret()[:8]
    register_secret(value)
    assert value in redaction._SECRETS.values
    assert redact(f"a {value} b {value}{value}") == "a [SECRET] b [SECRET][SECRET]"


def test_duplicate_registration_keeps_one_entry(empty_registry):
    value = fresh_secret()
    register_secret(value)
    register_secret(value)
    assert empty_registry.values == (value,)


def test_longest_first_and_snapshot_rebound(empty_registry):
    short = fresh_secret()
    long = short + "-extension"
    register_secret(short)
    first = empty_registry.values
    register_secret(long)
    assert first == (short,)  # the old snapshot is never mutated
    assert empty_registry.values == (long, short)
    assert redact(f"x {long} y {short}") == "x [SECRET] y [SECRET]"


def test_other_letter_case_is_left_to_rules():
    value = fresh_secret()
    register_secret(value)
    assert redact(value.upper()) == value.upper()


def test_empty_registry_hands_text_to_mask_text_unchanged(empty_registry, monkeypatch):
    calls = []

    def spy(text, rules):
        calls.append((text, rules))
        return mask_text(text, rules)

    monkeypatch.setattr(redaction, "mask_text", spy)
    assert redact("plain text") == "plain text"
    assert calls == [("plain text", redaction._PROVIDER_ERROR_RULES)]


def test_exact_values_are_replaced_before_mask_text(monkeypatch):
    value = fresh_secret()
    register_secret(value)
    seen = []
    monkeypatch.setattr(redaction, "mask_text", lambda text, rules: seen.append(text) or "masked")
    assert redact(f"<{value}>") == "masked"
    assert seen == ["<[SECRET]>"]


def test_masking_failure_returns_fallback(failing_mask):
    value = fresh_secret()
    register_secret(value)
    assert redact(f"has {value}") == "[REDACTION FAILED]"
    assert redact(f"has {value}", "custom") == "custom"
    assert redact(text=value, fallback="kw") == "kw"
    assert redacted_message(ValueError(f"boom {value}")) == "builtins.ValueError"
    assert redacted_chain(ValueError(value)) == "builtins.ValueError"
    assert redacted_traceback(ValueError(value)) == "builtins.ValueError"


def test_real_masking_error_for_non_text(empty_registry):
    # mask_text refuses anything but a string.
    assert redact(b"bytes") == "[REDACTION FAILED]"


def test_non_text_with_registered_value_raises(empty_registry):
    register_secret(fresh_secret())
    with pytest.raises(AttributeError):
        redact(12345)


def test_other_errors_of_mask_text_propagate(monkeypatch):
    error = RuntimeError("not a rule failure")

    def fail(text, rules):
        raise error

    monkeypatch.setattr(redaction, "mask_text", fail)
    with pytest.raises(RuntimeError) as info:
        redact("x")
    assert info.value is error


def test_concurrent_registration_loses_nothing(empty_registry):
    values = [[fresh_secret(f"t{i}") for _ in range(40)] for i in range(8)]
    barrier = threading.Barrier(len(values))

    def worker(batch):
        barrier.wait()
        for value in batch:
            register_secret(value)

    threads = [threading.Thread(target=worker, args=(batch,)) for batch in values]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    registered = empty_registry.values
    assert sorted(registered) == sorted(v for batch in values for v in batch)
    assert [len(v) for v in registered] == sorted((len(v) for v in registered), reverse=True)


# --- exception renderers ---------------------------------------------------------


class Outer:
    class InnerError(Exception):
        pass


def raised(exc):
    try:
        raise exc
    except BaseException as caught:
        return caught


@pytest.mark.parametrize(
    ("error", "expected"),
    [
        (ValueError("x"), "builtins.ValueError"),
        (Outer.InnerError(), f"{__name__}.Outer.InnerError"),
        (MaskingRuleError("m"), "velk_core.masking.text.MaskingRuleError"),
    ],
)
def test_qualified_type(error, expected):
    assert qualified_type(error) == expected


def chain_from():
    try:
        try:
            raise KeyError("inner")
        except KeyError as inner:
            raise ValueError("outer") from inner
    except ValueError as outer:
        return outer


def chain_context():
    try:
        try:
            raise KeyError("inner")
        except KeyError:
            raise ValueError("outer")
    except ValueError as outer:
        return outer


def chain_suppressed():
    try:
        try:
            raise KeyError("inner")
        except KeyError:
            raise ValueError("outer") from None
    except ValueError as outer:
        return outer


def chain_self_loop():
    error = ValueError("loop")
    error.__cause__ = error
    return error


def chain_mutual_loop():
    a, b = ValueError("a"), TypeError("b")
    a.__cause__, b.__cause__ = b, a
    return a


@pytest.mark.parametrize(
    ("make", "expected"),
    [
        (chain_from, "ValueError: outer\ncaused by KeyError: 'inner'"),
        (chain_context, "ValueError: outer\ncaused by KeyError: 'inner'"),
        (chain_suppressed, "ValueError: outer"),
        (chain_self_loop, "ValueError: loop"),
        (chain_mutual_loop, "ValueError: a\ncaused by TypeError: b"),
        (lambda: ValueError(), "ValueError: "),
        (lambda: Outer.InnerError("n"), "Outer.InnerError: n"),
        (lambda: None, ""),
    ],
)
def test_format_error_chain(make, expected):
    assert format_error_chain(make()) == expected


def test_cause_is_followed_even_with_context_suppressed():
    error = ValueError("outer")
    error.__context__ = KeyError("ctx")
    error.__cause__ = TypeError("cause")
    error.__suppress_context__ = True
    assert format_error_chain(error) == "ValueError: outer\ncaused by TypeError: cause"


def test_redacted_chain_masks_the_cause():
    value = fresh_secret()
    register_secret(value)
    try:
        try:
            raise ConnectionError(f"auth {value} refused")
        except ConnectionError as inner:
            raise RuntimeError("create failed") from inner
    except RuntimeError as outer:
        error = outer
    assert redacted_chain(error) == "RuntimeError: create failed\ncaused by ConnectionError: auth [SECRET] refused"
    assert redacted_message(error) == "create failed"
    assert value in str(error.__cause__)  # the exception itself is untouched


def test_broken_str_propagates():
    class Broken(Exception):
        def __str__(self):
            raise RuntimeError("no str")

    for render in (redacted_message, format_error_chain, redacted_chain):
        with pytest.raises(RuntimeError, match="no str"):
            render(Broken())


def test_traceback_of_unraised_exception_is_its_last_line():
    assert redacted_traceback(ValueError("boom")) == "ValueError: boom"


def test_traceback_is_masked_with_chain():
    value = fresh_secret()
    register_secret(value)
    error = chain_from()
    error.args = (f"outer {value}",)
    text = redacted_traceback(error)
    assert value not in text
    assert text.startswith("Traceback (most recent call last):")
    assert "The above exception was the direct cause of the following exception:" in text
    assert text.endswith("ValueError: outer [SECRET]")


# --- redacting logger -------------------------------------------------------------


def test_filter_class():
    f = redaction._REDACTING_FILTER
    assert isinstance(f, redaction.RedactingFilter)
    assert issubclass(redaction.RedactingFilter, logging.Filter)
    assert f.name == ""
    assert redaction.RedactingFilter.__doc__ == (
        "Mask secrets in a record's message and traceback before any handler sees it."
    )


def test_arguments_are_merged_and_masked(log):
    logger, handler = log
    value = fresh_secret()
    register_secret(value)
    logger.info("token %s for %r", value, "user")
    (record,) = handler.records
    assert record.msg == "token [SECRET] for 'user'"
    assert record.args is None
    assert record.getMessage() == record.msg
    assert value not in handler.lines[0]


def test_object_message_becomes_masked_text(log):
    logger, handler = log
    value = fresh_secret()
    register_secret(value)
    logger.warning(KeyError(value))
    assert handler.records[0].msg == "'[SECRET]'"


def test_exception_record_gets_masked_traceback(log):
    logger, handler = log
    value = fresh_secret()
    register_secret(value)
    try:
        try:
            raise ConnectionError(f"key {value}")
        except ConnectionError as inner:
            raise RuntimeError("wrapped") from inner
    except RuntimeError as error:
        logger.error("failed", exc_info=error)
    (record,) = handler.records
    assert record.exc_info is None
    assert value not in record.exc_text
    assert "ConnectionError: key [SECRET]" in record.exc_text
    assert "direct cause" in record.exc_text
    assert handler.lines[0] == "ERROR failed\n" + record.exc_text


def test_record_without_exception_is_left_alone():
    for exc_info in (None, (None, None, None)):
        record = logging.LogRecord("n", logging.INFO, __file__, 1, "m", None, exc_info)
        record.exc_text = "kept"
        assert redaction._REDACTING_FILTER.filter(record) is True
        assert record.exc_info == exc_info
        assert record.exc_text == "kept"


def test_extra_fields_and_level_stay(log):
    logger, handler = log
    logger.debug("m", extra={"error_code": 7})
    (record,) = handler.records
    assert record.error_code == 7
    assert record.levelno == logging.DEBUG


def test_masking_failure_in_log(log, failing_mask):
    logger, handler = log
    logger.error("secret %s", "x", exc_info=ValueError("v"))
    (record,) = handler.records
    assert record.msg == "[REDACTION FAILED]"
    assert record.exc_text == "builtins.ValueError"


def test_unmergeable_record_raises():
    record = logging.LogRecord("n", logging.INFO, __file__, 1, "%d", ("x",), None)
    with pytest.raises(TypeError):
        redaction._REDACTING_FILTER.filter(record)


def test_filter_attached_once_and_shared():
    name = f"velk_tools.tests.redaction.{uuid.uuid4().hex[:8]}"
    first = get_redacting_logger(name)
    second = get_redacting_logger(name)
    other = get_redacting_logger(name + ".other")
    assert first is second is logging.getLogger(name)
    assert first.filters.count(redaction._REDACTING_FILTER) == 1
    assert other.filters == [redaction._REDACTING_FILTER]


# --- values that are not plain strings, and values as repr() shows them ---------


@pytest.mark.parametrize("value", [b"bytes-secret-1234", b"", bytearray(b"bytearray-secret"), 12345678901, 0, ["x" * 9]])
def test_non_str_secret_is_rejected_and_redaction_keeps_working(empty_registry, value, log):
    logger, handler = log
    with pytest.raises(TypeError) as info:
        register_secret(value)
    assert type(value).__qualname__ in str(info.value)
    assert repr(value) not in str(info.value)  # the value itself is never shown
    assert empty_registry.values == ()
    # Everything that redacts still works.
    assert redact("plain text") == "plain text"
    logger.warning("still %s", "logging")
    assert handler.records[-1].getMessage() == "still logging"
    from velk_tools.code_interpreter.errors import CodeInterpreterError, Stage

    assert str(CodeInterpreterError("still built", stage=Stage.CREATE)) == "still built"


def test_str_subclass_is_registered_as_a_plain_str(empty_registry):
    class Odd(str):
        def __len__(self):
            return 0

        def __hash__(self):
            raise AssertionError("hash of the caller's object")

    value = fresh_secret()
    register_secret(Odd(value))
    assert empty_registry.values == (value,) and type(empty_registry.values[0]) is str


def _error_renderings(secret):
    builders = [
        lambda: KeyError(secret),
        lambda: ValueError(secret.encode("utf-8", "surrogatepass")),
        lambda: ValueError((secret, 1)),
        lambda: ValueError([secret]),
        lambda: OSError(2, "No such file", secret),
        lambda: FileNotFoundError(2, "No such file", "a", 0, secret),
    ]
    for build in builders:
        try:
            raise build()
        except Exception as exc:
            yield redacted_message(exc)
            yield redacted_chain(exc)
            yield redacted_traceback(exc)


@pytest.mark.parametrize(
    "tail",
    ["'quote", '"dquote', "both'\"", "back\\slash", "new\nline", "tab\there", "nul\x00", "bell\x07", "del\x7f",
     "uni\u2028sep", "é-accent", "wide\U0001f600"],
)
def test_secret_shown_through_repr_is_masked(empty_registry, tail):
    secret = fresh_secret() + tail
    register_secret(secret)
    escaped = repr(secret)[1:-1]
    escaped_bytes = repr(secret.encode())[2:-1]
    for text in _error_renderings(secret):
        for form in {secret, escaped, escaped_bytes}:
            assert form not in text, (form, text)
        assert SECRET_PLACEHOLDER in text


# --- escaped forms inside larger renderings ------------------------------------------

MARK = "Mk7f3a"  # survives every escaping: its absence shows no form of the secret is left
ESCAPING_SECRETS = [MARK + "-single'quote", MARK + '-double"quote', MARK + "-both'\"\\back", MARK + "-tab\tand-\u00e9"]
LARGER_RENDERINGS = {
    "repr": lambda s: repr(s),
    "tuple repr": lambda s: repr((s, 1)),
    "repr, both quotes around": lambda s: repr({"text": s + " '\""}),
    "repr, single quote around": lambda s: repr([s + "'"]),
    "repr, double quote around": lambda s: repr([s + '"']),
    "json": lambda s: json.dumps({"a": s}),
    "json, no ascii escapes": lambda s: json.dumps({"a": s}, ensure_ascii=False),
    "json of a repr": lambda s: json.dumps({"e": repr((s, 1))}),
    "json of a repr, both quotes": lambda s: json.dumps({"e": repr({"t": s + " '\""})}),
    "repr of json": lambda s: repr(json.dumps({"a": s})),
    "repr of json, both quotes": lambda s: repr({"body": json.dumps(s) + "'"}),
    "http error body": lambda s: "HTTP 503: " + json.dumps({"message": f"boom ({s} repr={s!r})"}),
    "OSError path": lambda s: str(OSError(2, "No such file", s + "'\"")),
}


@pytest.mark.parametrize("secret", ESCAPING_SECRETS)
@pytest.mark.parametrize("render", LARGER_RENDERINGS.values(), ids=LARGER_RENDERINGS)
def test_secret_escaped_inside_a_larger_rendering_is_masked(empty_registry, secret, render):
    register_secret(secret)
    masked = redact(render(secret))
    assert MARK not in masked and SECRET_PLACEHOLDER in masked, masked


@pytest.mark.parametrize(
    "text", ["plain text", "quotes 'single' \"double\" \\back\\slash\ttab", json.dumps({"k": "v'\"\\"}), repr(("a'", 'b"'))]
)
def test_text_without_a_secret_is_unchanged_by_escaped_forms(empty_registry, text):
    register_secret(MARK + "-both'\"\\back")
    assert redact(text) == text


def test_secret_without_escapes_registers_itself_only(empty_registry):
    value = fresh_secret()
    register_secret(value)
    assert empty_registry.values == (value,)


# --- provider exceptions beneath a raised error --------------------------------------

CHAIN_SECRET = MARK + "-chain\\Secret'q\tZ9"
SHAPE = "sk-proj-Ch41nAbCdEfGhIjKlMnOpQrStUvWx"  # unregistered credential shape
LEAK = f"{CHAIN_SECRET} repr={CHAIN_SECRET!r} key={SHAPE}"


def _provider_exceptions():
    import botocore.exceptions
    import e2b
    import httpx
    from opensandbox.exceptions.sandbox import SandboxApiException, SandboxError

    request = httpx.Request("GET", "https://api.example.test/sandboxes")
    return {
        "str and tuple args": lambda: ValueError("rejected " + LEAK, (LEAK, 2)),
        "KeyError": lambda: KeyError(LEAK),
        "OSError fields": lambda: FileNotFoundError(2, "gone " + LEAK, LEAK, None, LEAK),
        "e2b": lambda: e2b.AuthenticationException("invalid API key (" + LEAK + ")", "second " + LEAK),
        "mapping argument": lambda: e2b.AuthenticationException("denied", {"api_key": LEAK, "n": (LEAK, 1)}),
        "opensandbox": lambda: SandboxApiException(
            "Create sandbox failed: " + LEAK, status_code=503,
            error=SandboxError("SCRIPTED", "no capacity " + LEAK), request_id="req-" + LEAK),
        "botocore": lambda: botocore.exceptions.ClientError(
            {"Error": {"Code": "AccessDenied", "Message": LEAK}}, "StartCodeInterpreterSession"),
        "httpx": lambda: httpx.HTTPStatusError(
            "503 for " + LEAK, request=request, response=httpx.Response(503, request=request)),
    }


def _raise_through_family(cause):
    """Raise an error of the family from `cause`, as the back ends do."""
    from velk_tools.code_interpreter.errors import SandboxStartError, Stage

    try:
        try:
            raise cause
        except Exception as caught:
            redaction._mask_exception_chain(caught)
            raise SandboxStartError(f"start failed: {caught}", stage=Stage.CREATE) from caught
    except SandboxStartError as err:
        return err


def _assert_renders_masked(error):
    rendered = "".join(traceback.format_exception(error))
    assert MARK not in rendered and "Ch41n" not in rendered, rendered
    assert SECRET_PLACEHOLDER in rendered


@pytest.mark.parametrize("name", list(_provider_exceptions()))
def test_provider_exception_chain_renders_masked(name):
    register_secret(CHAIN_SECRET)
    cause = _provider_exceptions()[name]()
    cause.add_note("note " + LEAK)
    cause_type = type(cause)
    error = _raise_through_family(cause)
    assert error.__cause__ is cause and type(cause) is cause_type
    _assert_renders_masked(error)


def test_chain_walk_masks_causes_and_contexts_and_stops_at_the_family():
    from velk_tools.code_interpreter.errors import CodeInterpreterError, Stage

    register_secret(CHAIN_SECRET)
    own = CodeInterpreterError("masked already", stage=Stage.CREATE)
    own_args = own.args
    inner = ConnectionError("inner " + LEAK)
    inner.__cause__ = own
    middle = TimeoutError("middle " + LEAK)
    middle.__context__ = inner
    outer = RuntimeError("outer " + LEAK)
    outer.__cause__ = middle
    middle.__cause__ = outer  # a loop ends the walk
    group = ExceptionGroup("group", [ValueError("member " + LEAK)])
    outer.__context__ = group
    redaction._mask_exception_chain(outer)
    for exc in (outer, middle, inner, group.exceptions[0]):
        assert MARK not in str(exc) and SECRET_PLACEHOLDER in str(exc)
    assert outer.__cause__ is middle and middle.__context__ is inner and inner.__cause__ is own
    assert own.args is own_args  # the family's own errors are left alone


@pytest.mark.parametrize("value", [None, "text", 3, ValueError])
def test_mask_exception_chain_takes_an_exception_or_none(value):
    if value is None:
        assert redaction._mask_exception_chain(None) is None
    else:
        with pytest.raises(TypeError):
            redaction._mask_exception_chain(value)


class _Detail:  # a plain error record of an SDK
    def __init__(self, message):
        self.code, self.message = "E1", message


class _Config:  # a live SDK object: never rewritten
    def __init__(self, api_key):
        self.api_key, self.headers = api_key, {"X-Key": api_key}


class _SdkError(Exception):
    def __init__(self, detail, config):
        super().__init__("sdk failed")
        self.detail, self.config = detail, config

    def __str__(self):
        return f"{super().__str__()} | {self.detail.message}"


def test_error_record_shown_by_str_is_masked_but_live_sdk_objects_are_not():
    register_secret(CHAIN_SECRET)
    config = _Config(CHAIN_SECRET)
    error = _raise_through_family(_SdkError(_Detail("denied " + LEAK), config))
    _assert_renders_masked(error)
    assert config.api_key == CHAIN_SECRET and config.headers == {"X-Key": CHAIN_SECRET}
