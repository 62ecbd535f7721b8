"""The test suite's ENet host (build/bin/bwk-enet-test-host) driven from pytest,
and a real ENet client (python3-enet over libenet) to talk to it."""
import os
import queue
import subprocess
import threading
import time

import enet

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
HOST_PROGRAM = os.path.join(ROOT, "build", "bin", "bwk-enet-test-host")


class HostProgram:
    """Runs the transport on a free loopback port; its event lines arrive on a queue."""

    def __init__(self, address="::", peers=4):
        self.process = subprocess.Popen(
            [HOST_PROGRAM, address, "0", str(peers)], stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        first = self.process.stdout.readline().split(" ", 2)
        self.ready = first[0] == "READY"
        self.port = int(first[1]) if self.ready else 0
        self.description = first[2].strip() if self.ready else first[1].strip()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.split())

    def command(self, text):
        self.process.stdin.write(text + "\n")
        self.process.stdin.flush()

    def expect(self, kind, timeout=5.0, pump=None):
        """The next line of `kind`, servicing the `pump` clients meanwhile."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for client in pump or []:
                client.service(0)
            try:
                words = self.lines.get(timeout=0.005)
            except queue.Empty:
                continue
            if words[0] == kind:
                return words
        raise AssertionError(f"no {kind} line from the test host")

    def close(self):
        if self.process.poll() is None:
            try:
                self.command("quit")
                self.process.wait(timeout=5)
            except (BrokenPipeError, subprocess.TimeoutExpired):
                self.process.kill()
                self.process.wait()


class Client:
    """A libenet client host with one peer towards the test host."""

    def __init__(self, port, host=b"127.0.0.1", channels=1, data=0):
        self.host = enet.Host(None, 1, channels, 0, 0)
        self.peer = self.host.connect(enet.Address(host, port), channels, data)
        self.events = []

    def service(self, ms=0):
        event = self.host.service(ms)
        while event is not None and event.type != enet.EVENT_TYPE_NONE:
            self.events.append((event.type, event.data, event.packet.data if event.type == enet.EVENT_TYPE_RECEIVE
                                else None, event.packet.flags if event.type == enet.EVENT_TYPE_RECEIVE else None))
            event = self.host.check_events()

    def wait_for(self, predicate, timeout=5.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.service(5)
            if predicate():
                return True
        return False

    def of_type(self, kind):
        return [event for event in self.events if event[0] == kind]

    def connected(self, timeout=5.0):
        return self.wait_for(lambda: self.of_type(enet.EVENT_TYPE_CONNECT), timeout)
