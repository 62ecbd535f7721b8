"""A JavaScript and a Squirrel resource on one server: exports and events
between them both ways with values of every kind, cancellation seen across
the two engines, and the HTTP and Database natives' results as each of the
two engines receives them. Seen through the "[Script]" lines."""
import pytest

from harness import DEPTH_REFUSAL, MAX_DEPTH, RING_SIZE, count, in_order, script_line, start_resources as start, stop
from resources import js_resource, nut_resource


# Both engines write a value the same way, so one expected text serves both.
JS_SHOW = r"""
function show(v) {
  if (v === null) return 'null';
  if (v === undefined) return 'undefined';
  if (Array.isArray(v)) return '[' + v.map(show).join(',') + ']';
  if (typeof v === 'object') return '{' + Object.keys(v).sort().map((k) => k + '=' + show(v[k])).join(',') + '}';
  if (typeof v === 'string') return '"' + v + '"';
  return typeof v + ':' + v;
}
"""

SQ_SHOW = r"""
function show(v) {
  local kind = typeof v;
  if (kind == "null") return "null";
  if (kind == "array") {
    local text = "";
    foreach (i, x in v) text += (i > 0 ? "," : "") + show(x);
    return "[" + text + "]";
  }
  if (kind == "table") {
    local keys = [];
    foreach (k, x in v) keys.append(k);
    keys.sort();
    local text = "";
    foreach (i, k in keys) text += (i > 0 ? "," : "") + k + "=" + show(v[k]);
    return "{" + text + "}";
  }
  if (kind == "string") return "\"" + v + "\"";
  return kind + ":" + v;
}
"""

# label, the value in JavaScript, the same value in Squirrel, how Squirrel
# sees what JavaScript sent, how JavaScript sees what Squirrel sent.
VALUES = [
    ("integer", "-1099511627776", "-1099511627776", "integer:-1099511627776", "number:-1099511627776"),
    ("float", "0.25", "0.25", "float:0.25", "number:0.25"),
    ("string", "'a b'", "\"a b\"", "\"a b\"", "\"a b\""),
    ("true", "true", "true", "bool:true", "boolean:true"),
    ("false", "false", "false", "bool:false", "boolean:false"),
    ("null", "null", "null", "null", "null"),
    ("array", "[1, [2, 'x'], []]", "[1, [2, \"x\"], []]", "[integer:1,[integer:2,\"x\"],[]]",
     "[number:1,[number:2,\"x\"],[]]"),
    ("table", "{k: {deep: [true]}, n: 1.5}", "{k = {deep = [true]}, n = 1.5}", "{k={deep=[bool:true]},n=float:1.5}",
     "{k={deep=[boolean:true]},n=number:1.5}"),
    # JavaScript numbers have no kinds: a whole float comes back an integer.
    ("whole float", "2.0", "2.0", "integer:2", "number:2"),
]


def js_list(index):
    return "[" + ", ".join(case[index] for case in VALUES) + "]"


SQ_SIDE = SQ_SHOW + """
function echo(v) {
  Console.Log("sq got " + show(v));
  return v;
}
Events.Subscribe("goSquirrel", function(labels) {
  local values = VALUES;
  foreach (i, label in labels) Console.Log("sq back " + label + " " + show(Exports.jsr.echo(values[i])));
});
Events.Subscribe("vote", function(who) {
  Console.Log("sq handles vote of " + who);
  if (who == "sq") Events.Cancel();
});
Events.Subscribe("goVote", function() {
  foreach (who in ["js", "sq", "nobody"]) {
    local passed = Events.Call("vote", [who]);
    Console.Log("sq vote " + who + " passed " + passed + " canceled " + Events.WasLastCanceled());
  }
});
Events.Subscribe("outer", function() {
  Events.Cancel();
  // A trigger inside the handler: afterwards the outer one is what counts.
  Console.Log("sq inner passed " + Events.Call("vote", ["nobody"]) + " canceled " + Events.WasLastCanceled());
});
"""

JS_SIDE = JS_SHOW + """
function echo(v) {
  console.log('js got ' + show(v));
  return v;
}
Events.Subscribe('vote', function (who) {
  console.log('js handles vote of ' + who);
  if (who === 'js') Events.Cancel();
});
Events.Subscribe('resourceStart', function (name) {
  if (name !== Resource.GetCurrentName()) return;
  const values = VALUES;
  LABELS.forEach((label, i) => console.log('js back ' + label + ' ' + show(Exports.sqr.echo(values[i]))));
  console.log('goSquirrel delivered ' + Events.Call('goSquirrel', [LABELS]));
  for (const who of ['js', 'sq', 'nobody']) {
    const passed = Events.Call('vote', [who]);
    console.log('js vote ' + who + ' passed ' + passed + ' canceled ' + Events.WasLastCanceled());
  }
  Events.Call('goVote');
  const passed = Events.Call('outer');
  console.log('js outer passed ' + passed + ' canceled ' + Events.WasLastCanceled());
});
"""


def test_exports_events_and_cancels_between_squirrel_and_javascript(servers):
    folder = servers.folder()
    labels = "[" + ", ".join(f"'{case[0]}'" for case in VALUES) + "]"
    nut_resource(folder, "sqr", "VALUES <- " + js_list(2) + ";\n" + SQ_SIDE, exports=[("echo", "server")])
    js_resource(folder, "jsr", f"const VALUES = {js_list(1)};\nconst LABELS = {labels};\n" + JS_SIDE,
                exports=[("echo", "server")])
    server = start(servers, folder, ["sqr", "jsr"])

    # What arrives in the callee, then what the caller gets back: both ways.
    for label, _, _, in_squirrel, in_js in VALUES:
        in_order(server, [script_line("sqr", "sq got " + in_squirrel),
                          script_line("jsr", f"js back {label} {in_js}")])
    for label, _, _, in_squirrel, in_js in VALUES:
        in_order(server, [script_line("jsr", "js got " + in_js),
                          script_line("sqr", f"sq back {label} {in_squirrel}")])
    server.wait_for(script_line("jsr", "goSquirrel delivered true"))

    # A cancel in either engine reaches the trigger of the other, and every
    # handler still runs.
    for side in ("js", "sq"):
        for who, passed in (("js", "false"), ("sq", "false"), ("nobody", "true")):
            server.wait_for(script_line(side + "r", f"{side} vote {who} passed {passed} "
                                                    f"canceled {'false' if passed == 'true' else 'true'}"))
    in_order(server, [script_line("sqr", "sq inner passed true canceled false"),
                      script_line("jsr", "js outer passed false canceled true")])
    # Each vote ran once per trigger in both engines; "nobody" once more inside "outer".
    lines = server.messages()
    for who, times in (("js", 2), ("sq", 2), ("nobody", 3)):
        for side in ("js", "sq"):
            assert lines.count(script_line(side + "r", f"{side} handles vote of {who}")) == times, (side, who)
    stop(server)


JS_HTTP = """
function shape(r) { return Array.isArray(r) + ' ' + r.length + ' ' + typeof r[0] + ' ' + r[0] + ' [' + r[1] + ']'; }
console.log('js sync ' + shape(HTTP.Request('WEB/echo', 'post', 'from js', 'text/plain', {})));
console.log('js 404 ' + shape(HTTP.Request('WEB/status/404', 'get', '', '', {})));
console.log('js nobody ' + shape(HTTP.Request('http://127.0.0.1:1/', 'get', '', '', {})));
console.log('js async returned ' + HTTP.RequestAsync('WEB/echo', 'put', 'js later', '', {}, function (s, t) {
  console.log('js async ' + typeof s + ' ' + s + ' [' + t + ']');
}));
"""

SQ_HTTP = """
function shape(r) { return typeof r + " " + r.len() + " " + typeof r[0] + " " + r[0] + " [" + r[1] + "]"; }
Console.Log("sq sync " + shape(HTTP.Request("WEB/echo", "post", "from sq", "text/plain", {})));
Console.Log("sq 404 " + shape(HTTP.Request("WEB/status/404", "get", "", "", {})));
Console.Log("sq nobody " + shape(HTTP.Request("http://127.0.0.1:1/", "get", "", "", {})));
local queued = HTTP.RequestAsync("WEB/echo", "put", "sq later", "", {}, function(s, t) {
  Console.Log("sq async " + typeof s + " " + s + " [" + t + "]");
});
Console.Log("sq async gave null " + (queued == null));
"""


def test_http_answers_reach_javascript_and_squirrel(servers, web):
    folder = servers.folder()
    js_resource(folder, "jsweb", JS_HTTP.replace("WEB", web.url))
    nut_resource(folder, "sqweb", SQ_HTTP.replace("WEB", web.url))
    server = start(servers, folder, ["jsweb", "sqweb"])

    for resource, text in (("jsweb", "js sync true 2 number 200 [from js]"),
                           ("jsweb", "js 404 true 2 number 404 [status 404]"),
                           ("jsweb", "js nobody true 2 number 0 []"),
                           ("jsweb", "js async number 200 [js later]"),
                           ("sqweb", "sq sync array 2 integer 200 [from sq]"),
                           ("sqweb", "sq 404 array 2 integer 404 [status 404]"),
                           ("sqweb", "sq nobody array 2 integer 0 []"),
                           ("sqweb", "sq async integer 200 [sq later]")):
        server.wait_for(script_line(resource, text))
    assert server.has(script_line("jsweb", "js async returned undefined"))
    assert server.has(script_line("sqweb", "sq async gave null true"))
    bodies = [r.body for r in web.wait_requests(6)]
    assert b"js later" in bodies and b"sq later" in bodies
    stop(server)


JS_DB = JS_SHOW + """
Database.Connect(1, PATH);
console.log('js create ' + show(Database.Execute('CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT, n, x)', [])));
console.log('js insert ' + show(Database.Insert('INSERT INTO items (name, n, x) VALUES (?, ?, ?)', ["it's", -7, 0.5])));
console.log('js insert ' + show(Database.Insert('INSERT INTO items (name, n, x) VALUES (?, ?, ?)', ['two', 2, null])));
console.log('js rows ' + show(Database.Select('SELECT id, name, n, x FROM items WHERE n < ? ORDER BY id', [5])));
console.log('js update ' + show(Database.Execute('UPDATE items SET n = n + 1', [])));
Database.InsertAsync('INSERT INTO items (name) VALUES (?)', ['later'], function (id) {
  console.log('js async insert ' + show(id));
  Database.SelectAsync('SELECT name AS label FROM items WHERE id = ?', [id], function (rows) {
    console.log('js async rows ' + show(rows));
    Database.ExecuteAsync('DELETE FROM items', [], function (count) { console.log('js async delete ' + show(count)); });
  });
});
Thread.Create(async () => {
  await Thread.Pause(0);
  Database.SelectAsync('SELECT ? AS one', [1], function (rows) { console.log('js thread rows ' + show(rows)); });
});
"""

SQ_DB = SQ_SHOW + """
Database.Connect(1, PATH);
Console.Log("sq create " + show(Database.Execute("CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT, n, x)", [])));
Console.Log("sq insert " + show(Database.Insert("INSERT INTO items (name, n, x) VALUES (?, ?, ?)", ["it's", -7, 0.5])));
Console.Log("sq insert " + show(Database.Insert("INSERT INTO items (name, n, x) VALUES (?, ?, ?)", ["two", 2, null])));
Console.Log("sq rows " + show(Database.Select("SELECT id, name, n, x FROM items WHERE n < ? ORDER BY id", [5])));
Console.Log("sq update " + show(Database.Execute("UPDATE items SET n = n + 1", [])));
Database.InsertAsync("INSERT INTO items (name) VALUES (?)", ["later"], function(id) {
  Console.Log("sq async insert " + show(id));
  Database.SelectAsync("SELECT name AS label FROM items WHERE id = ?", [id], function(rows) {
    Console.Log("sq async rows " + show(rows));
    Database.ExecuteAsync("DELETE FROM items", [], function(count) { Console.Log("sq async delete " + show(count)); });
  });
});
Thread.Create(function() {
  Thread.Pause(0);
  Database.SelectAsync("SELECT ? AS one", [1], function(rows) { Console.Log("sq thread rows " + show(rows)); });
});
"""

# The text after "<side> ", per engine's way of writing the same values.
DB_RESULTS = {
    "js": ["create number:0", "insert number:1", "insert number:2",
           "rows [{id=number:1,n=number:-7,name=\"it's\",x=number:0.5},{id=number:2,n=number:2,name=\"two\",x=null}]",
           "update number:2", "async insert number:3", "async rows [{label=\"later\"}]", "async delete number:3"],
    "sq": ["create integer:0", "insert integer:1", "insert integer:2",
           "rows [{id=integer:1,n=integer:-7,name=\"it's\",x=float:0.5},{id=integer:2,n=integer:2,name=\"two\",x=null}]",
           "update integer:2", "async insert integer:3", "async rows [{label=\"later\"}]", "async delete integer:3"],
}


def test_sqlite_statements_from_javascript_and_squirrel(servers, tmp_path):
    folder = servers.folder()
    js_resource(folder, "jsdb", f"const PATH = '{tmp_path / 'js.db'}';\n" + JS_DB)
    nut_resource(folder, "sqdb", f"PATH <- \"{tmp_path / 'sq.db'}\";\n" + SQ_DB)
    server = start(servers, folder, ["jsdb", "sqdb"])

    for side, results in DB_RESULTS.items():
        in_order(server, [script_line(side + "db", f"{side} {text}") for text in results])
    # A statement queued by a script thread answers on the resource's main engine.
    server.wait_for(script_line("jsdb", "js thread rows [{one=number:1}]"))
    server.wait_for(script_line("sqdb", "sq thread rows [{one=integer:1}]"))
    assert (tmp_path / "js.db").exists() and (tmp_path / "sq.db").exists()
    stop(server)


JS_HOP = """
function hop(n) {
  try { return Resource.Call('NEXT', 'hop', [n + 1]); } catch (e) { console.log(n + ' ' + e.message); return n; }
}
"""
SQ_HOP = """
function hop(n) {
  try { return Resource.Call("NEXT", "hop", [n + 1]); } catch (e) { Console.Log(n + " " + e); return n; }
}
"""


@pytest.mark.hostile
def test_ring_of_alternating_engines_is_cut_at_one_shared_bound(servers):
    folder = servers.folder()
    for i in range(RING_SIZE):
        make, source = (nut_resource, SQ_HOP) if i % 2 else (js_resource, JS_HOP)
        make(folder, f"r{i}", source.replace("NEXT", f"r{(i + 1) % RING_SIZE}"), exports=[("hop", "server")])
    nut_resource(folder, "starter", """
Events.Subscribe("resourceStart", function(name) {
  if (name != Resource.GetCurrentName()) return;
  Console.Log("deepest " + Resource.Call("r0", "hop", [1]));
  Timer.SetTimeout(100, function() { Console.Log("still ticking"); });
});
""")
    server = start(servers, folder, [f"r{i}" for i in range(RING_SIZE)] + ["starter"])

    in_order(server, [script_line(f"r{MAX_DEPTH - 1}", f"{MAX_DEPTH} {DEPTH_REFUSAL}"),
                      script_line("starter", f"deepest {MAX_DEPTH}"), script_line("starter", "still ticking")])
    assert count(server, DEPTH_REFUSAL) == 1
    stop(server)
