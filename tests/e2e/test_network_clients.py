"""Game clients against the real server: the join flow, leaving, kicks, stop
and restart, malformed packets and connection storms."""
import hashlib
import os
import time

import enet
import msgpack
import pytest

from game_client import (CLIENT_INFO, CLIENT_JOINED, CLIENT_LEFT, KICK, SERVER_INFO, SESSION_JOINED, GameClient, decode,
                         packet, pump_until)
from game import Game
from harness import PATIENCE
from resources import lua_resource


def with_client_files(folder, name, source):
    lua_resource(folder, name, source, exports=[("Hello", "client")], client_scripts={"ui.lua": "-- client side\n"})


@pytest.fixture
def game(servers):
    """A running server with its settings; `connect()` makes a welcomed client."""
    return lambda resources=None, **overrides: Game(servers, resources, with_client_files, **overrides)


def expected_welcome(settings, client_id, count, names, token):
    return [SERVER_INFO, [0, True, False, client_id, 65535, 0, "", "Brindlewick Server", count,
                          settings.get("maxplayers", 32), names, settings["relayport"], token, True, False, 0]]


def test_join_flow_byte_for_byte(game):
    g = game(maxplayers=3)
    first = g.connect()
    # The session join comes first: the client is in its session before it is welcomed.
    assert decode(first.received[0]) == [18, [0, 0]]
    welcome = first.received[1]
    # The data array of 16 fields has the array 16 header.
    assert welcome[:5] == bytes([0x92, 0x01, 0xDC, 0x00, 0x10])
    token1 = decode(welcome)[1][12]
    assert welcome == msgpack.packb(expected_welcome(g.settings, 1, 1, {1: ""}, token1))

    first.join("alice")
    assert first.wait_packet(CLIENT_JOINED) == [CLIENT_JOINED, [1, "alice"]]
    second = g.connect()
    token2 = second.welcome()[12]
    assert decode(second.received[1]) == expected_welcome(g.settings, 2, 2, {1: "alice", 2: ""}, token2)
    second.join("bob")
    for client in (second, first):
        assert client.wait_packet(CLIENT_JOINED, 2 if client is first else 1) == [CLIENT_JOINED, [2, "bob"]]

    # The lowest free id is taken again; every token is fresh and not 0.
    first.leave(7)
    assert second.wait_packet(CLIENT_LEFT) == [CLIENT_LEFT, [1]]
    g.server.wait_for("[Network] Client alice(1) disconnected.")
    third = g.connect()
    token3 = third.welcome()[12]
    assert third.welcome()[3] == 1 and third.welcome()[10] == {1: "", 2: "bob"}
    fourth = g.connect()
    assert fourth.welcome()[3] == 3
    tokens = {token1, token2, token3, fourth.welcome()[12]}
    assert len(tokens) == 4 and 0 not in tokens


WATCHER = """
Events.Subscribe('playerDisconnect', function(id, name, data)
  Console.Log(string.format('left %d [%s] %d from %d', id, name, data, Events.GetSource()))
end)
"""


def test_leaving_reaches_scripts_with_its_data(game):
    g = game(resources={"watcher": WATCHER})
    staying = g.connect()
    leaving = g.connect()
    leaving.join("bob")
    g.wait_log("[Debug] ClientInfo Packet: bob, instance 1")
    leaving.leave(7)
    assert staying.wait_packet(CLIENT_LEFT) == [CLIENT_LEFT, [2]]
    g.wait_log("[Network] Client bob(2) disconnected.")
    g.wait_log("[Script] watcher: left 2 [bob] 7 from 65535")
    g.wait_log("[NetRelay] Slot released for netID 2.")

    # A client that vanishes times out with data 0, after the transport's
    # time-out of up to 30 s.
    vanishing = g.connect()
    vanishing.host.flush()
    vanishing.peer.reset()
    g.clients.remove(vanishing)
    g.wait_log("[Script] watcher: left 2 [] 0 from 65535", timeout=30 + PATIENCE)
    assert staying.wait_packet(CLIENT_LEFT, 2) == [CLIENT_LEFT, [2]]


RESOURCE_START, RESOURCE_STOP, EVENT_TRIGGER = 9, 10, 11


def events(client):
    decoded = [msgpack.unpackb(data, raw=True) for data in client.received if data[1:2] == bytes([EVENT_TRIGGER])]
    return [[packet_id, fields] for packet_id, fields in decoded]
GREETER = """
Timer.SetInterval(50, function()
  local sent, err = pcall(Events.CallRemote, 'hello', 1, {'hi', 7})
  if not sent then Console.Log(err) end
  Events.BroadcastRemote('everyone')
end)
Console.Log('greeter ready')
"""


def test_resources_reach_joined_clients(game):
    g = game(resources={"greeter": GREETER})
    client = g.connect()
    client.join("alice")
    # Every started resource is announced once the client gave its name, without
    # its server scripts and server exports.
    start = client.wait_packet(RESOURCE_START)
    # Without a pass phrase the copy clients download is the source itself.
    ui_hash = hashlib.sha256(b"-- client side\n").hexdigest()
    assert start == [RESOURCE_START, ["greeter", 0, {0: "ui.lua"}, {0: ui_hash}, {0: 0}, ["Hello"]]]

    # Script events reach the client as packets whose text field carries the
    # argument list in its wire form (not valid UTF-8, so read raw).
    assert client.wait_for(lambda: len(events(client)) >= 2)
    hello, everyone = events(client)[:2]
    assert hello == [EVENT_TRIGGER, [b"hello", b"\x91" + msgpack.packb(
        [{"type": 7, "data": "hi"}, {"type": 2, "data": 7}])]]
    assert everyone == [EVENT_TRIGGER, [b"everyone", b"\x91\x90"]]
    g.server.send("kick 1\n")
    assert client.disconnected() == 2
    g.wait_log("[Script] greeter: Client with ID 1 doesn't exist.")

    client = g.connect()
    client.join("bob")
    client.wait_packet(RESOURCE_START)
    g.server.send("resrestart greeter\n")
    assert client.wait_packet(RESOURCE_STOP) == [RESOURCE_STOP, ["greeter"]]
    # A resource that starts while the client is connected is announced at once.
    assert client.wait_packet(RESOURCE_START, 2)[1][0] == "greeter"
    g.wait_log("[Script] greeter: greeter ready")


def test_kick_from_the_console(game):
    g = game()
    first = g.connect()
    second = g.connect()
    g.server.send("kick 2\n")
    assert second.disconnected() == 2
    assert not second.packets(KICK)
    assert first.wait_packet(CLIENT_LEFT) == [CLIENT_LEFT, [2]]
    g.wait_log("[Network] Kicking peer 1.")
    for text, message in [("kick 2", "[Cmd] Client with ID 2 doesn't exist."),
                          ("kick 12a", "[Cmd] '12a' is not a valid player ID."),
                          ("kick 0", "[Cmd] Client with ID 0 doesn't exist.")]:
        g.server.send(text + "\n")
        g.wait_log(message)
    # An answer to a later packet: the commands ended no other connection.
    first.join("first")
    first.wait_packet(CLIENT_JOINED)
    assert first.peer.state == enet.PEER_STATE_CONNECTED


def test_second_game_instance_is_kicked_with_a_reason(game):
    g = game()
    client = g.connect()
    client.send(CLIENT_INFO, ["twin", 2])
    assert client.wait_packet(KICK) == [KICK, ["This server doesn't allow several game instances on one PC "
                                               "(developer mode is off)."]]
    assert client.disconnected() == 2
    assert not client.packets(CLIENT_JOINED)
    g.wait_log("[NetPacket] Rejected twin (peer 0): game client instance 2 needs developer mode.")


@pytest.mark.parametrize("command, code, kick", [("stop maintenance now", 2, "maintenance now"),
                                                 ("stop", 2, None), ("restart", 4, None)])
def test_stop_and_restart_disconnect_with_their_code(game, command, code, kick):
    g = game()
    clients = [g.connect(), g.connect()]
    g.server.send(command + "\n")
    # Clients service their hosts all the time, as games do every frame.
    pump_until(clients, lambda: all(c.of_type(enet.EVENT_TYPE_DISCONNECT) for c in clients), what="the disconnections")
    for client in clients:
        assert client.disconnected() == code
        assert client.packets(KICK) == ([[KICK, [kick]]] if kick else [])
        if kick:
            # The reason arrives before the disconnection.
            assert client.events.index(next(e for e in client.events if e[0] == enet.EVENT_TYPE_RECEIVE
                                            and decode(e[2])[0] == KICK)) < \
                client.events.index(client.of_type(enet.EVENT_TYPE_DISCONNECT)[0])
    if command == "restart":
        g.server.wait_for("[Server] Restarted server.")
        again = g.connect()
        assert again.welcome()[3] == 1
        g.server.send("stop\n")
    assert g.server.wait_exit() == 0


MALFORMED = [
    (bytes.fromhex("920cddffffffff"), "[NetPacket] Packet header deserialization failed: array size overflow."),
    (b"", "[NetPacket] Packet header deserialization failed: insufficient bytes."),
    (bytes.fromhex("c1"), "[NetPacket] Packet header deserialization failed: parse error."),
    (bytes.fromhex("91") * 40 + b"\x00", "[NetPacket] Packet header deserialization failed: depth size overflow."),
    (packet("zero", []), "[NetPacket] Packet header deserialization failed: std::bad_cast."),
    (packet(2 ** 31, []), "[NetPacket] Packet header deserialization failed: std::bad_cast."),
    (msgpack.packb([0]), "[NetPacket] Invalid packet format received."),
    (msgpack.packb([0, [], 1]), "[NetPacket] Invalid packet format received."),
    (msgpack.packb({0: []}), "[NetPacket] Invalid packet format received."),
    (packet(0, "alice"), "[NetPacket] Packet data deserialization failed: std::bad_cast."),
    (packet(0, [1]), "[NetPacket] Packet data deserialization failed: std::bad_cast."),
    (packet(0, ["alice", True]), "[NetPacket] Packet data deserialization failed: std::bad_cast."),
    (packet(0, ["alice", 2 ** 31]), "[NetPacket] Packet data deserialization failed: std::bad_cast."),
    (packet(1, []), "[NetPacket] Unknown packet identifier: 1"),
    (packet(99, []), "[NetPacket] Unknown packet identifier: 99"),
]


@pytest.mark.hostile
def test_malformed_packets_are_dropped_and_the_connection_stays(game):
    g = game()
    client = g.connect()
    for payload, warning in MALFORMED:
        start = len(g.server.lines)
        client.send_raw(payload)
        g.wait_log(warning, start=start)
    client.join("still\x01here")
    assert client.wait_packet(CLIENT_JOINED) == [CLIENT_JOINED, [1, "still\x01here"]]
    # Client text is escaped in log lines only.
    g.wait_log("[Debug] ClientInfo Packet: still\\x01here, instance 1")
    # Trailing bytes and a name sent as bin are accepted.
    client.send_raw(msgpack.packb([0, [b"binary"]], use_bin_type=True) + b"\xc1\xc1")
    assert client.wait_packet(CLIENT_JOINED, 2) == [CLIENT_JOINED, [1, "binary"]]
    assert client.peer.state == enet.PEER_STATE_CONNECTED


@pytest.mark.hostile
def test_connection_storm_leaves_no_ghost(game):
    g = game(maxplayers=4)
    for round_ in range(6):
        storm = [enet.Host(None, 1, 1, 0, 0) for _ in range(8)]
        peers = [host.connect(enet.Address(b"127.0.0.1", g.port), 1, 0) for host in storm]
        connected = set()
        # Until every one of them is through, within a bound of time rather
        # than of turns: a loaded machine answers late, and a storm host given
        # up on would leave its connection half open in the server.
        deadline = time.monotonic() + PATIENCE
        while len(connected) < len(storm) and time.monotonic() < deadline:
            for i, host in enumerate(storm):
                event = host.service(1)
                if event.type == enet.EVENT_TYPE_CONNECT:
                    connected.add(i)
                    host.flush()
                    peers[i].disconnect_now(0)
                    host.flush()
    # The transport hands the storm's disconnections on before the connection
    # that came after them, and the main thread handles them first: once a
    # later client is through, so are they.
    probe = g.connect("probe")
    g.wait_log("[Debug] ClientInfo Packet: probe, instance 1")
    probe.leave()
    g.clients.remove(probe)
    g.wait_log(f"[Network] Client probe({probe.welcome()[3]}) disconnected.")
    start = len(g.server.lines)
    g.server.send("stats\n")
    index = g.server.wait_for("[Stats] Uptime", start=start)
    assert " - 0/4 players - " in g.server.lines[index]
    # Every id is still free.
    ids = [g.connect().welcome()[3] for _ in range(4)]
    assert ids == [1, 2, 3, 4]
    assert not g.server.has("[Network] No slot free")


# Holds the main thread every two seconds until the test lets it go, so that
# what a client does meanwhile waits in the network's queues, as it does when
# a tick is slow. Round n ends once the file "release-<n>" exists in the
# server's working directory, or at the call's time budget.
STALLER = """
local round = 0
Timer.SetInterval(2000, function()
  round = round + 1
  Console.Log('stalling ' .. round)
  local release
  repeat release = io.open('release-' .. round) until release
  release:close()
  Console.Log('stalled')
end)
"""


def during_stall(g, action):
    """Runs `action` while the server's main thread is held."""
    start = len(g.server.lines)
    at = g.wait_log("[Script] staller: stalling ", start=start)
    round_ = g.server.lines[at].rsplit(" ", 1)[1]
    action()
    assert not any("[Script] staller: stalled" in line for line in g.server.lines[start:]), "the stall ended early"
    with open(os.path.join(g.server.cwd, f"release-{round_}"), "w"):
        pass
    g.wait_log("[Script] staller: stalled", start=start)


def test_an_introduction_sent_on_connecting_reaches_the_new_client(game):
    g = game(resources={"staller": STALLER})
    watcher = g.connect()
    eager = []

    def connect_and_introduce():
        # The client's next service acknowledges the connection and carries the
        # introduction in the same datagram, as a game sends it from its
        # connect event.
        client = GameClient(g.port)
        client.join("eager")
        client.service(0)
        eager.append(client)
    during_stall(g, connect_and_introduce)
    client = eager[0]
    g.clients.append(client)
    assert client.wait_packet(CLIENT_JOINED) == [CLIENT_JOINED, [2, "eager"]]
    # The session comes first, then the welcome.
    assert [p[0] for p in client.packets()[:2]] == [SESSION_JOINED, SERVER_INFO]
    assert watcher.wait_packet(CLIENT_JOINED) == [CLIENT_JOINED, [2, "eager"]]
    assert not g.server.has("[NetPacket] Tried to unpack packet from unknown client.")


def test_a_reused_peer_slot_keeps_the_newcomer_apart_from_who_left(game):
    g = game(resources={"staller": STALLER})
    leaving = g.connect()
    leaving.join("alice")
    leaving.wait_packet(CLIENT_JOINED)
    watcher = g.connect()
    newcomer = []

    def leave_and_take_the_slot():
        # A last packet before leaving is still handled as alice's.
        leaving.join("alicia")
        # The transport drops what a disconnection finds undelivered, at either
        # end: the packet has to reach the server's queue first, which it has
        # once the server's transport acknowledged it.
        leaving.service(0)
        pump_until([leaving], lambda: leaving.peer.reliableDataInTransit == 0, what="the acknowledgement")
        leaving.leave(7)
        g.clients.remove(leaving)
        client = GameClient(g.port)
        client.join("bob")
        client.service(0)
        newcomer.append(client)
    during_stall(g, leave_and_take_the_slot)
    client = newcomer[0]
    g.clients.append(client)
    # The newcomer took the peer slot that alice left. The network thread logs
    # the end of its handshake, which the stall does not hold: the line may
    # come after the stall's.
    first = g.wait_log("[Network] Peer 0 is connecting.")
    g.wait_log("[Network] Peer 0 is connecting.", start=first + 1)

    # Broadcasts reach every peer the transport has connected, so the
    # newcomer may hear of alicia before its welcome; after it, only of itself.
    client.welcome()
    assert client.wait_for(lambda: [CLIENT_JOINED, [1, "bob"]] in client.packets())
    after_welcome = client.packets()[[p[0] for p in client.packets()].index(SERVER_INFO):]
    assert [p for p in after_welcome if p[0] in (CLIENT_JOINED, CLIENT_LEFT)] == [[CLIENT_JOINED, [1, "bob"]]]
    g.wait_log("[Network] Client alicia(1) disconnected.")
    assert watcher.wait_packet(CLIENT_JOINED, 2) == [CLIENT_JOINED, [1, "bob"]]
    seen = [p for p in watcher.packets() if p[0] in (CLIENT_JOINED, CLIENT_LEFT)]
    assert seen == [[CLIENT_JOINED, [1, "alicia"]], [CLIENT_LEFT, [1]], [CLIENT_JOINED, [1, "bob"]]]
    later = g.connect()
    assert later.welcome()[10] == {1: "bob", 2: "", 3: ""}
    assert not g.server.has("[Network] Client bob(1) disconnected.")


def strict(data):
    """Decodes as a strict client does: text that is not UTF-8 is refused."""
    return msgpack.unpackb(data, raw=False, strict_map_key=False)


def raw_packets(client, packet_id):
    return [data for data in client.received if data[1:2] == bytes([packet_id])]


def wait_all(g, predicate):
    """Waits for `predicate` while every client services its host."""
    pump_until(g.clients, predicate, what=lambda: "the condition; output:\n" + "\n".join(g.server.lines[-20:]) + "\n")


@pytest.mark.hostile
@pytest.mark.parametrize("name, repaired", [
    (b"bad\xff", "bad\ufffd"),
    (b"cut\xc3(", "cut\ufffd("),
    (b"surrogate\xed\xa0\x80", "surrogate\ufffd\ufffd\ufffd"),
    (b"overlong\xc0\xaf\xe0\x80\xaf", "overlong" + "\ufffd" * 5),
    (b"short\xf0\x9f\x98", "short\ufffd"),
    (b"J\xc3\xbcrgen \xf0\x9f\x98\x80", "J\u00fcrgen \U0001F600"),
])
def test_names_reach_other_clients_as_valid_utf8(game, name, repaired):
    g = game()
    sender = g.connect()
    other = g.connect()
    # A str whose bytes are not UTF-8, then the same bytes as bin.
    for index, payload in enumerate([msgpack.packb([0, [name]], use_bin_type=False),
                                     msgpack.packb([0, [name]], use_bin_type=True)], start=1):
        sender.send_raw(payload)
        wait_all(g, lambda: len(raw_packets(other, CLIENT_JOINED)) >= index)
        assert strict(raw_packets(other, CLIENT_JOINED)[index - 1]) == [CLIENT_JOINED, [1, repaired]]
    later = g.connect()
    assert strict(raw_packets(later, SERVER_INFO)[0])[1][10] == {1: repaired, 2: "", 3: ""}


@pytest.mark.hostile
def test_huge_names_are_cut_in_log_lines_only(game):
    g = game()
    sender = g.connect()
    other = g.connect()
    name = "n" * (1 << 20)
    cut = "n" * 256 + f"\u2026(+{len(name) - 256} bytes)"
    sender.join(name)
    wait_all(g, lambda: other.packets(CLIENT_JOINED))
    assert other.packets(CLIENT_JOINED) == [[CLIENT_JOINED, [1, name]]]
    g.wait_log(f"[Debug] ClientInfo Packet: {cut}, instance 1")
    sender.leave(0)
    g.clients.remove(sender)
    g.wait_log(f"[Network] Client {cut}(1) disconnected.")
    assert max(len(line) for line in g.server.lines) < 1000
