import warnings

# The interpreter's class derives from a deprecated base, so its module warns
# once when it is first imported; the tests that check the warning import it
# in a child process.
with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import velk_tools.code_interpreter.code_interpreter.sandbox_code_interpreter  # noqa: F401
