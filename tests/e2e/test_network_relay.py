"""The UDP relay against the real server: registration with the welcome
packet's token, forwarding, refusals and the sweep of silent endpoints."""
import re
import socket
import struct
import time

import pytest

from game_client import GameClient, RelaySocket, pump, pump_until, pump_until_logged


@pytest.fixture
def relay_game(servers):
    settings = servers.default_settings()
    server = servers.start(settings=settings)
    clients = [GameClient(settings["port"]) for _ in range(2)]
    tokens = [client.welcome()[12] for client in clients]
    sockets = [RelaySocket(settings["relayport"]) for _ in range(3)]
    yield server, clients, tokens, sockets
    for sock in sockets:
        sock.close()


def ack(net_id):
    return b"R\x01\x02\x00" + struct.pack(">HH", net_id, net_id)


def stats_line(server, clients, prefix):
    start = len(server.lines)
    server.send("stats\n")
    index = pump_until_logged(server, clients, prefix, start)
    return server.lines[index].split(prefix, 1)[1]


def settled_stats_line(server, clients, prefix, expected):
    """The statistics line once the relay thread has caught up with what was
    sent, or the last one when it never does. `expected` is the line or a
    test of it."""
    holds = expected if callable(expected) else lambda line: line == expected
    lines = []
    try:
        pump_until(clients, lambda: lines.append(stats_line(server, clients, prefix)) or holds(lines[-1]),
                   what=f"the statistics {expected!r}")
    except AssertionError:
        pass
    return lines[-1]


@pytest.mark.hostile
def test_register_forward_and_refuse(relay_game):
    server, clients, tokens, (a, b, stranger) = relay_game
    a.register(1, tokens[0])
    assert a.receive() == ack(1)
    b.register(2, tokens[1])
    assert b.receive() == ack(2)
    # A repeated registration from the same address is acknowledged again, silently.
    a.register(1, tokens[0])
    assert a.receive() == ack(1)
    # The log line travels through a pipe, the acknowledgement over the socket.
    server.wait_for("[NetRelay] netID 2 registered from 127.0.0.1:")
    assert len([line for line in server.lines if "[NetRelay] netID 1 registered from 127.0.0.1:" in line]) == 1

    # Forwarded unchanged, header included, both ways.
    datagram = b"R\x01\x00\x00" + struct.pack(">HH", 1, 2) + bytes(range(256)) * 4
    a.send_raw(datagram)
    assert b.receive() == datagram
    b.data(2, 1, b"back")
    assert a.receive() == b"R\x01\x00\x00\x00\x02\x00\x01back"
    # Only the first 1032 bytes of a long datagram are handled.
    a.data(1, 2, b"x" * 2000)
    assert b.receive() == b"R\x01\x00\x00\x00\x01\x00\x02" + b"x" * 1024

    # Refusals: a wrong token (no acknowledgement), a stranger using netID 1,
    # a target without a registration, and malformed datagrams. What the relay
    # sent for them is delivered once its counters show it handled them.
    stranger.register(1, tokens[0] ^ 1)
    stranger.register(700, tokens[0])
    stranger.data(1, 2, b"spoofed")
    a.data(1, 3, b"nobody")
    for bad in [b"R\x01\x00\x00\x00\x01", b"X\x01\x00\x00\x00\x01\x00\x02", b"R\x02\x00\x00\x00\x01\x00\x02",
                b"R\x01\x05\x00\x00\x01\x00\x02", b"R\x01\x01\x00\x00\x01\x00\x00" + b"\x00" * 7,
                b"R\x01\x00\x00\x00\x01\x00\x01", b"R\x01\x00\x00\x00\x01\x02\x58"]:
        a.send_raw(bad)

    bound = f"{a.target[1]}: 2 of 2 player(s) bound."
    assert settled_stats_line(server, clients, "[Stats] Relay on UDP port ", bound) == bound
    counters = "3 relayed, 1 no target, 2 bad token, 1 bad source, 7 malformed, 0 send errors."
    assert settled_stats_line(server, clients, "[Stats] Relay packets: ", counters) == counters
    assert stranger.waiting() is None
    assert b.waiting() is None
    rejected = [line for line in server.lines if "[NetRelay] Rejected registration" in line]
    port = stranger.sock.getsockname()[1]
    assert len(rejected) == 1
    assert rejected[0].endswith(f"Rejected registration for netID 1 from 127.0.0.1:{port} (invalid token, attempt 1).")


@pytest.mark.hostile
def test_token_failures_are_logged_sparingly(relay_game):
    server, clients, tokens, (a, _, _) = relay_game
    for _ in range(101):
        a.register(2, tokens[0])
    counters = "0 relayed, 0 no target, 101 bad token, 0 bad source, 0 malformed, 0 send errors."
    assert settled_stats_line(server, clients, "[Stats] Relay packets: ", counters) == counters
    pump_until_logged(server, clients, "attempt 101)")
    attempts = [int(re.search(r"attempt (\d+)\)", line).group(1)) for line in server.lines
                if "[NetRelay] Rejected registration" in line]
    assert attempts == [1, 2, 3, 4, 5, 101]


def test_a_released_slot_refuses_its_old_token(relay_game):
    server, clients, tokens, (a, b, _) = relay_game
    a.register(1, tokens[0])
    assert a.receive() == ack(1)
    clients[0].leave()
    pump_until_logged(server, clients[1:], "[NetRelay] Slot released for netID 1.")
    # The relay handles datagrams in their order: once b has its answer, a
    # would have had one.
    a.register(1, tokens[0])
    b.register(2, tokens[1])
    assert b.receive() == ack(2)
    assert a.waiting() is None
    b.data(2, 1, b"gone")
    bound = ": 1 of 1 player(s) bound."
    assert settled_stats_line(server, clients[1:], "[Stats] Relay on UDP port ",
                              lambda line: line.endswith(bound)).endswith(bound)
    assert "1 no target" in settled_stats_line(server, clients[1:], "[Stats] Relay packets: ",
                                               lambda line: "1 no target" in line)


def test_silent_endpoints_are_forgotten(relay_game):
    """Waits for the sweep: the first comes 30 s after the relay started and
    only forgets endpoints silent for 30 s, so this takes about a minute."""
    server, clients, tokens, (a, b, _) = relay_game
    a.register(1, tokens[0])
    b.register(2, tokens[1])
    assert a.receive() == ack(1) and b.receive() == ack(2)
    deadline = time.monotonic() + 120
    while not server.has("[NetRelay] Endpoint for netID 1 silent for") and time.monotonic() < deadline:
        b.data(2, 1, b"keep-alive")
        pump(clients, 1.0)
    line = next(line for line in server.lines if "[NetRelay] Endpoint for netID 1 silent for" in line)
    assert re.search(r"silent for (29|[3-6]\d) s, forgotten\. A still-connected client will re-register\.$", line)
    assert not server.has("[NetRelay] Endpoint for netID 2 silent")
    # The keep-alives that reached netID 1 before it was forgotten: the relay
    # thread forwards and sweeps, so they were delivered before its log line.
    while a.waiting() is not None:
        pass
    assert "1 of 2 player(s) bound." in settled_stats_line(server, clients, "[Stats] Relay on UDP port ",
                                                           lambda line: "1 of 2 player(s) bound." in line)

    # The slot stays open with its token: registering again restores it.
    a.register(1, tokens[0])
    assert a.receive() == ack(1)
    a.data(1, 2, b"back again")
    assert b.receive() == b"R\x01\x00\x00\x00\x01\x00\x02back again"


def test_a_taken_relay_port_leaves_the_server_without_transport(servers):
    settings = servers.default_settings()
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as taken:
        taken.bind(("127.0.0.1", settings["relayport"]))
        server = servers.start(settings=settings)
        server.wait_for(f"[NetRelay] Failed to bind 127.0.0.1 (IPv4 only) port {settings['relayport']} (error 98).")
        server.wait_for("[Network] Failed to start game relay.")
        server.send("stats\n")
        server.wait_for("[Stats] Relay is not running - no game traffic can be forwarded.")
        server.send("stop with a reason\n")
        assert server.wait_exit() == 0
        assert not server.has("[Network] Worker thread shutdown complete.")


def test_reachability_warning_when_no_player_reaches_the_relay(servers):
    # Two servers side by side, so one minute of waiting covers both sides:
    # on the first no player ever registers with the relay, on the second one does.
    unreachable_settings = servers.default_settings()
    unreachable = servers.start(settings=unreachable_settings)
    reachable_settings = servers.default_settings()
    reachable = servers.start(settings=reachable_settings)
    lonely = [GameClient(unreachable_settings["port"]) for _ in range(2)]
    joined = [GameClient(reachable_settings["port"]) for _ in range(2)]
    token = joined[0].welcome()[12]
    relay = RelaySocket(reachable_settings["relayport"])
    connected_at = time.monotonic()
    port = unreachable_settings["relayport"]
    first = f"[Server] 2 player(s) connected, but not one of them reached the relay on UDP port {port}."
    second = (f"[Server] They will connect fine and then not see each other. Check that UDP port {port} "
              "is open and forwarded to this machine.")
    try:
        deadline = connected_at + 120
        while time.monotonic() < deadline and not unreachable.has(second):
            # Registered again now and then, so the relay's sweep of silent endpoints keeps it.
            relay.register(1, token)
            pump(lonely + joined, 2.0)
        warned_after = time.monotonic() - connected_at
        assert unreachable.has(first) and unreachable.has(second)
        # The first failing check stays silent; checks come every 30 s.
        assert warned_after > 25
        # The second check on the other server, which started a little later.
        checked = pump_until_logged(reachable, lonely + joined, "[Server] Relay check: 1 of 2 player(s) bound.")
        pump_until_logged(reachable, lonely + joined, "[Server] Relay check: 1 of 2 player(s) bound.", checked + 1)
        assert len([line for line in unreachable.lines if "reached the relay" in line]) == 1
        assert not [line for line in reachable.lines if "reached the relay" in line]
    finally:
        relay.close()
