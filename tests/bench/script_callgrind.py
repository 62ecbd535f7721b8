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
resources have no clients.

The round (script_bench's, its timers also on every tick) is counted with a
model of a core's caches as well: the misses of a last-level cache of 256
KiB, in instructions and data, per round, in the server (beyond the same
resources without timers) and in the bare interpreter. The bare
interpreter's hundred resources fit in that cache and the server's do not,
so the misses count the blocks that a round reaches after the rounds of
other resources have pushed them out. They tell where a round reaches memory
and not what each reach costs: a miss the next step waits for costs several
that the processor overlaps. It is a benchmark, not a test: it asserts
nothing.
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
import bare_engines  # noqa: E402
import script_bench  # noqa: E402
from script_bench import ENGINES, MICRO_OPERATIONS, engine_names, resource_name  # noqa: E402

TICK = "ResourceManager::Tick()"
START = "ResourceManager::StartAll()"
# The caches of the round's model, and what it prints of them.
CACHE_MODEL = ["--cache-sim=yes", "--I1=32768,8,64", "--D1=32768,8,64", "--LL=262144,8,64"]
ROUND_MISSES = ("ILmr", "DLmr", "DLmw")
# Rounds of each resource in the bare run, beside a run of none.
BARE_ROUNDS = 20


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
    """Calls of `function` and what they took, per event of the dump, from
    the call arcs of a callgrind dump (names are compressed: "(id) name"
    once, "(id) " then)."""
    names = {}
    calls = 0
    events = []
    cost = {}
    target = None
    pending = None
    with open(path) as dump:
        for line in dump:
            if line.startswith("events:"):
                events = line.split()[1:]
                cost = dict.fromkeys(events, 0)
            elif line.startswith(("cfn=", "fn=")):
                match = re.match(r"c?fn=\((\d+)\)(?: (.*))?", line.rstrip("\n"))
                if match.group(2) is not None:
                    names[match.group(1)] = match.group(2)
                if line.startswith("cfn="):
                    target = names.get(match.group(1))
            elif line.startswith("calls="):
                pending = int(line.split("=", 1)[1].split()[0]) if target == function else None
            elif pending is not None:
                calls += pending
                for event, value in zip(events, line.split()[1:]):
                    cost[event] += int(value)
                pending = None
    return calls, cost


def count(engine, sources, function, options, tool_options=()):
    """What a call of `function` took, per event (instructions, and the cache
    model's misses with CACHE_MODEL among `tool_options`), in a server running
    `sources`."""
    scratch = tempfile.mkdtemp(prefix="bwk-script-callgrind-")
    try:
        folder = os.path.join(scratch, "server")
        os.makedirs(folder)
        place_binary(BINARY, os.path.join(folder, "bwk-server"))
        script_bench.write_resources(folder, engine, sources)
        settings = {"listed": False, "hostaddress": "127.0.0.1", "port": free_port(), "relayport": free_port(),
                    "loglevel": 2, "maxplayers": 128, "resource": list(sources)}
        with open(os.path.join(folder, "settings.xml"), "w") as f:
            f.write(settings_xml(settings))
        log_path = os.path.join(scratch, "output.txt")
        with open(log_path, "wb") as log:
            proc = subprocess.Popen(["valgrind", "--tool=callgrind", *tool_options,
                                     "--callgrind-out-file=callgrind.out.%p", os.path.join(folder, "bwk-server")],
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
        return {event: value / calls for event, value in cost.items()}
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def round_sources(engine, timers):
    """script_bench's round, its timers on every tick."""
    count = script_bench.ROUND_RESOURCES
    return {resource_name(index): script_bench.round_resource(engine, resource_name(index),
                                                              resource_name((index + 1) % count),
                                                              0 if timers else None)
            for index in range(count)}


def bare_round(name, engine):
    """Instructions and the cache model's misses per round of the same script
    work in the bare interpreter: a run of BARE_ROUNDS rounds of each
    resource less a run of none."""
    interpreter = bare_engines.interpreter(name)
    folder = tempfile.mkdtemp(prefix="bwk-bare-callgrind-")
    try:
        totals = []
        for rounds in (0, BARE_ROUNDS):
            path = os.path.join(folder, f"round{rounds}.{engine.extension}")
            with open(path, "w") as f:
                f.write(engine.bare_round(script_bench.ROUND_RESOURCES, rounds))
            dump = os.path.join(folder, f"callgrind.{rounds}")
            subprocess.run(["valgrind", "--tool=callgrind", *CACHE_MODEL, f"--callgrind-out-file={dump}",
                            interpreter, path], check=True, capture_output=True)
            with open(dump) as f:
                lines = f.read().splitlines()
            events = next(line for line in lines if line.startswith("events:")).split()[1:]
            values = next(line for line in lines if line.startswith("summary:")).split()[1:]
            totals.append(dict(zip(events, map(int, values))))
        done = BARE_ROUNDS * script_bench.ROUND_RESOURCES
        return {event: (totals[1][event] - totals[0][event]) / done for event in totals[0]}
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def round_line(name, server, bare):
    def misses(figure):
        # A difference of two runs: a bare run's few misses may come out below none.
        return max(0.0, sum(figure[event] for event in ROUND_MISSES))
    return (f"  {name}: server {server['Ir']:.0f} instructions and {misses(server):.0f} misses per round, "
            f"bare {bare['Ir']:.0f} and {misses(bare):.0f}; instruction ratio {server['Ir'] / bare['Ir']:.2f} "
            f"(misses of the instructions {server['ILmr']:.1f}, of data read {server['DLmr']:.1f} and written "
            f"{server['DLmw']:.1f})")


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
    parser.add_argument("--only", choices=["workload", "micro", "start", "round"], help="run one part")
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
                                                   TICK, options)
    if options.only in (None, "round"):
        for name in options.engines:
            engine = ENGINES[name]
            runs[("round", name, False)] = (engine, round_sources(engine, False), TICK, options, CACHE_MODEL)
            runs[("round", name, True)] = (engine, round_sources(engine, True), TICK, options, CACHE_MODEL)
    for resources in options.resources:
        if options.only in (None, "workload"):
            runs[("workload", resources)] = (workload, workload_sources(workload, resources, 0), TICK, options)
        if options.only in (None, "start"):
            runs[("start", resources)] = (workload, script_bench.workload_sources(workload, resources, False), START,
                                          options)
    with concurrent.futures.ThreadPoolExecutor(options.jobs) as pool:
        futures = {key: pool.submit(count, *run) for key, run in runs.items()}
        bare = {name: pool.submit(bare_round, name, ENGINES[name])
                for name in (options.engines if options.only in (None, "round") else [])}
        try:
            results = {key: future.result() for key, future in futures.items()}
            bare = {name: future.result() for name, future in bare.items()}
        except (RuntimeError, OSError, subprocess.SubprocessError) as error:
            print(f"failed: {error}", file=sys.stderr)
            return 1
    if options.only in (None, "workload"):
        print(f"workload of {options.workload_engine} resources (no clients, every timer on every tick): " +
              ", ".join(f"{n} resources {results[('workload', n)]['Ir']:.0f}" for n in options.resources) +
              " instructions per tick")
    for name in options.engines if options.only in (None, "micro") else []:
        figure = {scenario: results[("micro", name, scenario)]["Ir"]
                  for scenario in ("base", "timers", "loop", "exports", "events")}
        print(f"{name}: empty timer callback {(figure['timers'] - figure['base']) / MICRO_OPERATIONS:.0f}, "
              f"export call {(figure['exports'] - figure['loop']) / MICRO_OPERATIONS:.0f}, "
              f"event {(figure['events'] - figure['loop']) / MICRO_OPERATIONS:.0f} instructions each "
              f"(baseline tick {figure['base']:.0f})")
    if options.only in (None, "start"):
        print(f"start of {options.workload_engine} resources: " +
              ", ".join(f"{n} resources {results[('start', n)]['Ir']:.0f}" for n in options.resources) +
              " instructions")
    if bare:
        print(f"the round ({script_bench.ROUND_RESOURCES} resources, every timer on every tick), with a last-level "
              "cache of 256 KiB modelled: the server's tick beyond the same resources without timers, over its "
              "rounds, against the same script work in the bare interpreter")
    for name, figure in bare.items():
        timers, base = results[("round", name, True)], results[("round", name, False)]
        server = {event: (timers[event] - base[event]) / script_bench.ROUND_RESOURCES for event in timers}
        print(round_line(name, server, figure))
    return 0


if __name__ == "__main__":
    sys.exit(main())
