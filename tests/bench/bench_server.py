"""What the benchmarks share: a server started in a scratch folder, the
longest gap between the lines of a resource that logs on every tick (the
longest stall of the main thread), and the loop over the cases that a command
line names."""
import math
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "e2e"))
from harness import BINARY, ServerProcess, free_port, place_binary, settings_xml  # noqa: E402


def server_folder(scratch):
    """The server's folder below `scratch`, with the binary in it."""
    folder = os.path.join(scratch, "server")
    os.makedirs(folder)
    place_binary(BINARY, os.path.join(folder, "bwk-server"))
    return folder


def start_in(scratch, folder, settings, process=ServerProcess, **options):
    """Writes the settings (unlisted, on loopback, on free ports, logging from
    info up, unless `settings` says otherwise) into `folder` and starts the
    server as a `process` from a working directory beside it; gives the
    server and the settings written."""
    values = {"listed": False, "hostaddress": "127.0.0.1", "port": free_port(), "relayport": free_port(),
              "loglevel": 2}
    values.update(settings)
    with open(os.path.join(folder, "settings.xml"), "w") as f:
        f.write(settings_xml(values))
    cwd = os.path.join(scratch, "cwd")
    os.makedirs(cwd)
    return process(folder, **options).start(cwd), values


def longest_gap(server, started, text, until_now=False):
    """The longest time between two lines holding `text` from the line
    `started` on, as they arrived (the server keeps `arrivals`); with
    `until_now`, the time since the last one counts too. NaN without two."""
    with server._cond:
        moments = [server.arrivals[i] for i in range(started, len(server.lines)) if text in server.lines[i]]
    if until_now:
        moments.append(time.monotonic())
    gaps = [later - earlier for earlier, later in zip(moments, moments[1:])]
    return max(gaps) if gaps else math.nan


def run_cases(names, cases, run):
    """Calls `run(case)` for each case named, in order (every case when none
    is): 1 when a name is no case or the server is not built, else 0."""
    unknown = [name for name in names if name not in cases]
    if unknown:
        print(f"unknown case: {', '.join(unknown)}", file=sys.stderr)
        return 1
    if not os.path.exists(BINARY):
        print(f"server binary not built: {BINARY}", file=sys.stderr)
        return 1
    for case in names or list(cases):
        run(case)
    return 0
