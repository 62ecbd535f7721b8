"""An SQLite statement that never ends, run at once by a real Lua or Squirrel
resource on a real server: it fails once a script call's budget is spent, the
server goes on ticking, and another resource's statements are answered."""
import pytest

from harness import BUDGET_WAIT, script_line, start_resources as start
from resources import lua_resource, nut_resource

# Counts the rows of a recursive query that never runs out of them.
RUNAWAY = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) AS n FROM c"

RUNAWAY_SCRIPTS = {
    "lua": (lua_resource, f"""
Database.Connect(1, ':memory:')
Events.Subscribe('resourceStart', function(name)
  if name ~= Resource.GetCurrentName() then return end
  local ok, err = pcall(Database.Select, '{RUNAWAY}', {{}})
  Console.Log('select ended: ' .. tostring(err))
end)
"""),
    # No budget guards a Squirrel call: the statement ends on its own bound.
    "squirrel": (nut_resource, f"""
Database.Connect(1, ":memory:");
Events.Subscribe("resourceStart", function(name) {{
  if (name != Resource.GetCurrentName()) return;
  try {{ Database.Select("{RUNAWAY}", []); }} catch (e) {{ Console.Log("select ended: " + e); }}
}});
"""),
}

ASKER = """
Database.Connect(1, ':memory:')
Events.Subscribe('resourceStart', function(name)
  if name ~= Resource.GetCurrentName() then return end
  Console.Log('at once ' .. Database.Select('SELECT 1 AS one', {})[1].one)
  Database.SelectAsync('SELECT 2 AS two', {}, function(rows) Console.Log('later ' .. rows[1].two) end)
end)
"""


@pytest.mark.hostile
@pytest.mark.parametrize("engine", sorted(RUNAWAY_SCRIPTS))
def test_statement_at_once_that_never_ends_fails_within_the_budget(servers, engine):
    folder = servers.folder()
    make, source = RUNAWAY_SCRIPTS[engine]
    make(folder, "runaway", source)
    lua_resource(folder, "asker", ASKER)
    server = start(servers, folder)

    at = len(server.lines)
    server.send("resstart runaway\n")
    server.wait_for("[SQLite] Error while iterating through the result set: interrupted", timeout=BUDGET_WAIT,
                    start=at)

    at = len(server.lines)
    server.send("resstart asker\nstats\n")
    server.wait_for(script_line("asker", "at once 1"), start=at)
    server.wait_for(script_line("asker", "later 2"), start=at)
    server.wait_for("[Stats] Resources:", start=at)
    server.send("stop\n")
    assert server.wait_exit() == 0


ON_THE_WORKER = f"""
Database.Connect(1, ':memory:')
Database.SelectAsync('{RUNAWAY}', {{}}, function() Console.Log('FAIL answered') end)
"""


@pytest.mark.hostile
def test_stopping_a_resource_whose_statement_on_the_worker_never_ends(servers):
    folder = servers.folder()
    lua_resource(folder, "runaway", ON_THE_WORKER)
    lua_resource(folder, "asker", ASKER)
    server = start(servers, folder, ["runaway"])
    server.wait_for(f"[SQLite] Execute Query: {RUNAWAY}")

    # Nobody is left for the statement's rows: it ends with the stop, long
    # before the worker's own bound of 30 s would end it.
    at = len(server.lines)
    server.send("resstop runaway\n")
    server.wait_for("[SQLite] Error while iterating through the result set: interrupted", timeout=20, start=at)
    server.wait_for("[ResourceManager] Stopped resource runaway.", timeout=20, start=at)
    server.send("resstart asker\n")
    server.wait_for(script_line("asker", "at once 1"), start=at)
    server.wait_for(script_line("asker", "later 2"), start=at)
    assert not server.has("FAIL answered")
    server.send("stop\n")
    assert server.wait_exit() == 0
