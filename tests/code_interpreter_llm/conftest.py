import warnings

# The library's own interpreter does not warn about its deprecated base, so
# importing it under an error filter succeeds (classes derived from it warn).
with warnings.catch_warnings():
    warnings.simplefilter("error", DeprecationWarning)
    import velk_tools.code_interpreter.code_interpreter.sandbox_code_interpreter  # noqa: F401
