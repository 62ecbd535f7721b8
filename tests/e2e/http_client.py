"""A real HTTP client of the server's endpoint, and a server started with
resources whose client files it serves."""
import contextlib
import http.client
import json
import socket
import threading

from harness import PATIENCE, wait_until
from resources import write_resource

# What the game sends: the join manifest answers no other agent.
AGENT = {"User-Agent": "Brindlewick/1"}


def request(port, method, path, headers=None, body=None, timeout=PATIENCE):
    """One request on a connection of its own: the status, the whole body and the response."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        connection.request(method, path, body=body, headers=headers or {})
        response = connection.getresponse()
        return response.status, response.read(), response
    finally:
        connection.close()


def get_json(port, method, path, headers=AGENT):
    """The JSON document of an answer that must be 200."""
    status, body, _ = request(port, method, path, headers)
    assert status == 200, (status, body)
    return json.loads(body)


@contextlib.contextmanager
def trickled(sockets, period):
    """While the block runs, sends a byte to each of `sockets` every `period`
    seconds: a request that is never silent for long and never done."""
    stop = threading.Event()

    def trickle():
        while not stop.wait(period):
            for sock in list(sockets):
                with contextlib.suppress(OSError):
                    sock.send(b"a", socket.MSG_DONTWAIT)

    thread = threading.Thread(target=trickle, daemon=True)
    thread.start()
    try:
        yield
    finally:
        stop.set()
        thread.join(timeout=5)


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=PATIENCE):
            return True
    except OSError:
        return False


def wait_http(server, port, resources=()):
    """Returns once the endpoint takes connections and the named resources
    started: they mount their folders after the endpoint began to listen."""
    for name in resources:
        server.wait_for(f"[ResourceManager] Started resource {name}.")
    server.wait_for("[HttpServer] HTTP Server listening now on port")
    wait_until(lambda: accepts(port), what="a connection to the HTTP port")


def client_resource(folder, name):
    """A Lua resource with a client script, a shared script and a plain file."""
    files = {"main.lua": "", "client.lua": "-- client\n", "shared.lua": "-- shared\n", "data/map.txt": "map\n"}
    meta = ('<meta type="lua"><script src="main.lua" type="server"/><script src="client.lua" type="client"/>'
            '<script src="shared.lua" type="shared"/><file src="data/map.txt"/></meta>\n')
    write_resource(folder, name, meta, files)


def start_http(servers, resources=(), **overrides):
    """A server with a client resource of each name, once its endpoint serves
    them; gives the server, its port and its folder."""
    folder = servers.folder()
    for name in resources:
        client_resource(folder, name)
    settings = servers.default_settings(resource=list(resources), **overrides)
    server = servers.start(settings=settings, folder=folder)
    wait_http(server, settings["port"], resources)
    return server, settings["port"], folder
