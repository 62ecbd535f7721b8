"""Starts the real server binary in a scratch folder and talks to it.

The binary is copied, not linked: the server takes its data folder from the
executable's real path. It is started from another working directory with a
pipe on standard input, and its standard output is collected line by line.
"""
import contextlib
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import threading
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BINARY = os.environ.get("BWK_SERVER", os.path.join(REPO, "build", "bin", "bwk-server"))
ANSI = re.compile(r"\x1b\[[0-9;]*m")
# What a sanitizer writes to standard error when it finds a fault; a server
# built with one (BWK_SERVER) fails its test with any of them.
SANITIZER_REPORTS = (b"ERROR: AddressSanitizer", b"ERROR: LeakSanitizer", b"runtime error:",
                     b"WARNING: ThreadSanitizer")

# How long a test waits for what it expects: far beyond what a quiet machine
# needs, since a sanitized server on two busy processors starts and answers many
# times slower. A wait ends when its event comes, so only a failing test waits
# this long.
PATIENCE = 60.0

# The server's bounds on scripts, and what a script meets at each.
TIME_BUDGET = "Script exceeded its execution time budget of 5000 ms."
MEMORY_BUDGET = "Script exceeded its memory budget of 256 MiB."
MAX_DEPTH = 32
DEPTH_REFUSAL = f"Calls between resources are nested more than {MAX_DEPTH} levels deep."
# How long a test waits for a budget to end a call: the budget, and room for a
# loaded machine or a sanitizer build.
BUDGET_WAIT = 60.0
# Resources that each call the next, the last the first: a ring longer than
# the bound, so that only the bound ends it.
RING_SIZE = 40

# A port picked free can be taken by another process before the server binds
# it; a start whose bind fails so is made again on new ports, this many times
# at most, so that a bind that always fails still fails its test.
START_ATTEMPTS = 3
# What the server logs when a port it was given is held, and when its network
# cannot start for another reason; after either, nothing more is bound.
BIND_FAILURES = ("[Network] Failed to create ENet server host.", "[NetRelay] Failed to bind ",
                 "[HttpServer] Failed to listen on ")
NETWORK_FAILURES = BIND_FAILURES + ("[Network] Invalid 'hostaddress'.", "[Network] Failed to initialize ENet.",
                                    "[HttpServer] Failed to create HTTP Server.")

SETTING_ORDER = [
    "chat", "developer", "episode", "gameevents", "hostaddress", "hostname", "joinsolosession",
    "listed", "listingkey", "loglevel", "maxplayers", "port", "relayport", "secret",
    "serversessions", "statstoken",
]


def free_port(kind=socket.SOCK_DGRAM):
    """A port that is free for UDP and TCP on loopback, at the moment of asking."""
    for _ in range(100):
        with socket.socket(socket.AF_INET, kind) as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        if port < 1024:
            continue
        other = socket.SOCK_STREAM if kind == socket.SOCK_DGRAM else socket.SOCK_DGRAM
        try:
            with socket.socket(socket.AF_INET, other) as s:
                s.bind(("127.0.0.1", port))
            return port
        except OSError:
            continue
    raise RuntimeError("no free port")


def wait_until(predicate, timeout=PATIENCE, what="the condition", step=0.05):
    """Asks `predicate` until it gives a true value, and returns that value.
    `what` names what was awaited; a function for it is asked on failure."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"{what() if callable(what) else what} did not come within {timeout}s")
        time.sleep(step)


def _socket_inodes(pid):
    inodes = set()
    with contextlib.suppress(OSError):
        for fd in os.listdir(f"/proc/{pid}/fd"):
            with contextlib.suppress(OSError):
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
                if target.startswith("socket:["):
                    inodes.add(target[len("socket:["):-1])
    return inodes


def _sockets(pid, protocol):
    """(local port, inode) of every socket of `protocol` ("tcp" or "udp",
    either family) in the network namespace of the process, from the kernel's
    tables; a connection that has ended but still blocks its port has inode 0."""
    sockets = []
    for table in (protocol, protocol + "6"):
        with contextlib.suppress(OSError), open(f"/proc/{pid}/net/{table}") as lines:
            next(lines)
            for line in lines:
                fields = line.split()
                sockets.append((int(fields[1].rsplit(":", 1)[1], 16), fields[9]))
    return sockets


def bound_ports(pid, protocol):
    """The local ports of the sockets of `protocol` that the process holds."""
    inodes = _socket_inodes(pid)
    return {port for port, inode in _sockets(pid, protocol) if inode in inodes}


def settings_xml(values):
    """A settings document; list values give one element per item."""
    lines = ["<settings>"]
    for key, value in values.items():
        items = value if isinstance(value, list) else [value]
        for item in items:
            if isinstance(item, bool):
                item = "true" if item else "false"
            text = str(item).replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            lines.append(f"    <{key}>{text}</{key}>")
    lines.append("</settings>")
    return "\n".join(lines) + "\n"


class ServerProcess:
    """One running server. Lines of its standard output, colour codes removed,
    are collected in `lines`; `raw` keeps them as written."""

    def __init__(self, folder, netns=False, descriptors=None):
        self.folder = folder
        self.exe = os.path.join(folder, "bwk-server")
        self.netns = netns
        # A lower limit of open files than the test's own, as a service has.
        self.descriptors = descriptors
        self.proc = None
        self.cwd = None
        self.raw = []
        self.lines = []
        self.stderr = b""
        self._cond = threading.Condition()
        self._reader = None
        self._errors = []
        self._error_reader = None

    def start(self, cwd):
        self.cwd = cwd
        command = [self.exe]
        if self.netns:
            # Only loopback exists in the new namespace: nothing can leave the machine.
            command = ["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$0"', self.exe]
        preexec = None
        if self.descriptors:
            def preexec():
                hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
                resource.setrlimit(resource.RLIMIT_NOFILE, (self.descriptors, hard))
        self.proc = subprocess.Popen(command, cwd=cwd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, preexec_fn=preexec)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        # Read as it comes, or a server writing many reports would block on a full pipe.
        self._error_reader = threading.Thread(target=self._read_errors, daemon=True)
        self._error_reader.start()
        return self

    def _read_errors(self):
        for chunk in iter(lambda: self.proc.stderr.read1(65536), b""):
            self._errors.append(chunk)

    def _read(self):
        for raw in iter(self.proc.stdout.readline, b""):
            text = raw.decode("utf-8", "replace").rstrip("\n")
            with self._cond:
                self.raw.append(text)
                self.lines.append(ANSI.sub("", text))
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def send(self, text):
        self.proc.stdin.write(text.encode())
        self.proc.stdin.flush()

    def close_input(self):
        self.proc.stdin.close()

    def wait_for(self, pattern, timeout=PATIENCE, start=0):
        """Waits for a line (from index `start`) that contains `pattern` (a str)
        or matches it (a compiled regex); returns its index."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for i in range(start, len(self.lines)):
                    line = self.lines[i]
                    if (pattern.search(line) if hasattr(pattern, "search") else pattern in line):
                        return i
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self._reader.is_alive()):
                    raise AssertionError(f"no line with {pattern!r} within {timeout}s; output:\n" +
                                         "\n".join(self.lines[-40:]))
                self._cond.wait(min(left, 0.1))

    def has(self, text):
        with self._cond:
            return any(text in line for line in self.lines)

    def messages(self):
        """The log messages without the time stamp."""
        with self._cond:
            return [line.split("] ", 1)[1] if line.startswith("[") and "] " in line else line
                    for line in self.lines]

    def wait_exit(self, timeout=PATIENCE):
        code = self.proc.wait(timeout=timeout)
        self._reader.join(timeout=5)
        self._collect_errors()
        return code

    def _collect_errors(self):
        self._error_reader.join(timeout=5)
        self.stderr = b"".join(self._errors)

    def sanitizer_report(self):
        """The standard error of an ended server when a sanitizer reported in it, else None."""
        if self.proc is None:
            return None
        self._collect_errors()
        if any(marker in self.stderr for marker in SANITIZER_REPORTS):
            return self.stderr.decode("utf-8", "replace")
        return None

    def stop(self):
        """Ends the process whatever state it is in."""
        if self.proc is None:
            return
        if self.proc.poll() is None:
            try:
                self.send("stop\n")
                self.proc.wait(timeout=PATIENCE)
            except (OSError, ValueError, subprocess.TimeoutExpired):
                pass
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait(timeout=5)
        self._collect_errors()
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                stream.close()
            except (OSError, ValueError):
                pass


def place_binary(source, target):
    """Puts the server binary into a scratch folder: a hard link where the file
    system allows one, since a sanitized binary is hundreds of megabytes and a
    run starts hundreds of servers; a copy otherwise."""
    try:
        os.link(source, target)
    except OSError:
        shutil.copy2(source, target)


class ServerFactory:
    """Makes scratch folders with a copy of the binary (the server under test,
    or another build of it) and starts servers in them."""

    def __init__(self, tmp_path, binary=BINARY):
        self.tmp_path = tmp_path
        self.binary = binary
        self.servers = []
        self.count = 0
        # Ports that `default_settings` picked and no start has used yet.
        self.unused_ports = set()

    def folder(self):
        self.count += 1
        folder = self.tmp_path / f"server{self.count}"
        folder.mkdir()
        place_binary(self.binary, folder / "bwk-server")
        return folder

    def default_settings(self, **overrides):
        values = {"listed": False, "hostaddress": "127.0.0.1", "port": free_port(),
                  "relayport": free_port(), "loglevel": 0}
        picked = (values["port"], values["relayport"])
        values.update(overrides)
        self.unused_ports.update(port for port in picked if port in (values["port"], values["relayport"]))
        return values

    def start(self, settings=None, folder=None, settings_text=None, netns=False, wait_started=True,
              descriptors=None, **overrides):
        """Starts a server. `settings` (a dict) or `settings_text` become its
        settings.xml; with neither, the test defaults are written. When the
        ports of the settings are ones `default_settings` picked for this
        server alone, a start whose bind fails because another process took
        a port since is made again on new ones, written into `settings`."""
        folder = folder or self.folder()
        movable = False
        if settings_text is None and settings is not False:
            settings = settings or self.default_settings(**overrides)
            settings_text = settings_xml(settings)
            movable = wait_started and not netns and \
                {settings.get("port"), settings.get("relayport")} <= self.unused_ports
        if movable:
            self.unused_ports -= {settings["port"], settings["relayport"]}
        cwd = self.tmp_path / f"cwd{self.count}"
        cwd.mkdir(exist_ok=True)
        for attempt in range(1, START_ATTEMPTS + 1):
            if settings_text is not None:
                (folder / "settings.xml").write_text(settings_text)
            server = ServerProcess(str(folder), netns=netns, descriptors=descriptors).start(str(cwd))
            self.servers.append(server)
            if wait_started:
                server.wait_for("[Server] Episode:")
            if not movable or attempt == START_ATTEMPTS or self._bound(server, settings) or \
                    not self._taken_elsewhere(settings, server):
                return server
            print(f"[harness] a port of {settings['port']} and {settings['relayport']} was taken before the "
                  f"server bound it; starting again on new ports (attempt {attempt + 1})")
            server.stop()
            # The log of the attempt is not the test's.
            with contextlib.suppress(OSError):
                os.unlink(folder / "server.log")
            settings["port"], settings["relayport"] = free_port(), free_port()
            settings_text = settings_xml(settings)
        return server

    def _taken_elsewhere(self, settings, starting):
        """Whether a socket of another process than the test's own and those
        of its servers holds a port of `settings`. When none does, the failed
        bind is a fault of the server; when the test or one of its other
        servers holds the port, the failure is what the test is about."""
        port, relay = settings["port"], settings["relayport"]
        holders = {inode for number, inode in _sockets(starting.proc.pid, "tcp") if number == port}
        holders |= {inode for number, inode in _sockets(starting.proc.pid, "udp") if number in (port, relay)}
        holders -= _socket_inodes(starting.proc.pid)
        ours = _socket_inodes(os.getpid())
        for server in self.servers:
            if server is not starting and server.proc.poll() is None:
                ours |= _socket_inodes(server.proc.pid)
        return bool(holders) and not holders & ours

    @staticmethod
    def _bound(server, settings):
        """Waits until the server holds its ports or says that its network
        failed; false when a port it was given was held."""
        port, relay = settings["port"], settings["relayport"]

        def outcome():
            for failure in NETWORK_FAILURES:
                if server.has(failure):
                    return "held" if failure in BIND_FAILURES else "failed"
            if server.proc.poll() is not None:
                return "ended"
            udp = bound_ports(server.proc.pid, "udp")
            return port in udp and relay in udp and port in bound_ports(server.proc.pid, "tcp") and "bound"

        return wait_until(outcome, what="the server's ports or a failure of its network") != "held"

    def cleanup(self):
        for server in self.servers:
            server.stop()
            # A copied binary would stay on disk with the test's folder.
            with contextlib.suppress(OSError):
                os.unlink(server.exe)
        reports = [report for report in (server.sanitizer_report() for server in self.servers) if report]
        if reports:
            raise AssertionError("a sanitizer reported in the server:\n" + "\n".join(r[-8000:] for r in reports))


def start_resources(servers, folder, names=(), **overrides):
    """Starts a server in `folder` with the named resources in its settings."""
    settings = servers.default_settings(resource=list(names), **overrides)
    return servers.start(settings=settings, folder=folder)


def stop(server, timeout=PATIENCE):
    """Stops the server from its console and checks that it exits with 0,
    where `ServerProcess.stop` ends the process whatever state it is in."""
    server.send("stop\n")
    assert server.wait_exit(timeout=timeout) == 0


def stamp_seconds(line):
    """The seconds of the day of a log line's "[HH:MM:SS]" stamp: what the
    server saw, which a slow reader of its log does not move."""
    hours, minutes, seconds = (int(part) for part in line[1:9].split(":"))
    return hours * 3600 + minutes * 60 + seconds


def seconds_between(server, first, last):
    """The whole seconds between the stamps of two lines (indexes), across midnight too."""
    return (stamp_seconds(server.lines[last]) - stamp_seconds(server.lines[first])) % 86400


def script_line(resource, text):
    return f"[Script] {resource}: {text}"


def script_lines(server, resource):
    """The texts a resource's scripts logged, in order."""
    prefix = f"[Script] {resource}: "
    return [m[len(prefix):] for m in server.messages() if m.startswith(prefix)]


def in_order(server, texts, timeout=PATIENCE):
    """Waits for the texts one after the other; returns the index of the last."""
    index = -1
    for text in texts:
        index = server.wait_for(text, start=index + 1, timeout=timeout)
    return index


def count(server, text):
    """How many log lines hold `text`."""
    return sum(1 for line in server.messages() if text in line)


def console_answers(server):
    """Returns once the console thread and the main thread both answered a command."""
    start_at = len(server.lines)
    server.send("stats\n")
    server.wait_for("[Stats] Uptime", start=start_at)


def after_a_tick(server):
    """Returns once the main thread has run a whole tick after the call: of two
    console commands sent one after the other, the second is taken by a later
    tick than the first, so everything a tick does after its commands happened
    in between. A test that expects something not to happen waits for this."""
    for _ in range(2):
        console_answers(server)


def _status_kib(pid, field):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError(f"no {field} in /proc status")


def resident_kib(pid):
    """The memory a process holds now, from the kernel."""
    return _status_kib(pid, "VmRSS")


def peak_memory_kib(server):
    """The most memory the server process has held, from the kernel."""
    return _status_kib(server.proc.pid, "VmHWM")
