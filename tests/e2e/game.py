"""A running server with its game clients, for tests that play with several players."""
import time

from game_client import GameClient, pump
from resources import lua_resource


class Game:
    """Starts a server with the given Lua resources; `connect()` makes a welcomed client.
    `resources` maps resource names to their server script; `write` puts one on disk."""

    def __init__(self, servers, resources=None, write=lua_resource, **overrides):
        folder = servers.folder()
        for name, source in (resources or {}).items():
            write(folder, name, source)
        self.settings = servers.default_settings(resource=list(resources or {}), **overrides)
        self.server = servers.start(settings=self.settings, folder=folder)
        self.port = self.settings["port"]
        self.clients = []

    def connect(self, name=None):
        client = GameClient(self.port)
        client.welcome()
        if name:
            client.join(name)
        self.clients.append(client)
        return client

    def pump(self, seconds):
        pump(self.clients, seconds)

    def wait_log(self, text, start=0, timeout=10.0):
        """Waits for a log line while every client keeps servicing its host."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if any(text in line for line in self.server.lines[start:]):
                return
            self.pump(0.02)
        raise AssertionError(f"no line with {text!r}; output:\n" + "\n".join(self.server.lines[-30:]))
