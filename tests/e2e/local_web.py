"""A loopback web server inside the test process, for the scripts' outbound
HTTP requests: it records every request it gets and answers by path.

Paths: "/echo" answers 200 with the body it got; "/status/<code>" answers that
code with the body "status <code>"; "/slow/<ms>" waits that long (at most 10 s)
before answering "slow"; "/cut" promises 100 bytes and closes after 10;
"/big/<bytes>" answers that many bytes; "/redirect?to=<url>" answers 302 to the
url; "/hold" keeps the connection silent until the test releases the holds
(`release_holds`, which closing does too), at most PATIENCE; "/gate" answers
"gate" once the test opens the gate (`open_gate`), which closing does too.
"""
import ssl
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

from harness import PATIENCE

MAX_BODY = 1 << 20


class Recorded:
    def __init__(self, method, path, headers, body):
        self.method = method
        self.path = path
        self.headers = headers
        self.body = body


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(min(length, MAX_BODY)) if length else b""

    def _answer(self, code, body=b"", headers=()):
        self.send_response(code)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _handle(self):
        body = self._read_body()
        web = self.server.web
        web.record(Recorded(self.command, self.path, list(self.headers.items()), body))
        url = urlsplit(self.path)
        parts = url.path.strip("/").split("/")
        if parts[0] == "echo":
            self._answer(200, body)
        elif parts[0] == "status":
            self._answer(int(parts[1]), f"status {parts[1]}".encode())
        elif parts[0] == "slow":
            time.sleep(min(int(parts[1]), 10000) / 1000)
            self._answer(200, b"slow")
        elif parts[0] == "cut":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"0123456789")
            self.wfile.flush()
            self.close_connection = True
        elif parts[0] == "big":
            size = int(parts[1])
            self.send_response(200)
            self.send_header("Content-Length", str(size))
            self.end_headers()
            chunk = b"x" * 65536
            try:
                while size > 0:
                    self.wfile.write(chunk[:size])
                    size -= len(chunk)
            except OSError:
                pass
            self.close_connection = True
        elif parts[0] == "redirect":
            target = parse_qs(url.query).get("to", [""])[0]
            self._answer(302, b"moved", [("Location", target)])
        elif parts[0] == "hold":
            web.holds_released.wait(PATIENCE)
            self.close_connection = True
        elif parts[0] == "gate":
            web.gate.wait(PATIENCE)
            self._answer(200, b"gate")
        else:
            self._answer(404, b"no such path")

    do_GET = do_POST = do_PUT = do_HEAD = do_DELETE = do_PATCH = do_OPTIONS = _handle


class LocalWeb:
    """Serves on 127.0.0.1 at a free port; `tls` takes (certificate, key) files."""

    def __init__(self, tls=None):
        self.requests = []
        self.gate = threading.Event()
        self.holds_released = threading.Event()
        self._cond = threading.Condition()
        self.server = ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
        self.server.daemon_threads = True
        self.server.web = self
        if tls:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(*tls)
            self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        self.url = f"{'https' if tls else 'http'}://127.0.0.1:{self.port}"
        self._thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.05},
                                        daemon=True)
        self._thread.start()

    def record(self, request):
        with self._cond:
            self.requests.append(request)
            self._cond.notify_all()

    def wait_requests(self, count, timeout=PATIENCE):
        """Waits until `count` requests arrived; returns them all."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while len(self.requests) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"{len(self.requests)} of {count} requests within {timeout}s")
                self._cond.wait(left)
            return list(self.requests)

    def open_gate(self):
        self.gate.set()

    def release_holds(self):
        self.holds_released.set()

    def close(self):
        self.release_holds()
        self.open_gate()
        self.server.shutdown()
        self.server.server_close()
        self._thread.join(timeout=5)
