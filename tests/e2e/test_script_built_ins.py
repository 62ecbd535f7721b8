"""JavaScript calls that spend their time inside one built-in: a resource
whose call sorts, searches or fills without end is stopped at its time budget
as a script loop is, and the server's main thread goes on ticking. Real
resources on a real server, seen through their "[Script]" lines."""
import pytest

from harness import BUDGET_WAIT, script_line, start_resources as start
from resources import js_resource, lua_resource

TIME_BUDGET = "Script exceeded its execution time budget of 5000 ms."
RANDOM_BYTES = """
function randomBytes(n) {
  const a = new Uint8Array(n);
  let x = 12345;
  for (let i = 0; i < 1 << 20; i++) { x = (x * 1103515245 + 12345) >>> 0; a[i] = x >>> 24; }
  for (let len = 1 << 20; len < n; len *= 2) a.copyWithin(len, 0, len);
  return a;
}
"""

# Data made at load, then the call of a timer callback. Each call runs for
# tens of seconds, or without end, unless the built-in meets the budget.
BUILT_INS = {
    "typed array sort": (RANDOM_BYTES + "const bytes = randomBytes(229 << 20);",
                         "for (let i = 0; i < 3; i++) { bytes.sort(); bytes.reverse(); }"),
    "string search": ("const hay = 'a'.repeat(1e7), needle = 'a'.repeat(1e5) + 'b';", "hay.indexOf(needle);"),
    "fills in a loop": ("const bytes = new Uint8Array(229 << 20);", "for (;;) bytes.fill(1);"),
}


def console_answers(server):
    """The console thread and the main thread are both alive."""
    start_at = len(server.lines)
    server.send("stats\n")
    server.wait_for("[Stats] Uptime", start=start_at)


@pytest.mark.hostile
@pytest.mark.parametrize("case", list(BUILT_INS))
def test_a_call_held_in_a_built_in_is_stopped_at_its_budget(servers, case):
    data, call = BUILT_INS[case]
    folder = servers.folder()
    js_resource(folder, "greedy", f"{data}\nTimer.SetTimeout(100, () => {{ {call} print('survived'); }});\n")
    lua_resource(folder, "ticker", "Timer.SetInterval(50, function() Console.Log('tick') end)\n")
    server = start(servers, folder, ["ticker", "greedy"])

    server.wait_for("[ResourceManager] Resource greedy exceeded its script execution limits. Stopping it.",
                    timeout=BUDGET_WAIT)
    stopped = server.wait_for("[ResourceManager] Stopped resource greedy.")
    assert any(TIME_BUDGET in line for line in server.lines), "\n".join(server.lines[-40:])
    assert not server.has("survived")
    server.wait_for(script_line("ticker", "tick"), start=stopped)
    console_answers(server)
    server.send("stop\n")
    assert server.wait_exit() == 0
