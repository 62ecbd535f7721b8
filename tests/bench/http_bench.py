"""Measures the server's HTTP endpoint on loopback: join manifests per second
from many keep-alive clients, and the download rate of one large client file,
set against Debian's nginx serving the same cache folder in the same run; the
manifest line's anchor is nginx serving the manifest's bytes as a static file.

Run with Debian's Python: /usr/bin/python3 tests/bench/http_bench.py [options].
The server is the checkout's build/bin/bwk-server, or BWK_SERVER. nginx is
installed with apt-get when it is missing, and runs with a config of its own
in the scratch folder; the system's nginx config and service stay untouched.
It is a benchmark, not a test: it asserts nothing and exits with 1 only when
a request fails or the set-up does not come up.
"""
import argparse
import http.client
import multiprocessing
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from queue import Empty

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "e2e"))
from bench_server import server_folder, start_in  # noqa: E402
from harness import BINARY, free_port  # noqa: E402

AGENT = {"User-Agent": "Brindlewick/1"}
MANIFEST_METHOD = "POST"
MANIFEST_PATH = "/client?version=3"
# The same bytes as a static file of nginx's.
STATIC_MANIFEST = "/static/manifest.json"
BIG_RESOURCE = "bench00"
BIG_FILE = "big.bin"
MIB = 1024 * 1024
CHUNK = MIB
# Every worker process waits for the same moment, so that starting processes
# is not counted in what they measure.
START_DELAY = 1.0
REQUEST_TIMEOUT = 30.0


class Failure(Exception):
    pass


# ---- clients, run in worker processes -------------------------------------------------------------

def wait_until(moment):
    left = moment - time.monotonic()
    if left > 0:
        time.sleep(left)


def post_manifest(connection, method, path):
    connection.request(method, path, headers=AGENT)
    response = connection.getresponse()
    body = response.read()
    if response.status != 200 or b'"resources"' not in body:
        raise Failure(f"manifest answered {response.status}: {body[:200]!r}")
    if response.getheader("Connection", "").lower() == "close":
        connection.close()


def manifest_client(port, method, path, start_at, deadline, results):
    """Asks for manifests on one keep-alive connection until the deadline. A
    connection the server closed is opened again; that is part of the cost."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=REQUEST_TIMEOUT)
    done = errors = 0
    wait_until(start_at)
    try:
        while time.monotonic() < deadline:
            try:
                post_manifest(connection, method, path)
                done += 1
            except (OSError, http.client.HTTPException, Failure):
                errors += 1
                connection.close()
                if errors > 1000:
                    break
    finally:
        connection.close()
    results.append((done, errors, 0, time.monotonic()))


def download_once(connection, path, size, buffer):
    connection.request("GET", path)
    response = connection.getresponse()
    if response.status != 200:
        raise Failure(f"{path} answered {response.status}")
    received = 0
    view = memoryview(buffer)
    while True:
        count = response.readinto(view)
        if not count:
            break
        received += count
    if received != size:
        raise Failure(f"{path}: {received} bytes of {size}")
    if response.getheader("Connection", "").lower() == "close":
        connection.close()
    return received


def download_client(port, path, size, fetches, start_at, results):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=REQUEST_TIMEOUT)
    buffer = bytearray(CHUNK)
    received = errors = 0
    wait_until(start_at)
    try:
        for _ in range(fetches):
            try:
                received += download_once(connection, path, size, buffer)
            except (OSError, http.client.HTTPException, Failure):
                errors += 1
                connection.close()
    finally:
        connection.close()
    results.append((fetches - errors, errors, received, time.monotonic()))


def worker(kind, arguments, threads, queue):
    """One process running `threads` clients of one kind; puts their results."""
    results = []
    target = manifest_client if kind == "manifest" else download_client
    running = [threading.Thread(target=target, args=(*arguments, results), daemon=True) for _ in range(threads)]
    for thread in running:
        thread.start()
    for thread in running:
        thread.join()
    queue.put(results)


def run_clients(kind, arguments, clients, processes, timeout):
    """Spreads `clients` over processes (the clients are Python: one process
    alone would measure its own interpreter lock) and gathers every result."""
    context = multiprocessing.get_context("spawn")
    queue = context.Queue()
    processes = max(1, min(processes, clients))
    shares = [clients // processes + (1 if i < clients % processes else 0) for i in range(processes)]
    started = [context.Process(target=worker, args=(kind, arguments, share, queue), daemon=True)
               for share in shares]
    results = []
    try:
        for process in started:
            process.start()
        end = time.monotonic() + timeout
        for _ in started:
            try:
                results.extend(queue.get(timeout=max(1.0, end - time.monotonic())))
            except Empty:
                raise Failure(f"{kind} clients did not finish in time") from None
    finally:
        for process in started:
            if process.pid is None:
                continue
            process.join(timeout=5)
            if process.is_alive():
                process.kill()
                process.join(timeout=5)
    return results


# ---- the server under test --------------------------------------------------------------------------

def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def write_big_file(path, size):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    block = os.urandom(MIB)
    with open(path, "wb") as f:
        left = size
        while left > 0:
            f.write(block[:min(left, MIB)])
            left -= MIB


def write_resources(folder, count, size):
    names = [f"bench{i:02d}" for i in range(count)]
    for name in names:
        root = os.path.join(folder, "resources", name)
        extra = f'<file src="{BIG_FILE}"/>' if name == BIG_RESOURCE else ""
        meta = (f'<meta type="lua"><script src="main.lua" type="server"/>'
                f'<script src="client.lua" type="client"/>{extra}</meta>\n')
        write(os.path.join(root, "meta.xml"), meta.encode())
        write(os.path.join(root, "main.lua"), b"")
        write(os.path.join(root, "client.lua"), f"-- client script of {name}\nlocal loaded = true\n".encode())
        if extra:
            write_big_file(os.path.join(root, BIG_FILE), size)
    return names


def wait_for_port(port, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise Failure(f"nothing listens on 127.0.0.1:{port}")


def wait_for_file(path, size, timeout=60.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if os.path.isfile(path) and os.path.getsize(path) == size:
            return
        time.sleep(0.1)
    raise Failure(f"{path} never reached {size} bytes")


def start_server(scratch, resources, size):
    folder = server_folder(scratch)
    names = write_resources(folder, resources, size)
    server, settings = start_in(scratch, folder, {"resource": names})
    return server, settings["port"], folder, names


def wait_for_server(server, port, folder, names, size):
    server.wait_for("[Server] Episode:", timeout=60)
    for name in names:
        server.wait_for(f"[ResourceManager] Started resource {name}.", timeout=120)
    server.wait_for("[HttpServer] HTTP Server listening now on port", timeout=30)
    wait_for_port(port)
    wait_for_file(os.path.join(folder, "cache", "resources", BIG_RESOURCE, BIG_FILE), size)


# ---- nginx ------------------------------------------------------------------------------------------

def find_nginx():
    return shutil.which("nginx") or next((p for p in ("/usr/sbin/nginx",) if os.access(p, os.X_OK)), None)


def install_nginx():
    if os.geteuid() != 0:
        raise Failure("nginx is missing; run as root to let apt-get install it, or install nginx-light")
    environment = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    for package in ("nginx-light", "nginx"):
        print(f"installing {package} with apt-get", flush=True)
        done = subprocess.run(["apt-get", "install", "-y", "--no-install-recommends", package], env=environment,
                              stdout=subprocess.DEVNULL, timeout=900)
        if done.returncode == 0 and find_nginx():
            return find_nginx()
    raise Failure("apt-get could not install nginx")


NGINX_CONF = """daemon off;
master_process on;
worker_processes {workers};
pid {scratch}/nginx.pid;
error_log {scratch}/nginx-error.log warn;
events {{ worker_connections 1024; }}
http {{
    default_type application/octet-stream;
    access_log off;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 100000;
    client_body_temp_path {scratch}/client_body;
    proxy_temp_path {scratch}/proxy;
    fastcgi_temp_path {scratch}/fastcgi;
    uwsgi_temp_path {scratch}/uwsgi;
    scgi_temp_path {scratch}/scgi;
    server {{
        listen 127.0.0.1:{port};
        location /resources/ {{ alias {cache}/; }}
        location /static/ {{ alias {static}/; }}
    }}
}}
"""


def start_nginx(executable, scratch, cache, static, workers):
    folder = os.path.join(scratch, "nginx")
    os.makedirs(folder)
    port = free_port(socket.SOCK_STREAM)
    config = os.path.join(folder, "nginx.conf")
    with open(config, "w") as f:
        f.write(NGINX_CONF.format(workers=workers, scratch=folder, port=port, cache=cache, static=static))
    # nginx's workers, started as root, read as "nobody": the scratch folder
    # is private to its owner when made.
    for path in (scratch, os.path.join(scratch, "server"), os.path.join(scratch, "server", "cache"), static):
        os.chmod(path, 0o755)
    process = subprocess.Popen([executable, "-p", folder, "-e", os.path.join(folder, "nginx-error.log"),
                                "-c", config], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE)
    try:
        wait_for_port(port)
    except Failure:
        raise Failure("nginx did not start: " + stop_nginx(process)[-2000:]) from None
    return process, port


def stop_nginx(process):
    """Ends nginx and returns what it wrote to standard error."""
    if process.poll() is None:
        # A graceful stop lets the master end its workers.
        process.send_signal(signal.SIGQUIT)
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(timeout=10)
    errors = process.stderr.read().decode("utf-8", "replace")
    process.stderr.close()
    return errors


# ---- measurements -----------------------------------------------------------------------------------

def check_errors(results, what, clients):
    if len(results) != clients:
        raise Failure(f"{what}: {clients - len(results)} clients ended without a result")
    errors = sum(r[1] for r in results)
    if errors:
        raise Failure(f"{what}: {errors} failed requests")


def fetch_manifest(port, method=MANIFEST_METHOD, path=MANIFEST_PATH):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=REQUEST_TIMEOUT)
    try:
        connection.request(method, path, headers=AGENT)
        return connection.getresponse().read()
    finally:
        connection.close()


def measure_manifests(port, clients, processes, duration, expected_resources, method=MANIFEST_METHOD,
                      path=MANIFEST_PATH):
    body = fetch_manifest(port, method, path)
    listed = body.count(b'"files"')
    if listed != expected_resources:
        raise Failure(f"the manifest lists {listed} resources, not {expected_resources}")
    start_at = time.monotonic() + START_DELAY * (1 + processes / 8)
    results = run_clients("manifest", (port, method, path, start_at, start_at + duration), clients, processes,
                          timeout=START_DELAY * 4 + duration + REQUEST_TIMEOUT + 30)
    check_errors(results, "manifests", clients)
    return sum(r[0] for r in results) / duration, len(body)


def measure_download(port, path, size, clients, fetches, processes):
    start_at = time.monotonic() + START_DELAY * (1 + processes / 8)
    results = run_clients("download", (port, path, size, fetches, start_at), clients, processes,
                          timeout=START_DELAY * 4 + fetches * REQUEST_TIMEOUT * 4 + 60)
    check_errors(results, f"downloads from port {port}", clients)
    elapsed = max(r[3] for r in results) - start_at
    return sum(r[2] for r in results) / MIB / elapsed


def download_rounds(server_port, nginx_port, size, clients, fetches, rounds, processes):
    """Both are measured in every round, taking turns at going first, so that
    a busy machine weighs on both alike; returns the median ratio."""
    path = f"/resources/{BIG_RESOURCE}/{BIG_FILE}"
    ratios = []
    for round_number in range(rounds):
        order = [("server", server_port), ("nginx", nginx_port)]
        if round_number % 2:
            order.reverse()
        rates = {name: measure_download(port, path, size, clients, fetches, processes) for name, port in order}
        ratio = rates["server"] / rates["nginx"]
        ratios.append(ratio)
        print(f"  download, {clients:2d} client(s) x {fetches}: server {rates['server']:8.1f} MiB/s, "
              f"nginx {rates['nginx']:8.1f} MiB/s, server / nginx {ratio:.2f}", flush=True)
    median = statistics.median(ratios)
    print(f"download, {clients} client(s): median ratio (server / nginx) {median:.2f}", flush=True)
    return median


def manifest_rounds(server_port, nginx_port, arguments):
    """The server's manifests and nginx's static copy of them, taking turns at
    going first in each round; prints the medians."""
    rates = {"server": [], "nginx": []}
    measured = {"server": (server_port, MANIFEST_METHOD, MANIFEST_PATH), "nginx": (nginx_port, "GET", STATIC_MANIFEST)}
    for round_number in range(arguments.rounds):
        order = ["server", "nginx"] if round_number % 2 == 0 else ["nginx", "server"]
        for name in order:
            port, method, path = measured[name]
            rate, length = measure_manifests(port, arguments.manifest_clients, arguments.processes,
                                             arguments.duration, arguments.resources, method, path)
            rates[name].append(rate)
        print(f"  manifests, {arguments.manifest_clients} keep-alive clients, {arguments.resources} resources "
              f"({length} bytes): server {rates['server'][-1]:.0f} requests/s, nginx static file "
              f"{rates['nginx'][-1]:.0f} requests/s", flush=True)
    server, nginx = statistics.median(rates["server"]), statistics.median(rates["nginx"])
    print(f"manifests: median {server:.0f} requests/s; nginx static file {nginx:.0f} requests/s; "
          f"server / nginx {server / nginx:.2f}", flush=True)


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--resources", type=int, default=20, help="started resources (default 20)")
    parser.add_argument("--manifest-clients", type=int, default=64, help="keep-alive clients (default 64)")
    parser.add_argument("--duration", type=float, default=5.0, help="seconds of manifests per round (default 5)")
    parser.add_argument("--size", type=int, default=50, help="client file in MiB (default 50)")
    parser.add_argument("--fetches", type=int, default=4, help="downloads of the file per client (default 4)")
    parser.add_argument("--many", type=int, default=16, help="clients of the second download (default 16)")
    parser.add_argument("--rounds", type=int, default=5, help="rounds of each measurement (default 5)")
    parser.add_argument("--processes", type=int, default=min(8, os.cpu_count() or 1),
                        help="client processes (default: processors, at most 8)")
    parser.add_argument("--nginx-workers", default="auto", help="nginx worker_processes (default auto)")
    arguments = parser.parse_args()
    for name in ("resources", "manifest_clients", "size", "fetches", "many", "rounds", "processes"):
        if not 1 <= getattr(arguments, name) <= 4096:
            parser.error(f"--{name.replace('_', '-')} must be between 1 and 4096")
    if not 0 < arguments.duration <= 600:
        parser.error("--duration must be above 0 and at most 600")
    return arguments


def main():
    arguments = parse_arguments()
    if not os.access(BINARY, os.X_OK):
        print(f"no server binary at {BINARY} (build it, or set BWK_SERVER)", file=sys.stderr)
        return 1
    size = arguments.size * MIB
    scratch = tempfile.mkdtemp(prefix="bwk-http-bench-")
    server = nginx = None
    try:
        executable = find_nginx() or install_nginx()
        print(f"server {BINARY}; nginx {executable}; {os.cpu_count()} processors, load average "
              f"{' '.join(f'{x:.2f}' for x in os.getloadavg())}", flush=True)
        server, server_port, folder, names = start_server(scratch, arguments.resources, size)
        wait_for_server(server, server_port, folder, names, size)
        static = os.path.join(scratch, "static")
        write(os.path.join(static, "manifest.json"), fetch_manifest(server_port))
        nginx, nginx_port = start_nginx(executable, scratch, os.path.join(folder, "cache", "resources"), static,
                                        arguments.nginx_workers)
        manifest_rounds(server_port, nginx_port, arguments)
        for clients in (1, arguments.many):
            download_rounds(server_port, nginx_port, size, clients, arguments.fetches, arguments.rounds,
                            arguments.processes)
        return 0
    except (Failure, AssertionError, OSError, subprocess.SubprocessError) as error:
        print(f"failed: {error}", file=sys.stderr)
        return 1
    finally:
        if nginx is not None:
            stop_nginx(nginx)
        if server is not None:
            server.stop()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
