"""The harness's start of a server when a port it picked free is taken by
another process before the server binds it: the start is made again on new
ports, a bounded number of times; a port that the test itself holds, and a
bind that fails where no other process holds the port, are left to fail as
they would."""
import subprocess
import sys

import pytest

import harness
from http_client import get_json, wait_http

# Holds a TCP and a UDP socket on the port it is given until its input closes.
HOLDER = """
import socket, sys
port = int(sys.argv[1])
tcp, udp = socket.socket(socket.AF_INET, socket.SOCK_STREAM), socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
tcp.bind(("127.0.0.1", port)); tcp.listen(); udp.bind(("127.0.0.1", port))
print("held", flush=True)
sys.stdin.read()
"""


@pytest.fixture
def holders():
    """Other processes that take ports: `holders(port)` returns once the port is held."""
    started = []

    def hold(port):
        process = subprocess.Popen([sys.executable, "-c", HOLDER, str(port)], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE)
        started.append(process)
        assert process.stdout.readline() == b"held\n"

    yield hold
    for process in started:
        process.stdin.close()
        process.wait(timeout=harness.PATIENCE)


def test_a_port_taken_by_another_process_moves_the_start(servers, holders):
    settings = servers.default_settings(hostname="moved")
    taken = settings["port"]
    holders(taken)
    server = servers.start(settings=settings)
    assert settings["port"] != taken
    wait_http(server, settings["port"])
    assert get_json(settings["port"], "GET", "/query")["name"] == "moved"
    assert not server.has("Failed to")


def test_a_start_that_keeps_failing_to_bind_still_fails(servers, holders, monkeypatch):
    # Every port picked is one another process holds: the last attempt's
    # failure is the test's to see.
    ports = [harness.free_port() for _ in range(2 * harness.START_ATTEMPTS + 2)]
    for port in ports:
        holders(port)
    monkeypatch.setattr(harness, "free_port", lambda: ports.pop())
    settings = servers.default_settings()
    server = servers.start(settings=settings)
    server.wait_for(f"[HttpServer] Failed to listen on 127.0.0.1:{settings['port']}.")
    assert len(servers.servers) == harness.START_ATTEMPTS


def test_a_bind_that_fails_on_free_ports_is_not_made_again(servers):
    # No process holds the ports; the address is none of this machine's.
    server = servers.start(hostaddress="192.0.2.1")
    server.wait_for("[Network] Failed to create ENet server host.")
    assert len(servers.servers) == 1
