"""Logger access for library code.

The manager hands out the standard library's loggers and deliberately leaves
their configuration (levels, handlers, formats) to the application: a library
that adds handlers would duplicate or hijack the application's output.
"""

from __future__ import annotations

import logging

__all__ = ["LoggerManager"]


class LoggerManager:
    """Give out standard ``logging.Logger`` objects by name.

    ``get_logger(name)`` is exactly ``logging.getLogger(name)``: the same object
    for the same name, with no handler, filter or level added here, so records
    propagate to whatever the application configured.
    """

    def get_logger(self, name: str) -> logging.Logger:
        """Return the standard logger called ``name`` (e.g. a module's ``__name__``)."""
        if not isinstance(name, str):
            raise TypeError(f"logger name must be a string, not {type(name).__name__}")
        return logging.getLogger(name)
