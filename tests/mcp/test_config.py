"""Server configuration declarations."""

import typing

from velk_tools.mcp.client import config as cfg


def test_transport_constants():
    assert (cfg.STDIO_TRANSPORT, cfg.SSE_TRANSPORT, cfg.STREAMABLE_HTTP_TRANSPORT) == (
        "stdio",
        "sse",
        "streamable_http",
    )
    assert typing.get_args(cfg.EncodingErrorHandler) == ("strict", "ignore", "replace")


def test_records_are_typed_dicts_with_keys_in_order():
    assert typing.is_typeddict(cfg.MCPConfiguration)
    for record in (cfg.StdioConfiguration, cfg.SseConfiguration, cfg.StreamConfiguration):
        assert typing.is_typeddict(record)
        assert record.__module__ == "velk_tools.mcp.client.config"
        assert cfg.MCPConfiguration in record.__orig_bases__
    assert list(cfg.MCPConfiguration.__annotations__) == ["transport", "session_kwargs"]
    assert list(cfg.StdioConfiguration.__annotations__) == [
        "transport", "session_kwargs", "command", "args", "env", "cwd", "encoding", "encoding_error_handler",
    ]
    http_keys = ["transport", "session_kwargs", "url", "headers", "timeout", "sse_read_timeout"]
    assert list(cfg.SseConfiguration.__annotations__) == http_keys
    assert list(cfg.StreamConfiguration.__annotations__) == http_keys
    assert typing.get_args(cfg.StdioConfiguration.__annotations__["transport"]) == ("stdio",)
    assert typing.get_args(cfg.StreamConfiguration.__annotations__["transport"]) == ("streamable_http",)
    assert cfg.StdioConfiguration.__required_keys__ == frozenset(cfg.StdioConfiguration.__annotations__)


def test_calling_a_record_gives_a_plain_dict_without_validation():
    made = cfg.StdioConfiguration(command="python")
    assert type(made) is dict and made == {"command": "python"}
    assert cfg.SseConfiguration(url=3, extra="kept") == {"url": 3, "extra": "kept"}
