"""Execution and session timeouts, upload paths and durations."""

import datetime
import inspect
import time

import pytest

from velk_tools.code_interpreter.code_sandbox import utils
from velk_tools.code_interpreter.code_sandbox.utils import (
    build_upload_path,
    calculate_duration_ms,
    resolve_sandbox_timeout,
    resolve_timeout,
)

MESSAGE = "sandbox timeout must be a positive number of seconds, got "


@pytest.mark.parametrize(
    ("args", "expected"),
    [((None,), 30), ((None, 5), 5), ((0,), None), ((-1,), None), ((0.5,), 0.5), ((45,), 45), ((None, "x"), "x")],
)
def test_resolve_timeout(args, expected):
    result = resolve_timeout(*args)
    assert result == expected and type(result) is type(expected)


def test_signatures():
    assert str(inspect.signature(resolve_timeout)) == (
        "(timeout: float | None, default: float | None = 30) -> float | None"
    )
    assert str(inspect.signature(resolve_sandbox_timeout)) == (
        "(sandbox_timeout: float | None = None, *, legacy_timeout: float | None = None, "
        "kwargs: 'dict[str, Any] | None' = None, legacy_key: str = 'timeout', default: int = 600) -> int"
    )
    assert str(inspect.signature(build_upload_path)) == (
        "(filename: str, upload_dir: str | None, default_dir: str | None) -> str"
    )


@pytest.mark.parametrize(
    ("kwargs", "expected"),
    [
        ({}, 600),
        ({"sandbox_timeout": 120}, 120),
        ({"sandbox_timeout": 90.9}, 90),
        ({"legacy_timeout": 300}, 300),
        ({"legacy_timeout": datetime.timedelta(minutes=5)}, 300),
        ({"sandbox_timeout": datetime.timedelta(seconds=61.5)}, 61),
        ({"sandbox_timeout": 1.0}, 1),
        ({"default": 42}, 42),
        ({"sandbox_timeout": 10**30}, 10**30),
    ],
)
def test_resolve_sandbox_timeout(kwargs, expected):
    result = resolve_sandbox_timeout(**kwargs)
    assert result == expected and type(result) is int


def test_legacy_keyword_is_always_popped():
    kwargs = {"timeout": 900, "other": 1}
    assert resolve_sandbox_timeout(120, kwargs=kwargs) == 120
    assert kwargs == {"other": 1}

    kwargs = {"timeout": 900, "other": 1}
    assert resolve_sandbox_timeout(kwargs=kwargs) == 900
    assert kwargs == {"other": 1}

    kwargs = {"timeout": None}
    assert resolve_sandbox_timeout(kwargs=kwargs) == 600
    assert kwargs == {}

    kwargs = {"timeout": 5, "lifetime": 77}
    assert resolve_sandbox_timeout(kwargs=kwargs, legacy_key="lifetime") == 77
    assert kwargs == {"timeout": 5}


@pytest.mark.parametrize(
    ("value", "shown"),
    [
        (0, "0"),
        (-5, "-5"),
        (0.5, "0.5"),
        (True, "True"),
        ("600", "'600'"),
        (float("inf"), "inf"),
        (float("-inf"), "-inf"),
        (float("nan"), "nan"),
        (datetime.timedelta(0), "0.0"),
        (datetime.timedelta(seconds=-3), "-3.0"),
    ],
)
def test_resolve_sandbox_timeout_rejects(value, shown):
    kwargs = {"timeout": 1}
    with pytest.raises(ValueError) as info:
        resolve_sandbox_timeout(value, kwargs=kwargs)
    assert str(info.value) == MESSAGE + shown
    assert info.value.__cause__ is None and info.value.__context__ is None
    assert kwargs == {}


def test_resolve_sandbox_timeout_all_none():
    with pytest.raises(ValueError, match=r"got None$"):
        resolve_sandbox_timeout(default=None)


@pytest.mark.parametrize(
    ("filename", "upload_dir", "default_dir", "expected"),
    [
        ("a.csv", None, "/files", "/files/a.csv"),
        ("a.csv", "/data/", "/files", "/data/a.csv"),
        ("a.csv", "/data///", None, "/data/a.csv"),
        ("a.csv", None, None, "a.csv"),
        ("a.csv", "", "/files", "a.csv"),
        ("a.csv", None, "", "a.csv"),
        ("tools/x.py", None, "/files", "/files/tools/x.py"),
        ("a.csv", None, "/", "/a.csv"),
        ("/abs.csv", "/data", None, "/data//abs.csv"),
    ],
)
def test_build_upload_path(filename, upload_dir, default_dir, expected):
    assert build_upload_path(filename, upload_dir, default_dir) == expected


def test_calculate_duration_ms(monkeypatch):
    monkeypatch.setattr(utils.time, "time", lambda: 101.2345)
    assert calculate_duration_ms(100.0) == 1234
    assert calculate_duration_ms(102.0) == -765  # truncated toward zero
    monkeypatch.undo()
    started = time.time() - 1.2345
    assert calculate_duration_ms(started) >= 1234
    assert type(calculate_duration_ms(time.time())) is int
