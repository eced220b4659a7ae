"""Tests of the velk_core sibling package: masking rules, mask_text, LoggerManager."""

from __future__ import annotations

import functools
import logging
import random
import re
import time

import pytest

from velk_core.logging import LoggerManager
from velk_core.masking.rules import BuiltInMaskingRule, CompiledMaskingRule, MaskingRule
from velk_core.masking.text import MaskingRuleError, mask_text

# Fake credentials are assembled from fragments so that no scanner mistakes this
# file for a leak.
HEX40 = "0123456789abcdef" * 2 + "01234567"
ALNUM36 = "a1B2c3D4e5" * 3 + "f6G7h8"
OPENAI = "sk-" + "proj-" + "Ab3dEf6hIj9kLm2nOp5qRs8tUv1wXy4z"
ANTHROPIC = "sk-" + "ant-api03-" + "Zx9" * 10
OPENROUTER = "sk-" + "or-v1-" + HEX40 + "abcdef0123456789abcdef01"
AWS_KEY_ID = "AKIA" + "IOSFODNN7EXAMPLE"
AWS_SECRET = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"
GH_CLASSIC = "ghp" + "_" + ALNUM36
GH_FINE = "github" + "_pat_" + "11ABCDEFG0" + "a1b2c3d4e5f6" + "_" + "Z9y8X7w6V5" * 6
GOOGLE = "AIza" + "SyA1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6Q"
HF = "hf" + "_" + "AbCdEfGhIjKlMnOpQrStUvWxYz12345678"
SLACK = "xoxb" + "-123456789012-1234567890123-" + "AbCdEfGhIjKlMnOpQrStUvWx"
JWT = "eyJhbGciOiJIUzI1NiJ9" + "." + "eyJzdWIiOiIxMjM0NTY3ODkwIn0" + "." + "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"
E2B = "e2b" + "_" + HEX40
PEM = (
    "-----BEGIN RSA PRIVATE KEY-----\n"
    "MIIEowIBAAKCAQEA7bq9Xz\nQ2hP+u1dA/4fF==\n"
    "-----END RSA PRIVATE KEY-----"
)

COMPILED = {member: CompiledMaskingRule.from_masking_rule(member) for member in BuiltInMaskingRule}
ALL_RULES = list(COMPILED.values())


def redacted(member: BuiltInMaskingRule) -> str:
    return f"[REDACTED:{member.name}]"


R = BuiltInMaskingRule

# (rule, text, exact masked text)
MUST_MASK = [
    (R.PRIVATE_KEY_BLOCK, f"key:\n{PEM}\nend", f"key:\n{redacted(R.PRIVATE_KEY_BLOCK)}\nend"),
    (R.PRIVATE_KEY_BLOCK, "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNz", redacted(R.PRIVATE_KEY_BLOCK)),
    (R.PRIVATE_KEY_BLOCK, "-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----", redacted(R.PRIVATE_KEY_BLOCK)),
    (R.AUTHORIZATION_HEADER, "Authorization: Bearer abcdef123456", "Authorization: Bearer [REDACTED:AUTHORIZATION_HEADER]"),
    (R.AUTHORIZATION_HEADER, "{'authorization': 'Basic dXNlcjpwYXNz'}", "{'authorization': 'Basic [REDACTED:AUTHORIZATION_HEADER]'}"),
    (R.AUTHORIZATION_HEADER, '"Proxy-Authorization": "tokenvalue99"', '"Proxy-Authorization": "[REDACTED:AUTHORIZATION_HEADER]"'),
    (R.BEARER_TOKEN, f"sent Bearer {JWT} upstream", f"sent Bearer {redacted(R.BEARER_TOKEN)} upstream"),
    (R.BEARER_TOKEN, "bearer abc123def456", "bearer [REDACTED:BEARER_TOKEN]"),
    (R.BEARER_TOKEN, "Bearer aBcDeFgHiJkLmNoPqRsTuV", "Bearer [REDACTED:BEARER_TOKEN]"),
    (R.BASIC_CREDENTIALS, "-H 'Basic dXNlcjpwYXNzd29yZA=='", "-H 'Basic [REDACTED:BASIC_CREDENTIALS]'"),
    (R.BASIC_CREDENTIALS, "Basic YWxhZGRpbjpvcGVuc2VzYW1l", "Basic [REDACTED:BASIC_CREDENTIALS]"),
    (R.CONN_STRING_CREDS, "Server=db;User Id=sa;Password=hunter2!;Encrypt=true", "Server=db;User Id=sa;Password=[REDACTED:CONN_STRING_CREDS];Encrypt=true"),
    (R.CONN_STRING_CREDS, "DRIVER={ODBC};UID=sa;PWD={p@ss;word}", "DRIVER={ODBC};UID=sa;PWD=[REDACTED:CONN_STRING_CREDS]"),
    (R.CONN_STRING_CREDS, "AccountName=acct;AccountKey=c2VjcmV0+a2V5==;EndpointSuffix=core.windows.net", "AccountName=acct;AccountKey=[REDACTED:CONN_STRING_CREDS];EndpointSuffix=core.windows.net"),
    (R.AWS_SIGV4_QS, "https://b.s3.amazonaws.com/k?X-Amz-Credential=AKIA%2F20240101&X-Amz-Signature=ab12cd&X-Amz-Date=1",
     "https://b.s3.amazonaws.com/k?X-Amz-Credential=[REDACTED:AWS_SIGV4_QS]&X-Amz-Signature=[REDACTED:AWS_SIGV4_QS]&X-Amz-Date=1"),
    (R.AWS_SIGV4_QS, "x-amz-security-token: FwoGZXIvYXdzEJr", "x-amz-security-token: [REDACTED:AWS_SIGV4_QS]"),
    (R.AWS_SIGV4_QS, "SignedHeaders=host, Signature=" + "ab" * 32, "SignedHeaders=host, Signature=[REDACTED:AWS_SIGV4_QS]"),
    (R.E2B_KEY, f"E2B_API_KEY={E2B}", "E2B_API_KEY=[REDACTED:E2B_KEY]"),
    (R.OPENAI_KEY, f"Incorrect API key provided: {OPENAI}.", "Incorrect API key provided: [REDACTED:OPENAI_KEY]."),
    (R.ANTHROPIC_KEY, f"x-api-key {ANTHROPIC}", "x-api-key [REDACTED:ANTHROPIC_KEY]"),
    (R.OPENROUTER_KEY, f"key={OPENROUTER}", "key=[REDACTED:OPENROUTER_KEY]"),
    (R.AWS_ACCESS_KEY_ID, f"access key {AWS_KEY_ID} denied", "access key [REDACTED:AWS_ACCESS_KEY_ID] denied"),
    (R.AWS_SECRET_KEY, f"aws_secret_access_key = {AWS_SECRET}", "aws_secret_access_key = [REDACTED:AWS_SECRET_KEY]"),
    (R.AWS_SECRET_KEY, f'{{"SecretAccessKey": "{AWS_SECRET}"}}', '{"SecretAccessKey": "[REDACTED:AWS_SECRET_KEY]"}'),
    (R.GITHUB_PAT_CLASSIC, f"token {GH_CLASSIC} expired", "token [REDACTED:GITHUB_PAT_CLASSIC] expired"),
    (R.GITHUB_PAT_FINE, f"GH={GH_FINE}", "GH=[REDACTED:GITHUB_PAT_FINE]"),
    (R.GOOGLE_API_KEY, f"?key={GOOGLE}&alt=json", "?key=[REDACTED:GOOGLE_API_KEY]&alt=json"),
    (R.HUGGINGFACE_TOKEN, f"HF_TOKEN={HF}", "HF_TOKEN=[REDACTED:HUGGINGFACE_TOKEN]"),
    (R.SLACK_TOKEN, f"slack {SLACK} ok", "slack [REDACTED:SLACK_TOKEN] ok"),
    (R.SLACK_TOKEN, "https://hooks.slack.com/services/T0123ABCD/B0123ABCD/abcdEFGH1234ijkl",
     "https://hooks.slack.com/services/[REDACTED:SLACK_TOKEN]"),
    (R.JWT, f"session={JWT};", "session=[REDACTED:JWT];"),
    (R.GENERIC_CREDENTIAL_KV, "login password=hunter2 user=bob", "login password=[REDACTED:GENERIC_CREDENTIAL_KV] user=bob"),
    (R.GENERIC_CREDENTIAL_KV, '{"client_secret": "s3cr3t \\" x", "id": 1}', '{"client_secret": "[REDACTED:GENERIC_CREDENTIAL_KV]", "id": 1}'),
    (R.GENERIC_CREDENTIAL_KV, "Config(api_key='abc', url='u')", "Config(api_key='[REDACTED:GENERIC_CREDENTIAL_KV]', url='u')"),
    (R.GENERIC_CREDENTIAL_KV, "db_password: hunter2", "db_password: [REDACTED:GENERIC_CREDENTIAL_KV]"),
    (R.GENERIC_CREDENTIAL_KV, "X-Api-Key: abc123", "X-Api-Key: [REDACTED:GENERIC_CREDENTIAL_KV]"),
    (R.GENERIC_CREDENTIAL_KV, "GET /cb?access_token=zz9&state=1", "GET /cb?access_token=[REDACTED:GENERIC_CREDENTIAL_KV]&state=1"),
    (R.GENERIC_CREDENTIAL_KV, "password=ab%(part)s user=%(u)s", "password=[REDACTED:GENERIC_CREDENTIAL_KV] user=%(u)s"),
    (R.EMAIL, "contact jane.doe+ops@mail.example.co.uk now", "contact [REDACTED:EMAIL] now"),
    (R.EMAIL, "<bob@example.com>", "<[REDACTED:EMAIL]>"),
]

# (rule, text that the rule must leave unchanged)
MUST_NOT_MASK = [
    (R.PRIVATE_KEY_BLOCK, "-----BEGIN PUBLIC KEY-----\nMIIBIjANBg\n-----END PUBLIC KEY-----"),
    (R.PRIVATE_KEY_BLOCK, "-----BEGIN CERTIFICATE-----\nMIIC\n-----END CERTIFICATE-----"),
    (R.AUTHORIZATION_HEADER, "authorization failed for user bob"),
    (R.AUTHORIZATION_HEADER, "Authorization: Bearer [SECRET]"),
    (R.AUTHORIZATION_HEADER, "missing header Authorization: Bearer"),
    (R.BEARER_TOKEN, "Bearer authentication is required"),
    (R.BEARER_TOKEN, "Bearer [REDACTED:AUTHORIZATION_HEADER]"),
    (R.BASIC_CREDENTIALS, "basic settings are fine"),
    (R.BASIC_CREDENTIALS, "Basic functionality works"),
    (R.CONN_STRING_CREDS, "password=hunter2"),
    (R.CONN_STRING_CREDS, "Server=db;Database=app;User Id=sa;"),
    (R.AWS_SIGV4_QS, "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Date=20240101T000000Z"),
    (R.E2B_KEY, "e2b_sandbox_template_id = 'base'"),
    (R.OPENAI_KEY, f"use {ANTHROPIC} or {OPENROUTER}, task-runner, scikit-learn, sk-short1"),
    (R.ANTHROPIC_KEY, "sk-ant-short"),
    (R.OPENROUTER_KEY, "sk-or-v1-abc"),
    (R.AWS_ACCESS_KEY_ID, "AKIAIOSFODNN7 is too short; XAKIAIOSFODNN7EXAMPLE; AKIAIOSFODNN7EXAMPLEXX"),
    (R.AWS_SECRET_KEY, f"commit {HEX40} of secret santa; secret_key = short"),
    (R.GITHUB_PAT_CLASSIC, "ghp_short and the_ghp_ prefix"),
    (R.GITHUB_PAT_FINE, "github_pat_ is the prefix"),
    (R.GOOGLE_API_KEY, "AIza too short AIzaSyA1b2"),
    (R.HUGGINGFACE_TOKEN, "hf_hub_download(repo_id='x') and hf_transfer_enabled"),
    (R.SLACK_TOKEN, "xoxb- and slack://xoxb"),
    (R.JWT, "eyJhbGci alone, eyJ.eyJ.x"),
    (R.GENERIC_CREDENTIAL_KV, "def connect(host: str, password: str) -> None:"),
    (R.GENERIC_CREDENTIAL_KV, "    token = make_v2_token(user); secret = cache[k1]"),
    (R.GENERIC_CREDENTIAL_KV, "client = Client(api_key=api_key, token=self.token)"),
    (R.GENERIC_CREDENTIAL_KV, "max_tokens=1024, total_tokens: 55, tokenizer=bpe"),
    (R.GENERIC_CREDENTIAL_KV, "password=None token: null secret=*** api_key=${API_KEY} pwd=<your-password>"),
    (R.GENERIC_CREDENTIAL_KV, "Invalid value for password: too short"),
    (R.GENERIC_CREDENTIAL_KV, "KeyError: 'token'"),
    (R.GENERIC_CREDENTIAL_KV, "password=[REDACTED:CONN_STRING_CREDS] token=[SECRET]"),
    (R.GENERIC_CREDENTIAL_KV, "password=%(pw)s token=fmt%(k)s(x) secret=build%(n)"),
    (R.EMAIL, "pip install pkg@1.2.3 and @pytest.fixture and a @ b"),
    (R.EMAIL, "x = matrix @ weights.T"),
]


@pytest.mark.parametrize(("member", "text", "expected"), MUST_MASK)
def test_builtin_rule_masks(member: BuiltInMaskingRule, text: str, expected: str) -> None:
    assert COMPILED[member].apply(text) == expected


@pytest.mark.parametrize(("member", "text"), MUST_NOT_MASK)
def test_builtin_rule_leaves_ordinary_text(member: BuiltInMaskingRule, text: str) -> None:
    assert COMPILED[member].apply(text) == text


def test_every_builtin_rule_is_covered_by_both_tables() -> None:
    assert {m for m, *_ in MUST_MASK} == set(BuiltInMaskingRule)
    assert {m for m, _ in MUST_NOT_MASK} == set(BuiltInMaskingRule)


def test_builtin_members_and_their_rules() -> None:
    assert [m.name for m in BuiltInMaskingRule] == [
        "PRIVATE_KEY_BLOCK", "AUTHORIZATION_HEADER", "BEARER_TOKEN", "BASIC_CREDENTIALS",
        "CONN_STRING_CREDS", "AWS_SIGV4_QS", "E2B_KEY", "OPENAI_KEY", "ANTHROPIC_KEY",
        "OPENROUTER_KEY", "AWS_ACCESS_KEY_ID", "AWS_SECRET_KEY", "GITHUB_PAT_CLASSIC",
        "GITHUB_PAT_FINE", "GOOGLE_API_KEY", "HUGGINGFACE_TOKEN", "SLACK_TOKEN", "JWT",
        "GENERIC_CREDENTIAL_KV", "EMAIL",
    ]
    for member in BuiltInMaskingRule:
        assert member.pattern == member.value
        assert member.rule == MaskingRule(name=member.name, pattern=member.value)
        assert COMPILED[member].name == member.name


def test_pipeline_masks_a_log_line_and_is_idempotent() -> None:
    text = (
        f"POST failed: Authorization: Bearer {JWT}; key={OPENAI}; "
        f"aws {AWS_KEY_ID} aws_secret_access_key={AWS_SECRET}; password=\"pa ss\"; mail ops@example.com; status=500"
    )
    once = mask_text(text, ALL_RULES)
    for secret in (JWT, OPENAI, AWS_KEY_ID, AWS_SECRET, "pa ss", "ops@example.com"):
        assert secret not in once
    assert "status=500" in once and once.startswith("POST failed: Authorization: Bearer [REDACTED:")
    assert mask_text(once, ALL_RULES) == once


def test_custom_rule_replacement_and_secret_groups() -> None:
    whole = CompiledMaskingRule.from_masking_rule(MaskingRule(name="PIN", pattern=r"\b\d{4}\b"))
    custom = CompiledMaskingRule.from_masking_rule(
        MaskingRule(name="PIN", pattern=r"pin=(?P<secret>\d+)", replacement=r"\1***")
    )
    two = CompiledMaskingRule.from_masking_rule(
        MaskingRule(name="PAIR", pattern=r"(?P<secret_a>\w+):(?P<secret_b>\w+)@")
    )
    assert mask_text("pin 1234 ok", [whole]) == "pin [REDACTED:PIN] ok"
    assert mask_text("pin=42;", [custom]) == r"pin=\1***;"
    assert mask_text("u:p@h", [two]) == "[REDACTED:PAIR]:[REDACTED:PAIR]@h"
    assert mask_text("no match", []) == "no match"


# ---------------------------------------------------------------- linear time

SIZE = 256 * 1024
GENERIC_SHAPES = ["a", "0", "-", ".", " ", "=", ":", "@", '"', "a-", "a@"]
NEAR_MISSES = {
    R.PRIVATE_KEY_BLOCK: ["-----BEGIN ", "-----BEGIN PRIVATE KEY-----", "-----BEGIN RSA PRIVATE KEY-----\nMII"],
    R.AUTHORIZATION_HEADER: ["authorization:", "Authorization: Bearer ", "authorization=abc"],
    R.BEARER_TOKEN: ["Bearer ", "bearer a", "Bearer aaaaaaaaaaaaaaaaaaa."],
    R.BASIC_CREDENTIALS: ["Basic ", "Basic dXNl", "Basic aaaaaaaaa"],
    R.CONN_STRING_CREDS: ["password=", "; Password=", "Pwd={", "password=\""],
    R.AWS_SIGV4_QS: ["x-amz-credential=", " Signature=0", "X-Amz-Signature:"],
    R.E2B_KEY: ["e2b_", "e2b_a"],
    R.OPENAI_KEY: ["sk-", "sk-a", "sk-proj-"],
    R.ANTHROPIC_KEY: ["sk-ant-", "sk-ant-a"],
    R.OPENROUTER_KEY: ["sk-or-", "sk-or-a"],
    R.AWS_ACCESS_KEY_ID: ["AKIA", "AKIAAAAAAAAAAAAAAAA"],
    R.AWS_SECRET_KEY: ["aws_secret_access_key=", "secret_key = a", "AWS_SECRET_KEY:="],
    R.GITHUB_PAT_CLASSIC: ["ghp_", "ghp_a"],
    R.GITHUB_PAT_FINE: ["github_pat_", "github_pat_a"],
    R.GOOGLE_API_KEY: ["AIza", "AIzaA"],
    R.HUGGINGFACE_TOKEN: ["hf_", "hf_a"],
    R.SLACK_TOKEN: ["xoxb-", "hooks.slack.com/services/", "hooks.slack.com/services/T0/"],
    R.JWT: ["eyJ", "eyJa.", "eyJaaaaa.eyJaaaaa"],
    R.GENERIC_CREDENTIAL_KV: ["password=", "password: ", "token=\"", "api_key: '\\", "passwordpassword", "a_token=a"],
    R.EMAIL: ["a@a.", "a.a@", "x@a-a.", "a@aa.a1", "a@" + "a" * 70],
}


@functools.cache
def _fill(seed: str) -> str:
    return (seed * (SIZE // len(seed) + 1))[:SIZE]


@functools.cache
def _mixed() -> str:
    chunks = GENERIC_SHAPES + [seed for seeds in NEAR_MISSES.values() for seed in seeds]
    rng = random.Random(1234)
    return "".join(rng.choice(chunks) for _ in range(SIZE // 4))[:SIZE]


def _timed(rule, text) -> float:
    started = time.perf_counter()
    rule.apply(text)
    return time.perf_counter() - started


# Linear time is judged by growth, not by a clock limit: the same input eight
# times longer may take about eight times as long (a budget of 24 times, plus
# 50 ms for timer noise on tiny inputs), where a rule that backtracks
# quadratically takes 64 times as long. Each size's fastest of three runs,
# interleaved, so that a busy machine slows both alike.
@pytest.mark.parametrize("member", list(BuiltInMaskingRule), ids=lambda m: m.name)
def test_builtin_rule_runs_in_linear_time_on_adversarial_input(member: BuiltInMaskingRule) -> None:
    rule = COMPILED[member]
    shapes = [*GENERIC_SHAPES, *NEAR_MISSES[member]]
    texts = [_fill(seed) for seed in shapes] + [_mixed()]
    for seed, text in zip([*shapes, "<mixed>"], texts, strict=True):
        short = text[: SIZE // 8]
        small = big = float("inf")
        for _ in range(3):
            small = min(small, _timed(rule, short))
            assert small < 10.0, f"{member.name} took {small:.2f}s on {SIZE // 8} characters of {seed!r}"
            big = min(big, _timed(rule, text))
        assert big < 24 * small + 0.05, (
            f"{member.name} took {big:.3f}s on {SIZE} characters of {seed!r}, {small:.3f}s on {SIZE // 8}")


# ---------------------------------------------------------------- errors


class _ExplodingPattern:
    groupindex: dict[str, int] = {}

    def sub(self, repl, text):  # noqa: ANN001 - stands in for re.Pattern.sub
        raise RuntimeError("regex engine failure")


def test_mask_text_wraps_a_failing_rule() -> None:
    broken = CompiledMaskingRule(name="BROKEN", pattern=_ExplodingPattern(), replacement="x")  # type: ignore[arg-type]
    with pytest.raises(MaskingRuleError) as info:
        mask_text("password=hunter2", [COMPILED[R.EMAIL], broken])
    assert info.value.rule_name == "BROKEN"
    assert isinstance(info.value.__cause__, RuntimeError)
    assert "hunter2" not in str(info.value)


@pytest.mark.parametrize(
    ("text", "rules"),
    [
        (None, ALL_RULES),
        (b"bytes", ALL_RULES),
        ("text", [R.EMAIL]),
        ("text", [MaskingRule(name="X", pattern="x")]),
        ("text", 42),
    ],
    ids=["none-text", "bytes-text", "uncompiled-member", "uncompiled-rule", "not-iterable"],
)
def test_mask_text_rejects_bad_input_with_masking_rule_error(text: object, rules: object) -> None:
    with pytest.raises(MaskingRuleError) as info:
        mask_text(text, rules)  # type: ignore[arg-type]
    assert info.value.__cause__ is not None


def test_rule_construction_errors() -> None:
    with pytest.raises(TypeError):
        CompiledMaskingRule.from_masking_rule("EMAIL")  # type: ignore[arg-type]
    with pytest.raises(ValueError) as info:
        CompiledMaskingRule.from_masking_rule(MaskingRule(name="BAD", pattern="(unclosed"))
    assert isinstance(info.value.__cause__, re.error)
    with pytest.raises(ValueError):
        MaskingRule(name="", pattern="x")


# ---------------------------------------------------------------- logging


def test_logger_manager_returns_the_standard_logger_untouched() -> None:
    name = "velk_core_tests.some.module"
    logger = LoggerManager().get_logger(name)
    assert logger is logging.getLogger(name)
    assert type(logger) is logging.Logger
    assert logger.handlers == [] and logger.filters == [] and logger.level == logging.NOTSET
    assert LoggerManager().get_logger(name) is logger
