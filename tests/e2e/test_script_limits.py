"""Limits on what scripts can make the server do: calls between resources nest
only so deep, calls that do not fit on a script stack are refused, event
handlers hold only so much memory, and long timers wait instead of wrapping.
Real Lua resources on a real server, seen through their "[Script]" lines."""
import pytest

from harness import (DEPTH_REFUSAL, MAX_DEPTH, RING_SIZE, after_a_tick, count, script_line, start_resources as start,
                     stop)
from resources import lua_resource, nut_flood, wait_flood_refused


def on_own_start(body):
    """A script that runs `body` once its own "resourceStart" arrives."""
    return ("Events.Subscribe('resourceStart', function(name)\n"
            "  if name ~= Resource.GetCurrentName() then return end\n"
            f"{body}\n"
            "end)\n")


RING_HOP = """
function hop(n)
  local ok, result = pcall(Resource.Call, '{next}', 'hop', {{n + 1}})
  if ok then return result end
  Console.Log(n .. ' ' .. result)
  return n
end
Events.Subscribe('ring{index}', function(n)
  local ok, result = pcall(Events.Call, 'ring{next_index}', {{n + 1}})
  if not ok then Console.Log(n .. ' ' .. result) end
end)
"""

RING_START = {
    "exports": "Console.Log('deepest ' .. Resource.Call('r0', 'hop', {1}))",
    "events": "Console.Log('delivered ' .. tostring(Events.Call('ring0', {1})))",
}


@pytest.mark.hostile
@pytest.mark.parametrize("through", ["exports", "events"])
def test_ring_of_resources_is_cut_at_the_bound(servers, through):
    folder = servers.folder()
    for i in range(RING_SIZE):
        following = (i + 1) % RING_SIZE
        lua_resource(folder, f"r{i}", RING_HOP.format(next=f"r{following}", index=i, next_index=following),
                     exports=[("hop", "server")])
    lua_resource(folder, "starter", on_own_start(
        RING_START[through] + "\n"
        "Timer.SetTimeout(100, function() Console.Log('still ticking') end)"))
    server = start(servers, folder, [f"r{i}" for i in range(RING_SIZE)] + ["starter"])

    # The queued "resourceStart" runs at no depth, so hop n runs n levels deep
    # and the call that hop number MAX_DEPTH makes is the one refused.
    refused = server.wait_for(script_line(f"r{MAX_DEPTH - 1}", f"{MAX_DEPTH} {DEPTH_REFUSAL}"))
    result = f"deepest {MAX_DEPTH}" if through == "exports" else "delivered true"
    server.wait_for(script_line("starter", result), start=refused)
    server.wait_for(script_line("starter", "still ticking"))
    assert count(server, DEPTH_REFUSAL) == 1
    stop(server)


@pytest.mark.hostile
def test_event_too_large_for_a_stack_leaves_the_handlers_working(servers):
    folder = servers.folder()
    lua_resource(folder, "victim", """
Events.Subscribe('big', function() Console.Log('big ran') end)
Events.Subscribe('small', function(a, b) Console.Log('small ran ' .. a .. b) end)
""")
    # A Lua stack holds at most a million values.
    nut_flood(folder, 1000001)
    server = start(servers, folder, ["victim", "flood"])

    wait_flood_refused(server, 1000001)
    stop(server)


@pytest.mark.hostile
def test_handlers_with_long_names_are_refused_past_the_cap(servers):
    folder = servers.folder()
    lua_resource(folder, "greedy", """
local name = string.rep('x', 1 << 20)
local count = 0
while true do
  local ok, err = pcall(Events.Subscribe, name, function() end)
  if not ok then
    Console.Log(count .. ' subscribed, then: ' .. err)
    break
  end
  count = count + 1
end
Events.Subscribe('ping', function() Console.Log('pong') end)
""")
    lua_resource(folder, "pinger", on_own_start("Events.Call('ping')"))
    server = start(servers, folder, ["greedy", "pinger"])

    server.wait_for(script_line("greedy", "15 subscribed, then: "
                                "The event handlers of this resource would hold more than 16 MiB."))
    server.wait_for(script_line("greedy", "pong"))
    stop(server)


def test_timer_beyond_the_signed_range_waits(servers):
    folder = servers.folder()
    lua_resource(folder, "timers", """
Timer.SetTimeout(3e9, function() Console.Log('long fired') end)
Thread.Create(function()
  Thread.Pause((1 << 32) + 5)
  Console.Log('long pause over')
end)
Timer.SetTimeout(300, function() Console.Log('short fired') end)
""")
    server = start(servers, folder, ["timers"])

    server.wait_for(script_line("timers", "short fired"))
    # Due at once if they wrapped: they would have fired by the short one.
    after_a_tick(server)
    assert not server.has("long fired")
    assert not server.has("long pause over")
    stop(server)
