"""Helpers of the template-builder tests."""

import uuid


def fresh_secret(prefix="k"):
    return f"{prefix}-{uuid.uuid4().hex}"
