"""Resources that stop while the resource worker runs a long write of theirs,
on a real server with real SQLite files and a real MariaDB: the resource goes
at once and the main thread goes on ticking, the write ends on the worker as
it would have, and a server stop waits for the writes of all resources once,
not once per resource."""
import pytest

from harness import PATIENCE, count, script_line, start_resources as start
from resources import lua_resource

# Writes the count of the same rows into a table: a write that ends only at
# the worker's deadline of 30 s, as failed.
ENDLESS_WRITE = ("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                 "INSERT INTO t SELECT count(*) FROM c")
WRITE_ENDED = "[Database] Failed to execute async query."
RESTARTED = "[ResourceManager] Restarted resource writer."

# Every run queues the endless write into one file, tries a write of its own
# at once, and restarts itself 300 ms later.
RESTARTING_WRITER = f"""
Database.Connect(1, 'writes.db')
Database.Execute('CREATE TABLE IF NOT EXISTS t (v)', {{}})
local ok, err = pcall(Database.Execute, 'INSERT INTO t VALUES (1)', {{}})
Console.Log('write at once: ' .. tostring(ok) .. ' ' .. tostring(err))
Database.ExecuteAsync('{ENDLESS_WRITE}', {{}}, function() Console.Log('FAIL answered') end)
Timer.SetTimeout(300, function() Resource.Restart(Resource.GetCurrentName()) end)
"""


@pytest.mark.hostile
def test_a_write_and_a_restart_leave_the_main_thread_ticking(servers):
    folder = servers.folder()
    lua_resource(folder, "writer", RESTARTING_WRITER)
    server = start(servers, folder, ["writer"])
    server.wait_for(f"[SQLite] Execute Query: {ENDLESS_WRITE}")

    # The first run's write holds the worker for its 30 s; meanwhile the
    # resource restarts again and again, and the console is answered.
    at = server.wait_for(RESTARTED)
    for _ in range(6):
        at = server.wait_for(RESTARTED, start=at + 1)
    server.send("stats\n")
    answered = server.wait_for("[Stats] Uptime", start=at)
    assert not any(WRITE_ENDED in line for line in server.lines[:answered]), "a restart waited for the write"

    # A new run finds the file locked by the old write: its own write waits
    # the usual 250 ms and fails.
    assert server.has(script_line("writer", "write at once: false Failed to execute query."))
    assert server.has("[SQLite] Failed to execute sql statement: database is locked")
    # Runs that restart faster than the worker gets through their writes do
    # not pile up: the oldest waiting one is dropped.
    assert server.has("[ResourceManager] Resource writer stopped again before the worker finished the work "
                      "of its earlier runs: the work of the oldest is dropped.")

    server.send("stop\n")
    assert server.wait_exit() == 0
    assert not server.has("FAIL answered")


@pytest.mark.hostile
def test_a_server_stop_waits_once_for_the_writes_of_all_resources(servers):
    folder = servers.folder()
    names = [f"writer{i}" for i in range(12)]
    for name in names:
        lua_resource(folder, name, f"""
Database.Connect(1, ':memory:')
Database.Execute('CREATE TABLE t (v)', {{}})
Database.ExecuteAsync('{ENDLESS_WRITE}', {{}})
""")
    server = start(servers, folder, names)
    server.wait_for(f"[SQLite] Execute Query: {ENDLESS_WRITE}")

    # Each write would run to its own deadline of 30 s, one after the other;
    # the stop gives them one end together.
    server.send("stop\n")
    assert server.wait_exit(timeout=PATIENCE) == 0
    assert count(server, "[SQLite] Closed connection.") == len(names)


def mysql_keeper(mariadb):
    # The first run queues a write that takes 2 s; every run says how many
    # rows it found when it started, and once the write's row is there.
    return f"""
Database.Connect(0, '{mariadb.url()}')
Database.Execute('CREATE TABLE IF NOT EXISTS kept_runs (v INT)', {{}})
Database.Execute('CREATE TABLE IF NOT EXISTS kept_rows (v INT)', {{}})
Database.Execute('INSERT INTO kept_runs VALUES (1)', {{}})
local runs = Database.Select('SELECT count(*) AS n FROM kept_runs', {{}})[1].n
local rows = Database.Select('SELECT count(*) AS n FROM kept_rows', {{}})[1].n
Console.Log('run ' .. runs .. ' found ' .. rows)
if runs == 1 then
  Database.ExecuteAsync('INSERT INTO kept_rows SELECT SLEEP(2)', {{}}, function() Console.Log('FAIL answered') end)
else
  local function look()
    if Database.Select('SELECT count(*) AS n FROM kept_rows', {{}})[1].n > 0 then
      Console.Log('the write was kept')
    else
      Timer.SetTimeout(100, look)
    end
  end
  look()
end
"""


def test_a_restart_keeps_the_write_in_progress_without_waiting_for_it(servers, mariadb):
    mariadb.sql("DROP TABLE IF EXISTS game.kept_runs")
    mariadb.sql("DROP TABLE IF EXISTS game.kept_rows")
    folder = servers.folder()
    lua_resource(folder, "keeper", mysql_keeper(mariadb))
    server = start(servers, folder, ["keeper"])
    server.wait_for(script_line("keeper", "run 1 found 0"))
    server.wait_for("[MySQL] Execute Query: INSERT INTO kept_rows SELECT SLEEP(2)")

    at = len(server.lines)
    server.send("resrestart keeper\n")
    # The new run starts while the old one's write still runs, and sees its
    # row once the write has ended.
    server.wait_for(script_line("keeper", "run 2 found 0"), start=at)
    server.wait_for(script_line("keeper", "the write was kept"), start=at)
    server.send("stop\n")
    assert server.wait_exit() == 0
    assert not server.has("FAIL answered")


def test_a_stop_leaves_the_request_in_flight_and_those_queued_to_the_worker(servers, web):
    folder = servers.folder()
    lua_resource(folder, "asker", f"""
HTTP.RequestAsync('{web.url}/gate', 'get', '', '', {{}}, function() Console.Log('FAIL answered') end)
HTTP.RequestAsync('{web.url}/echo', 'post', 'after', '', {{}}, function() Console.Log('FAIL answered') end)
""")
    server = start(servers, folder, ["asker"])
    web.wait_requests(1)

    # The worker waits in the first request, whose gate is shut: the stop does
    # not wait for it, nor for the one queued after it.
    server.send("resstop asker\n")
    server.wait_for("[ResourceManager] Stopped resource asker.")
    assert [r.path for r in web.requests] == ["/gate"]
    web.open_gate()
    assert web.wait_requests(2)[1].body == b"after"
    server.send("stop\n")
    assert server.wait_exit() == 0
    assert not server.has("FAIL answered")
