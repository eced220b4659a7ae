"""redact: the native function against the same algorithm written in Python.

Both sides use the module's compiled rules (_PROVIDER_ERROR_RULES) and
velk_core's mask_text, and the same three registered secrets. A ratio is
python_time / native_time: above 1 the native version is faster.
"""

import time

from _bench_support import interleaved, ratio
from velk_core.masking.text import MaskingRuleError, mask_text
from velk_tools.code_interpreter import redaction
from velk_tools.code_interpreter.redaction import REDACTION_FAILED, redact, register_secret

SECRETS = ["zq7Hk2pLx9Vb4Nm8", "e2e-TOKEN-4f1a9c0b7d", "hunter2hunter2"]
for value in SECRETS:
    register_secret(value)

RULES = redaction._PROVIDER_ERROR_RULES
SNAPSHOT = redaction._SECRETS


def py_redact(text, fallback=REDACTION_FAILED):
    for value in SNAPSHOT.values:
        text = text.replace(value, "[SECRET]")
    try:
        return mask_text(text, RULES)
    except MaskingRuleError:
        return fallback


SHORT = (
    "Sandbox creation failed: 401 Unauthorized for https://api.e2b.dev/sandboxes "
    f"(key {SECRETS[0]}); retry later. request_id=7f3a9 user=alice status=error, "
    "upstream said: invalid credentials"
)[:200].ljust(200, ".")

_FRAME = (
    '  File "/usr/lib/python3.13/site-packages/provider/client.py", line {n}, in request\n'
    "    response = self._session.post(url, json=payload, timeout=timeout)\n"
)


def _traceback(size):
    parts = ["Traceback (most recent call last):\n"]
    n, total = 0, 0
    while total < size:
        line = _FRAME.format(n=n)
        if n % 500 == 250:
            line += f"    # token={SECRETS[1]} Authorization: Bearer abcdef0123456789xyz\n"
        parts.append(line)
        total += len(line)
        n += 1
    parts.append(f"ConnectionError: failed with {SECRETS[2]}\n")
    return "".join(parts)[: size - 1] + "\n"


LONG = _traceback(1 << 20)


def _compare(py_fn, native_fn, text, number, rounds):
    """Both sides, interleaved in every round (so load changes hit both): a Timing each, per call."""

    def side(fn):
        def run():
            start = time.perf_counter()
            for _ in range(number):
                fn(text)
            return (time.perf_counter() - start) / number

        return run

    t = interleaved({"python": side(py_fn), "native": side(native_fn)}, rounds, collect=False)
    return t["python"], t["native"]


def main():
    for text in (SHORT, LONG):
        assert redact(text) == py_redact(text)
    assert "[SECRET]" in redact(SHORT) and SECRETS[0] not in redact(SHORT)

    short_py, short_nat = _compare(py_redact, redact, SHORT, 1000, 15)
    long_py, long_nat = _compare(py_redact, redact, LONG, 1, 7)

    # How much of a call is mask_text itself (the shared, pure-Python part).
    mask_short, _ = _compare(lambda t: mask_text(t, RULES), redact, SHORT, 1000, 5)
    exact_py, _ = _compare(lambda t: [t := t.replace(v, "[SECRET]") for v in SNAPSHOT.values], len, LONG, 20, 3)

    print(
        f"redact_short_200: {ratio(short_py, short_nat)} "
        f"(python_time / native_time, redact of a 200-character message, 3 secrets; "
        f"native {short_nat.min * 1e6:.1f} us, python {short_py.min * 1e6:.1f} us, "
        f"mask_text alone {mask_short.min * 1e6:.1f} us = {mask_short.min / short_nat.min:.0%} of native)"
    )
    print(
        f"redact_traceback_1MiB: {ratio(long_py, long_nat)} "
        f"(python_time / native_time, redact of a 1 MiB traceback-like text, 3 secrets; "
        f"native {long_nat.min * 1e3:.1f} ms, python {long_py.min * 1e3:.1f} ms, "
        f"exact-value replace alone {exact_py.min * 1e3:.2f} ms)"
    )

if __name__ == "__main__":
    main()
