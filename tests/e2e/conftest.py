import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import BINARY, ServerFactory  # noqa: E402
from mariadb import running_mariadb  # noqa: E402


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "hostile: feeds hostile input (network, scripts, resource folders); "
        "also run against the sanitizer build")


@pytest.fixture
def servers(tmp_path):
    """Starts real servers in scratch folders; every one is ended afterwards."""
    if not os.path.exists(BINARY):
        pytest.fail(f"server binary not built: {BINARY}")
    factory = ServerFactory(tmp_path)
    yield factory
    factory.cleanup()


@pytest.fixture(scope="session")
def mariadb():
    """One real MariaDB server for the whole run, with the tests' account."""
    yield from running_mariadb()
