"""Build a prompt (a list of messages) from a system and a user template."""

from __future__ import annotations

import re
from collections.abc import Mapping
from typing import Any

from velk_inference.schema import Message

__all__ = ["PromptBuilder"]

_PLACEHOLDER = re.compile(r"\{([A-Za-z_][A-Za-z0-9_]*)\}")


class PromptBuilder:
    """Fill ``{name}`` placeholders of two templates and return the messages.

    Templates are taken literally except for placeholders ``{name}`` whose
    ``name`` is a key of the values given to :meth:`format`: those, and only
    those, are replaced by ``str()`` of the value, in one pass (a value that
    itself holds ``{other}`` is not expanded again). Every other brace stays
    as written, so user text such as ``"{"``, ``"{x}"`` or ``"{{x}}"`` passes
    through unchanged when no value named ``x`` is given. Note that ``{{``
    is not an escape: ``"{{x}}"`` with a value for ``x`` gives ``"{<x>}"``.
    """

    def __init__(self, system_template: str = "", user_template: str = "") -> None:
        for label, template in (("system_template", system_template), ("user_template", user_template)):
            if not isinstance(template, str):
                raise TypeError(f"{label} must be a string, not {type(template).__name__}")
        self.system_template = system_template
        self.user_template = user_template

    @property
    def placeholders(self) -> set[str]:
        """Names of the ``{name}`` placeholders found in either template."""
        return set(_PLACEHOLDER.findall(self.system_template)) | set(
            _PLACEHOLDER.findall(self.user_template)
        )

    def format(self, values: Mapping[str, Any] | None = None, /, **more: Any) -> list[Message]:
        """Return the prompt: a system message, then a user message.

        ``values`` and the keyword arguments (which win on equal names) give
        the placeholder values. A template that is empty after filling gives
        no message. The result is a new list on each call.
        """
        merged: dict[str, Any] = {**(values or {}), **more}
        messages: list[Message] = []
        system_text = _fill(self.system_template, merged)
        if system_text:
            messages.append(Message.system(system_text))
        user_text = _fill(self.user_template, merged)
        if user_text:
            messages.append(Message.user(user_text))
        return messages


def _fill(template: str, values: Mapping[str, Any]) -> str:
    if not values or "{" not in template:
        return template

    def replace(match: re.Match[str]) -> str:
        name = match.group(1)
        return str(values[name]) if name in values else match.group(0)

    return _PLACEHOLDER.sub(replace, template)
