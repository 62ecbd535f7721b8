"""The Chat and Player natives called by a real Lua resource for real
clients: each case's result or script error, as a table."""
import re

import enet
import pytest

from game import start_game as start
from game_client import CHAT_MESSAGE, KICK, NAME_CHANGED, joined, pump_until_logged as wait_log

# Runs the case list on the remote event "probe", for the client that sent it;
# 77 names no client, 65537 is client 1 by its low 16 bits.
PROBE = """
local function show(value)
  if type(value) == 'string' then return "'" .. value .. "'" end
  return tostring(value)
end
local function report(name, ok, ...)
  local parts = {}
  for i = 1, select('#', ...) do parts[#parts + 1] = show((select(i, ...))) end
  local result = ok and 'ok ' .. table.concat(parts, ',') or 'error ' .. tostring((...))
  Console.Log('case ' .. name .. ': ' .. result)
end
local function run(cases)
  for _, c in ipairs(cases) do report(c[1], pcall(c[2], table.unpack(c, 3))) end
end
Events.Subscribe('probe', function()
  local me = Events.GetSource()
  run({
    {'connected', Player.IsConnected, me},
    {'connected 65537', Player.IsConnected, 65537},
    {'connected absent', Player.IsConnected, 77},
    {'name', Player.GetName, me},
    {'name 65537', Player.GetName, 65537},
    {'name absent', Player.GetName, 77},
    {'setname empty', Player.SetName, 77, ''},
    {'setname 19', Player.SetName, 77, string.rep('x', 19)},
    {'setname absent', Player.SetName, 77, 'fine'},
    {'setname 18', Player.SetName, me, string.rep('y', 18)},
    {'name after', Player.GetName, me},
    {'ping absent', Player.GetPing, 77},
    {'ip', Player.GetIP, me},
    {'ip absent', Player.GetIP, 77},
    {'active', Player.IsSessionActive, me},
    {'active absent', Player.IsSessionActive, 77},
    {'setsession -1', Player.SetSession, me, -1},
    {'setsession 65536', Player.SetSession, me, 65536},
    {'setsession absent', Player.SetSession, 77, 3},
    {'setsession', Player.SetSession, me, 3},
    {'session', Player.GetSession, me},
    {'session absent', Player.GetSession, 77},
    {'kick absent', Player.Kick, 77, 'why'},
    {'send', Chat.SendMessage, me, 'to you'},
    {'send absent', Chat.SendMessage, 77, 'lost'},
    {'broadcast', Chat.BroadcastMessage, 'to all'},
    {'name wrong type', Player.GetName, 'one'},
  })
  local ping = Player.GetPing(me)
  Console.Log('ping is ' .. math.type(ping) .. (ping >= -1 and ' in range' or ' out of range'))
end, true)
Events.Subscribe('kick', function(...)
  local me = Events.GetSource()
  Player.Kick(me, ...)
  Console.Log('kicked ' .. me .. ', still connected: ' .. tostring(Player.IsConnected(me)))
end, true)
"""

ABSENT = "error Client with ID {} doesn't exist."
EXPECTED = [
    ("connected", "ok true"),
    ("connected 65537", "ok true"),
    ("connected absent", "ok false"),
    ("name", "ok 'alice'"),
    ("name 65537", "ok 'alice'"),
    ("name absent", ABSENT.format(77)),
    ("setname empty", "error Invalid name (max 18 characters)."),
    ("setname 19", "error Invalid name (max 18 characters)."),
    ("setname absent", ABSENT.format(77)),
    ("setname 18", "ok "),
    ("name after", "ok '" + "y" * 18 + "'"),
    ("ping absent", ABSENT.format(77)),
    ("ip", "ok '::ffff:127.0.0.1'"),
    ("ip absent", ABSENT.format(77)),
    ("active", "ok true"),
    ("active absent", ABSENT.format(77)),
    ("setsession -1", "error Invalid session ID -1."),
    ("setsession 65536", "error Invalid session ID 65536."),
    ("setsession absent", "ok "),
    ("setsession", "ok "),
    ("session", "ok 3"),
    ("session absent", ABSENT.format(77)),
    ("kick absent", ABSENT.format(77)),
    ("send", "ok "),
    ("send absent", ABSENT.format(77)),
    ("broadcast", "ok "),
]


def case_results(server):
    results = {}
    for message in server.messages():
        if message.startswith("[Script] probe: case "):
            name, result = message[len("[Script] probe: case "):].split(": ", 1)
            # Where the engine puts the calling line, it is not the case's business.
            results[name] = re.sub(r"main\.lua:\d+: ", "", result)
    return results


def test_player_and_chat_natives(servers):
    server, port = start(servers, {"probe": PROBE}, chat=False)
    alice, bob = joined(port, "alice"), joined(port, "bob", 1)
    alice.send(15, [True])
    alice.trigger("probe")
    wait_log(server, [alice, bob], "[Script] probe: ping is integer in range")
    results = case_results(server)
    assert [(name, results.get(name)) for name, _ in EXPECTED] == EXPECTED
    assert results["name wrong type"].startswith("error ")
    assert alice.wait_packet(NAME_CHANGED) == [NAME_CHANGED, [1, "y" * 18]]
    assert bob.wait_packet(NAME_CHANGED) == [NAME_CHANGED, [1, "y" * 18]]
    alice.wait_packet(CHAT_MESSAGE, 2)
    assert [p[1] for p in alice.packets(CHAT_MESSAGE)] == [["to you"], ["to all"]]
    bob.wait_packet(CHAT_MESSAGE)
    assert [p[1] for p in bob.packets(CHAT_MESSAGE)] == [["to all"]]


@pytest.mark.parametrize("reason, kick_packet", [((), None), (("",), None), (("cheating",), "cheating")])
def test_kick_with_and_without_a_reason(servers, reason, kick_packet):
    server, port = start(servers, {"probe": PROBE})
    client = joined(port, "target")
    client.trigger("kick", list(reason))
    assert client.disconnected() == 2
    assert client.packets(KICK) == ([[KICK, [kick_packet]]] if kick_packet else [])
    server.wait_for("[Script] probe: kicked 1, still connected: true")
    assert client.of_type(enet.EVENT_TYPE_DISCONNECT)
