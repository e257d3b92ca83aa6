"""Shared fixtures: where the built programs are."""
import os
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD = pathlib.Path(os.environ.get("VORN_BUILD", ROOT / "build"))


@pytest.fixture(scope="session")
def vorn():
    path = BUILD / "vorn"
    if not path.exists():
        pytest.fail(f"{path} is missing: run make build first")
    return str(path)


@pytest.fixture(scope="session")
def probe():
    path = BUILD / "vorn-probe"
    if not path.exists():
        pytest.fail(f"{path} is missing: run make build first")
    return str(path)
