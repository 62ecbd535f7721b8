"""A MySQL statement run at once waits for its server at most what is left of
the calling script's budget, whatever it waits for: a statement that sleeps,
a lock that a second connection holds, or the resource's own statement on
the worker, which has the connection. A script that spends most of its
budget and then loops over such a statement, catching every failure, is
stopped with the budget error at the budget, not a read time-out later; the
server answers its console and the database the next resource. Real Lua
and JavaScript resources on a real server against a real MariaDB, on the
real five-second budget; how long the call ran is read from the server's own
time stamps."""
import json
import subprocess

import pytest

from harness import (BUDGET_WAIT, TIME_BUDGET, console_answers, script_line, seconds_between,
                     start_resources as start, stop)
from resources import js_resource, lua_resource

# The budget and a second for the time stamps' rounding; a statement that
# waited its connection's read time-out of 3 s from 4.5 s on would end the
# call at 7.5 s.
STOPPED_WITHIN_S = 5 + 1

# What the statement waits for, and whether the script first gives the
# worker a statement of its own that holds the connection.
BLOCKERS = {
    "sleep": ("SELECT SLEEP(30) AS s", False),
    "lock": ("SELECT GET_LOCK('LOCK_NAME', 30) AS l", False),
    "worker": ("SELECT 1 AS one", True),
}
WORKER_STATEMENT = json.dumps("SELECT SLEEP(30) AS s")

LUA = """
Database.Connect(0, URL)
Events.Subscribe('resourceStart', function(name)
  if name ~= Resource.GetCurrentName() then return end
  local start = System.GetTime()
  Console.Log('looping')
  while System.GetTime() - start < 4000 do end
  if ON_THE_WORKER then Database.SelectAsync(WORKER_STATEMENT, {}) end
  while System.GetTime() - start < 4500 do end
  while true do pcall(Database.Select, BLOCKED_STATEMENT, {}) end
end)
"""

JS = """
Database.Connect(0, URL);
Events.Subscribe('resourceStart', (name) => {
  if (name !== Resource.GetCurrentName()) return;
  const start = System.GetTime();
  Console.Log('looping');
  while (System.GetTime() - start < 4000) {}
  if (ON_THE_WORKER) Database.SelectAsync(WORKER_STATEMENT, []);
  while (System.GetTime() - start < 4500) {}
  for (;;) { try { Database.Select(BLOCKED_STATEMENT, []); } catch (e) {} }
});
"""

SOURCES = {"lua": (lua_resource, LUA), "js": (js_resource, JS)}

ASKER = """
Database.Connect(0, URL)
Console.Log('answered ' .. Database.Select('SELECT 7 AS n', {})[1].n)
"""


@pytest.fixture
def held_lock(mariadb, request):
    """A second connection that holds a named lock of the test's own while the
    test runs (the statements that gave up on an earlier test's lock still
    wait for it in the database server). Gives its name."""
    name = "held-" + request.node.callspec.id
    holder = subprocess.Popen(["mariadb", "--no-defaults", f"--socket={mariadb.socket}", "-uroot", "-N", "-B",
                               "--unbuffered", "-e", f"SELECT GET_LOCK('{name}', 0); SELECT SLEEP(120);"],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    assert holder.stdout.readline().strip() == "1"
    yield name
    holder.kill()
    holder.wait(timeout=30)


@pytest.mark.hostile
@pytest.mark.parametrize("engine", sorted(SOURCES))
@pytest.mark.parametrize("blocker", sorted(BLOCKERS))
def test_a_blocking_statement_waits_no_longer_than_the_budget(servers, mariadb, request, engine, blocker):
    make, source = SOURCES[engine]
    statement, on_the_worker = BLOCKERS[blocker]
    if blocker == "lock":
        statement = statement.replace("LOCK_NAME", request.getfixturevalue("held_lock"))
    url = json.dumps(mariadb.url())
    source = (source.replace("ON_THE_WORKER", "true" if on_the_worker else "false")
              .replace("WORKER_STATEMENT", WORKER_STATEMENT).replace("BLOCKED_STATEMENT", json.dumps(statement))
              .replace("URL", url))
    folder = servers.folder()
    make(folder, "waiter", source)
    lua_resource(folder, "asker", ASKER.replace("URL", url))
    server = start(servers, folder, ["waiter"])

    looping = server.wait_for(script_line("waiter", "looping"), timeout=BUDGET_WAIT)
    ended = server.wait_for(TIME_BUDGET, start=looping, timeout=BUDGET_WAIT)
    # The error's text stands on a line of its own, after the stamped one.
    ended = max(i for i in range(looping, ended + 1) if server.lines[i][:1] == "[")
    assert seconds_between(server, looping, ended) <= STOPPED_WITHIN_S
    server.wait_for("[ResourceManager] Stopped resource waiter.", start=looping, timeout=BUDGET_WAIT)
    console_answers(server)

    at = len(server.lines)
    server.send("resstart asker\n")
    server.wait_for(script_line("asker", "answered 7"), start=at, timeout=BUDGET_WAIT)
    stop(server)
