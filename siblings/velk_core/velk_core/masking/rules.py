"""Masking rules: named regular expressions that find credential-shaped text.

A rule is a name and a pattern in the standard ``re`` syntax. What a match is
replaced with:

* By default the text ``[REDACTED:<NAME>]``, ``<NAME>`` being the rule's name,
  so a reader still sees which kind of secret stood there. A rule may give its
  own ``replacement`` text; it is used literally (backslashes and group
  references are not expanded).
* If the pattern defines named groups called ``secret`` or ``secret_<anything>``,
  only the spans of those groups that took part in the match are replaced, and
  the rest of the match (a header name, a key, a scheme word, quotes) is kept.
  This is how the key/value and header rules keep ``password=`` or
  ``Authorization: Bearer`` readable and hide only the value. A pattern may
  hold several such groups, typically one per alternative.
* If the pattern has no such group, or none of them took part, the whole match
  is replaced.

The built-in patterns are written so that scanning is linear in the length of
the text, even on adversarial input: every match starts at a literal prefix or
behind a look-behind that forbids starting inside a token, loops run
possessively (``*+``, ``++``) or are bounded, and a loop is never followed by
something its own character class could also consume. They also refuse to mask
values that are already masked (``[REDACTED...]`` or ``[SECRET]``), so masking
twice gives the same text as masking once.
"""

from __future__ import annotations

import re
from dataclasses import dataclass, field
from enum import Enum

__all__ = ["BuiltInMaskingRule", "CompiledMaskingRule", "MaskingRule", "default_replacement"]

_SECRET_GROUP = re.compile(r"secret(?:_\w+)?")

# A value that is already masked (by a rule or by an exact-value placeholder)
# is left alone by the key/value and header rules.
_NOT_MASKED_I = r"(?!\[(?i:redacted|secret)\b)"


def default_replacement(name: str) -> str:
    """Return the text that replaces a match of the rule called ``name``."""
    return f"[REDACTED:{name}]"


@dataclass(frozen=True, slots=True, kw_only=True)
class MaskingRule:
    """A named masking rule, not yet compiled.

    Args:
        name: the rule's name; it appears in the default replacement text.
        pattern: a regular expression in the standard ``re`` syntax. Named
            groups ``secret`` / ``secret_<x>`` restrict the masked part of a
            match (see the module documentation).
        replacement: the literal text put in place of the masked part; None
            (the default) means ``[REDACTED:<name>]``.
    """

    name: str
    pattern: str
    replacement: str | None = None

    def __post_init__(self) -> None:
        if not isinstance(self.name, str) or not self.name:
            raise ValueError("a masking rule needs a non-empty string name")
        if not isinstance(self.pattern, str) or not self.pattern:
            raise ValueError(f"masking rule {self.name!r} needs a non-empty string pattern")
        if self.replacement is not None and not isinstance(self.replacement, str):
            raise TypeError(f"replacement of masking rule {self.name!r} must be a string or None")


# --------------------------------------------------------------------------
# Built-in patterns
# --------------------------------------------------------------------------

# PEM private keys of any algorithm ("RSA PRIVATE KEY", "OPENSSH PRIVATE KEY",
# "ENCRYPTED PRIVATE KEY", "PGP PRIVATE KEY BLOCK", ...). The body runs up to
# the next "-----" (base64 and header lines never hold five dashes); the END
# line is optional so a truncated key is masked up to the next dash run or the
# end of the text.
_PEM_LABEL = r"(?:[A-Z0-9]{1,20} ){0,3}PRIVATE KEY(?: BLOCK)?"
_PRIVATE_KEY_BLOCK = (
    r"-----BEGIN " + _PEM_LABEL + r"-----"
    r"[^-]*+(?:-(?!----)[^-]*+)*+"
    r"(?:-----END " + _PEM_LABEL + r"-----)?"
)

# "Authorization: <scheme> <credentials>" in header, JSON, mapping or
# key=value form (also Proxy-Authorization). Keeps the header name and a known
# scheme word; masks the credentials (at least 8 characters).
_AUTH_SCHEMES = r"(?:bearer|basic|token|digest|negotiate|ntlm|aws4-hmac-sha256|apikey|api-key|sso-key|key)"
_AUTHORIZATION_HEADER = (
    r"(?i)(?<![\w-])(?:proxy-)?authorization[\"']?[ \t]{0,8}[:=][ \t]{0,8}[\"']?"
    r"(?:" + _AUTH_SCHEMES + r"[ \t]{1,8})?+"
    r"(?P<secret>" + _NOT_MASKED_I + r"[^\s\"',;]{8,}+)"
)

# "Bearer <token>" anywhere (RFC 6750 token characters). The token must hold a
# digit, or be at least 20 characters long, so that prose such as
# "bearer authentication" is left alone. Keeps the word "Bearer".
_B64TOKEN = r"[A-Za-z0-9\-._~+/]"
_BEARER_TOKEN = (
    r"(?<![\w-])(?i:bearer)[ \t]{1,8}"
    r"(?P<secret>" + _NOT_MASKED_I + r"(?:(?=[A-Za-z\-._~+/]{0,256}+[0-9])" + _B64TOKEN + r"{8,}+"
    r"|" + _B64TOKEN + r"{20,}+)=*+)"
)

# "Basic <base64 user:password>": padded base64 of at least 8 characters
# holding a digit, "+", "/", "=" or an upper-case letter after the first
# character (so that "basic settings" stays). Keeps the word "Basic".
_B64 = r"[A-Za-z0-9+/]"
_BASIC_CREDENTIALS = (
    r"(?<![\w-])[Bb]asic[ \t]{1,8}"
    r"(?P<secret>(?=[A-Za-z]{0,256}+[0-9+/=]|[A-Za-z][a-z]{0,256}+[A-Z])"
    r"(?:" + _B64 + r"{4}){2,}+(?:" + _B64 + r"{2}==|" + _B64 + r"{3}=)?+)"
    r"(?![A-Za-z0-9+/=])"
)

# Password-like entries of a ";"-separated connection string (ADO.NET, ODBC,
# JDBC properties, Azure storage / Service Bus): Password, Pwd, Passwd,
# AccountKey, SharedAccessKey, SharedAccessSignature. The entry must follow a
# ";" or be followed by one. Keeps the key, masks the value (quoted, {braced}
# or up to the next ";").
_CONN_STRING_CREDS = (
    r"(?i)(?P<lead>;[ \t]{0,4})?(?<![\w-])"
    r"(?:password|pwd|passwd|accountkey|sharedaccesskey|sharedaccesssignature)[ \t]{0,4}=[ \t]{0,4}"
    r"(?P<secret>" + _NOT_MASKED_I + r"(?:\{[^{}\r\n]*+\}|\"[^\"\r\n]*+\"|'[^'\r\n]*+'|[^;\r\n\"'{}]{1,512}+))"
    r"(?(lead)|(?=[ \t]*;))"
)

# AWS Signature Version 4: the X-Amz-Credential, X-Amz-Signature and
# X-Amz-Security-Token values of a presigned URL (or of the same-named
# headers), and the 64-hex "Signature=" of an AWS4-HMAC-SHA256 authorization
# header. Keeps the parameter names.
_AWS_SIGV4_QS = (
    r"(?i)(?<![\w-])x-amz-(?:credential|signature|security-token)(?:=|:[ \t]{0,8})"
    r"(?P<secret>" + _NOT_MASKED_I + r"[^&\s\"'#<>,;]++)"
    r"|(?<=[\s,])(?i:signature)=(?P<secret_header>[0-9a-f]{64})(?![0-9A-Za-z])"
)

# Vendor API keys and tokens: whole-token matches, replaced whole.
_E2B_KEY = r"(?<![A-Za-z0-9_-])e2b_[A-Za-z0-9]{20,}+"
# "sk-..." and "sk-proj-..."/"sk-svcacct-..."/"sk-admin-..." keys, but not the
# Anthropic ("sk-ant-") and OpenRouter ("sk-or-") ones; at least 20 characters
# after "sk-", one of them a digit.
_OPENAI_KEY = r"(?<![A-Za-z0-9_-])sk-(?!ant-|or-)(?=[A-Za-z_-]{0,300}+[0-9])[A-Za-z0-9_-]{20,}+"
_ANTHROPIC_KEY = r"(?<![A-Za-z0-9_-])sk-ant-[A-Za-z0-9_-]{20,}+"
_OPENROUTER_KEY = r"(?<![A-Za-z0-9_-])sk-or-[A-Za-z0-9_-]{20,}+"
_AWS_ACCESS_KEY_ID = (
    r"(?<![A-Za-z0-9])(?:AKIA|ASIA|ABIA|ACCA|AGPA|AIDA|AIPA|ANPA|ANVA|APKA|AROA|ASCA)[A-Z0-9]{16}"
    r"(?![A-Za-z0-9])"
)
# A 40-character secret access key after a key such as aws_secret_access_key,
# AWS_SECRET_KEY, SecretAccessKey or secret_key. Unkeyed 40-character strings
# are left alone (commit hashes have that length). Keeps the key.
_AWS_SECRET_KEY = (
    r"(?i)(?<![a-z0-9])(?:aws[_-]?)?secret[_-]?(?:access[_-]?)?key[\"']?"
    r"[ \t]{0,8}(?::=|=>|[:=])[ \t]{0,8}[\"']?"
    r"(?P<secret>[a-z0-9/+]{40})(?![a-z0-9/+=])"
)
# Classic personal access tokens (ghp_) and GitHub's other classic-format
# tokens (gho_, ghu_, ghs_, ghr_).
_GITHUB_PAT_CLASSIC = r"(?<![A-Za-z0-9_])gh[pousr]_[A-Za-z0-9]{36,}+"
_GITHUB_PAT_FINE = r"(?<![A-Za-z0-9_])github_pat_[A-Za-z0-9_]{40,}+"
_GOOGLE_API_KEY = r"(?<![A-Za-z0-9_-])AIza[0-9A-Za-z_-]{35}(?![0-9A-Za-z_-])"
_HUGGINGFACE_TOKEN = r"(?<![A-Za-z0-9_])hf_[A-Za-z0-9]{30,}+"
# Bot/user/app/refresh tokens (xoxb-, xoxp-, xoxa-, xoxo-, xoxs-, xoxr-,
# xoxe-, xoxe.xoxp-, xapp-) and the secret path of an incoming-webhook URL.
_SLACK_TOKEN = (
    r"(?<![A-Za-z0-9_.-])(?:xox[abposr]|xoxe(?:\.xox[bp])?|xapp)-[A-Za-z0-9-]{10,}+"
    r"|(?<=hooks\.slack\.com/services/)[A-Za-z0-9]++/[A-Za-z0-9]++/[A-Za-z0-9]{8,}+"
)
# A signed JSON Web Token: base64url header and payload that both encode a JSON
# object (so start with "eyJ"), and a signature (empty for alg "none").
_JWT = r"(?<![A-Za-z0-9_-])eyJ[A-Za-z0-9_-]{5,}+\.eyJ[A-Za-z0-9_-]{5,}+\.[A-Za-z0-9_-]*+"

# Generic "<credential key> <separator> <value>": the key (optionally with a
# prefix such as "db_" or "X-") ends in password, passwd, passphrase, secret,
# secret_key, token, api_key, access_key, private_key, auth_key, signing_key or
# credential(s); the separator is ":", "=", ":=" or "=>". Keeps the key and any
# quotes, masks the value. To stay clear of ordinary code and prose:
# * a quoted value is always masked;
# * an unquoted value right after a tight "=" (key=value, as in query strings,
#   environment dumps and log fields) is masked unless it looks like code: a
#   call or index (``token=get_token()``), a digit-free name before ")"
#   (``f(password=pw)``), or a variable named like the key
#   (``api_key=api_key``, ``token=self.token``); a logging field inside it
#   (``password=ab%(name)s``) is a part of it, not a call;
# * any other unquoted value ("password: hunter2", "token = abc123") is masked
#   only when it holds a digit and is not a call or index, so
#   ``password: str`` or ``token = make_v2_token()`` stay;
# * None/null/true/false/undefined, "***", "<placeholder>", "${VAR}", "{{x}}",
#   "%(x)" and already masked values are never masked.
_KV_KEY = (
    r"(?<![\w.-])(?P<key>[\w.-]{0,40}?"
    r"(?:pass(?:word|wd|phrase)|secret(?:[_-]?key)?|token|api[_-]?key|access[_-]?key"
    r"|private[_-]?key|auth[_-]?key|signing[_-]?key|credentials?))[\"']?"
)
_KV_SEP = r"[ \t]{0,8}(?::=|=>|[:=])[ \t]{0,8}"
_KV_SKIP = (
    r"(?!(?:none|null|nil|true|false|undefined)(?![\w.-])|\[(?:redacted|secret)\b"
    r"|\*{3}|<[\w .-]{0,40}>|\$\{|\{\{|%\()"
)
_KV_BARE = r"[^\s\"'&,;()\[\]{}<>]"
# A value's character, or a logging field inside it (``ab%(name)s``: the field
# and the conversion after it, which code never writes so), a part of the value.
_KV_VALUE_CHAR = r"(?:%\([^\s()]{0,100}+\)(?=" + _KV_BARE + r")|" + _KV_BARE + r")"
# Code, not a value: a call or an index (``token = make_v2_token()``), a
# digit-free dotted name before a closing parenthesis (``password=pw)``), or a
# variable named like the key itself (``api_key=api_key``, ``token=self.token``).
_KV_CALL = r"(?!" + _KV_VALUE_CHAR + r"{1,100}+[(\[])"
_KV_CODE = (
    _KV_CALL + r"(?![a-z_][a-z_.]{0,80}+\))"
    r"(?!(?:[a-z_]\w{0,40}\.){0,4}(?P=key)(?![\w.]))"
)
_GENERIC_CREDENTIAL_KV = (
    r"(?i)" + _KV_KEY + r"(?:"
    + _KV_SEP + r"\"(?P<secret_dq>" + _KV_SKIP + r"(?!\")[^\"\\\r\n]*+(?:\\.[^\"\\\r\n]*+)*+)\""
    r"|" + _KV_SEP + r"'(?P<secret_sq>" + _KV_SKIP + r"(?!')[^'\\\r\n]*+(?:\\.[^'\\\r\n]*+)*+)'"
    r"|=(?P<secret_bare>" + _KV_SKIP + _KV_CODE + _KV_VALUE_CHAR + r"++)"
    r"|" + _KV_SEP + r"(?P<secret_spaced>" + _KV_SKIP + _KV_CALL + r"(?=[^\s\"'&,;()\[\]{}<>0-9]{0,100}+[0-9])"
    + _KV_BARE + r"++)"
    r")"
)

# E-mail addresses: a local part of at most 64 characters, one to eight domain
# labels and an alphabetic top-level domain. Replaced whole.
_EMAIL = (
    r"(?<![\w.%+-])[A-Za-z0-9._%+-]{1,64}@"
    r"(?:[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?\.){1,8}[A-Za-z]{2,24}(?![\w-])"
)


class BuiltInMaskingRule(Enum):
    """The masking rules that ship with this package.

    Each member's value is its pattern; ``rule`` gives it as a
    :class:`MaskingRule` named after the member, with the default replacement
    ``[REDACTED:<MEMBER NAME>]``. Compile a member with
    :meth:`CompiledMaskingRule.from_masking_rule`.

    Replaced whole (the match becomes ``[REDACTED:<NAME>]``):

    * ``PRIVATE_KEY_BLOCK``: a PEM private key from BEGIN to END (or, when
      truncated, to the next dash run or the end of the text);
    * ``E2B_KEY``, ``OPENAI_KEY``, ``ANTHROPIC_KEY``, ``OPENROUTER_KEY``,
      ``AWS_ACCESS_KEY_ID``, ``GITHUB_PAT_CLASSIC``, ``GITHUB_PAT_FINE``,
      ``GOOGLE_API_KEY``, ``HUGGINGFACE_TOKEN``, ``SLACK_TOKEN``, ``JWT``: a
      whole token of the vendor's shape (a Slack webhook keeps its URL up to
      ``/services/``);
    * ``EMAIL``: an e-mail address.

    Key, header name or scheme kept, value replaced:

    * ``AUTHORIZATION_HEADER``: ``Authorization: Bearer [REDACTED:...]``;
    * ``BEARER_TOKEN`` / ``BASIC_CREDENTIALS``: the token after "Bearer" /
      the base64 after "Basic";
    * ``CONN_STRING_CREDS``: ``;Password=[REDACTED:...];`` and the like;
    * ``AWS_SIGV4_QS``: ``X-Amz-Signature=[REDACTED:...]`` and the like;
    * ``AWS_SECRET_KEY``: ``aws_secret_access_key = [REDACTED:...]``;
    * ``GENERIC_CREDENTIAL_KV``: ``password="[REDACTED:...]"``, ``token=...``.
    """

    PRIVATE_KEY_BLOCK = _PRIVATE_KEY_BLOCK
    AUTHORIZATION_HEADER = _AUTHORIZATION_HEADER
    BEARER_TOKEN = _BEARER_TOKEN
    BASIC_CREDENTIALS = _BASIC_CREDENTIALS
    CONN_STRING_CREDS = _CONN_STRING_CREDS
    AWS_SIGV4_QS = _AWS_SIGV4_QS
    E2B_KEY = _E2B_KEY
    OPENAI_KEY = _OPENAI_KEY
    ANTHROPIC_KEY = _ANTHROPIC_KEY
    OPENROUTER_KEY = _OPENROUTER_KEY
    AWS_ACCESS_KEY_ID = _AWS_ACCESS_KEY_ID
    AWS_SECRET_KEY = _AWS_SECRET_KEY
    GITHUB_PAT_CLASSIC = _GITHUB_PAT_CLASSIC
    GITHUB_PAT_FINE = _GITHUB_PAT_FINE
    GOOGLE_API_KEY = _GOOGLE_API_KEY
    HUGGINGFACE_TOKEN = _HUGGINGFACE_TOKEN
    SLACK_TOKEN = _SLACK_TOKEN
    JWT = _JWT
    GENERIC_CREDENTIAL_KV = _GENERIC_CREDENTIAL_KV
    EMAIL = _EMAIL

    @property
    def pattern(self) -> str:
        """The member's regular expression."""
        return self.value

    @property
    def rule(self) -> MaskingRule:
        """The member as a :class:`MaskingRule` named after it."""
        return MaskingRule(name=self.name, pattern=self.value)


@dataclass(frozen=True, slots=True)
class CompiledMaskingRule:
    """A masking rule with its pattern compiled, ready for ``mask_text``.

    Build it with :meth:`from_masking_rule`; the pattern is compiled once,
    there. ``apply`` masks every non-overlapping match, left to right.
    """

    name: str
    pattern: re.Pattern[str]
    replacement: str
    secret_groups: tuple[str, ...] = field(default=())

    @classmethod
    def from_masking_rule(cls, rule: MaskingRule | BuiltInMaskingRule) -> CompiledMaskingRule:
        """Compile a :class:`MaskingRule` or a :class:`BuiltInMaskingRule` member.

        Raises:
            TypeError: ``rule`` is neither.
            ValueError: the pattern is not a valid regular expression (the
                ``re.error`` is chained as the cause).
        """
        if isinstance(rule, BuiltInMaskingRule):
            rule = rule.rule
        if not isinstance(rule, MaskingRule):
            raise TypeError(
                f"expected a MaskingRule or a BuiltInMaskingRule member, not {type(rule).__name__}"
            )
        try:
            compiled = re.compile(rule.pattern)
        except re.error as exc:
            raise ValueError(f"masking rule {rule.name!r} has an invalid pattern: {exc}") from exc
        secret_groups = tuple(
            name for name in compiled.groupindex if _SECRET_GROUP.fullmatch(name)
        )
        replacement = rule.replacement if rule.replacement is not None else default_replacement(rule.name)
        return cls(
            name=rule.name,
            pattern=compiled,
            replacement=replacement,
            secret_groups=secret_groups,
        )

    def apply(self, text: str) -> str:
        """Return ``text`` with every match of this rule masked."""
        if not self.secret_groups:
            replacement = self.replacement
            return self.pattern.sub(lambda _match: replacement, text)
        return self.pattern.sub(self._mask_secret_groups, text)

    def _mask_secret_groups(self, match: re.Match[str]) -> str:
        spans = sorted(
            span for span in (match.span(name) for name in self.secret_groups) if span[0] >= 0
        )
        if not spans:
            return self.replacement
        source = match.string
        position, end = match.start(), match.end()
        chunks: list[str] = []
        for start, stop in spans:
            if start < position or start == stop:
                continue  # overlapping or empty: nothing (more) to hide
            chunks.append(source[position:start])
            chunks.append(self.replacement)
            position = stop
        chunks.append(source[position:end])
        return "".join(chunks)
