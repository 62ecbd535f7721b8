"""Measures how long one JavaScript call holds the server's main thread when it
spends its time inside a built-in: for each case, a resource prepares its data
at load, then a timer calls the built-in over and over until the call budget
stops it. A Lua resource beside it logs a line on every tick; the longest gap
between two of its lines, as they arrive here, is the longest stall of the
main thread. A call that polls its budget inside the built-in ends a little
after the 5 s budget; one that does not runs on until the built-in returns.

Run with Debian's Python: /usr/bin/python3 tests/bench/stall_bench.py [case ...]
(--list names the cases). The server is the checkout's build/bin/bwk-server,
or BWK_SERVER. It is a benchmark, not a test: it asserts nothing.
"""
import argparse
import os
import re
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "e2e"))
from bench_server import longest_gap, run_cases, server_folder, start_in  # noqa: E402
from resources import js_resource, lua_resource  # noqa: E402
from script_bench import TimedServer  # noqa: E402
from test_script_built_ins import RANDOM_BYTES  # noqa: E402

# Data made at load (its own call, with its own budget), then the built-in of
# the case. Sizes stay under the memory budget of 256 MiB.
NUMBERS = "const numbers = []; for (let i = 0; i < 1e6; i++) numbers.push((i * 2654435761) % 1e9);"
CASES = {
    "typed array sort": (RANDOM_BYTES + "const bytes = randomBytes(229 << 20);", "bytes.sort(); bytes.reverse();"),
    "typed array sort, comparator": ("const floats = new Float64Array(3e6).map((_, i) => (i * 2654435761) % 1e9);",
                                     "floats.sort((a, b) => a - b); floats.reverse();"),
    "array sort": (NUMBERS, "numbers.sort(); numbers.reverse();"),
    "array sort, comparator": (NUMBERS, "numbers.sort((a, b) => a - b); numbers.reverse();"),
    "JSON.parse": ("const text = '[' + '1,'.repeat(1e7) + '1]';", "JSON.parse(text);"),
    "JSON.stringify": ("const value = new Array(3e6).fill({a: 1, b: 'x'});", "JSON.stringify(value);"),
    "string indexOf": ("const hay = 'a'.repeat(1e7), needle = 'a'.repeat(1e5) + 'b';", "hay.indexOf(needle);"),
    "string includes": ("const hay = 'a'.repeat(1e7), needle = 'a'.repeat(1e5) + 'b';", "hay.includes(needle);"),
    "string replaceAll": ("const text = 'a'.repeat(5e7);", "text.replaceAll('a', 'bc');"),
    "string split": ("const text = 'a,'.repeat(5e6);", "text.split(',');"),
    "string repeat": ("", "'ab'.repeat(1e8);"),
    "string padStart": ("", "''.padStart(2e8, 'ab');"),
    "string toLowerCase": ("const text = 'A'.repeat(1e8);", "text.toLowerCase();"),
    "string normalize": ("const text = 'a\\u0301'.repeat(1e7);", "text.normalize('NFC');"),
    "string localeCompare": ("const one = 'a\\u0301'.repeat(5e6), other = one + 'b';", "one.localeCompare(other);"),
    "string comparison": ("const one = 'a'.repeat(1e8), other = 'a'.repeat(1e8);", "one === other;"),
    "regexp global replace": ("const text = 'a'.repeat(2e6);", "text.replace(/a/g, 'b');"),
    "regexp exec": ("const text = 'a'.repeat(2e8);", "/b/.exec(text);"),
    "array fill": ("const list = []; for (let i = 0; i < 1e7; i++) list.push(i);", "list.fill(1);"),
    "array indexOf": ("const list = []; for (let i = 0; i < 1e7; i++) list.push(i);", "list.indexOf(-1);"),
    "typed array fill": ("const bytes = new Uint8Array(229 << 20);", "bytes.fill(1);"),
    "typed array set": ("const bytes = new Uint8Array(100 << 20), more = new Uint8Array(100 << 20);",
                        "bytes.set(more);"),
    "typed array indexOf": ("const bytes = new Uint8Array(229 << 20);", "bytes.indexOf(1);"),
    "Object.keys": ("const wide = {}; for (let i = 0; i < 2e6; i++) wide['k' + i] = i;", "Object.keys(wide);"),
    "Array.from": ("", "Array.from({length: 1e7});"),
    "BigInt multiply": ("const big = 3n ** 330000n;", "big * big;"),
    "eval": ("const source = '[' + '1,'.repeat(5e6) + ']';", "eval(source);"),
}
TICKER = "Timer.SetInterval(0, function() Console.Log('tick') end)\n"
STOPPED = "[ResourceManager] Stopped resource greedy."
FINISHED = "[Script] greedy: finished"


def greedy_script(setup, operation, repeat):
    body = f"for (;;) {{ {operation} }}" if repeat else f"{operation} print('finished');"
    return f"{setup}\nTimer.SetTimeout(200, () => {{ {body} }});\n"


def measure(case, repeat, give_up):
    setup, operation = CASES[case]
    scratch = tempfile.mkdtemp(prefix="bwk-stall-")
    try:
        folder = server_folder(scratch)
        lua_resource(folder, "ticker", TICKER)
        js_resource(folder, "greedy", greedy_script(setup, operation, repeat))
        server, _ = start_in(scratch, folder, {"resource": ["ticker", "greedy"]}, process=TimedServer)
        try:
            return watch(server, give_up)
        finally:
            server.stop()
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def watch(server, give_up):
    """Waits until the greedy resource is stopped or finished (or the time is
    up) and one more second of ticks; answers the longest gap between ticks
    after the greedy resource started, and what became of it."""
    server.wait_for(re.compile(r"\[ResourceManager\] (Started|Failed to start) resource greedy"), timeout=120)
    if server.has("Failed to start resource greedy"):
        return float("nan"), "failed to start: its data did not fit"
    started = len(server.lines)
    deadline = time.monotonic() + give_up
    outcome = "held the main thread past the end of the measurement"
    while time.monotonic() < deadline:
        if server.has(STOPPED):
            outcome = "stopped by its budget"
            break
        if server.has(FINISHED):
            outcome = "finished"
            break
        time.sleep(0.05)
    time.sleep(1.0)
    return longest_gap(server, started, "[Script] ticker: tick", until_now=outcome.startswith("held")), outcome


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("cases", nargs="*", help="cases to measure (default: all)")
    parser.add_argument("--list", action="store_true", help="name the cases")
    parser.add_argument("--once", action="store_true",
                        help="call the built-in once instead of until the budget stops it")
    parser.add_argument("--give-up", type=float, default=60.0, help="seconds to wait for the call to end")
    args = parser.parse_args()
    if args.list:
        print("\n".join(CASES))
        return 0

    def run(case):
        stall, outcome = measure(case, not args.once, args.give_up)
        print(f"{case:<32} longest stall {stall:6.2f} s   {outcome}", flush=True)
    return run_cases(args.cases, CASES, run)


if __name__ == "__main__":
    sys.exit(main())
