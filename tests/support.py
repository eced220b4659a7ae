"""Small helpers shared by the test suites."""

import logging


class ListHandler(logging.Handler):
    """Collects every record it is handed."""

    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append(record)
