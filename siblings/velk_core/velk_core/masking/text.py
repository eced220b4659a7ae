"""Applying compiled masking rules to text."""

from __future__ import annotations

from collections.abc import Iterable

from velk_core.masking.rules import CompiledMaskingRule

__all__ = ["MaskingRuleError", "mask_text"]


class MaskingRuleError(Exception):
    """A masking rule could not be applied.

    Raised by :func:`mask_text` when the text is not a string, when something
    other than a :class:`CompiledMaskingRule` is given as a rule, or when a rule
    fails while it runs. The underlying exception is chained as ``__cause__``.
    The message names the rule (``rule_name``, None when the failure is not
    tied to one rule) but never quotes the text being masked, since that text
    may hold the very secrets the masking was meant to hide.
    """

    def __init__(self, message: str, *, rule_name: str | None = None) -> None:
        super().__init__(message)
        self.rule_name = rule_name


def mask_text(text: str, rules: Iterable[CompiledMaskingRule]) -> str:
    """Mask ``text`` with ``rules``, in order.

    Each rule runs on the result of the previous one, so a value masked by an
    earlier rule is not seen again by a later one (the built-in rules also
    skip values that are already masked). Returns the masked text; with no
    rules, the text unchanged.

    Raises:
        MaskingRuleError: ``text`` is not a string, ``rules`` is not an
            iterable of :class:`CompiledMaskingRule`, or a rule raised while
            it ran. Exceptions that are not ``Exception`` subclasses
            (``KeyboardInterrupt``, ``SystemExit``) propagate unchanged.
    """
    if not isinstance(text, str):
        raise MaskingRuleError(
            f"mask_text needs a string, not {type(text).__name__}"
        ) from TypeError(type(text).__name__)
    try:
        rule_list = list(rules)
    except Exception as exc:
        raise MaskingRuleError("masking rules must be an iterable of CompiledMaskingRule") from exc
    for rule in rule_list:
        if not isinstance(rule, CompiledMaskingRule):
            raise MaskingRuleError(
                f"expected a CompiledMaskingRule, not {type(rule).__name__}"
            ) from TypeError(type(rule).__name__)
        try:
            text = rule.apply(text)
        except Exception as exc:
            raise MaskingRuleError(
                f"masking rule {rule.name!r} failed: {type(exc).__name__}", rule_name=rule.name
            ) from exc
    return text
