"""Shared fixtures for the end-to-end tests: they drive the built kelvro binary."""
import os
import pathlib

import pytest


@pytest.fixture(scope="session")
def kelvro_bin():
    path = os.environ.get("KELVRO_BIN")
    if not path:
        # Running pytest by hand: fall back to the test build of `make test`.
        path = str(pathlib.Path(__file__).resolve().parents[2] / "build-test" / "kelvro")
    if not os.access(path, os.X_OK):
        pytest.fail(f"kelvro binary not found at {path}; build it first (make test)")
    return path
