"""Running servers with their game clients, for tests that play as one player or several."""
from game_client import GameClient, pump, pump_until_logged
from harness import PATIENCE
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

    def wait_log(self, text, start=0, timeout=PATIENCE):
        """Waits for a log line while every client keeps servicing its host; returns its index."""
        return pump_until_logged(self.server, self.clients, text, start, timeout)


def start_game(servers, resources=None, **overrides):
    """Starts a server with the given Lua resources (names to server scripts),
    each with a client script too; gives the server and its port."""
    folder = servers.folder()
    for name, source in (resources or {}).items():
        lua_resource(folder, name, source, client_scripts={"ui.lua": "-- client side\n"})
    settings = servers.default_settings(resource=list(resources or {}), **overrides)
    return servers.start(settings=settings, folder=folder), settings["port"]
