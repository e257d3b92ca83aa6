"""Shared fixtures: where the built programs are."""
import os
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD = pathlib.Path(os.environ.get("VORN_BUILD", ROOT / "build"))


def _program(name):
    path = BUILD / name
    if not path.exists():
        pytest.fail(f"{path} is missing: run make build first")
    return str(path.resolve())


@pytest.fixture(scope="session")
def vorn():
    return _program("vorn")


@pytest.fixture(scope="session")
def probe():
    return _program("vorn-probe")


# vorn with the tone model embedded (labels by its rules), and with the
# tone model that has a call head; see tests/testmodel.
@pytest.fixture(scope="session")
def testmodel():
    return _program("vorn-testmodel")


@pytest.fixture(scope="session", params=["vorn-testmodel", "vorn-testmodel-callhead"])
def tone_vorn(request):
    return _program(request.param)


# vorn with the tone model under another filter name: a second detector.
@pytest.fixture(scope="session")
def testmodel_other():
    return _program("vorn-testmodel-other")


# vorn with a model file that is cut short, so it does not load.
@pytest.fixture(scope="session")
def testmodel_cut():
    return _program("vorn-testmodel-cut")


# The companion program that turns annotation files into tables.
@pytest.fixture(scope="session")
def vorn_table():
    return _program("vorn-table")
