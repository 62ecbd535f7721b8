"""The packet dispatcher against the real server: joining, chat, script events
from clients, time synchronisation, and every client packet id refused when
its record has the wrong shape."""
import time

import enet
import pytest

from game import start_game as start
from game_client import (CHAT_MESSAGE, CLIENT_INFO, CLIENT_JOINED, TIME_SYNC, TIME_SYNC_REPLY, GameClient, joined,
                         packet, pump, pump_until_logged as wait_log)

REMOTE_EVENTS = """
Events.Subscribe('fromClient', function(...)
  local parts = {}
  for i = 1, select('#', ...) do parts[#parts + 1] = tostring((select(i, ...))) end
  Console.Log('remote from ' .. Events.GetSource() .. ' with ' .. select('#', ...) .. ': ' .. table.concat(parts, ','))
end, true)
Events.Subscribe('localOnly', function() Console.Log('local handler ran') end)
"""


@pytest.mark.parametrize("developer", [False, True])
def test_join_with_instances_and_a_repeated_client_info(servers, developer):
    server, port = start(servers, {"alpha": "Console.Log('alpha up')\n"}, developer=developer)
    first = joined(port, "alice")
    assert [p[1][0] for p in first.packets(9)] == ["alpha"]
    second = GameClient(port)
    second.welcome()
    second.send(CLIENT_INFO, ["twin", 2])
    if developer:
        wait_log(server, [first, second], "[NetPacket] twin joins as game client instance 2 (developer mode).")
        assert second.wait_packet(CLIENT_JOINED) == [CLIENT_JOINED, [2, "twin"]]
        assert first.wait_packet(CLIENT_JOINED, 2) == [CLIENT_JOINED, [2, "twin"]]
    else:
        assert second.disconnected() == 2
    # A repeated ClientInfo stores and announces the new name and sends the
    # running resources again.
    first.join("alicia")
    assert first.wait_packet(CLIENT_JOINED, 3 if developer else 2) == [CLIENT_JOINED, [1, "alicia"]]
    # Announced after the twin's introduction was handled: a refused twin was never announced.
    assert len(first.packets(CLIENT_JOINED)) == (3 if developer else 2)
    first.wait_for(lambda: len(first.packets(9)) == 2)
    assert [p[1][0] for p in first.packets(9)] == ["alpha", "alpha"]


def test_chat_reaches_everyone_the_sender_included(servers):
    server, port = start(servers, chat=False)
    alice, bob = joined(port, "alice"), joined(port, "bob")
    alice.send(CHAT_MESSAGE, ["hello\x01 all"])
    for client in (alice, bob):
        assert client.wait_packet(CHAT_MESSAGE) == [CHAT_MESSAGE, ["hello\x01 all"]]
    wait_log(server, [alice, bob], "[Debug] ChatMessage Packet: hello\\x01 all")


def test_client_events_reach_remote_handlers_with_the_client_as_source(servers):
    server, port = start(servers, {"listener": REMOTE_EVENTS})
    alice, bob = joined(port, "alice"), joined(port, "bob", 1)
    bob.trigger("fromClient", [300, "hi", True])
    wait_log(server, [alice, bob], "[Script] listener: remote from 2 with 3: 300,hi,true")
    # A payload that is no argument list still raises the event, with nothing.
    start_line = len(server.lines)
    alice.trigger("fromClient", payload=b"\xc1")
    wait_log(server, [alice, bob], "[ScriptContext::ArgumentList] Packet data deserialization failed", start_line)
    wait_log(server, [alice, bob], "[Script] listener: remote from 1 with 0: ", start_line)
    alice.trigger("localOnly\nforged")
    wait_log(server, [alice, bob], "[ResourceEventManager] Queue event localOnly\\x0Aforged.")
    alice.trigger("localOnly")
    wait_log(server, [alice, bob], "[ResourceEvent] A handler of event localOnly in resource listener doesn't "
             "allow to be triggered remotely.")
    # A later event is handled after it: the local handler would have run by then.
    bob.trigger("fromClient", ["later"])
    wait_log(server, [alice, bob], "[Script] listener: remote from 2 with 1: later")
    assert not server.has("local handler ran")


def test_time_sync_answers_unreliably_on_the_servers_clock(servers):
    server, port = start(servers)
    client = joined(port, "clock")
    sent = time.monotonic()
    client.send(TIME_SYNC, [4242])
    first = client.wait_packet(TIME_SYNC_REPLY)
    assert first == [TIME_SYNC_REPLY, [4242, 1000000]]
    # The gap the server's clock must show between the two replies.
    pump([client], 0.5)
    client.send(TIME_SYNC, [2 ** 32 - 1])
    second = client.wait_packet(TIME_SYNC_REPLY, 2)
    # Both replies were made between the first send and the second receipt.
    elapsed_ms = (time.monotonic() - sent) * 1000
    assert second[1][0] == 2 ** 32 - 1
    assert 450 <= second[1][1] - 1000000 <= elapsed_ms + 2
    replies = [event for event in client.of_type(enet.EVENT_TYPE_RECEIVE) if event[2][1] == TIME_SYNC_REPLY]
    assert all(not event[3] & enet.PACKET_FLAG_RELIABLE for event in replies)


# Every id the dispatcher reads, with a record of the wrong shape.
WRONG_SHAPES = [
    (0, ["name", "one"]),
    (5, [-1, 0]),
    (6, ["value"]),
    (7, "no array"),
    (11, ["event", 7]),
    (12, [True]),
    (15, [1]),
    (17, [0, 65536]),
    (19, [0, "index"]),
    (23, [-5]),
    (25, [1]),
]


@pytest.mark.hostile
def test_every_client_packet_with_a_wrong_record_is_dropped(servers):
    server, port = start(servers, {"listener": REMOTE_EVENTS}, gameevents=True)
    alice, bob = joined(port, "alice"), joined(port, "bob", 1)
    alice.wait_packet(CLIENT_JOINED, 2)
    # Once a chat line went round, the server has sent what the joins caused.
    alice.send(CHAT_MESSAGE, ["settled"])
    for client in (alice, bob):
        client.wait_packet(CHAT_MESSAGE)
    for packet_id, fields in WRONG_SHAPES:
        start_line = len(server.lines)
        before = (len(alice.received), len(bob.received))
        alice.send_raw(packet(packet_id, fields))
        alice.send(CHAT_MESSAGE, [f"after {packet_id}"])
        index = wait_log(server, [alice, bob], "[NetPacket] Packet data deserialization failed: std::bad_cast.",
                         start_line)
        chat_index = wait_log(server, [alice, bob], f"[Debug] ChatMessage Packet: after {packet_id}", start_line)
        # Nothing was handled between the warning and the next packet, and
        # the only packet anyone got is the chat line.
        assert index < chat_index
        handled = [line for line in server.lines[index + 1:chat_index]
                   if any(tag in line for tag in ("[Debug]", "[Script]", "[NetGameEvent]", "[Session"))]
        assert handled == [], packet_id
        for client, count in zip((alice, bob), before):
            client.wait_for(lambda c=client, n=count: len(c.received) == n + 1)
            assert client.packets()[count:] == [[CHAT_MESSAGE, [f"after {packet_id}"]]], packet_id
    # Ids only the server sends are unknown when a client sends them.
    for packet_id in (1, 4, 13, 24):
        alice.send(packet_id, [])
        wait_log(server, [alice, bob], f"[NetPacket] Unknown packet identifier: {packet_id}")
    assert alice.peer.state == enet.PEER_STATE_CONNECTED


@pytest.mark.hostile
def test_a_flood_of_bad_payloads_leaves_the_server_ticking(servers):
    server, port = start(servers, {"listener": REMOTE_EVENTS})
    client = joined(port, "flood")
    deep = b"\x91" * 5000 + b"\x90"
    for index in range(300):
        client.trigger("fromClient", payload=deep if index % 2 else b"\xdd\xff\xff\xff\xff" + b"x" * 50000)
        client.service(0)
    client.send(CHAT_MESSAGE, ["still here"])
    wait_log(server, [client], "[Debug] ChatMessage Packet: still here")
    assert client.wait_packet(CHAT_MESSAGE) == [CHAT_MESSAGE, ["still here"]]
    assert server.proc.poll() is None
