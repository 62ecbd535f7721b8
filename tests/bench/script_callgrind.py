"""Counts the instructions that the resources of tests/bench/script_bench.py
cost the server's tick, under valgrind's callgrind: the same micro figures per
engine (one empty timer callback, one export call, one event), a workload of
many resources and the start of those resources. A count does not move with
the machine's load, so it tells apart changes of a few per cent that the
timed figures of script_bench.py, on a busy machine, cannot.

Run with Debian's Python: /usr/bin/python3 tests/bench/script_callgrind.py
[options]. The server is the checkout's build/bin/bwk-server, or BWK_SERVER.
Each figure comes from one server run under callgrind: after the resources
have started and a warm-up, the counters are zeroed, and after some seconds
more they are dumped; a tick's count is what ResourceManager::Tick() took per
call, the start's what ResourceManager::StartAll() took. The workload's
timers run every tick here (an interval of 0 ms instead of 10 to 50 ms), so
that the count does not depend on how long a tick takes under callgrind; its
resources have no clients. It is a benchmark, not a test: it asserts nothing.
"""
import argparse
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "e2e"))
from harness import BINARY, free_port, place_binary, settings_xml  # noqa: E402
from resources import write_resource  # noqa: E402
import script_bench  # noqa: E402
from script_bench import ENGINES, MICRO_OPERATIONS, engine_names, resource_name  # noqa: E402

TICK = "ResourceManager::Tick()"
START = "ResourceManager::StartAll()"


def micro_sources(engine, scenario, idle):
    """script_bench's micro resources: the caller of `scenario` and idle ones."""
    sources = {"target": engine.idle("bench:micro"),
               **{f"idle{index:03d}": engine.idle("bench:idle") for index in range(idle)}}
    callers = {
        "base": lambda: engine.idle("bench:idle"),
        "timers": lambda: engine.empty_timers(MICRO_OPERATIONS),
        "loop": lambda: engine.local_calls(MICRO_OPERATIONS),
        "exports": lambda: engine.export_calls(MICRO_OPERATIONS, "target"),
        "events": lambda: engine.event_calls(MICRO_OPERATIONS),
    }
    return {"caller": callers[scenario](), **sources}


def workload_sources(engine, count, interval):
    return {resource_name(index): engine.workload(resource_name((index + 1) % count), f"bench:own{index}", interval)
            for index in range(count)}


def arc_cost(path, function):
    """Calls of `function` and the instructions they took, from the call arcs
    of a callgrind dump (names are compressed: "(id) name" once, "(id) " then)."""
    names = {}
    calls = cost = 0
    target = None
    pending = None
    with open(path) as dump:
        for line in dump:
            if line.startswith(("cfn=", "fn=")):
                match = re.match(r"c?fn=\((\d+)\)(?: (.*))?", line.rstrip("\n"))
                if match.group(2) is not None:
                    names[match.group(1)] = match.group(2)
                if line.startswith("cfn="):
                    target = names.get(match.group(1))
            elif line.startswith("calls="):
                pending = int(line.split("=", 1)[1].split()[0]) if target == function else None
            elif pending is not None:
                calls += pending
                cost += int(line.split()[1])
                pending = None
    return calls, cost


def count(engine, sources, function, options):
    """Instructions per call of `function` in a server running `sources`."""
    scratch = tempfile.mkdtemp(prefix="bwk-script-callgrind-")
    try:
        folder = os.path.join(scratch, "server")
        os.makedirs(folder)
        place_binary(BINARY, os.path.join(folder, "bwk-server"))
        for name, text in sources.items():
            main = f"main.{engine.extension}"
            exports = '<export function="Echo" type="server"/>' if "Echo" in text else ""
            meta = f'<meta type="{engine.meta_type}"><script src="{main}" type="server"/>{exports}</meta>\n'
            write_resource(folder, name, meta, {main: text})
        settings = {"listed": False, "hostaddress": "127.0.0.1", "port": free_port(), "relayport": free_port(),
                    "loglevel": 2, "maxplayers": 128, "resource": list(sources)}
        with open(os.path.join(folder, "settings.xml"), "w") as f:
            f.write(settings_xml(settings))
        log_path = os.path.join(scratch, "output.txt")
        with open(log_path, "wb") as log:
            proc = subprocess.Popen(["valgrind", "--tool=callgrind", "--callgrind-out-file=callgrind.out.%p",
                                     os.path.join(folder, "bwk-server")],
                                    cwd=scratch, stdin=subprocess.PIPE, stdout=log, stderr=subprocess.STDOUT)
        try:
            started = f"[ResourceManager] Started resource {list(sources)[-1]}."
            deadline = time.monotonic() + options.timeout
            while True:
                with open(log_path, "rb") as f:
                    if started.encode() in f.read():
                        break
                if proc.poll() is not None or time.monotonic() > deadline:
                    with open(log_path, "rb") as f:
                        tail = f.read().decode("utf-8", "replace")[-2000:]
                    raise RuntimeError("the resources did not start:\n" + tail)
                time.sleep(0.2)
            control = ["callgrind_control"]
            if function == TICK:
                time.sleep(options.warmup)
                subprocess.run(control + ["--zero", str(proc.pid)], check=True, capture_output=True)
                time.sleep(options.seconds)
            subprocess.run(control + ["--dump", str(proc.pid)], check=True, capture_output=True)
            proc.stdin.write(b"stop\n")
            proc.stdin.flush()
            proc.wait(timeout=options.timeout)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        dump = os.path.join(scratch, f"callgrind.out.{proc.pid}.1")
        calls, cost = arc_cost(dump, function)
        if not calls:
            raise RuntimeError(f"no call of {function} in the dump")
        return cost / calls
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--engines", default=",".join(ENGINES), help="engines of the micro figures")
    parser.add_argument("--workload-engine", default="lua", choices=list(ENGINES),
                        help="engine of the workload's and the start's resources")
    parser.add_argument("--resources", default="20,100", help="resource counts of the workload and the start")
    parser.add_argument("--idle", type=int, default=10, help="idle resources beside the micro figures' two")
    parser.add_argument("--warmup", type=float, default=8.0, help="seconds of ticks before the counting")
    parser.add_argument("--seconds", type=float, default=25.0, help="seconds of ticks counted")
    parser.add_argument("--timeout", type=float, default=600.0, help="seconds a server may take to start or stop")
    parser.add_argument("--jobs", type=int, default=max(1, min(6, (os.cpu_count() or 2) - 1)),
                        help="servers run at once (each under callgrind takes one processor)")
    parser.add_argument("--only", choices=["workload", "micro", "start"], help="run one part")
    options = parser.parse_args()
    options.resources = [int(n) for n in options.resources.split(",")]
    options.engines = engine_names(parser, options.engines)
    return options


def main():
    options = parse_arguments()
    print(f"server: {BINARY}")
    runs = {}
    workload = ENGINES[options.workload_engine]
    if options.only in (None, "micro"):
        for name in options.engines:
            for scenario in ("base", "timers", "loop", "exports", "events"):
                runs[("micro", name, scenario)] = (ENGINES[name], micro_sources(ENGINES[name], scenario, options.idle),
                                                   TICK)
    for resources in options.resources:
        if options.only in (None, "workload"):
            runs[("workload", resources)] = (workload, workload_sources(workload, resources, 0), TICK)
        if options.only in (None, "start"):
            runs[("start", resources)] = (workload, script_bench.workload_sources(workload, resources, False), START)
    with concurrent.futures.ThreadPoolExecutor(options.jobs) as pool:
        futures = {key: pool.submit(count, *run, options) for key, run in runs.items()}
        try:
            results = {key: future.result() for key, future in futures.items()}
        except (RuntimeError, OSError, subprocess.SubprocessError) as error:
            print(f"failed: {error}", file=sys.stderr)
            return 1
    if options.only in (None, "workload"):
        print(f"workload of {options.workload_engine} resources (no clients, every timer on every tick): " +
              ", ".join(f"{n} resources {results[('workload', n)]:.0f}" for n in options.resources) +
              " instructions per tick")
    for name in options.engines if options.only in (None, "micro") else []:
        figure = {scenario: results[("micro", name, scenario)]
                  for scenario in ("base", "timers", "loop", "exports", "events")}
        print(f"{name}: empty timer callback {(figure['timers'] - figure['base']) / MICRO_OPERATIONS:.0f}, "
              f"export call {(figure['exports'] - figure['loop']) / MICRO_OPERATIONS:.0f}, "
              f"event {(figure['events'] - figure['loop']) / MICRO_OPERATIONS:.0f} instructions each "
              f"(baseline tick {figure['base']:.0f})")
    if options.only in (None, "start"):
        print(f"start of {options.workload_engine} resources: " +
              ", ".join(f"{n} resources {results[('start', n)]:.0f}" for n in options.resources) + " instructions")
    return 0


if __name__ == "__main__":
    sys.exit(main())
