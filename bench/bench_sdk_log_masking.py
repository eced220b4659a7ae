"""The SDK log masking: what every log record of the process pays once it is imported.

Importing velk_tools.code_interpreter.sdk_log_masking puts its record factory and
its ``logging.Logger.handle`` in place; a record of the application's own loggers
passes through both untouched. The baseline has the factory and method logging
had before the import; the case has the module's. Each side logs one record with
two arguments to a handler that writes nothing. The record of an SDK logger,
which is masked, is timed too.
"""

import logging
import time

from _bench_support import interleaved, per_call, ratio

PLAIN = (logging.getLogRecordFactory(), logging.Logger.handle)

from velk_tools.code_interpreter import sdk_log_masking  # noqa: E402
from velk_tools.code_interpreter.redaction import register_secret  # noqa: E402

MASKING = (logging.getLogRecordFactory(), logging.Logger.handle)
CALLS = 20000


class Quiet(logging.Handler):
    def emit(self, record):
        pass


def quiet_logger(name):
    logger = logging.getLogger(name)
    logger.propagate = False
    logger.setLevel(logging.INFO)
    logger.addHandler(Quiet())
    return logger


def side(logger, setup, calls=CALLS):
    def run():
        logging.setLogRecordFactory(setup[0])
        logging.Logger.handle = setup[1]
        try:
            start = time.perf_counter()
            for _ in range(calls):
                logger.info("request %s took %d ms", "a1b2c3", 12)
            return time.perf_counter() - start
        finally:
            logging.setLogRecordFactory(MASKING[0])
            logging.Logger.handle = MASKING[1]

    return run


def main():
    assert MASKING[1] is sdk_log_masking._sdk_masking_handle
    register_secret("bench-secret-9f3e2a71")
    app = quiet_logger("bench.app")
    t = interleaved({"plain": side(app, PLAIN), "masking": side(app, MASKING)}, 15)
    plain, masking = per_call(t["plain"], CALLS), per_call(t["masking"], CALLS)
    print(
        f"sdk_log_masking_other_record: {ratio(t['masking'], t['plain'])} "
        f"(masking_time / plain_time, one record of an application logger; "
        f"{masking[0]:.2f} us against {plain[0]:.2f} us: {masking[0] - plain[0]:.2f} us per record)"
    )
    sdk = quiet_logger("opensandbox.bench")
    t = interleaved({"plain": side(sdk, PLAIN, CALLS // 10), "masking": side(sdk, MASKING, CALLS // 10)}, 9)
    plain, masking = per_call(t["plain"], CALLS // 10), per_call(t["masking"], CALLS // 10)
    print(
        f"sdk_log_masking_sdk_record: {ratio(t['masking'], t['plain'])} "
        f"(masking_time / plain_time, one record of an SDK logger, masked; "
        f"{masking[0]:.2f} us against {plain[0]:.2f} us)"
    )


if __name__ == "__main__":
    main()
