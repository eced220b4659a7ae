"""The base class of language-model invokers."""

from __future__ import annotations

from collections.abc import Iterable, Sequence
from typing import Any

from velk_inference.schema import LMOutput, Message

__all__ = ["BaseLMInvoker"]


class BaseLMInvoker:
    """Base of every invoker: holds the tools offered to the model and invokes it.

    A concrete invoker implements ``_invoke(messages, **kwargs)``, which gets
    the prompt already turned into a fresh list of :class:`Message` and
    returns an :class:`LMOutput`; an invoker may instead override ``invoke``
    itself. A scripted fake for tests needs only a few lines::

        class ScriptedInvoker(BaseLMInvoker):
            def __init__(self, *outputs):
                super().__init__()
                self.outputs, self.prompts = list(outputs), []

            async def _invoke(self, messages, **kwargs):
                self.prompts.append(messages)
                return self.outputs.pop(0)

    Because ``invoke`` hands ``_invoke`` a new list, what a fake records is a
    snapshot of the conversation at that call, even if the caller keeps
    appending to its own list afterwards.
    """

    _tools: tuple[Any, ...] = ()

    def __init__(self, tools: Iterable[Any] | None = None) -> None:
        self._tools = () if tools is None else _tool_tuple(tools)

    @property
    def tools(self) -> list[Any]:
        """The tools currently offered to the model (a copy)."""
        return list(self._tools)

    def set_tools(self, tools: Iterable[Any]) -> None:
        """Offer ``tools`` to the model from now on, replacing any earlier tools."""
        self._tools = _tool_tuple(tools)

    async def invoke(self, prompt: str | Message | Sequence[str | Message], **kwargs: Any) -> LMOutput:
        """Invoke the model on ``prompt`` and return its output.

        ``prompt`` is a text (sent as one user message), a message, or a list
        of messages (texts in it become user messages). Keyword arguments go
        to ``_invoke`` unchanged, and its result is returned unchanged.
        """
        return await self._invoke(_to_messages(prompt), **kwargs)

    async def _invoke(self, messages: list[Message], **kwargs: Any) -> LMOutput:
        raise NotImplementedError(f"{type(self).__name__} must implement _invoke() or override invoke()")


def _tool_tuple(tools: Iterable[Any]) -> tuple[Any, ...]:
    if isinstance(tools, (str, bytes)) or not isinstance(tools, Iterable):
        raise TypeError(f"tools must be a list of tool objects, not {type(tools).__name__}")
    return tuple(tools)


def _to_messages(prompt: Any) -> list[Message]:
    if isinstance(prompt, str):
        return [Message.user(prompt)]
    if isinstance(prompt, Message):
        return [prompt]
    if isinstance(prompt, Sequence):
        messages = []
        for item in prompt:
            if isinstance(item, str):
                item = Message.user(item)
            elif not isinstance(item, Message):
                raise TypeError(f"a prompt holds messages or texts, not {type(item).__name__}")
            messages.append(item)
        return messages
    raise TypeError(f"a prompt is a text, a message or a list of messages, not {type(prompt).__name__}")
