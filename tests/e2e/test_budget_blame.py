"""The time budget stops the resource whose code ran over it: a JavaScript
getter that loops, read as the argument of an event, runs out the budget and
has its error swallowed by the read, and the Lua handler of that event runs
inside the same call afterwards. The JavaScript resource is stopped; the Lua
one carries on. Real resources on a real server, on the real five-second
budget (the loop allocates nothing)."""
import pytest

from harness import BUDGET_WAIT, in_order, script_line, start_resources as start, stop
from resources import js_resource, lua_resource

# Long enough for the engine's own checks to read the clock many times, far
# too short to spend a budget of its own.
SINK = """
Events.Subscribe('sink', function()
  local n = 0
  for i = 1, 100000 do n = n + i end
  Console.Log('handled ' .. n)
end)
Timer.SetInterval(100, function() Console.Log('ticking') end)
"""

CULPRIT = """
Events.Subscribe('resourceStart', (name) => {
  if (name !== Resource.GetCurrentName()) return;
  Events.Call('sink', [{get x() { for (;;) {} }}]);
});
"""


@pytest.mark.hostile
def test_the_budget_stops_the_resource_whose_code_ran_over_it(servers):
    folder = servers.folder()
    lua_resource(folder, "sink", SINK)
    js_resource(folder, "culprit", CULPRIT)
    server = start(servers, folder, ["sink", "culprit"])

    stopped = in_order(server, [script_line("sink", "handled 5000050000"),
                                "[ResourceManager] Resource culprit exceeded its script execution limits. Stopping it.",
                                "[ResourceManager] Stopped resource culprit."], timeout=BUDGET_WAIT)
    server.wait_for(script_line("sink", "ticking"), start=stopped)
    assert not server.has("[ResourceManager] Resource sink exceeded")
    assert not server.has("[Resource] Stopped resource sink.")
    stop(server)
