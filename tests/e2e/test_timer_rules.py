"""Timer in the three engines: a wrong argument is raised at the line of the
script's own call (never at a line of the built-in timer scripts), and every
interval, whatever its value, means the same in each engine."""
import re

import pytest

from harness import script_line, script_lines, start_resources, stop, wait_until
from resources import js_resource, lua_resource, nut_resource

ENGINES = {"lua": lua_resource, "js": js_resource, "nut": nut_resource}
# The word for "no value" as each language's type of operator names it.
NO_VALUE = {"lua": "nil", "js": "undefined", "nut": "null"}
MAX_PAUSE = 4294967295


def refusal(position, function, expected, got):
    return f"bad argument #{position} to '{function}' ({expected} expected, got {got})"


# Each wrong call stands on line 3 of its script, inside a function, and not
# as a tail call; the text in each language and what the error says.
WRONG_CALLS = [
    ("callback", {"lua": "Timer.SetInterval(10, 'go')", "js": "Timer.SetInterval(10, 'go')",
                  "nut": "Timer.SetInterval(10, \"go\")"},
     refusal(2, "Timer.SetInterval", "function", "string")),
    ("interval", {"lua": "Timer.SetTimeout('soon', print)", "js": "Timer.SetTimeout('soon', print)",
                  "nut": "Timer.SetTimeout(\"soon\", print)"},
     refusal(1, "Timer.SetTimeout", "number", "string")),
    ("count", {"lua": "Timer.SetInterval(10, print, 'x')", "js": "Timer.SetInterval(10, print, 'x')",
               "nut": "Timer.SetInterval(10, print, \"x\")"},
     refusal(3, "Timer.SetInterval", "number", "string")),
    ("kill", {"lua": "Timer.Kill('x')", "js": "Timer.Kill('x')", "nut": "Timer.Kill(\"x\")"},
     refusal(1, "Timer.Kill", "number", "string")),
]
CALLER = {
    "lua": "\nlocal function go()\n  {call}\n  return 1\nend\ngo()\n",
    "js": "\nfunction go() {{\n  {call};\n}}\ngo();\n",
    "nut": "\nfunction go() {{\n  {call};\n}}\ngo();\n",
}
# The callback of the wrong calls: a function in each engine.
PRINT = {"lua": "", "js": "const print = console.log;\n", "nut": ""}


@pytest.mark.hostile
def test_a_wrong_timer_argument_names_the_line_of_the_call(servers):
    folder = servers.folder()
    names = []
    for label, calls, _ in WRONG_CALLS:
        for engine, write in ENGINES.items():
            names.append(f"{engine}{label}")
            # The first line is kept for the callback's name, so the call stays on line 3.
            write(folder, names[-1], PRINT[engine].rstrip("\n") + CALLER[engine].format(call=calls[engine]))
    server = start_resources(servers, folder, names)

    for label, _, error in WRONG_CALLS:
        server.wait_for(f"[LuaVM] Error loading script main.lua in resource lua{label}: main.lua:3: {error}")
        start = server.wait_for(f"[JsVM] Error loading script main.js in resource js{label}:")
        assert server.lines[start + 1] == f"\tTypeError: {error}"
        assert server.lines[start + 2].startswith("    at go (main.js:3:"), server.lines[start:start + 4]
        server.wait_for(f"[SquirrelVM] Error loading script main.nut in resource nut{label}: {error}")
    reports = [index for index, line in enumerate(server.lines) if "AN ERROR HAS OCCURED [" in line]
    for index in reports:
        stack = [line for line in server.lines[index:index + 6] if "*FUNCTION" in line]
        assert stack[0].endswith("[go()] @main.nut line [3]"), server.lines[index:index + 6]
    assert len(reports) == len(WRONG_CALLS)
    # Lua's traceback lists every level; the other two reports show none of the timer script's.
    assert not [line for line in server.lines if "timer.js" in line or "timer.nut" in line]
    stop(server)


# label, the value in each language, and what Timer.SetInterval does with
# it: the text of its refusal, or the range of the first Timer.GetRemaining
# and whether the timer fires within the test.
INTERVALS = [
    ("nan", {"lua": "0/0", "js": "NaN", "nut": "(1e39 - 1e39)"}, refusal(1, "Timer.SetInterval", "number", "NaN")),
    ("numeric string", {"lua": "'10'", "js": "'10'", "nut": "\"10\""},
     refusal(1, "Timer.SetInterval", "number", "string")),
    ("word", {"lua": "'soon'", "js": "'soon'", "nut": "\"soon\""},
     refusal(1, "Timer.SetInterval", "number", "string")),
    ("no value", {"lua": "nil", "js": "undefined", "nut": "null"},
     refusal(1, "Timer.SetInterval", "number", "{none}")),
    ("infinity", {"lua": "math.huge", "js": "Infinity", "nut": "1e39"}, (MAX_PAUSE - 1000, MAX_PAUSE, False)),
    ("huge float", {"lua": "1e300", "js": "1e300", "nut": "1e300"}, (MAX_PAUSE - 1000, MAX_PAUSE, False)),
    ("2^40", {"lua": "1 << 40", "js": "2 ** 40", "nut": "(1 << 40)"}, (MAX_PAUSE - 1000, MAX_PAUSE, False)),
    ("minus infinity", {"lua": "-math.huge", "js": "-Infinity", "nut": "-1e39"}, (0, 0, True)),
    ("minus five", {"lua": "-5", "js": "-5", "nut": "-5"}, (0, 0, True)),
    ("minus a half", {"lua": "-0.5", "js": "-0.5", "nut": "-0.5"}, (0, 0, True)),
    ("zero", {"lua": "0", "js": "0", "nut": "0"}, (0, 0, True)),
    ("fraction", {"lua": "2.9", "js": "2.9", "nut": "2.9"}, (0, 2, True)),
    ("whole", {"lua": "30", "js": "30", "nut": "30"}, (0, 30, True)),
]

# Sets a timer for each case and logs "<label> refused <error>" or
# "<label> remaining <ms> <state>", then "<label> fired" when it fires.
TRY_INTERVAL = {
    "lua": ("local function try(label, interval)\n"
            "  local ok, id = pcall(Timer.SetInterval, interval, function() Console.Log(label .. ' fired') end, 1)\n"
            "  if not ok then Console.Log(label .. ' refused ' .. id) return end\n"
            "  Console.Log(label .. ' remaining ' .. Timer.GetRemaining(id) .. ' ' .. Timer.GetState(id))\n"
            "end\n", "try('{label}', {value})\n"),
    "js": ("function tryInterval(label, interval) {\n"
           "  let id;\n"
           "  try { id = Timer.SetInterval(interval, () => console.log(label + ' fired'), 1); }\n"
           "  catch (e) { console.log(label + ' refused ' + e.message); return; }\n"
           "  console.log(label + ' remaining ' + Timer.GetRemaining(id) + ' ' + Timer.GetState(id));\n"
           "}\n", "tryInterval('{label}', {value});\n"),
    "nut": ("function tryInterval(label, interval) {\n"
            "  local id;\n"
            "  try { id = Timer.SetInterval(interval, function() { Console.Log(label + \" fired\"); }, 1); }\n"
            "  catch (e) { Console.Log(label + \" refused \" + e); return; }\n"
            "  Console.Log(label + \" remaining \" + Timer.GetRemaining(id) + \" \" + Timer.GetState(id));\n"
            "}\n", "tryInterval(\"{label}\", {value});\n"),
}


@pytest.mark.hostile
def test_every_interval_means_the_same_in_every_engine(servers):
    folder = servers.folder()
    for engine, write in ENGINES.items():
        helper, line = TRY_INTERVAL[engine]
        body = "".join(line.format(label=label, value=values[engine]) for label, values, _ in INTERVALS)
        write(folder, f"{engine}intervals", helper + body)
    server = start_resources(servers, folder, [f"{engine}intervals" for engine in ENGINES])

    for engine in ENGINES:
        resource = f"{engine}intervals"
        fired = [label for label, _, outcome in INTERVALS if isinstance(outcome, tuple) and outcome[2]]
        wait_until(lambda: all(f"{label} fired" in script_lines(server, resource) for label in fired),
                   what=f"the due timers of {resource}")
        lines = script_lines(server, resource)
        for label, _, outcome in INTERVALS:
            said = [line[len(label) + 1:] for line in lines if line.startswith(label + " ")
                    and not line.endswith(" fired")]
            assert len(said) == 1, (engine, label, lines)
            if isinstance(outcome, str):
                refused = outcome.format(none=NO_VALUE[engine])
                # Lua's error names the line of the pcall's caller; the others carry no position.
                assert re.fullmatch(r"refused (main\.lua:\d+: )?" + re.escape(refused), said[0]), (engine, said)
                continue
            low, high, fires = outcome
            match = re.fullmatch(r"remaining (\d+) running", said[0])
            assert match and low <= int(match.group(1)) <= high, (engine, label, said)
            assert (f"{label} fired" in lines) == fires, (engine, label, lines)
    assert not [line for line in server.lines if "Error in thread" in line or "AN ERROR" in line]
    stop(server)


# A timer's callback and a thread's function that fail, in each engine, and
# the log line that names the resource with the error. Each error text is the
# failure's own; the callbacks and the functions fail on their first call.
FAILING_CALLS = {
    "lua": ("Timer.SetTimeout(10, function() error('timer broke') end)\n"
            "Thread.Create(function() error('thread broke') end)\n"),
    "js": ("Timer.SetTimeout(10, () => { throw new Error('timer broke'); });\n"
           "Thread.Create(() => { throw new Error('thread broke'); });\n"),
    "nut": ("Timer.SetTimeout(10, function() { throw \"timer broke\"; });\n"
            "Thread.Create(function() { throw \"thread broke\"; });\n"
            "Thread.Create(function(a) { Console.Log(\"thread ran\"); });\n"),
}
# The heading that names the resource, and the errors that each engine logs
# on it or on the line after it (JavaScript's stack follows its heading).
FAILURE_LINES = {
    "lua": ("[LuaVM] Error in thread (resource luafails): ", ["main.lua:1: timer broke", "main.lua:2: thread broke"]),
    "js": ("in resource jsfails:", ["Error: timer broke", "Error: thread broke"]),
    "nut": ("[SquirrelVM] Error in thread (resource nutfails): ",
            ["timer broke", "thread broke",
             "wrong number of parameters (a function at main.nut line 3 takes 1 argument, was given 0)"]),
}


@pytest.mark.hostile
def test_a_failing_timer_or_thread_is_logged_with_its_resource(servers):
    folder = servers.folder()
    for engine, write in ENGINES.items():
        write(folder, f"{engine}fails", FAILING_CALLS[engine])
    server = start_resources(servers, folder, [f"{engine}fails" for engine in ENGINES])

    for engine, (heading, errors) in FAILURE_LINES.items():
        def logged():
            lines = list(server.lines)
            said = [" ".join(lines[index:index + 2]) for index, line in enumerate(lines)
                    if heading in line and "Error in thread" in line]
            return all(any(error in text for text in said) for error in errors)
        wait_until(logged, what=f"the failures of {engine}fails")
    # Squirrel's own report stands before its line, as the Parts' texts do.
    for error in ("timer broke", "thread broke"):
        report = server.wait_for(f"[SquirrelVM] Error: AN ERROR HAS OCCURED [{error}]")
        server.wait_for(f"[SquirrelVM] Error in thread (resource nutfails): {error}", start=report)
    assert not server.has("thread ran")
    stop(server)


# Squirrel callbacks of every kind of parameter list, each set as a timer
# with 0 to 3 further arguments. The oracle is Squirrel itself: the same
# function called directly with the same arguments. A count that the call
# refuses, the timer refuses when it is set, with the call's own error; one
# that the call takes, the timer takes and calls without an error.
COUNT_SCRIPT = """
local callbacks = [
  ["none", function() {}],
  ["one", function(a) {}],
  ["two", function(a, b) {}],
  ["one default", function(a, b = 1) {}],
  ["all defaults", function(a = 1, b = 2) {}],
  ["varargs", function(...) {}],
  ["one and varargs", function(a, ...) {}],
  ["two and varargs", function(a, b, ...) {}],
  ["native of one", print],
  ["native of one or more", format],
];
local function outcome(call) {
  try { call(); return "taken"; } catch (error) { return "refused " + error; }
}
foreach (entry in callbacks) {
  local func = entry[1];
  for (local given = 0; given <= 3; given++) {
    local extra = [];
    for (local i = 0; i < given; i++) extra.append("x");
    local direct = [this];
    direct.extend(extra);
    local byTimeout = [Timer, 1, func];
    byTimeout.extend(extra);
    local byInterval = [Timer, 1, func, 1];
    byInterval.extend(extra);
    local label = entry[0] + " given " + given;
    local called = outcome(@() func.acall(direct));
    Console.Log(label + " timeout: " + outcome(@() Timer.SetTimeout.acall(byTimeout)) + " | call: " + called);
    Console.Log(label + " interval: " + outcome(@() Timer.SetInterval.acall(byInterval)) + " | call: " + called);
  }
}
Timer.SetTimeout(200, function() { Console.Log("all fired"); });
"""
CALLBACK_KINDS = 10
# What Squirrel says of a few of them, so that the table cannot pass with a
# rule that refuses everything or nothing.
KNOWN_OUTCOMES = {
    "none given 0": "taken",
    "none given 1": "refused wrong number of parameters (a function at main.nut line 3 takes no arguments, was given 1)",
    "one default given 0": "refused wrong number of parameters (a function at main.nut line 6 takes from 1 to 2 "
                           "arguments, was given 0)",
    "one default given 1": "taken",
    "one and varargs given 3": "taken",
    "two and varargs given 1": "refused wrong number of parameters (a function at main.nut line 10 takes at least 2 "
                               "arguments, was given 1)",
    "native of one given 1": "taken",
    "native of one given 2": "refused wrong number of parameters",
    "native of one or more given 0": "refused wrong number of parameters",
}


@pytest.mark.hostile
def test_a_squirrel_callback_that_cannot_take_the_timers_arguments_is_refused_when_set(servers):
    folder = servers.folder()
    nut_resource(folder, "nutcounts", COUNT_SCRIPT)
    # The refusal is raised at the line of the call, as the other wrong arguments are.
    nut_resource(folder, "nutcall", CALLER["nut"].format(call="Timer.SetTimeout(10, function(a) {})"))
    server = start_resources(servers, folder, ["nutcounts", "nutcall"])

    server.wait_for(script_line("nutcounts", "all fired"))
    said = {}
    for line in script_lines(server, "nutcounts"):
        match = re.fullmatch(r"(.+) (timeout|interval): (.+) \| call: (.+)", line)
        if match:
            assert match.group(3) == match.group(4), line
            said[match.group(1)] = match.group(4)
    assert len(said) == CALLBACK_KINDS * 4, said
    for label, outcome in KNOWN_OUTCOMES.items():
        assert said[label] == outcome, (label, said[label])

    text = "wrong number of parameters (a function at main.nut line 3 takes 1 argument, was given 0)"
    server.wait_for(f"[SquirrelVM] Error loading script main.nut in resource nutcall: {text}")
    report = server.wait_for(f"[SquirrelVM] Error: AN ERROR HAS OCCURED [{text}]")
    stack = [line for line in server.lines[report:report + 6] if "*FUNCTION" in line]
    assert stack[0].endswith("[go()] @main.nut line [3]"), server.lines[report:report + 6]
    # Every timer that was set took its arguments when it fired.
    assert not server.has("Error in thread"), [line for line in server.lines if "Error in thread" in line]
    assert not [line for line in server.lines if "timer.nut" in line]
    stop(server)
