import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import BINARY, ServerFactory  # noqa: E402
from local_web import LocalWeb  # noqa: E402
from mariadb import running_mariadb  # noqa: E402


# Tests that wait many seconds for the server's own timers (the relay's sweep,
# ENet's time-out, the heartbeat's intervals, a start that fails after 10 s,
# ...), longest first; "@name" stands for the tests of an xdist group, which
# run one after the other on one worker. A parallel run starts these first, so
# that no worker takes one up when the others are running out of work. The
# tests of the shared MariaDB come first of all: beside the long ones, which
# mostly wait, a small machine is least busy, and the database's answers have
# a bounded time.
LONG_RUNNING = [
    "@mariadb",
    "test_reachability_warning_when_no_player_reaches_the_relay",
    "test_silent_endpoints_are_forgotten",
    "@masterlist",
    "test_idle_keep_alive_and_time_out",
    "test_flood_of_silent_requests_does_not_hold_the_server",
    "test_idle_connections_are_dropped_and_the_server_keeps_serving",
    "test_stopping_a_resource_whose_finalizer_loops_ends",
    "test_malformed_settings_fail_the_start",
    "test_time_outs_cut_off_and_oversized_answers_give_nothing",
    "test_requests_claims_and_a_stale_host",
]


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "hostile: feeds hostile input (network, scripts, resource folders); "
        "also run against the sanitizer build")


def _group(item):
    mark = item.get_closest_marker("xdist_group")
    return mark and (mark.args[0] if mark.args else mark.kwargs.get("name", "default"))


# Before xdist reads the groups from the markers.
@pytest.hookimpl(tryfirst=True)
def pytest_collection_modifyitems(config, items):
    for item in items:
        # One MariaDB for these, on one worker: a test restarts it.
        if "mariadb" in item.fixturenames:
            item.add_marker(pytest.mark.xdist_group("mariadb"))
    rank = {name: index for index, name in enumerate(LONG_RUNNING)}

    def order(item):
        group = _group(item)
        return rank.get(f"@{group}" if group else getattr(item, "originalname", item.name), len(rank))
    items.sort(key=order)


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


@pytest.fixture
def web():
    """A plain HTTP server on loopback for the scripts' outbound requests."""
    server = LocalWeb()
    yield server
    server.close()
