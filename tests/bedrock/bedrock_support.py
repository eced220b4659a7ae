"""Helpers of the Bedrock AgentCore back-end tests."""

from __future__ import annotations

import asyncio


def messages(records, level=None):
    return [r.getMessage() for r in records if level is None or r.levelno == level]


class AsyncStream:
    """An event stream as the client hands it over: async-iterable, optionally
    failing after its events, with a close that records being called."""

    def __init__(self, events, *, fail=None, close=None):
        self.events, self.fail, self._close, self.closed = list(events), fail, close, 0

    def __aiter__(self):
        return self._gen()

    async def _gen(self):
        for event in self.events:
            await asyncio.sleep(0)
            yield event
        if self.fail:
            raise self.fail

    def close(self):
        self.closed += 1
        if self._close:
            return self._close()
        return None


class DeadlineSpy:
    """The asyncio module, recording the delay of every ``asyncio.timeout``."""

    def __init__(self):
        self.delays = []

    def __getattr__(self, name):
        return getattr(asyncio, name)

    def timeout(self, delay):
        self.delays.append(delay)
        return asyncio.timeout(delay)
