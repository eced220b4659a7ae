"""Fuzz targets of redaction, the SDK log masking, tracing and the error family."""


def targets():
    import functools
    import logging

    from velk_tools.code_interpreter import errors, observability, redaction, sdk_log_masking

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

    masking = sdk_log_masking
    yield "_SdkRecordFactory", masking._SdkRecordFactory
    yield "_SdkRecordFactory.__call__", masking._SDK_RECORD_FACTORY
    yield "_SdkRecordFactory.__call__(sdk)", functools.partial(masking._SDK_RECORD_FACTORY, "opensandbox.fuzz")
    yield "_UnformattableMessage", masking._UnformattableMessage
    yield "_UnformattableMessage.__mod__", masking._UnformattableMessage("%s %d").__mod__
    yield "_UnformattableArguments", masking._UnformattableArguments
    yield "_UnformattableMessage.__mod__(arguments)", lambda *a, **k: masking._UnformattableMessage(
        "%s %(k)d").__mod__(masking._UnformattableArguments(*a, **k))

    def merge_with_failure(failure=None, *args):
        message = masking._UnformattableMessage("%s")
        message.failure = failure
        return message % args

    yield "_UnformattableMessage.__mod__(failure)", merge_with_failure
    yield "_UnformattableMessage.__mod__((class, args))", lambda cls=TypeError, *a: merge_with_failure((cls, a))
    yield "_sdk_masking_handle", masking._sdk_masking_handle
    yield "_sdk_masking_handle(sdk record)", lambda msg="", *args, **k: masking._sdk_masking_handle(
        logging.getLogger("opensandbox.fuzz"),
        logging.makeLogRecord({"name": "opensandbox.fuzz", "levelno": logging.DEBUG, "msg": msg, "args": args,
                               **k}))
    yield "_sdk_masking_handle(sdk record, any args)", lambda msg="%s %(a)s %d", args=None, **k: (
        masking._sdk_masking_handle(logging.getLogger("code_interpreter.fuzz"), logging.makeLogRecord(
            {"name": "code_interpreter.fuzz", "levelno": logging.DEBUG, "msg": msg, "args": args, **k})))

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

    # Subclasses that make `args`, `__dict__` or `__cause__` anything: pickling
    # reads them as Python would and refuses what Python refuses.
    import copy
    import pickle

    def hostile(value, kind="args"):
        class Hostile(errors.SandboxExecutionError):
            pass

        setattr(Hostile, kind, property(lambda self: value))
        return Hostile("hostile", stage=errors.Stage.EXECUTION)

    def raising(self):
        raise LookupError("no attribute today")

    for kind in ("args", "__dict__", "__cause__", "__suppress_context__"):
        yield f"CodeInterpreterError.__reduce__(hostile {kind})", lambda v=None, *a, kind=kind, **k: (
            hostile(v, kind).__reduce__())
        yield f"pickle(hostile {kind})", lambda v=None, *a, kind=kind, **k: pickle.loads(
            pickle.dumps(hostile(v, kind)))
        yield f"copy(hostile {kind})", lambda v=None, *a, kind=kind, **k: copy.copy(hostile(v, kind))
    for value in ([1, 2], ["message", {"k": "v"}], (x for x in "ab"), 42, None, {"a": 1}, "text"):
        yield f"__reduce__(args={type(value).__name__})", lambda *a, value=value, **k: hostile(value).__reduce__()
    for value in ([("stage", 1)], [1, 2], 42, None, "text", {1: 2}):
        yield f"__reduce__(__dict__={type(value).__name__})", lambda *a, value=value, **k: (
            hostile(value, "__dict__").__reduce__())

    class RaisingArgs(errors.CodeInterpreterError):
        args = property(raising)
        __dict__ = property(raising)

    yield "__reduce__(raising args)", lambda *a, **k: RaisingArgs("x", stage=errors.Stage.CREATE).__reduce__()

    class ListArgs(errors.SandboxStartError):
        def __init__(self, message, **kwargs):
            super().__init__(message, **kwargs)
            self.__dict__["args"] = list(super().args)

        @property
        def args(self):
            return self.__dict__.get("args", ())

    yield "ListArgs", lambda *a, **k: pickle.loads(pickle.dumps(ListArgs(*a[:1] or ("m",),
                                                                         stage=errors.Stage.CREATE)))

