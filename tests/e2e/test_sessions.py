"""Game sessions against the real server: joins with player indexes, readiness
and the exchange of gamer info, host requests, claims and votes, the election
and re-election of the game host, solo sessions, and the Session natives."""
import pytest

from game_client import (GAME_HOST, HOST_AVAILABILITY, HOST_CLAIM, HOST_REPLY, HOST_REQUEST,
                         HOST_VOTE, PEER_INFO, PEER_LEFT, PEER_READY, SERVER_INFO, SESSION_INFO, SESSION_JOINED,
                         RelaySocket, after_a_chat_line, decode, pump_until)
from game import Game
from harness import wait_until

NO_HOST = 65535
GAMER_INFO = bytes(range(112))

# Logs each change of what the Session natives report for sessions 0 and 5.
WATCHER = """
local last = ''
local function describe(id)
  local active = Session.GetActivePlayers(id)
  local ids = {}
  for i = 1, #active do ids[#ids + 1] = tostring(active[i]) end
  return string.format('%d:%d/%d/[%s]', id, Session.GetSize(id), Session.GetHostID(id), table.concat(ids, ','))
end
Thread.Create(function()
  while true do
    local now = describe(0) .. ' ' .. describe(5)
    if now ~= last then
      Console.Log('sessions ' .. now)
      last = now
    end
    Thread.Pause(20)
  end
end)
"""


@pytest.fixture
def game(servers):
    return lambda resources=None, **overrides: Game(servers, resources, **overrides)


def fields(client, packet_id):
    return [p[1] for p in client.packets(packet_id)]


def ready(client, index, value=7, info=GAMER_INFO):
    client.send(PEER_READY, [value, index, info])


def test_join_packets_come_before_the_welcome_with_free_indexes(game):
    g = game(maxplayers=34)
    clients = [g.connect() for _ in range(33)]
    # The join is told first: the client is in its session before it is welcomed.
    for number, client in enumerate(clients):
        assert decode(client.received[0]) == [SESSION_JOINED, [0, number if number < 32 else -1]]
        welcome = decode(client.received[1])
        assert welcome[0] == SERVER_INFO and welcome[1][4:6] == [NO_HOST, 0] and welcome[1][13] is True
    g.wait_log("[Session] Session 0 is full (32 players), (33) got no player index.")

    # A freed index goes to the next one in.
    clients[4].leave()
    g.clients.remove(clients[4])
    g.wait_log("[Network] Client (5) disconnected.")
    newcomer = g.connect()
    assert fields(newcomer, SESSION_JOINED) == [[0, 4]]


@pytest.mark.parametrize("solo, server_sessions, expected", [
    (True, True, [[1, 0], [2, 0]]),
    (False, True, [[0, 0], [0, 1]]),
    (True, False, []),
])
def test_first_session_follows_the_settings(game, solo, server_sessions, expected):
    g = game(joinsolosession=solo, serversessions=server_sessions)
    clients = [g.connect() for _ in range(2)]
    after_a_chat_line(clients)
    assert [f for client in clients for f in fields(client, SESSION_JOINED)] == expected
    assert clients[0].welcome()[13] is server_sessions


def test_ready_exchanges_gamer_info_and_elects_by_availability(game):
    g = game()
    first, second, third = (g.connect(name) for name in ("ann", "bo", "cy"))
    # Only the third is available, so it hosts although it was ready last.
    for client in (first, second):
        client.send(HOST_AVAILABILITY, [False])
    ready(first, 0, value=11)
    assert first.wait_packet(GAME_HOST) == [GAME_HOST, [1]]
    ready(second, 1, value=22)
    assert second.wait_packet(PEER_INFO)[1] == [1, 0, 11, 1, GAMER_INFO]
    assert first.wait_packet(PEER_INFO)[1] == [2, 1, 22, 1, GAMER_INFO]
    assert second.wait_packet(GAME_HOST) == [GAME_HOST, [1]]
    ready(third, 2, value=33)
    # The ready host stays until the once-a-second check finds it unavailable.
    assert third.wait_packet(GAME_HOST) == [GAME_HOST, [1]]
    g.wait_log("[Session] cy(3) is the new game host (host not available")
    for client in (first, second, third):
        assert client.wait_packet(GAME_HOST, 2) == [GAME_HOST, [3]]
    assert len(fields(third, PEER_INFO)) == 2

    # Refused readies change nothing: a short gamer info, a wrong index, a repeat.
    start = len(g.server.lines)
    ready(first, 0, info=GAMER_INFO[:111])
    fourth = g.connect("dee")
    fourth.send(HOST_AVAILABILITY, [False])
    ready(fourth, 0)
    ready(fourth, 3, value=44)
    ready(fourth, 3, value=45)
    g.wait_log("[Session] ann(1) sent a gamer info of 111 bytes, ignored.", start)
    g.wait_log("[Session] dee(4) is ready with index 0, but was assigned 3. Waiting for the next ready.", start)
    g.wait_log("[Session] dee(4) sent another ready after", start)
    after_a_chat_line(g.clients)
    assert [f[0] for f in fields(fourth, PEER_INFO)] == [1, 2, 3]
    assert fields(first, PEER_INFO)[-1] == [4, 3, 44, 1, GAMER_INFO]
    assert len(fields(first, PEER_INFO)) == 3

    # The host becomes unavailable, another member available: the next tick
    # elects at once.
    second.send(HOST_AVAILABILITY, [True])
    third.send(HOST_AVAILABILITY, [False])
    g.wait_log("[Session] bo(2) is the new game host (host not available", start)
    assert first.wait_packet(GAME_HOST, 3) == [GAME_HOST, [2]]

    # The host leaves: the ready members are told, and the fastest ready one
    # elected, available or not.
    second.leave()
    g.clients.remove(second)
    assert first.wait_packet(PEER_LEFT) == [PEER_LEFT, [2]]
    assert fourth.wait_packet(PEER_LEFT) == [PEER_LEFT, [2]]
    g.wait_log("(host left, ping", start)
    host = first.wait_packet(GAME_HOST, 4)[1][0]
    assert host in (1, 3, 4)
    newcomer = g.connect("eve")
    assert newcomer.welcome()[4:6] == [host, {1: 11, 3: 33, 4: 44}[host]]


def test_votes_need_sixty_percent_and_name_a_client(game):
    g = game(serversessions=False)
    clients = [g.connect(name) for name in ("a", "b", "c", "d")]
    # Four members need 3: the first vote tallies 2, the second 3.
    clients[0].send(HOST_VOTE, [2, 40])
    after_a_chat_line(clients)
    assert fields(clients[1], HOST_VOTE) == []
    clients[0].send(HOST_VOTE, [2, 41])
    for client in clients:
        assert client.wait_packet(HOST_VOTE) == [HOST_VOTE, [2, 41]]
    g.wait_log("[Session] b(2) won host vote for session 0 (3/3 votes).")
    # Only the low 16 bits name a candidate: 65539 is client 3.
    for _ in range(2):
        clients[3].send(HOST_VOTE, [65539, 5])
    # The votes leave when their sender services its host.
    pump_until(clients, lambda: all(len(fields(client, HOST_VOTE)) >= 2 for client in clients), what="the won vote")
    for client in clients:
        assert client.wait_packet(HOST_VOTE, 2) == [HOST_VOTE, [3, 5]]
    # Votes for the host or a stranger count nothing.
    for candidate in (3, 9, NO_HOST):
        clients[0].send(HOST_VOTE, [candidate, 1])
    after_a_chat_line(clients)
    assert len(fields(clients[0], HOST_VOTE)) == 2

    # Without server sessions the host leaving leaves the session without one.
    clients[2].leave()
    g.clients.remove(clients[2])
    assert clients[0].wait_packet(HOST_VOTE, 3) == [HOST_VOTE, [NO_HOST, NO_HOST]]
    newcomer = g.connect()
    assert newcomer.welcome()[4:6] == [NO_HOST, 0]
    assert fields(newcomer, SESSION_JOINED) == [] and fields(newcomer, SESSION_INFO) == []


def ask_until(g, client, done):
    """Sends host requests one after the other, every client servicing its
    host and pinging meanwhile, until an answer pleases `done`; returns all
    the answers the client got."""
    def answer():
        count = len(fields(client, HOST_REPLY))
        client.send(HOST_REQUEST, [])
        pump_until(g.clients, lambda: len(fields(client, HOST_REPLY)) > count, what="a host reply")
        if done(fields(client, HOST_REPLY)[-1][0]):
            return True
        for other in g.clients:
            other.peer.ping()
        g.pump(0.2)
        return False
    wait_until(answer, what="the awaited host reply", step=0)
    return [reply[0] for reply in fields(client, HOST_REPLY)]


def test_requests_claims_and_a_stale_host(game):
    g = game(serversessions=False)
    first, second = g.connect("a"), g.connect("b")
    first.send(HOST_REQUEST, [])
    assert first.wait_packet(HOST_REPLY) == [HOST_REPLY, ["free"]]
    g.wait_log("[Session] Allowed a(1) to host session 0.")
    second.send(HOST_REQUEST, [])
    assert second.wait_packet(HOST_REPLY) == [HOST_REPLY, ["conflict"]]
    first.send(HOST_CLAIM, [99])
    for client in (first, second):
        assert client.wait_packet(HOST_VOTE) == [HOST_VOTE, [1, 99]]
    # A live host on the relay keeps its place against claims.
    relay = RelaySocket(g.settings["relayport"])
    try:
        relay.register(1, first.welcome()[12])
        assert relay.receive() is not None
        second.send(HOST_CLAIM, [5])
        # Requests within 5 s of the "free" answer are in conflict; the first
        # one after is judged again.
        replies = ask_until(g, second, lambda reply: reply != "conflict")
        assert replies[:-1] == ["conflict"] * (len(replies) - 1)
        assert replies[-1] == "hosted"
        assert len(fields(second, HOST_VOTE)) == 1

        # The host falls silent: a second after the last it sent, it is stale
        # and free to take.
        g.clients.remove(first)
        hosted = len(replies)
        replies = ask_until(g, second, lambda reply: reply != "hosted")
        assert replies[hosted:-1] == ["hosted"] * (len(replies) - hosted - 1)
        assert replies[-1] == "free"
        second.send(HOST_CLAIM, [6])
        assert second.wait_packet(HOST_VOTE, 2) == [HOST_VOTE, [2, 6]]
    finally:
        relay.close()


def test_session_natives_follow_the_members(game):
    g = game(resources={"watcher": WATCHER})
    g.wait_log("[Script] watcher: sessions 0:0/65535/[] 5:0/65535/[]")
    start = len(g.server.lines)
    first, second = g.connect("a"), g.connect("b")
    g.wait_log("[Script] watcher: sessions 0:2/65535/[] 5:0/65535/[]", start)
    ready(second, 1)
    g.wait_log("[Script] watcher: sessions 0:2/2/[2] 5:0/65535/[]")
    ready(first, 0)
    g.wait_log("[Script] watcher: sessions 0:2/2/[1,2] 5:0/65535/[]")
    second.leave()
    g.clients.remove(second)
    g.wait_log("[Script] watcher: sessions 0:1/1/[1] 5:0/65535/[]")


def test_session_natives_refuse_a_bad_id(game):
    g = game(resources={"checker": """
for _, name in ipairs({'GetSize', 'GetHostID', 'GetActivePlayers'}) do
  local ok, err = pcall(Session[name], 'zero')
  Console.Log(name .. ' ' .. tostring(ok) .. ' ' .. tostring(err))
end
Console.Log('unknown ' .. Session.GetSize(-7) .. ' ' .. Session.GetHostID(2147483647) .. ' '
  .. #Session.GetActivePlayers(-2147483648))
"""})
    g.wait_log("[Script] checker: unknown 0 65535 0")
    for name in ("GetSize", "GetHostID", "GetActivePlayers"):
        line = next(line for line in g.server.lines if f"checker: {name} " in line)
        assert f"{name} false" in line


@pytest.mark.hostile
def test_flood_of_session_packets_keeps_the_server_ticking(game):
    g = game(serversessions=True)
    clients = [g.connect(f"p{i}") for i in range(3)]
    for round_number in range(200):
        for client in clients:
            client.send(HOST_VOTE, [round_number % 5, 0xFFFFFFFF])
            client.send(HOST_CLAIM, [round_number])
            client.send(HOST_REQUEST, [])
            client.send(HOST_AVAILABILITY, [round_number % 2 == 0])
            ready(client, -5, info=b"\x00" * (round_number * 50 % 4000))
        g.pump(0.005)
    probe = g.connect("last")
    assert probe.welcome()[3] == 4
    start = len(g.server.lines)
    g.server.send("stats\n")
    g.wait_log("[Stats] Uptime", start)
