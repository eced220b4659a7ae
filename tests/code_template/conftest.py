"""Fixtures of the template-builder tests: captured log records, spans, and the E2B service."""

import json

import pytest

from support import capture_records, finished_spans, fresh_spans, memory_span_exporter

TEMPLATE_LOGGERS = [
    "velk_tools.code_interpreter.code_template.template_builder",
    "velk_tools.code_interpreter.code_template.e2b_template_builder",
]


@pytest.fixture
def records():
    """Records of the template loggers, in the order they were logged."""
    yield from capture_records(*TEMPLATE_LOGGERS)


@pytest.fixture(scope="session")
def _exporter():
    return memory_span_exporter()


@pytest.fixture
def spans(_exporter):
    yield from fresh_spans(_exporter, finished_spans)


class FakeE2BService:
    """Stands in for the E2B service behind the SDK's class-level template calls.

    Template definitions are the SDK's own; only `build`, `exists` and `get_tags`
    are replaced. Each answer is a value, or an exception instance to raise.
    """

    def __init__(self):
        self.exists_answer = True
        self.tags_answer = ["default"]
        self.build_answer = None
        self.calls = []  # (name, args, kwargs)
        self.builds = []  # (definition as JSON, kwargs)
        self.on_build = None  # called after a build is recorded

    def _answer(self, value):
        if isinstance(value, BaseException):
            raise value
        return value

    def exists(self, name, **opts):
        self.calls.append(("exists", (name,), opts))
        return self._answer(self.exists_answer)

    def get_tags(self, template_id, **opts):
        self.calls.append(("get_tags", (template_id,), opts))
        return self._answer(self.tags_answer)

    def build(self, template, *args, **kwargs):
        from e2b import Template

        self.calls.append(("build", args, kwargs))
        self.builds.append((json.loads(Template.to_json(template)), kwargs))
        if self.on_build is not None:
            self.on_build()
        return self._answer(self.build_answer)

    def names(self):
        return [c[0] for c in self.calls]


@pytest.fixture
def service(monkeypatch):
    from e2b import Template

    fake = FakeE2BService()
    monkeypatch.setattr(Template, "exists", fake.exists)
    monkeypatch.setattr(Template, "get_tags", fake.get_tags)
    monkeypatch.setattr(Template, "build", fake.build)
    # The SDK's build logger draws on the terminal; a build gets a plain sink here.
    return fake
