"""Credential masking: rules (``velk_core.masking.rules``) and their application (``velk_core.masking.text``)."""
