"""Core helpers shared by the velk packages: credential masking and logger access."""
