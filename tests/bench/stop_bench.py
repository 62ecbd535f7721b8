"""Measures what resources that stop while the resource worker runs their long
writes cost the main thread and a server stop.

"restart": a resource queues a write that ends only at the worker's deadline
(30 s) and restarts itself 300 ms later, again and again; a Lua resource
beside it logs a line on every tick. Printed: the longest gap between two of
its lines, as they arrive here (the longest stall of the main thread), and
how many restarts the run saw.

"stop": 12 resources each queue such a write; printed is the time from the
console's "stop" to the end of the process.

Run with Debian's Python: /usr/bin/python3 tests/bench/stop_bench.py [restart|stop ...]
The server is the checkout's build/bin/bwk-server, or BWK_SERVER. It is a
benchmark, not a test: it asserts nothing.
"""
import argparse
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "e2e"))
from bench_server import longest_gap, run_cases, server_folder, start_in  # noqa: E402
from resources import lua_resource  # noqa: E402
from script_bench import TimedServer  # noqa: E402
from test_database_stops import ENDLESS_WRITE, RESTARTING_WRITER  # noqa: E402

TICKER = "Timer.SetInterval(0, function() Console.Log('tick') end)\n"
ONE_WRITE = f"""
Database.Connect(1, ':memory:')
Database.Execute('CREATE TABLE t (v)', {{}})
Database.ExecuteAsync('{ENDLESS_WRITE}', {{}})
"""


def run_server(resources, names, measure):
    scratch = tempfile.mkdtemp(prefix="bwk-stop-")
    try:
        folder = server_folder(scratch)
        for name, source in resources.items():
            lua_resource(folder, name, source)
        server, _ = start_in(scratch, folder, {"loglevel": 0, "resource": names}, process=TimedServer)
        try:
            return measure(server)
        finally:
            server.stop()
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def restart(seconds):
    def measure(server):
        server.wait_for(f"[SQLite] Execute Query: {ENDLESS_WRITE}", timeout=120)
        started = len(server.lines)
        time.sleep(seconds)
        stall = longest_gap(server, started, "[Script] ticker: tick", until_now=True)
        restarts = sum(1 for line in server.lines[started:] if "Restarted resource writer." in line)
        return f"longest stall {stall:.2f} s, {restarts} restarts in {seconds:.0f} s"
    return run_server({"ticker": TICKER, "writer": RESTARTING_WRITER}, ["ticker", "writer"], measure)


def stop(_seconds):
    names = [f"writer{i}" for i in range(12)]

    def measure(server):
        server.wait_for(f"[SQLite] Execute Query: {ENDLESS_WRITE}", timeout=120)
        start = time.monotonic()
        server.send("stop\n")
        server.proc.wait(timeout=600)
        return f"stop took {time.monotonic() - start:.1f} s"
    return run_server({name: ONE_WRITE for name in names}, names, measure)


CASES = {"restart": restart, "stop": stop}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("cases", nargs="*", help="cases to measure (default: all)")
    parser.add_argument("--seconds", type=float, default=75.0, help="how long the restart case watches")
    args = parser.parse_args()
    return run_cases(args.cases, CASES, lambda case: print(f"{case}: {CASES[case](args.seconds)}", flush=True))


if __name__ == "__main__":
    sys.exit(main())
