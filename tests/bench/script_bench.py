"""Measures what resources cost the server's tick: many resources running the
same workload with connected players, one shared event against separate ones,
the start of many resources, the main-thread cost of one empty timer
callback, one export call and one event for each script engine, and what one
timer round of script work costs the server beside what the same work costs
in the engine's bare interpreter, in a hot loop and paced as the timers run.

Run with Debian's Python: /usr/bin/python3 tests/bench/script_bench.py [options].
The server is the checkout's build/bin/bwk-server, or BWK_SERVER. Every server
figure comes from the server itself: the tick average of its console "stats"
(the last 64 ticks), read several times after a warm-up, the moments its start
lines arrive, and, for the round, its main thread's processor time as the
scheduler counts it, with the rounds its resources count. It is a benchmark,
not a test: it asserts nothing and exits with 1 only when the server or a
client does not come up, or a round's work went uncounted.
"""
import argparse
import os
import re
import shutil
import statistics
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "e2e"))
from harness import BINARY, ServerProcess, free_port, settings_xml  # noqa: E402
from resources import write_resource  # noqa: E402
import bare_engines  # noqa: E402

STATS_LINE = re.compile(r"\[Stats\] Uptime .* tick ([0-9.]+) ms \(peak ([0-9.]+) ms\)")
# The micro figures: this many operations on every tick, so that one costs the
# tick's growth over the matching baseline divided by it.
MICRO_OPERATIONS = 200
# The functions that the benchmark's resources export when their texts name them.
EXPORTED = ("Echo", "Sum10")
# The round's resources, and the lines their handler of the report event logs.
ROUND_RESOURCES = 100
ROUND_LINE = re.compile(r"\[Script\] bench[0-9]+: rounds ([0-9]+) counted ([0-9]+)")
# The paced bare run: the rounds of a tick one after the other, then a busy
# wait to the end of the tick, as the server's timers come due. On a virtual
# machine a core's caches do not outlast such a pause, so each tick's rounds
# start cold, as the server's do.
PACED_TICK_SECONDS = 0.01
PACED_ROUNDS_PER_TICK = 25
SPENT_LINE = re.compile(r"spent ([0-9.e-]+)")
# The texts of the server's prelude, and what the floor's resources log when
# asked for their counts.
PRELUDE = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                       "Source", "code", "Server", "Server", "script", "prelude")
FLOOR_LINE = re.compile(r"^rounds ([0-9]+) counted ([0-9]+)$", re.M)


class Failure(Exception):
    pass


# ---- the scripts, one set per engine --------------------------------------------------------------

class LuaScripts:
    """The Lua texts of every resource the benchmark writes. Another engine
    gets a class with the same methods and an entry in ENGINES."""
    meta_type = "lua"
    extension = "lua"
    # What the engine's error lines start with.
    error_tag = "[LuaVM]"

    @staticmethod
    def workload(target, event, interval):
        # Each resource exports Echo, handles `event`, and on its timer builds
        # a table, calls `target`'s export and raises `event`.
        return f"""
function Echo(value) return value end
Events.Subscribe('{event}', function(value) end)
Timer.SetInterval({interval}, function()
  local entries = {{}}
  for i = 1, 100 do entries[i] = i end
  Exports['{target}']:Echo(#entries)
  Events.Call('{event}', {{1}})
end)
"""

    @staticmethod
    def idle(event):
        return f"function Echo(value) return value end\nEvents.Subscribe('{event}', function(value) end)\n"

    @staticmethod
    def empty_timers(count):
        return f"for i = 1, {count} do Timer.SetInterval(0, function() end) end\n"

    @staticmethod
    def loop(count, body):
        # One timer that runs `body` `count` times on every tick.
        return (f"local function Local(value) return value end\n"
                f"Timer.SetInterval(0, function()\n  for i = 1, {count} do {body} end\nend)\n")

    @classmethod
    def local_calls(cls, count):
        return cls.loop(count, "Local(i)")

    @classmethod
    def export_calls(cls, count, target):
        return cls.loop(count, f"Exports['{target}']:Echo(i)")

    @classmethod
    def event_calls(cls, count):
        return cls.loop(count, "Events.Call('bench:micro', {i})")

    # The round: a timer's call builds and sums a 100-entry table, adds the
    # sum of the next resource's export (a 10-entry table) and raises an event
    # that the next resource's handler counts. `call` and `raise_` are how it
    # reaches the next resource; the counts are the resource's own.
    round_state = "local rounds, counted = 0, 0\n"
    round_export = """function Sum10()
  local entries = {}
  for i = 1, 10 do entries[i] = i end
  local sum = 0
  for i = 1, #entries do sum = sum + entries[i] end
  return sum
end
"""
    round_handler = "function(value) counted = counted + 1 end"

    @staticmethod
    def round_body(call, raise_):
        return f"""function()
  local entries = {{}}
  for i = 1, 100 do entries[i] = i end
  local sum = 0
  for i = 1, #entries do sum = sum + entries[i] end
  sum = sum + {call}
  {raise_}
  rounds = rounds + 1
end"""

    # The round's natives in this language, filled in by round_resource.
    round_subscribe = "Events.Subscribe('{event}', {handler}{remote})\n"
    round_report = "function() Console.Log('rounds ' .. rounds .. ' counted ' .. counted) end"
    round_export_call = "Exports['{target}']:Sum10()"
    round_event_call = "Events.Call('round:{target}', {{sum}})"
    round_timer = "Timer.SetInterval({interval}, {body})\n"

    @staticmethod
    def bare_loop(count, rounds, paced):
        if paced is None:
            return f"""for round = 1, {rounds} do
  for index = 1, {count} do resources[index].Round() end
end"""
        ticks, per_tick = paced
        return f"""local spent, index, clock = 0, 0, os.clock
for tick = 1, {ticks} do
  local start = clock()
  for k = 1, {per_tick} do index = index % {count} + 1; resources[index].Round() end
  spent = spent + (clock() - start)
  while clock() - start < {PACED_TICK_SECONDS} do end
end
print("spent " .. spent)"""

    @classmethod
    def bare_round(cls, count, rounds, paced=None):
        # Each resource its own closures over its own counts; the export is a
        # call of the next one's Sum10, the event a call of its handler with
        # the event's argument list. `paced` (ticks, rounds per tick): see
        # bare_round_us.
        body = cls.round_body("target.Sum10()", "local args = {sum}\n  target.Counted(args[1])")
        return f"""local resources = {{}}
local function Resource(index)
  {cls.round_state}  local self = {{}}
  local target
  {cls.round_export.replace("function Sum10", "function self.Sum10")}
  self.Counted = {cls.round_handler}
  self.Round = {body}
  function self.Link() target = resources[index % {count} + 1] end
  function self.Counts() return rounds, counted end
  return self
end
for index = 1, {count} do resources[index] = Resource(index) end
for index = 1, {count} do resources[index].Link() end
{cls.bare_loop(count, rounds, paced)}
local rounds, counted = 0, 0
for index = 1, {count} do
  local r, c = resources[index].Counts()
  rounds, counted = rounds + r, counted + c
end
print("rounds " .. rounds .. " counted " .. counted)
"""


class JsScripts:
    """The JavaScript texts of the same resources."""
    meta_type = "javascript"
    extension = "js"
    error_tag = "[JsVM]"

    @staticmethod
    def workload(target, event, interval):
        return f"""
function Echo(value) {{ return value; }}
Events.Subscribe('{event}', function (value) {{}});
Timer.SetInterval({interval}, function () {{
  const entries = [];
  for (let i = 0; i < 100; i++) entries[i] = i + 1;
  Exports['{target}'].Echo(entries.length);
  Events.Call('{event}', [1]);
}});
"""

    @staticmethod
    def idle(event):
        return f"function Echo(value) {{ return value; }}\nEvents.Subscribe('{event}', function (value) {{}});\n"

    @staticmethod
    def empty_timers(count):
        return f"for (let i = 0; i < {count}; i++) Timer.SetInterval(0, function () {{}});\n"

    @staticmethod
    def loop(count, body):
        return (f"function Local(value) {{ return value; }}\n"
                f"Timer.SetInterval(0, function () {{\n  for (let i = 1; i <= {count}; i++) {{ {body}; }}\n}});\n")

    @classmethod
    def local_calls(cls, count):
        return cls.loop(count, "Local(i)")

    @classmethod
    def export_calls(cls, count, target):
        return cls.loop(count, f"Exports['{target}'].Echo(i)")

    @classmethod
    def event_calls(cls, count):
        return cls.loop(count, "Events.Call('bench:micro', [i])")

    round_state = "let rounds = 0, counted = 0;\n"
    round_export = """function Sum10() {
  const entries = [];
  for (let i = 0; i < 10; i++) entries[i] = i + 1;
  let sum = 0;
  for (let i = 0; i < entries.length; i++) sum += entries[i];
  return sum;
}
"""
    round_handler = "function (value) { counted++; }"

    @staticmethod
    def round_body(call, raise_):
        return f"""function () {{
  const entries = [];
  for (let i = 0; i < 100; i++) entries[i] = i + 1;
  let sum = 0;
  for (let i = 0; i < entries.length; i++) sum += entries[i];
  sum += {call};
  {raise_}
  rounds++;
}}"""

    round_subscribe = "Events.Subscribe('{event}', {handler}{remote});\n"
    round_report = "function () { Console.Log('rounds ' + rounds + ' counted ' + counted); }"
    round_export_call = "Exports['{target}'].Sum10()"
    round_event_call = "Events.Call('round:{target}', [sum]);"
    round_timer = "Timer.SetInterval({interval}, {body});\n"

    @staticmethod
    def bare_loop(count, rounds, paced):
        if paced is None:
            return f"""for (let round = 0; round < {rounds}; round++)
  for (let index = 0; index < {count}; index++) resources[index].Round();"""
        ticks, per_tick = paced
        return f"""let spent = 0, index = 0;
const clock = () => performance.now() / 1000;
for (let tick = 0; tick < {ticks}; tick++) {{
  const start = clock();
  for (let k = 0; k < {per_tick}; k++) {{ resources[index].Round(); index = (index + 1) % {count}; }}
  spent += clock() - start;
  while (clock() - start < {PACED_TICK_SECONDS}) {{}}
}}
print("spent " + spent);"""

    @classmethod
    def bare_round(cls, count, rounds, paced=None):
        body = cls.round_body("target.Sum10()", "const args = [sum];\n  target.Counted(args[0]);")
        return f"""const resources = [];
function Resource(index) {{
  {cls.round_state}  const self = {{}};
  let target;
  {cls.round_export.replace("function Sum10()", "self.Sum10 = function ()")}
  self.Counted = {cls.round_handler};
  self.Round = {body};
  self.Link = function () {{ target = resources[(index + 1) % {count}]; }};
  self.Counts = function () {{ return [rounds, counted]; }};
  return self;
}}
for (let index = 0; index < {count}; index++) resources[index] = Resource(index);
for (let index = 0; index < {count}; index++) resources[index].Link();
{cls.bare_loop(count, rounds, paced)}
let rounds = 0, counted = 0;
for (let index = 0; index < {count}; index++) {{
  const [r, c] = resources[index].Counts();
  rounds += r;
  counted += c;
}}
print("rounds " + rounds + " counted " + counted);
"""


class SquirrelScripts:
    """The Squirrel texts of the same resources."""
    meta_type = "squirrel"
    extension = "nut"
    error_tag = "[SquirrelVM]"

    @staticmethod
    def workload(target, event, interval):
        return f"""
function Echo(value) {{ return value; }}
Events.Subscribe("{event}", function(value) {{}});
Timer.SetInterval({interval}, function() {{
  local entries = [];
  for (local i = 1; i <= 100; i++) entries.append(i);
  Exports["{target}"].Echo(entries.len());
  Events.Call("{event}", [1]);
}});
"""

    @staticmethod
    def idle(event):
        return f'function Echo(value) {{ return value; }}\nEvents.Subscribe("{event}", function(value) {{}});\n'

    @staticmethod
    def empty_timers(count):
        return f"for (local i = 0; i < {count}; i++) Timer.SetInterval(0, function() {{}});\n"

    @staticmethod
    def loop(count, body):
        return (f"function Local(value) {{ return value; }}\n"
                f"Timer.SetInterval(0, function() {{\n  for (local i = 1; i <= {count}; i++) {{ {body}; }}\n}});\n")

    @classmethod
    def local_calls(cls, count):
        return cls.loop(count, "Local(i)")

    @classmethod
    def export_calls(cls, count, target):
        return cls.loop(count, f'Exports["{target}"].Echo(i)')

    @classmethod
    def event_calls(cls, count):
        return cls.loop(count, 'Events.Call("bench:micro", [i])')

    round_state = "local rounds = 0;\nlocal counted = 0;\n"
    round_export = """function Sum10() {
  local entries = [];
  for (local i = 1; i <= 10; i++) entries.append(i);
  local sum = 0;
  for (local i = 0; i < entries.len(); i++) sum += entries[i];
  return sum;
}
"""
    round_handler = "function(value) { counted++; }"

    @staticmethod
    def round_body(call, raise_):
        return f"""function() {{
  local entries = [];
  for (local i = 1; i <= 100; i++) entries.append(i);
  local sum = 0;
  for (local i = 0; i < entries.len(); i++) sum += entries[i];
  sum += {call};
  {raise_}
  rounds++;
}}"""

    round_subscribe = 'Events.Subscribe("{event}", {handler}{remote});\n'
    round_report = 'function() { Console.Log("rounds " + rounds + " counted " + counted); }'
    round_export_call = 'Exports["{target}"].Sum10()'
    round_event_call = 'Events.Call("round:{target}", [sum]);'
    round_timer = "Timer.SetInterval({interval}, {body});\n"

    @staticmethod
    def bare_loop(count, rounds, paced):
        if paced is None:
            return f"""for (local round = 0; round < {rounds}; round++)
  for (local index = 0; index < {count}; index++) resources[index].Round();"""
        ticks, per_tick = paced
        return f"""local spent = 0.0;
local index = 0;
for (local tick = 0; tick < {ticks}; tick++) {{
  local start = clock();
  for (local k = 0; k < {per_tick}; k++) {{ resources[index].Round(); index = (index + 1) % {count}; }}
  spent += clock() - start;
  while (clock() - start < {PACED_TICK_SECONDS}) {{}}
}}
print("spent " + spent + "\\n");"""

    @classmethod
    def bare_round(cls, count, rounds, paced=None):
        body = cls.round_body("target.Sum10()", "local args = [sum];\n  target.Counted(args[0]);")
        return f"""local resources = [];
function Resource(index) {{
  {cls.round_state}  local self = {{}};
  local target = null;
  self.Sum10 <- {cls.round_export.replace("function Sum10()", "function()")};
  self.Counted <- {cls.round_handler};
  self.Round <- {body};
  self.Link <- function() {{ target = resources[(index + 1) % {count}]; }};
  self.Counts <- function() {{ return [rounds, counted]; }};
  return self;
}}
for (local index = 0; index < {count}; index++) resources.append(Resource(index));
for (local index = 0; index < {count}; index++) resources[index].Link();
{cls.bare_loop(count, rounds, paced)}
local rounds = 0;
local counted = 0;
for (local index = 0; index < {count}; index++) {{
  local counts = resources[index].Counts();
  rounds += counts[0];
  counted += counts[1];
}}
print("rounds " + rounds + " counted " + counted + "\\n");
"""


ENGINES = {"lua": LuaScripts, "javascript": JsScripts, "squirrel": SquirrelScripts}


# ---- the server -----------------------------------------------------------------------------------

class TimedServer(ServerProcess):
    """A server whose output lines keep the moment they arrived."""

    def __init__(self, folder):
        super().__init__(folder)
        self.arrivals = []

    def _read(self):
        for raw in iter(self.proc.stdout.readline, b""):
            text = raw.decode("utf-8", "replace").rstrip("\n")
            with self._cond:
                self.arrivals.append(time.monotonic())
                self.raw.append(text)
                self.lines.append(re.sub(r"\x1b\[[0-9;]*m", "", text))
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()


def connected_probe(port, timeout=120):
    """A game client connected as soon as the server's socket is bound. The
    network worker binds it while the resources start; a connection asked for
    before that is lost, and its client asks again only half a second later,
    so a new client asks every few milliseconds until one is connected."""
    import enet
    from enet_host import Client
    from game_client import GameClient
    probes = []
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        probe = GameClient.__new__(GameClient)
        Client.__init__(probe, port)
        probes.append(probe)
        ask_again = time.monotonic() + 0.005
        while time.monotonic() < ask_again:
            for candidate in probes:
                candidate.service(0)
                if candidate.of_type(enet.EVENT_TYPE_CONNECT):
                    for other in probes:
                        if other is not candidate:
                            other.peer.disconnect_now(0)
                            other.host.flush()
                    return candidate
            time.sleep(0.0005)
    return None


def write_resources(folder, engine, sources):
    """One resource in `folder` per entry of `sources` (name: text), with
    the exports its text defines."""
    for name, text in sources.items():
        main = f"main.{engine.extension}"
        exports = "".join(f'<export function="{function}" type="server"/>' for function in EXPORTED
                          if function in text)
        meta = f'<meta type="{engine.meta_type}"><script src="{main}" type="server"/>{exports}</meta>\n'
        write_resource(folder, name, meta, {main: text})


def start_server(scratch, engine, sources):
    """Writes one resource per entry of `sources` (name: text) and starts them
    all. The server's `start_ms` is the time from its first resource start
    line to its first tick: a game client connects as the resources start
    (the network worker accepts it meanwhile), and the welcome that the first
    tick sends it marks the end."""
    folder = tempfile.mkdtemp(prefix="server", dir=scratch)
    shutil.copy2(BINARY, os.path.join(folder, "bwk-server"))
    names = list(sources)
    write_resources(folder, engine, sources)
    port = free_port()
    settings = {"listed": False, "hostaddress": "127.0.0.1", "port": port, "relayport": free_port(),
                "loglevel": 2, "maxplayers": 128, "resource": names}
    with open(os.path.join(folder, "settings.xml"), "w") as f:
        f.write(settings_xml(settings))
    cwd = tempfile.mkdtemp(prefix="cwd", dir=scratch)
    server = TimedServer(folder).start(cwd)
    server.wait_for("[Server] Episode:", timeout=60)
    first = server.wait_for(f"[ResourceManager] Start {len(names)} resource", timeout=60)
    from game_client import SERVER_INFO
    probe = connected_probe(port)
    if probe is None or not probe.wait_for(lambda: probe.packets(SERVER_INFO), timeout=120):
        server.stop()
        raise Failure("no welcome after the start")
    first_tick = time.monotonic()
    probe.peer.disconnect_now(0)
    probe.host.flush()
    for name in names:
        server.wait_for(f"[ResourceManager] Started resource {name}.", timeout=120, start=first)
    server.start_ms = (first_tick - server.arrivals[first]) * 1000
    errors = [line for line in server.lines if engine.error_tag in line or "Failed" in line]
    if errors:
        server.stop()
        raise Failure("the resources reported errors:\n" + "\n".join(errors[:20]))
    return server, port


class Players:
    """Connected game clients, serviced on a thread of their own so that the
    server keeps them; the first one raises the benchmark's remote events."""

    def __init__(self, port, count):
        from game_client import GameClient
        self.clients = []
        for index in range(count):
            client = GameClient(port)
            client.join(f"bench{index}")
            self.clients.append(client)
        for client in self.clients:
            client.welcome()
        self.running = True
        # The clients' hosts are not for two threads at once.
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._pump, daemon=True)
        self.thread.start()

    def _pump(self):
        while self.running:
            with self.lock:
                for client in self.clients:
                    client.service(0)
            time.sleep(0.005)

    def trigger(self, name):
        with self.lock:
            self.clients[0].trigger(name)
            self.clients[0].service(0)

    def close(self):
        self.running = False
        self.thread.join(timeout=5)
        for client in self.clients:
            try:
                client.peer.disconnect_now(0)
                client.host.flush()
            except (OSError, AttributeError):
                pass


def tick_samples(server, warmup, samples, interval=0.7):
    """The tick averages that "stats" prints after the warm-up."""
    time.sleep(warmup)
    averages, peaks = [], []
    for _ in range(samples):
        start = len(server.lines)
        server.send("stats\n")
        index = server.wait_for(STATS_LINE, start=start, timeout=10)
        match = STATS_LINE.search(server.lines[index])
        averages.append(float(match.group(1)))
        peaks.append(float(match.group(2)))
        time.sleep(interval)
    return averages, peaks


def measure(scratch, engine, sources, options, clients=0):
    server, port = start_server(scratch, engine, sources)
    players = None
    try:
        if clients:
            players = Players(port, clients)
        averages, peaks = tick_samples(server, options.warmup, options.samples)
        return {"tick": statistics.median(averages), "peak": max(peaks), "start": server.start_ms}
    finally:
        if players:
            players.close()
        server.stop()


# ---- the scenarios --------------------------------------------------------------------------------

def resource_name(index):
    return f"bench{index:03d}"


def workload_sources(engine, count, shared):
    """`count` resources, each calling the next one's export; with `shared`
    they all raise and handle one event, else each its own."""
    sources = {}
    for index in range(count):
        event = "bench:shared" if shared else f"bench:own{index}"
        interval = 10 + (index * 7) % 41
        sources[resource_name(index)] = engine.workload(resource_name((index + 1) % count), event, interval)
    return sources


def timer_fires_per_tick(count, tick_ms=10.0):
    """How often the workload's timers fire per tick, on average."""
    return sum(tick_ms / (10 + (index * 7) % 41) for index in range(count))


def run_workload(scratch, engine, options):
    print(f"workload of {options.workload_engine} resources ({options.clients} clients, timers every 10-50 ms building a 100-entry table, "
          "calling an export, raising an event):")
    for count in options.resources:
        result = measure(scratch, engine, workload_sources(engine, count, False), options, options.clients)
        print(f"  {count:4d} resources: tick {result['tick']:.3f} ms (median), peak {result['peak']:.2f} ms, "
              f"start {result['start']:.1f} ms")
    print("one shared event against separate ones (no clients): a shared event reaches every resource's "
          "handler, so it runs count - 1 more handlers per raise; their cost each is the difference of the "
          "ticks spread over them")
    for count in options.resources:
        own = measure(scratch, engine, workload_sources(engine, count, False), options)["tick"]
        shared = measure(scratch, engine, workload_sources(engine, count, True), options)["tick"]
        extra = timer_fires_per_tick(count) * (count - 1)
        print(f"  {count:4d} resources: separate events tick {own:.3f} ms, one shared event tick {shared:.3f} ms, "
              f"{(shared - own) * 1000 / extra:.2f} us per further handler")


def run_micro(scratch, name, engine, options):
    count = MICRO_OPERATIONS
    # Idle resources around them, with handlers of an event of their own: an
    # event or a call must not cost more for the resources it does not reach.
    idle = {"target": engine.idle("bench:micro"),
            **{f"idle{index:03d}": engine.idle("bench:idle") for index in range(options.idle)}}
    base = measure(scratch, engine, {"caller": engine.idle("bench:idle"), **idle}, options)["tick"]
    timers = measure(scratch, engine, {"caller": engine.empty_timers(count), **idle}, options)["tick"]
    loop = measure(scratch, engine, {"caller": engine.local_calls(count), **idle}, options)["tick"]
    exports = measure(scratch, engine, {"caller": engine.export_calls(count, "target"), **idle}, options)["tick"]
    events = measure(scratch, engine, {"caller": engine.event_calls(count), **idle}, options)["tick"]
    print(f"{name}: empty timer callback {(timers - base) * 1000 / count:.2f} us, "
          f"export call {(exports - loop) * 1000 / count:.2f} us, "
          f"event {(events - loop) * 1000 / count:.2f} us (main-thread time each; baseline tick {base:.3f} ms)")


def round_resource(engine, name, target, interval):
    """One resource of the round in `engine`'s language: its export, the
    handler of its own event and of the report; with an `interval` (None: the
    same resource without it), the timer whose round calls `target`'s export
    and raises `target`'s event."""
    text = (engine.round_state + engine.round_export +
            engine.round_subscribe.format(event=f"round:{name}", handler=engine.round_handler, remote="") +
            engine.round_subscribe.format(event="bench:report", handler=engine.round_report, remote=", true"))
    if interval is None:
        return text
    body = engine.round_body(engine.round_export_call.format(target=target),
                             engine.round_event_call.format(target=target))
    return text + engine.round_timer.format(interval=interval, body=body)


def round_sources(engine, count, timers):
    """`count` resources, each with the round's export and handler; with
    `timers`, each also runs the round on a timer every 10-50 ms."""
    return {resource_name(index): round_resource(engine, resource_name(index), resource_name((index + 1) % count),
                                                 10 + (index * 7) % 41 if timers else None)
            for index in range(count)}


def main_thread_reading(pid):
    """The server's main-thread processor time (ns, from the scheduler) and its
    count of voluntary switches: the main loop gives up the processor once a
    tick, in its sleep, so their difference over a window counts its ticks."""
    with open(f"/proc/{pid}/task/{pid}/schedstat") as f:
        cpu_ns = int(f.read().split()[0])
    with open(f"/proc/{pid}/task/{pid}/status") as f:
        switches = next(int(line.split()[1]) for line in f if line.startswith("voluntary_ctxt_switches"))
    return time.monotonic(), cpu_ns, switches


def reported_rounds(server, players, count):
    """The rounds the resources ran so far, and the moment the last of them
    said so, from their handler of the remote event "bench:report"."""
    start = len(server.lines)
    players.trigger("bench:report")
    rounds, counted, seen, moment = 0, 0, 0, 0.0
    deadline = time.monotonic() + 30
    index = start
    while seen < count:
        index = server.wait_for(ROUND_LINE, start=index, timeout=max(0.1, deadline - time.monotonic()))
        match = ROUND_LINE.search(server.lines[index])
        rounds += int(match.group(1))
        counted += int(match.group(2))
        moment = server.arrivals[index]
        seen += 1
        index += 1
    # Each round raises one event that one handler counts within the round;
    # a resource reports on its own tick, so a round of a resource after it
    # on that tick may have been counted but not yet reported, or the other
    # way round: at most one a resource.
    if abs(rounds - counted) > count:
        raise Failure(f"{rounds} rounds ran, but their handlers counted {counted}")
    return rounds, moment


def round_windows(scratch, engine, options, timers):
    """Per window of the measurement: seconds, main-thread ns, ticks and
    rounds."""
    count = ROUND_RESOURCES
    server, port = start_server(scratch, engine, round_sources(engine, count, timers))
    players = Players(port, 1 + options.round_clients)
    windows = []
    try:
        time.sleep(options.warmup)
        rounds, said = reported_rounds(server, players, count)
        reading = main_thread_reading(server.proc.pid)
        for _ in range(options.round_windows):
            time.sleep(options.round_window)
            later = main_thread_reading(server.proc.pid)
            more, later_said = reported_rounds(server, players, count)
            windows.append({"seconds": later[0] - reading[0], "cpu_ns": later[1] - reading[1],
                            "ticks": later[2] - reading[2], "rounds": more - rounds,
                            "round_seconds": later_said - said})
            rounds, said = more, later_said
            reading = main_thread_reading(server.proc.pid)
    finally:
        players.close()
        server.stop()
    return windows


def server_round_us(scratch, engine, options):
    """The main-thread time of one round: the main thread's processor time per
    tick beyond that of the same resources without timers, times the ticks
    per second, over the rounds per second (the rounds counted between two
    reports, the time between the reports' last lines)."""
    base = round_windows(scratch, engine, options, False)
    base_per_tick = statistics.median(window["cpu_ns"] / window["ticks"] for window in base)
    figures = []
    for window in round_windows(scratch, engine, options, True):
        beyond_per_second = (window["cpu_ns"] - base_per_tick * window["ticks"]) / window["seconds"]
        rounds_per_second = window["rounds"] / window["round_seconds"]
        figures.append(beyond_per_second / rounds_per_second / 1000)
    return statistics.median(figures), base_per_tick / 1000


def bare_round_us(name, engine, options):
    """The processor time of one round of the same script work in the bare
    interpreter, in a hot loop and paced like the server's timers: the hot
    loop's is a run of many rounds less a run of none, which builds the
    resources alone; the paced run times its rounds itself."""
    interpreter = bare_engines.interpreter(name)
    count = ROUND_RESOURCES
    folder = tempfile.mkdtemp(prefix="bare")
    try:
        def run(rounds, paced=None):
            path = os.path.join(folder, f"round{rounds}.{engine.extension}")
            with open(path, "w") as f:
                f.write(engine.bare_round(count, rounds, paced))
            seconds, output = bare_engines.cpu_seconds([interpreter, path])
            # The bare run proves that it did the work it is timed for.
            done = paced[0] * paced[1] if paced else rounds * count
            if f"rounds {done} counted {done}" not in output:
                raise Failure(f"the bare {name} round did not count its rounds: {output.strip()[-200:]}")
            return seconds, output
        setup = min(run(0)[0] for _ in range(3))
        hot = [(run(options.bare_rounds)[0] - setup) * 1e6 / (options.bare_rounds * count) for _ in range(3)]
        paced = (options.bare_paced_ticks, PACED_ROUNDS_PER_TICK)
        spent = [float(SPENT_LINE.search(run(0, paced)[1]).group(1)) * 1e6 / (paced[0] * paced[1])
                 for _ in range(3)]
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return statistics.median(hot), statistics.median(spent)


def floor_round_us(name, engine, options):
    """The processor time of one round in the engine's floor (see
    lua_round_floor.cpp and js_round_floor.cpp): the server's prelude and the
    round's resources, each in an engine of its own, stepped on ticks back to
    back (hot) and with the server's sleep after each (paced). Medians of
    three runs."""
    program = bare_engines.FLOOR_BUILDERS[name]()
    folder = tempfile.mkdtemp(prefix="floor")
    try:
        for resource, text in round_sources(engine, ROUND_RESOURCES, True).items():
            with open(os.path.join(folder, f"{resource}.{engine.extension}"), "w") as f:
                f.write(text)

        def run(ticks, mode):
            _, output = bare_engines.cpu_seconds([program, PRELUDE, folder, str(ROUND_RESOURCES), str(ticks), mode])
            counts = [(int(rounds), int(counted)) for rounds, counted in FLOOR_LINE.findall(output)]
            rounds = sum(r for r, _ in counts)
            # Each round raises one event that the next resource counts.
            if len(counts) != ROUND_RESOURCES or rounds == 0 or rounds != sum(c for _, c in counts):
                raise Failure(f"the {name} floor did not count its rounds: {output.strip()[-200:]}")
            return float(SPENT_LINE.search(output).group(1)) * 1e6 / rounds
        hot = statistics.median(run(options.floor_ticks, "hot") for _ in range(3))
        paced = statistics.median(run(options.floor_paced_ticks, "paced") for _ in range(3))
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return hot, paced


def run_round(scratch, options):
    print(f"the round ({ROUND_RESOURCES} resources, {options.round_clients} clients): a timer every 10-50 ms builds and "
          "sums a 100-entry table, calls the next resource's export (a 10-entry table built and summed) and raises "
          "an event that the next resource's handler counts; server: the main thread's processor time per round "
          "beyond the same resources without timers; bare: the same script work in the engine's own interpreter "
          "built from the same sources, in a hot loop, and paced: "
          f"{PACED_ROUNDS_PER_TICK} rounds every {PACED_TICK_SECONDS * 1000:.0f} ms, as the timers come due")
    for name in options.engines:
        engine = ENGINES[name]
        server, base_tick = server_round_us(scratch, engine, options)
        bare, paced = bare_round_us(name, engine, options)
        print(f"  {name}: server {server:.2f} us, bare {bare:.2f} us, round ratio (server / bare) {server / bare:.2f} "
              f"(main thread without timers {base_tick:.1f} us per tick); bare paced like the timers "
              f"{paced:.2f} us, ratio {server / paced:.2f}")
        if name in bare_engines.FLOOR_BUILDERS:
            floor_hot, floor_paced = floor_round_us(name, engine, options)
            print(f"  {name} floor, each resource an engine of its own that runs the prelude, with natives that call "
                  f"straight into the next: hot {floor_hot:.2f} us (ratio to bare {floor_hot / bare:.2f}), "
                  f"paced {floor_paced:.2f} us (ratio to bare {floor_paced / bare:.2f}, to bare paced "
                  f"{floor_paced / paced:.2f}); "
                  f"server / floor paced {server / floor_paced:.2f}")


def run_start(scratch, engine, options):
    count = max(options.resources)
    starts = [measure(scratch, engine, workload_sources(engine, count, False), options)["start"]
              for _ in range(options.start_rounds)]
    print(f"start of {count} resources: {statistics.median(starts):.1f} ms (median of {len(starts)}), "
          f"from the first start line to the first tick")


def engine_names(parser, text):
    """The engines named in a comma list; an unknown one is an argument error."""
    names = [name for name in text.split(",") if name]
    unknown = [name for name in names if name not in ENGINES]
    if unknown:
        parser.error(f"no scripts for engine {', '.join(unknown)}; known: {', '.join(ENGINES)}")
    return names


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--resources", default="20,50,100", help="resource counts of the workload")
    parser.add_argument("--clients", type=int, default=64)
    parser.add_argument("--engines", default=",".join(ENGINES), help="engines of the micro figures")
    parser.add_argument("--workload-engine", default="lua", choices=list(ENGINES),
                        help="engine of the workload's and the start's resources")
    parser.add_argument("--idle", type=int, default=100, help="idle resources beside the micro figures' two")
    parser.add_argument("--warmup", type=float, default=3.0, help="seconds before the first stats")
    parser.add_argument("--samples", type=int, default=8, help="stats read per measurement")
    parser.add_argument("--start-rounds", type=int, default=3)
    parser.add_argument("--round-clients", type=int, default=0, help="clients beside the round's reporting one")
    parser.add_argument("--round-windows", type=int, default=5, help="readings of the round per server")
    parser.add_argument("--round-window", type=float, default=2.0, help="seconds of one reading of the round")
    parser.add_argument("--bare-rounds", type=int, default=1000, help="rounds of each resource in the bare run")
    parser.add_argument("--bare-paced-ticks", type=int, default=400, help="ticks of the paced bare run")
    parser.add_argument("--floor-ticks", type=int, default=3000, help="ticks of the hot floor run")
    parser.add_argument("--floor-paced-ticks", type=int, default=300, help="ticks of the paced floor run")
    parser.add_argument("--only", choices=["workload", "micro", "start", "round"], help="run one part")
    options = parser.parse_args()
    options.resources = [int(count) for count in options.resources.split(",")]
    options.engines = engine_names(parser, options.engines)
    return options


def main():
    options = parse_arguments()
    print(f"server: {BINARY}")
    scratch = tempfile.mkdtemp(prefix="bwk-script-bench-")
    try:
        workload = ENGINES[options.workload_engine]
        if options.only in (None, "workload"):
            run_workload(scratch, workload, options)
        if options.only in (None, "micro"):
            for name in options.engines:
                run_micro(scratch, name, ENGINES[name], options)
        if options.only in (None, "start"):
            run_start(scratch, workload, options)
        if options.only in (None, "round"):
            run_round(scratch, options)
    except (Failure, AssertionError, OSError) as error:
        print(f"failed: {error}", file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
