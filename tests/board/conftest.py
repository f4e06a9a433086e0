"""Fixtures of the host-side board tests (helpers in boardhost.py)."""

import shutil
import tempfile

import pytest

import boardhost


@pytest.fixture
def work():
    """A work directory under /var/tmp, gone after the test."""
    path = tempfile.mkdtemp(dir="/var/tmp", prefix="board_test.")
    yield path
    shutil.rmtree(path, ignore_errors=True)


@pytest.fixture(autouse=True)
def _configured():
    if not (boardhost.BOARDSIM and boardhost.BIN):
        pytest.fail("BOARDSIM and UPG_BIN_DIR must name the board and the programs")
