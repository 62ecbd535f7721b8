"""A real ENet client (python3-enet over libenet) that takes what the server
sends far slower than a resource broadcasts it: the server holds only so much
for it, then lets it go, and a client that keeps up goes on receiving."""
import os
import time

import enet
import pytest

from enet_host import Client
from harness import PATIENCE
from resources import lua_resource

CHUNK = 1 << 20
# Slow enough that the client that keeps up does so on a busy machine, where
# its test process may not run for a second or two.
INTERVAL_MS = 100
FLOOD = f"""
local chunk = string.rep('x', {CHUNK})
Timer.SetInterval({INTERVAL_MS}, function() Chat.BroadcastMessage(chunk) end)
"""
# What the server may grow by, above its size before the flood: the slow peer's
# bound of 32 MiB, what the other holds in flight and what the allocator keeps.
# Without the bound it grows by all it broadcasts, past this within a quarter
# of a minute.
GROWTH_BOUND = 128 << 20
SLOW_SERVICE_S = 1.0
# How long the flood goes on after the slow client was let go.
AFTER_S = 5.0
# A sanitizer build keeps the last 256 MiB of freed blocks from reuse; with less
# the server's size shows what it holds.
SANITIZER_QUARANTINE = "quarantine_size_mb=16"


class CountingClient(Client):
    """Keeps only the number and size of what it receives: the flood would fill
    the test's own memory."""

    def __init__(self, port):
        super().__init__(port)
        self.packets = 0
        self.bytes = 0

    def service(self, ms=0):
        event = self.host.service(ms)
        while event is not None and event.type != enet.EVENT_TYPE_NONE:
            if event.type == enet.EVENT_TYPE_RECEIVE:
                self.packets += 1
                self.bytes += len(event.packet.data)
            else:
                self.events.append((event.type, event.data, None, None))
            event = self.host.check_events()


def resident_bytes(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


@pytest.mark.hostile
def test_a_slow_client_is_let_go_before_it_costs_memory_or_the_others(servers, monkeypatch):
    monkeypatch.setenv("ASAN_OPTIONS", ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), SANITIZER_QUARANTINE])))
    folder = servers.folder()
    lua_resource(folder, "flood", FLOOD)
    settings = servers.default_settings()
    server = servers.start(settings=settings, folder=folder)
    slow = CountingClient(settings["port"])
    assert slow.connected()
    steady = CountingClient(settings["port"])
    assert steady.connected()
    # The server counts a connection once the client has acknowledged it.
    connected_by = time.monotonic() + 10
    while not server.has("[Network] Peer 1 got server id 2.") and time.monotonic() < connected_by:
        slow.service(5)
        steady.service(5)
    server.wait_for("[Network] Peer 0 got server id 1.")
    idle = resident_bytes(server.proc.pid)

    server.send("resstart flood\n")
    server.wait_for("[ResourceManager] Started resource flood.")
    peak = idle
    let_go_at = None
    steady_at_let_go = 0
    last_slow = last_look = time.monotonic()
    deadline = last_slow + 120
    while let_go_at is None or time.monotonic() - let_go_at < AFTER_S:
        steady.service(1)
        now = time.monotonic()
        if now - last_slow >= SLOW_SERVICE_S:
            slow.service(0)
            last_slow = now
        if now - last_look < 0.05:
            continue
        last_look = now
        peak = max(peak, resident_bytes(server.proc.pid))
        assert peak - idle < GROWTH_BOUND, f"the server grew by {(peak - idle) >> 20} MiB"
        assert now < deadline, "the slow client was never let go"
        if let_go_at is None and server.has("[Network] Disconnecting peer 0 (::ffff:127.0.0.1): more than 32 MiB "
                                            "wait to be sent to it."):
            let_go_at, steady_at_let_go = now, steady.packets

    # The one that keeps up was not made to pay: it is connected and receiving.
    assert not steady.of_type(enet.EVENT_TYPE_DISCONNECT), server.lines[-20:]
    assert steady.packets - steady_at_let_go >= 10, (steady.packets, steady_at_let_go)
    assert not server.has("[Network] Disconnecting peer 1 ")
    assert slow.wait_for(lambda: slow.of_type(enet.EVENT_TYPE_DISCONNECT), timeout=PATIENCE)
    assert slow.of_type(enet.EVENT_TYPE_DISCONNECT)[0][1] == 2
    server.send("stop\n")
    assert server.wait_exit() == 0
