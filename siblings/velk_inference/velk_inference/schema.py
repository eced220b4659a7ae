"""Schema types exchanged with language-model invokers.

``Message`` is one turn of a conversation; ``LMOutput`` is what an invoker
returns; ``ToolCall`` / ``ToolResult`` carry a tool request of the model and
its answer; ``CodeExecResult`` records one code execution; ``Attachment`` is a
named file held in memory.
"""

from __future__ import annotations

from collections.abc import Iterable
from typing import Any, Literal, TypeVar

from pydantic import BaseModel, ConfigDict, Field

__all__ = [
    "Attachment",
    "CodeExecResult",
    "LMOutput",
    "Message",
    "MessageContent",
    "ToolCall",
    "ToolResult",
]

_T = TypeVar("_T")


class Attachment(BaseModel):
    """A file held in memory: its name and its bytes."""

    filename: str
    data: bytes

    @classmethod
    def from_bytes(cls, bytes: bytes, filename: str) -> Attachment:  # noqa: A002 - public keyword name
        """Return a new attachment holding ``bytes`` under the name ``filename``."""
        return cls(filename=filename, data=bytes)

    def __repr_args__(self) -> Iterable[tuple[str | None, Any]]:
        # Never dump the whole file into a log line or a test failure.
        yield "filename", self.filename
        yield "data", f"<{len(self.data)} bytes>"


class ToolCall(BaseModel):
    """A tool invocation requested by the model."""

    id: str
    name: str
    args: dict[str, Any] = Field(default_factory=dict)


class ToolResult(BaseModel):
    """The answer to the tool call with the same ``id``."""

    id: str
    output: str


class CodeExecResult(BaseModel):
    """One code execution: the tool call ``id``, the code run and its outputs.

    ``output`` holds text and attachments in order (as a rule the printed
    output first, then any files produced).
    """

    id: str
    code: str | None = None
    output: list[str | Attachment] = Field(default_factory=list)


MessageContent = str | Attachment | ToolCall | ToolResult | CodeExecResult


class Message(BaseModel):
    """One conversation turn: a role and an ordered list of contents."""

    role: Literal["system", "user", "assistant"]
    contents: list[MessageContent] = Field(default_factory=list)

    @classmethod
    def system(cls, contents: MessageContent | Iterable[MessageContent]) -> Message:
        """A system message (usually a single text)."""
        return cls(role="system", contents=_as_list(contents))

    @classmethod
    def user(cls, contents: MessageContent | Iterable[MessageContent]) -> Message:
        """A user message: text, attachments, or a tool result sent back to the model."""
        return cls(role="user", contents=_as_list(contents))

    @classmethod
    def assistant(cls, contents: MessageContent | Iterable[MessageContent]) -> Message:
        """An assistant message: optional text followed by the model's tool calls."""
        return cls(role="assistant", contents=_as_list(contents))

    @property
    def text(self) -> str:
        """The text contents joined with line breaks."""
        return "\n".join(item for item in self.contents if isinstance(item, str))

    @property
    def tool_calls(self) -> list[ToolCall]:
        """The tool calls among the contents, in order."""
        return [item for item in self.contents if isinstance(item, ToolCall)]

    @property
    def tool_results(self) -> list[ToolResult]:
        """The tool results among the contents, in order."""
        return [item for item in self.contents if isinstance(item, ToolResult)]


class LMOutput(BaseModel):
    """What an invoker returns: text, tool calls and code-execution results.

    Built empty and filled with the ``add_*`` methods, which append: the text
    is concatenated, and the lists are extended in the order given.
    """

    model_config = ConfigDict(validate_assignment=False)

    text: str = ""
    tool_calls: list[ToolCall] = Field(default_factory=list)
    code_exec_results: list[CodeExecResult] = Field(default_factory=list)

    def add_text(self, text: str) -> None:
        """Append ``text`` to the output's text."""
        if not isinstance(text, str):
            raise TypeError(f"add_text takes a string, not {type(text).__name__}")
        self.text += text

    def add_tool_call(self, tool_calls: ToolCall | Iterable[ToolCall]) -> None:
        """Append one tool call or each of a list of them, in order."""
        self.tool_calls.extend(_checked(tool_calls, ToolCall))

    def add_code_exec_result(self, results: CodeExecResult | Iterable[CodeExecResult]) -> None:
        """Append one code-execution result or each of a list of them, in order."""
        self.code_exec_results.extend(_checked(results, CodeExecResult))


def _as_list(contents: Any) -> list[Any]:
    if isinstance(contents, (str, BaseModel)):
        return [contents]
    return list(contents)


def _checked(items: _T | Iterable[_T], kind: type[_T]) -> list[_T]:
    values = [items] if isinstance(items, kind) else list(items)  # type: ignore[arg-type]
    for value in values:
        if not isinstance(value, kind):
            raise TypeError(f"expected {kind.__name__}, not {type(value).__name__}")
    return values
