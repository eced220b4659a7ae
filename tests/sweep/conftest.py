"""The fault sweep reuses the contract suite's adapters (tests/backends)."""

import sys
from pathlib import Path

HERE = Path(__file__).parent
for path in (HERE.parent / "backends", HERE):
    if str(path) not in sys.path:
        sys.path.insert(0, str(path))
