"""The Database natives in real Lua resources on a real server, against SQLite
files and a real MariaDB server: the scripts check each result themselves and
log "ok <name>" or "FAIL <name>: <what it got>"."""
import socket

import pytest

from harness import start_resources as start
from mariadb import running_mariadb
from resources import lua_resource
from script_checks import CHECKS, run_checks

# Shared by both kinds: DB_TYPE, DB_CONNECTION and AUTO_KEY are filled in per
# kind.
COMMON = CHECKS + r"""
fails('no database yet', 'No database connection active.', Database.Select, 'SELECT 1', {})
fails('params must be given', 'argument #2', Database.Execute, 'SELECT 1')
fails('close without a database', 'No database connection active.', Database.Close)
fails('unknown type', 'Invalid database type.', Database.Connect, 7, 'x')
Database.Connect(DB_TYPE, DB_CONNECTION)
fails('second connect', 'Database connection exist already.', Database.Connect, DB_TYPE, DB_CONNECTION)

Database.Execute('DROP TABLE IF EXISTS items', {})
Database.Execute('CREATE TABLE items (id ' .. AUTO_KEY .. ', name VARCHAR(40), n BIGINT, x DOUBLE, ' ..
                 'b INTEGER, u INTEGER)', {})
check('insert id', Database.Insert('INSERT INTO items (name, n, x, b) VALUES (?, ?, ?, ?)',
                                   {'first', 9007199254740993, 2.5, true}), 1)
check('next insert id', Database.Insert('INSERT INTO items (name, n) VALUES (?, ?)', {'second', -5}), 2)
check('insert of a text with quotes', Database.Insert('INSERT INTO items (name) VALUES (?)',
                                                        {"it's \"quoted\"; DROP TABLE items"}), 3)
check('update of none', Database.Execute('UPDATE items SET n = 1 WHERE id = 99', {}), 0)
check('update of three', Database.Execute('UPDATE items SET u = id + 100 WHERE id > ?', {0}), 3)

local rows = Database.Select('SELECT id, name, n, x, b FROM items ORDER BY id', {})
check('row count', #rows, 3)
check('integer column', math.type(rows[1].id) .. rows[1].id, 'integer1')
check('text column', rows[1].name, 'first')
check('64-bit integer', rows[1].n, 9007199254740993)
check('double column', rows[1].x, 2.5)
check('boolean bound as 1', rows[1].b, 1)
check('null column', rows[2].x, nil)
check('text survives', rows[3].name, "it's \"quoted\"; DROP TABLE items")
check('negative integer', rows[2].n, -5)
local bound = Database.Select('SELECT name FROM items WHERE n = ? OR name = ?', {-5, 'first'})
check('bound select', #bound, 2)
check('count alias', Database.Select('SELECT COUNT(*) AS total FROM items', {})[1].total, 3)
check('empty select', #Database.Select('SELECT id FROM items WHERE id > 100', {}), 0)
fails('bad sql', 'Failed to execute query.', Database.Execute, 'SELEC nothing', {})
fails('bad sql in select', 'Failed to execute query.', Database.Select, 'SELECT * FROM nowhere', {})

Database.ExecuteAsync('UPDATE items SET n = 7 WHERE id = 1', {})
Database.InsertAsync('INSERT INTO items (name) VALUES (?)', {'async'}, function(id)
  check('async insert id', math.type(id) .. id, 'integer4')
end)
Database.ExecuteAsync('UPDATE items SET n = n + 1 WHERE n = ?', {7}, function(count)
  check('async count', count, 1)
end)
Database.ExecuteAsync('SELEC broken', {}, function() Console.Log('FAIL failed job called back') end)
fails('callback of another type', 'argument #3', Database.SelectAsync, 'SELECT 1', {}, 5)
Thread.Create(function()
  Database.SelectAsync('SELECT id, name FROM items ORDER BY id', {}, function(all)
    check('async rows', #all, 4)
    check('async row table', all[4].name, 'async')
    Database.SelectAsync('SELECT 1 AS one', {}, function()
      Console.Log('FAIL answer of a closed database')
    end)
    Database.Close()
    fails('statement after close', 'No database connection active.', Database.Execute, 'SELECT 1', {})
    Console.Log('checks done')
  end)
end)
"""


def expected_checks(source):
    return source.count("check('") + source.count("fails('")


def lua_text(text):
    return "'" + text.replace("\\", "\\\\").replace("'", "\\'") + "'"


def test_sqlite_statements_sync_and_async(servers, tmp_path):
    path = tmp_path / "game.db"
    head = f"DB_TYPE = 1\nDB_CONNECTION = {lua_text(str(path))}\n" \
           "AUTO_KEY = 'INTEGER PRIMARY KEY'\n"
    server, lines = run_checks(servers, "sqlitecheck", head + COMMON)
    assert len([line for line in lines if line.startswith("ok ")]) == expected_checks(COMMON)
    assert path.exists()
    messages = server.messages()
    assert "[SQLite] Established connection." in messages
    assert "[SQLite] Closed connection." in messages
    assert "[Database] Failed to execute async query." in messages
    assert any(m.startswith('[SQLite] Failed to prepare sql statement: near "SELEC": syntax error')
               for m in messages)
    assert not any("answer of a closed database" in m for m in messages)


SQLITE_EDGES = CHECKS + r"""
Database.Connect(1, ':memory:')
Database.Execute('CREATE TABLE t (v)', {})
Database.Execute("INSERT INTO t VALUES (1), (2.5), ('a'), (NULL), (x'00ff')", {})
local rows = Database.Select('SELECT v FROM t ORDER BY rowid', {})
check('integer', math.type(rows[1].v), 'integer')
check('number', rows[2].v, 2.5)
check('text', rows[3].v, 'a')
check('null', rows[4].v, nil)
check('blob', rows[5].v, nil)
check('update of three', Database.Execute('UPDATE t SET v = v WHERE rowid <= 3', {}), 3)
check('create keeps the count', Database.Execute('CREATE TABLE u (a)', {}), 3)
Database.Execute("INSERT INTO u VALUES (1); INSERT INTO u VALUES (2)", {})
check('only the first statement', #Database.Select('SELECT a FROM u', {}), 1)
fails('execute of a select', 'Failed to execute query.', Database.Execute, 'SELECT 1', {})
Database.Execute('CREATE TABLE p (a, b, c)', {})
Database.Execute('INSERT INTO p VALUES (?, ?, ?)', {5, nil, 'x'})
local p = Database.Select('SELECT a, b, c FROM p', {})[1]
check('parameters keep their positions', tostring(p.a) .. tostring(p.b) .. tostring(p.c), '5nilx')
check('expression name', next(Database.Select('SELECT 1+1', {})[1]), '1+1')
check('text stops at a zero byte', Database.Select('SELECT ? AS s', {'ab\0cd'})[1].s, 'ab')
fails('extensions stay off', 'Failed to execute query.', Database.Select,
      "SELECT load_extension('/nonexistent')", {})
Console.Log('checks done')
"""


def test_sqlite_values_positions_and_counts(servers):
    server, _ = run_checks(servers, "sqliteedges", SQLITE_EDGES)
    messages = server.messages()
    assert messages.count("[SQLite] CreateResultArray - value type BLOB not supported, pushing nil.") == 1
    assert messages.count("[SQLite] SQL statement unsupported argument type 1 at position 2.") == 1
    assert "[SQLite] Failed to execute sql statement: another row available" in messages


def test_sqlite_file_that_cannot_be_opened(servers, tmp_path):
    source = CHECKS + f"fails('open', 'Failed to connect database.', Database.Connect, 1, " \
                      f"{lua_text(str(tmp_path / 'missing' / 'x.db'))})\nConsole.Log('checks done')\n"
    server, _ = run_checks(servers, "sqlitebad", source)
    assert any(m.startswith("[SQLite] Failed to open database connection: unable to open database file")
               for m in server.messages())


MYSQL_TYPES = CHECKS + r"""
Database.Connect(0, DB_CONNECTION)
Database.Execute('DROP TABLE IF EXISTS kinds', {})
Database.Execute('CREATE TABLE kinds (id INT AUTO_INCREMENT PRIMARY KEY, big BIGINT UNSIGNED, ' ..
                 'd DATE, dt DATETIME, ts TIMESTAMP NULL, tm TIME, st SET(\'a\',\'b\'), ' ..
                 'dec1 DECIMAL(6,2), bits BIT(12), bin VARBINARY(8), js JSON, f FLOAT)', {})
Database.Insert('INSERT INTO kinds (big, d, dt, ts, tm, st, dec1, bits, bin, js, f) VALUES ' ..
                '(18446744073709551615, ?, ?, ?, ?, ?, ?, b\'101\', ?, ?, ?)',
                {'2024-05-01', '2024-05-01 13:45:09', '2024-05-01 13:45:09', '-838:59:58', 'a,b', 12.5,
                 'xyz', '{"k": 1}', 0.5})
local r = Database.Select('SELECT id AS ident, big, d, dt, ts, tm, st, dec1, bits, bin, js, f, ' ..
                          'COUNT(*) AS n FROM kinds GROUP BY id', {})[1]
check('column keeps its own name', r.id, 1)
check('unsigned keeps its bits', r.big, -1)
check('date', r.d, '2024-05-01 00:00:00')
check('datetime', r.dt, '2024-05-01 13:45:09')
check('timestamp', r.ts, '2024-05-01 13:45:09')
check('time', r.tm, '-838:59:58')
check('set', r.st, 'a,b')
check('decimal', r.dec1, 12.5)
check('bit', r.bits, 5)
check('binary', r.bin, nil)
check('json', r.js, nil)
check('float', r.f, 0.5)
check('expression alias', r.n, 1)
-- Past the bound on the values of a result in few rows: a long result of
-- narrow rows would take the database and the client seconds on a busy machine.
fails('result too large', 'Failed to execute query.', Database.Select,
      'SELECT ' .. string.rep('seq', 1024, ', ') .. ' FROM seq_1_to_1025', {})
fails('too many parameters', 'Failed to execute query.', Database.Execute, 'SELECT ?', {1, 2})
fails('too few parameters', 'Failed to execute query.', Database.Execute, 'SELECT ?, ?', {1})
check('unsupported parameter skipped', Database.Select('SELECT ? AS a, ? AS b', {5, nil, 'x'})[1].b, 'x')
check('utf8mb4 round trip', Database.Select('SELECT ? AS s', {'caf\u{E9} \u{1F600}'})[1].s, 'caf\u{E9} \u{1F600}')
Database.Close()
Console.Log('checks done')
"""


def mysql_head(mariadb, **options):
    return f"DB_TYPE = 0\nDB_CONNECTION = {lua_text(mariadb.url(**options))}\n" \
           "AUTO_KEY = 'INT AUTO_INCREMENT PRIMARY KEY'\n"


def test_mysql_statements_sync_and_async(servers, mariadb):
    server, lines = run_checks(servers, "mysqlcheck", mysql_head(mariadb) + COMMON)
    assert len([line for line in lines if line.startswith("ok ")]) == expected_checks(COMMON)
    messages = server.messages()
    assert "[MySQL] Established connection." in messages
    assert "[MySQL] Closed connection." in messages
    assert "[Database] Failed to execute async query." in messages
    assert any(m.startswith("[MySQL] Exception on query: You have an error in your SQL syntax") for m in messages)
    assert not any("p@ss" in m or "p%40ss" in m for m in messages)


def test_mysql_value_types(servers, mariadb):
    server, _ = run_checks(servers, "mysqltypes", mysql_head(mariadb) + MYSQL_TYPES)
    messages = server.messages()
    assert messages.count("[MySQL] SQL statement unsupported argument type 1.") == 1
    assert messages.count("[MySQL] CreateResultArray - value type DOCUMENT not supported, pushing nil.") == 1
    assert messages.count("[MySQL] CreateResultArray - value type BYTES not supported, pushing nil.") == 1
    assert "[MySQL] Exception on query: The statement has 1 placeholders, but 2 parameters were bound." \
        in messages
    assert "[MySQL] Exception on query: The result of 1025 rows of 1024 columns is larger than a script value " \
           "may be." in messages


CONNECT_FAILS = CHECKS + r"""
for i, text in ipairs(TEXTS) do
  fails('connect ' .. i, 'Failed to connect database.', Database.Connect, 0, text)
end
Console.Log('checks done')
"""


def test_mysql_connections_refused(servers, mariadb):
    texts = [mariadb.url(options=None),                       # TLS required, the server has none
             mariadb.url(password="wrong"),
             mariadb.url(options="ssl-mode=disabled&colour=blue"),
             f"mysqlx://bwk@127.0.0.1:{mariadb.port}:9/game",
             "ftp://bwk@localhost/game",
             f"bwk:x@127.0.0.1:{mariadb.port}/game?ssl-mode=disabled&connect-timeout=999999"]
    source = "TEXTS = {" + ", ".join(lua_text(t) for t in texts) + "}\n" + CONNECT_FAILS
    server, _ = run_checks(servers, "mysqlrefused", source)
    messages = server.messages()
    connects = [m for m in messages if m.startswith("[MySQL] Exception on connect: ")]
    assert len(connects) == len(texts), connects
    assert connects[0] == "[MySQL] Exception on connect: TLS/SSL error: SSL is required, " \
                          "but the server does not support it"
    assert "Access denied for user 'bwk'" in connects[1]
    assert "Unknown connection option 'colour'." in connects[2]
    assert not any("p@ss" in m or "wrong" in m or "%40" in m for m in messages)


RESTART = CHECKS + r"""
Database.Connect(0, DB_CONNECTION)
Events.Subscribe('resourceStart', function(name)
  if not string.find(name, 'ping', 1, true) then return end
  local ok, rows = pcall(Database.Select, 'SELECT 41 + 1 AS v', {})
  Console.Log('ping ' .. (ok and tostring(rows[1].v) or 'failed'))
  if not ok then
    pcall(Database.Close)
    Console.Log('reconnect ' .. tostring(pcall(Database.Connect, 0, DB_CONNECTION)))
  end
end)
Console.Log('checks done')
"""


def test_mysql_server_stopped_and_started_again(servers, mariadb):
    folder = servers.folder()
    lua_resource(folder, "mysqlrestart", mysql_head(mariadb) + RESTART)
    lua_resource(folder, "ping", "")
    server = start(servers, folder, ["mysqlrestart"])
    server.wait_for("[Script] mysqlrestart: checks done")

    def ping(want):
        at = len(server.lines)
        server.send("resrestart ping\n" if server.has("Started resource ping") else "resstart ping\n")
        server.wait_for(f"[Script] mysqlrestart: ping {want}", start=at)
        return at

    ping("42")
    # Restarted between two statements: the check fails and one reconnection
    # brings the next statement through.
    mariadb.stop()
    mariadb.start()
    at = ping("42")
    assert server.wait_for("[MySQL] Connection isn't active anymore. Reconnect now.", start=at) >= at
    # Down during a statement: it fails, and so does connecting again.
    mariadb.stop()
    try:
        at = ping("failed")
        server.wait_for("[Script] mysqlrestart: reconnect false", start=at)
    finally:
        mariadb.start()
    at = ping("failed")
    server.wait_for("[Script] mysqlrestart: reconnect true", start=at)
    ping("42")


HOSTILE = CHECKS + r"""
Database.Connect(1, ':memory:')
Database.Execute('CREATE TABLE big (v TEXT)', {})
Thread.Create(function()
  for i = 1, 300 do
    Database.ExecuteAsync('INSERT INTO big VALUES (?)', {string.rep('x', 1000)})
  end
  local deep = {}
  for i = 1, 100 do deep = {deep} end
  fails('deep parameter', 'Failed to execute query.', Database.Execute, 'INSERT INTO big VALUES (?, ?)',
        {deep, 'x'})
  Database.SelectAsync('SELECT COUNT(*) AS n FROM big', {}, function(rows)
    check('all async inserts ran', rows[1].n, 300)
    error('callback raises')
  end)
  local reconnected = false
  Database.SelectAsync('SELECT 1 AS one', {}, function(rows)
    check('delivery goes on after a raising callback', rows[1].one, 1)
    -- Closing and connecting again inside a callback drops what is left.
    Database.Close()
    Database.Connect(1, ':memory:')
    reconnected = true
  end)
  Database.SelectAsync('SELECT 1 AS one', {}, function() Console.Log('FAIL answer after reconnect') end)
  Thread.WaitUntil(function() return reconnected end)
  check('reconnected database works', Database.Select('SELECT 2 AS two', {})[1].two, 2)
  -- An answer on the new connection comes after any left over from the old one.
  local answered = false
  Database.SelectAsync('SELECT 3 AS three', {}, function(rows)
    check('answer on the new connection', rows[1].three, 3)
    answered = true
  end)
  Thread.WaitUntil(function() return answered end)
  Console.Log('checks done')
end)
"""


@pytest.mark.hostile
def test_database_callbacks_that_raise_close_and_reconnect(servers):
    server, _ = run_checks(servers, "dbhostile", HOSTILE)
    messages = server.messages()
    assert "[Database] Failed to call query function." in messages
    assert not any("answer after reconnect" in m for m in messages)
    # The server keeps ticking afterwards.
    server.send("stats\n")
    server.wait_for("[Stats] Resources:")


SILENT = CHECKS + r"""
local started = System.GetTime()
fails('silent server', 'Failed to connect database.', Database.Connect, 0, SILENT_URL)
local waited = System.GetTime() - started
check('connecting waits a bounded time', waited < 5000, true)
Console.Log('checks done')
"""


@pytest.mark.hostile
def test_mysql_server_that_never_answers(servers):
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(4)
        url = f"mysqlx://u:pw@127.0.0.1:{listener.getsockname()[1]}/x?ssl-mode=disabled"
        server, _ = run_checks(servers, "mysqlsilent", f"SILENT_URL = {lua_text(url)}\n" + SILENT)
    assert any(m.startswith("[MySQL] Exception on connect: Lost connection to server at 'handshake: reading "
                            "initial communication packet'") for m in server.messages())


@pytest.fixture(scope="module")
def tls_mariadb():
    yield from running_mariadb(tls=True)


TLS = CHECKS + r"""
for i, text in ipairs(GOOD) do
  local ok, err = pcall(Database.Connect, 0, text)
  check('connect ' .. i, ok, true)
  if not ok then Console.Log('  got ' .. tostring(err)) end
  if ok then
    local cipher = Database.Select("SHOW SESSION STATUS LIKE 'Ssl_cipher'", {})[1]
    check('cipher ' .. i, cipher.Value ~= '', true)
    Database.Close()
  end
end
for i, text in ipairs(BAD) do
  fails('refused ' .. i, 'Failed to connect database.', Database.Connect, 0, text)
end
Console.Log('checks done')
"""


def test_mysql_tls_required_and_verified(servers, tls_mariadb):
    good = [tls_mariadb.url(options=None),
            tls_mariadb.url(options=f"ssl-mode=verify_ca&ssl-ca={tls_mariadb.ca}"),
            tls_mariadb.url(options=f"ssl-mode=VERIFY_IDENTITY&ssl-ca={tls_mariadb.ca}")]
    bad = [tls_mariadb.url(options=f"ssl-mode=verify_ca&ssl-ca={tls_mariadb.other_ca}"),
           tls_mariadb.url(options=f"ssl-mode=verify_identity&ssl-ca={tls_mariadb.other_ca}")]
    source = "GOOD = {" + ", ".join(lua_text(t) for t in good) + "}\n" + \
             "BAD = {" + ", ".join(lua_text(t) for t in bad) + "}\n" + TLS
    server, lines = run_checks(servers, "mysqltls", source)
    assert len([line for line in lines if line.startswith("ok ")]) == 2 * len(good) + len(bad)
    refusals = [m for m in server.messages() if m.startswith("[MySQL] Exception on connect: ")]
    assert len(refusals) == len(bad)
    assert all("TLS/SSL error" in m for m in refusals), refusals
