"""The stage-attributed error family: stages, masking at construction, the transient verdict."""

import enum
import inspect
import itertools
import pickle

import pytest

from velk_tools.code_interpreter import errors
from velk_tools.code_interpreter import redaction
from velk_tools.code_interpreter.errors import (
    CodeInterpreterError,
    SandboxExecutionError,
    SandboxNotInitializedError,
    SandboxStartError,
    SandboxTerminateError,
    Stage,
    TemplateBuildError,
    _cause_chain,
)

SECRET = "velk-errors-test-secret-9f3b2c"
redaction.register_secret(SECRET)

PLAIN = [TemplateBuildError, SandboxStartError, SandboxExecutionError, SandboxTerminateError]
FAMILY = [CodeInterpreterError, *PLAIN, SandboxNotInitializedError]


def raised_from(error, cause):
    """Raise `error from cause` and return it, as a raise site would leave it."""
    try:
        raise error from cause
    except CodeInterpreterError as caught:
        return caught


def test_stage_values_in_order():
    assert issubclass(Stage, enum.StrEnum)
    assert [(m.name, m.value) for m in Stage] == [
        ("SNAPSHOT_RESOLVE", "snapshot_resolve"),
        ("CREATE", "create"),
        ("GET_INFO", "get_info"),
        ("EXECD_PROBE", "execd_probe"),
        ("JUPYTER_PROBE", "jupyter_probe"),
        ("INTERPRETER_INIT", "interpreter_init"),
        ("SESSION_START", "session_start"),
        ("PROCESS_START", "process_start"),
        ("TEMPLATE_BUILD", "template_build"),
        ("PACKAGE_INSTALL", "package_install"),
        ("EXECUTION", "execution"),
        ("TERMINATE", "terminate"),
        ("DOWNLOAD", "download"),
        ("NOT_INITIALIZED", "not_initialized"),
    ]
    assert Stage.CREATE == "create" and f"{Stage.CREATE}" == "create" and str(Stage.CREATE) == "create"
    assert Stage("create") is Stage.CREATE


@pytest.mark.parametrize("cls", FAMILY)
def test_family_layout(cls):
    assert issubclass(cls, RuntimeError)
    assert cls.__module__ == "velk_tools.code_interpreter.errors" and cls.__qualname__ == cls.__name__
    if cls is not CodeInterpreterError:
        assert cls.__bases__ == (CodeInterpreterError,)


@pytest.mark.parametrize("cls", [CodeInterpreterError, *PLAIN])
def test_construction_stores_stage_and_classifier(cls):
    def classify(exc):
        return False

    err = cls("went wrong", stage=Stage.CREATE, classifier=classify)
    assert (str(err), err.args, err.stage, err._classifier) == ("went wrong", ("went wrong",), Stage.CREATE, classify)
    assert vars(err) == {"stage": Stage.CREATE, "_classifier": classify}
    by_keyword = cls(message="m", stage="not-a-stage")
    assert by_keyword.args == ("m",) and by_keyword.stage == "not-a-stage" and by_keyword._classifier is None


@pytest.mark.parametrize("cls", [CodeInterpreterError, *PLAIN])
def test_stage_is_required_and_keyword_only(cls):
    with pytest.raises(TypeError):
        cls("no stage")
    with pytest.raises(TypeError):
        cls("positional stage", Stage.CREATE)


@pytest.mark.parametrize("cls", FAMILY)
def test_message_is_masked_at_construction(cls):
    kwargs = {} if cls is SandboxNotInitializedError else {"stage": Stage.CREATE}
    err = cls(f"provider said: token={SECRET} rejected", **kwargs)
    assert SECRET not in str(err) and "[SECRET]" in str(err)
    assert err.args == (str(err),)
    assert SECRET not in repr(err)


def test_masking_failure_gives_the_fallback(monkeypatch):
    from velk_core.masking.text import MaskingRuleError

    def broken(text, rules):
        raise MaskingRuleError("rule failed")

    monkeypatch.setattr(redaction, "mask_text", broken)
    err = SandboxStartError(f"bad {SECRET}", stage=Stage.CREATE)
    assert str(err) == "[REDACTION FAILED]" and err.args == ("[REDACTION FAILED]",)


def test_not_initialized_defaults():
    err = SandboxNotInitializedError()
    assert (str(err), err.stage, err._classifier) == ("Sandbox is not initialized", Stage.NOT_INITIALIZED, None)
    forced = SandboxNotInitializedError("custom", stage=Stage.CREATE)
    assert (str(forced), forced.stage) == ("custom", Stage.NOT_INITIALIZED)
    assert SandboxNotInitializedError(classifier=lambda exc: True).transient is True
    with pytest.raises(TypeError):
        SandboxNotInitializedError(unexpected=1)


# --- transient --------------------------------------------------------------


def chain_of(*causes, classifier=None):
    """An error whose explicit causes are `causes`, outermost first."""
    err = SandboxStartError("start failed", stage=Stage.CREATE, classifier=classifier)
    current = err
    for cause in causes:
        current.__cause__ = cause
        current = cause
    return err


@pytest.mark.parametrize(
    ("causes", "expected"),
    [
        ((), False),
        ((TimeoutError("slow"),), True),
        ((ConnectionResetError("reset"),), True),
        ((ValueError("wrapped"), ConnectionError("refused")), True),
        ((ValueError("a"), RuntimeError("b")), False),
        ((OSError("disk"),), False),
    ],
)
def test_default_classifier_walks_the_cause_chain(causes, expected):
    assert chain_of(*causes).transient is expected


def test_context_is_not_followed():
    try:
        try:
            raise TimeoutError("slow")
        except TimeoutError:
            raise SandboxStartError("start failed", stage=Stage.CREATE)
    except SandboxStartError as err:
        assert isinstance(err.__context__, TimeoutError) and err.__cause__ is None
        assert err.transient is False


def test_verdict_is_computed_on_every_read():
    err = SandboxStartError("start failed", stage=Stage.CREATE)
    assert err.transient is False
    assert raised_from(err, TimeoutError("slow")) is err
    assert err.transient is True
    err.__cause__ = None
    assert err.transient is False


def test_looping_chain_ends():
    first, second = ValueError("a"), ValueError("b")
    first.__cause__, second.__cause__ = second, first
    assert chain_of(first).transient is False
    second.__cause__ = second
    assert chain_of(first).transient is False


def test_custom_classifier_is_applied_in_chain_order_and_stops_early():
    seen = []

    def classify(exc):
        seen.append(exc)
        return isinstance(exc, KeyError)

    inner, middle = KeyError("k"), ValueError("v")
    middle.__cause__ = inner
    inner.__cause__ = TimeoutError("never reached")
    err = CodeInterpreterError("x", stage=Stage.CREATE, classifier=classify)
    err.__cause__ = middle
    assert err.transient is True
    assert seen == [err, middle, inner]


def test_classifier_true_for_the_error_itself():
    err = chain_of(ValueError("not transient"), classifier=lambda exc: isinstance(exc, SandboxStartError))
    assert err.transient is True


def test_falsy_classifier_falls_back_to_default():
    err = CodeInterpreterError("x", stage=Stage.CREATE, classifier=None)
    err.__cause__ = TimeoutError()
    assert err.transient is True


def test_transient_is_read_only():
    err = chain_of()
    with pytest.raises(AttributeError):
        err.transient = True


def test_classifier_errors_propagate():
    def broken(exc):
        raise LookupError("classifier broke")

    with pytest.raises(LookupError, match="classifier broke"):
        CodeInterpreterError("x", stage=Stage.CREATE, classifier=broken).transient


def test_default_classifier_is_looked_up_when_read(monkeypatch):
    calls = []
    monkeypatch.setattr(errors, "_default_classifier", lambda exc: calls.append(exc) or False)
    err = chain_of(ValueError("v"))
    assert err.transient is False
    assert calls == [err, err.__cause__]


def test_default_classifier_uses_the_base_sandbox_test():
    from velk_tools.code_interpreter.code_sandbox.base_sandbox import BaseSandbox

    assert errors._default_classifier(TimeoutError()) is BaseSandbox._is_transient_create_error(TimeoutError())
    assert errors._default_classifier(ConnectionRefusedError()) is True
    assert errors._default_classifier(RuntimeError()) is False
    wrapped = RuntimeError("outer")
    wrapped.__cause__ = TimeoutError()
    assert errors._default_classifier(wrapped) is False  # a single exception, not its chain


# --- _cause_chain -------------------------------------------------------------


def test_cause_chain_follows_causes_only():
    a, b, c = ValueError("a"), KeyError("b"), TimeoutError("c")
    a.__cause__, b.__cause__ = b, c
    b.__context__ = OSError("context")
    assert list(_cause_chain(a)) == [a, b, c]
    assert list(_cause_chain(None)) == []


def test_cause_chain_loops_and_self_cause():
    # Read through islice: a walk that loops fails the test instead of
    # hanging it (list() of the iterator would run forever in C).
    a, b = ValueError("a"), ValueError("b")
    a.__cause__, b.__cause__ = b, a
    assert list(itertools.islice(_cause_chain(a), 10)) == [a, b]
    a.__cause__ = a
    assert list(itertools.islice(_cause_chain(a), 10)) == [a]


def test_cause_chain_is_lazy():
    a, b = ValueError("a"), ValueError("b")
    a.__cause__ = b
    walk = _cause_chain(a)
    b.__cause__ = c = KeyError("added before the walk reaches it")
    assert next(walk) is a
    assert next(walk) is b
    assert next(walk) is c
    assert next(walk, None) is None


def test_cause_chain_reads_each_cause_when_the_walk_moves_on():
    a, b, c = ValueError("a"), ValueError("b"), KeyError("c")
    a.__cause__ = b
    walk = _cause_chain(a)
    assert next(walk) is a
    a.__cause__ = c  # changed after `a` was yielded, before the walk moved on
    assert list(walk) == [c]


def test_transient_classifier_alias():
    hint = errors.TransientClassifier
    assert hint.__args__ == (BaseException, bool)


def test_signatures():
    assert str(inspect.signature(CodeInterpreterError.__init__)) == (
        "(self, message: str, *, stage: 'Stage', "
        "classifier: collections.abc.Callable[[BaseException], bool] | None = None) -> None"
    )
    assert str(inspect.signature(SandboxNotInitializedError.__init__)) == (
        "(self, message: str = 'Sandbox is not initialized', **kwargs: 'Any') -> None"
    )


def never_transient(exc):
    return False


@pytest.mark.parametrize("cls", FAMILY, ids=lambda c: c.__name__)
# Protocols 3 and up: older ones rename TimeoutError to OSError for Python 2.
@pytest.mark.parametrize("protocol", [3, pickle.HIGHEST_PROTOCOL])
def test_errors_pickle_round_trip(cls, protocol):
    kwargs = {} if cls is SandboxNotInitializedError else {"stage": Stage.CREATE}
    plain = cls(f"failed with {SECRET}", **kwargs)
    chained = raised_from(cls("timed out", **kwargs), TimeoutError("slow"))
    classified = cls("x", classifier=never_transient, **kwargs)
    for error in (plain, chained, classified):
        copy = pickle.loads(pickle.dumps(error, protocol))
        assert type(copy) is cls and copy.args == error.args and str(copy) == str(error)
        assert SECRET not in str(copy)
        assert copy.stage is error.stage and copy._classifier is error._classifier
        assert copy.transient is error.transient
        assert vars(copy) == vars(error)
    assert chained.transient is True and isinstance(pickle.loads(pickle.dumps(chained)).__cause__, TimeoutError)
