"""Fuzz targets of redaction, tracing and the error family."""


def targets():
    import logging

    from velk_tools.code_interpreter import errors, observability, redaction

    yield "register_secret", redaction.register_secret
    yield "redact", redaction.redact
    yield "qualified_type", redaction.qualified_type
    yield "format_error_chain", redaction.format_error_chain
    yield "redacted_message", redaction.redacted_message
    yield "redacted_chain", redaction.redacted_chain
    yield "redacted_traceback", redaction.redacted_traceback
    yield "RedactingFilter", redaction.RedactingFilter
    yield "RedactingFilter.filter", redaction.RedactingFilter().filter
    yield "RedactingFilter.filter(record)", lambda *a, **k: redaction.RedactingFilter().filter(
        logging.LogRecord("n", logging.INFO, __file__, 1, *(a + (None, None, None))[:3]))
    yield "get_redacting_logger", redaction.get_redacting_logger
    yield "_SecretRegistry.add", redaction._SecretRegistry().add

    yield "traced", observability.traced
    yield "traced(name)", observability.traced("vfz.span")
    yield "traced sync wrapper", observability.traced("vfz.span", a=1)(lambda *a, **k: a)

    async def operation(*args, **kwargs):
        return args

    yield "traced async wrapper", observability.traced("vfz.span")(operation)
    yield "_start_span", observability._start_span
    yield "set_current_span_attributes", observability.set_current_span_attributes
    yield "_apply_attrs", observability._apply_attrs
    yield "_record_redacted_exception", observability._record_redacted_exception

    yield "Stage", errors.Stage
    yield "_cause_chain", lambda *a, **k: list(errors._cause_chain(*a, **k))
    yield "_default_classifier", errors._default_classifier
    for name in ("CodeInterpreterError", "TemplateBuildError", "SandboxStartError", "SandboxExecutionError",
                 "SandboxTerminateError", "SandboxNotInitializedError"):
        yield name, getattr(errors, name)
    yield "CodeInterpreterError.transient", errors.CodeInterpreterError.transient.fget
    failing = errors.SandboxStartError("start failed", stage=errors.Stage.CREATE)
    yield "CodeInterpreterError.transient(bound)", lambda: failing.transient
