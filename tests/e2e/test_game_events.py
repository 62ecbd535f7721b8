"""Game events between real clients: weapon damage forwarded to the addressed
client after "playerDamage", repeats dropped, the feature off by setting."""
import pytest

from game import start_game as start
from game_client import GAME_EVENT, after_a_chat_line, joined, pump_until, pump_until_logged as wait_log

# damageType 3, weapon 5, override, damage 200, no time, component 7.
TYPE3 = bytes.fromhex("C5E40E"), 23
# damageType 2, weapon 49, damage 1000, parent 1234, hit 4321, component 31.
TYPE2 = bytes.fromhex("B1FD026921C3F0"), 52

DAMAGE = """
Events.Subscribe('playerDamage', function(target, weapon, damage, override, component)
  Console.Log(string.format('damage from %d: %d %d %d %s %d', Events.GetSource(), target, weapon, damage,
                            tostring(override), component))
  if cancelNext then Events.Cancel() end
end)
Events.Subscribe('cancelDamage', function(on)
  cancelNext = on
  Console.Log('cancelling from now on')
end, true)
"""


def forwarded(client):
    return [p[1] for p in client.packets(GAME_EVENT)]


def wait_forwarded(sender, target, count):
    """Services both hosts: the sender's packet leaves only when it does."""
    pump_until([sender, target], lambda: len(forwarded(target)) >= count, what=lambda: target.packets())
    assert len(forwarded(target)) == count, target.packets()


@pytest.fixture
def pair(servers):
    server, port = start(servers, {"guard": DAMAGE}, gameevents=True)
    alice, bob = joined(port, "alice"), joined(port, "bob", 1)
    return server, alice, bob


def test_damage_reaches_the_target_after_the_scripts(pair):
    server, alice, bob = pair
    payload, bits = TYPE3
    # The sender field is not believed: bob gets the event as alice's.
    alice.game_event(2, 5, payload, bits, sender=9, flag=True, extra=77)
    wait_log(server, [alice, bob], "[Script] guard: damage from 1: 2 5 200 true 7")
    wait_forwarded(alice, bob, 1)
    assert forwarded(bob) == [[1, 2, 3, 5, True, 77, bits, payload]]
    wait_log(server, [alice, bob], "[NetGameEvent] WEAPON_DAMAGE 1 -> 2: damageType=3 weapon=5 override=true "
             "damage=200 time=0 parent=0 hit=0 component=7 (23 bits, 3 bytes)")

    # Type 2 damage goes on without a script event.
    payload2, bits2 = TYPE2
    alice.game_event(2, 6, payload2, bits2)
    wait_forwarded(alice, bob, 2)
    assert forwarded(bob)[1] == [1, 2, 3, 6, False, 0, bits2, payload2]
    assert sum("damage from" in line for line in server.lines) == 1


def test_refusals(pair):
    server, alice, bob = pair
    payload, bits = TYPE3
    cases = [
        (lambda: alice.game_event(2, 10, payload, bits), None),
        (lambda: alice.game_event(2, 10, payload, bits), "[NetGameEvent] Repeat of event 10 (type 3) from 1, dropped."),
        (lambda: alice.game_event(2, 11, payload, bits, kind=2),
         "[NetGameEvent] Client 1 sent event type 2, which is never diverted. Ignored."),
        # The refused type 2 marked its slot all the same.
        (lambda: alice.game_event(2, 11, payload, bits), "[NetGameEvent] Repeat of event 11 (type 3) from 1, dropped."),
        (lambda: alice.game_event(1, 12, payload, bits),
         "[NetGameEvent] Client 1 sent an event addressed to itself. Ignored."),
        (lambda: alice.game_event(2, 13, b"\x01", 9), "[NetGameEvent] Client 1 sent 9 bits for a 1 byte payload. Ignored."),
        (lambda: alice.game_event(2, 14, b"", 0), "[NetGameEvent] Client 1 sent 0 bits for a 0 byte payload. Ignored."),
        (lambda: alice.game_event(7, 15, payload, bits), "[NetGameEvent] No client for net id 7, dropping event 15."),
    ]
    for send, line in cases:
        send()
        if line:
            wait_log(server, [alice, bob], line)
    bob.trigger("cancelDamage", [True])
    wait_log(server, [alice, bob], "[Script] guard: cancelling from now on")
    alice.game_event(2, 16, payload, bits)
    wait_log(server, [alice, bob], "[NetGameEvent] playerDamage cancelled, event 16 from 1 not forwarded.")
    after_a_chat_line([alice, bob])
    assert [p[3] for p in forwarded(bob)] == [10]


def test_events_off_by_setting(servers):
    server, port = start(servers)
    alice, bob = joined(port, "alice"), joined(port, "bob", 1)
    payload, bits = TYPE3
    alice.game_event(2, 1, payload, bits)
    wait_log(server, [alice, bob], "[NetGameEvent] Client 1 sent a game event while the feature is off. Ignored.")
    after_a_chat_line([alice, bob])
    assert not bob.packets(GAME_EVENT)


def test_restart_forgets_the_clients_it_held(servers):
    server, port = start(servers, gameevents=True)
    alice, bob = joined(port, "alice"), joined(port, "bob", 1)
    payload, bits = TYPE3
    alice.game_event(2, 3, payload, bits)
    wait_forwarded(alice, bob, 1)
    server.send("restart\n")
    alice.disconnected()
    bob.disconnected()
    server.wait_for("[Server] Restarted server.")
    alice, bob = joined(port, "alice"), joined(port, "bob", 1)
    alice.game_event(2, 3, payload, bits)
    wait_forwarded(alice, bob, 1)
    assert forwarded(bob) == [[1, 2, 3, 3, False, 0, bits, payload]]
