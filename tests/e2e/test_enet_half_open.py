"""Half-open game connections: connects that take a slot of the game port and
never acknowledge the verify connect, from many source ports and addresses,
against the real server and against the test suite's ENet host."""
import collections
import time

import enet
import pytest

from enet_host import Client, HalfOpen, HostProgram
from game_client import GameClient, pump_until
from harness import wait_until
from http_client import get_json, wait_http

# Unverified peers that one address (an IPv6 /64) may hold at the host.
UNVERIFIED_PER_ADDRESS = 4
STATE_ACKNOWLEDGING_CONNECT = "2"
STATE_CONNECTED = "5"


# Each pattern sends more connects than the server has slots (32, its
# `maxplayers`); none of them is ever acknowledged. A real client's connect
# comes after them on the same socket, so the server handles it last. Before,
# they held every slot for the 30 s of the peer time-out, longer than a client
# goes on sending its connect.
@pytest.mark.hostile
@pytest.mark.parametrize("addresses, ports", [
    (["127.0.0.2"], 40),
    ([f"127.0.1.{i}" for i in range(1, 17)], 8),
], ids=["one-address-many-ports", "many-addresses"])
def test_half_open_connects_keep_no_player_off_the_game_port(servers, addresses, ports):
    settings = servers.default_settings(maxplayers=32)
    server = servers.start(settings=settings)
    port = settings["port"]
    wait_http(server, port)
    half_open = HalfOpen(port, addresses, ports)
    try:
        started = time.monotonic()
        client = GameClient(port)
        client.welcome()
        print(f"welcomed {time.monotonic() - started:.3f} s after {len(half_open.sockets)} half-open connects")
        # Only connected players count, for server browsers as for the join check.
        pump_until([client], lambda: get_json(port, "GET", "/query")["players"] == 1, what="one player in /query")
        client.leave()
        wait_until(lambda: get_json(port, "GET", "/query")["players"] == 0, what="no player in /query")
        assert server.proc.poll() is None
    finally:
        half_open.close()


def peer_lines(host):
    """The state and address of every peer of the test host."""
    lines = []
    for index in range(host.peers):
        host.command(f"info {index}")
        words = host.expect("INFO")
        lines.append((words[1], words[-1]))
    return lines


@pytest.fixture
def dual_stack():
    """A test host on both families whose unverified peers never expire, so
    that what it holds can be read at leisure."""
    server = HostProgram("::", peers=16)
    assert server.ready, server.description
    server.peers = 16
    server.command("unverified 600000")
    assert server.expect("SET") == ["SET", "600000"]
    yield server
    server.close()


@pytest.mark.hostile
def test_one_address_holds_a_few_unverified_peers_in_either_family(dual_stack):
    # IPv6 from ::1 and IPv4 from 127.0.0.2: 16 ports each, as many as the
    # host has slots. Their MTUs and windows are far out of range.
    half_open = [HalfOpen(dual_stack.port, ["::1"], 16, mtu=1, window=0),
                 HalfOpen(dual_stack.port, ["127.0.0.2"], 16, mtu=0xFFFFFFFF, window=0xFFFFFFFF)]
    try:
        client = Client(dual_stack.port)
        assert client.connected()
        dual_stack.expect("CONNECT", pump=[client])
        lines = peer_lines(dual_stack)
        unverified = collections.Counter(address for state, address in lines if state == STATE_ACKNOWLEDGING_CONNECT)
        assert unverified == {"::1": UNVERIFIED_PER_ADDRESS, "::ffff:127.0.0.2": UNVERIFIED_PER_ADDRESS}
        assert [address for state, address in lines if state == STATE_CONNECTED] == ["::ffff:127.0.0.1"]
        for index, (state, _) in enumerate(lines):
            if state == STATE_ACKNOWLEDGING_CONNECT:
                dual_stack.command(f"info {index}")
                mtu = int(dual_stack.expect("INFO")[3])
                assert 576 <= mtu <= 1392
    finally:
        for sockets in half_open:
            sockets.close()


@pytest.mark.hostile
def test_a_host_full_of_players_drops_every_connect(dual_stack):
    players = []
    for _ in range(dual_stack.peers):
        player = Client(dual_stack.port)
        assert player.connected()
        dual_stack.expect("CONNECT", pump=[player] + players)
        players.append(player)
    half_open = HalfOpen(dual_stack.port, [f"127.0.2.{i}" for i in range(1, 9)] + ["::1"], 8)
    try:
        # The host answers in the order datagrams came: the echo of a packet
        # sent after the connects shows that it handled them.
        for player in players:
            player.peer.send(0, enet.Packet(b"still here", enet.PACKET_FLAG_RELIABLE))
        for player in players:
            assert player.wait_for(lambda player=player: player.of_type(enet.EVENT_TYPE_RECEIVE))
        assert all(state == STATE_CONNECTED for state, _ in peer_lines(dual_stack))
        for player in players:
            player.service(0)
            assert not player.of_type(enet.EVENT_TYPE_DISCONNECT)
    finally:
        half_open.close()
