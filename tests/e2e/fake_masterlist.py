"""A loopback stand-in for the master list: HTTPS on 127.0.0.1 and ::1 at one
port, with a certificate authority made at run time, so that the server's TLS
verification stays on against it.

Each family has its own listener, so a test can answer one family differently
from the other (or leave one out) and see which family a heartbeat came over.
"""
import datetime
import ipaddress
import json
import socket
import ssl
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

FAMILIES = {"IPv4": (socket.AF_INET, "127.0.0.1"), "IPv6": (socket.AF_INET6, "::1")}
MAX_BODY = 1 << 20


def _name(text):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, text)])


def _certificate(subject, issuer, public_key, signing_key, ca, sans=None):
    now = datetime.datetime.now(datetime.timezone.utc)
    builder = (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer).public_key(public_key)
               .serial_number(x509.random_serial_number())
               .not_valid_before(now - datetime.timedelta(minutes=5))
               .not_valid_after(now + datetime.timedelta(days=1))
               .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
    if sans:
        builder = builder.add_extension(x509.SubjectAlternativeName(sans), critical=False)
    return builder.sign(signing_key, hashes.SHA256())


def make_authority(folder, ca_path, ca_name="Fake list CA"):
    """A new CA (written to `ca_path`) and a server certificate of its own for
    localhost, 127.0.0.1 and ::1; returns the server's certificate and key files."""
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_cert = _certificate(_name(ca_name), _name(ca_name), ca_key.public_key(), ca_key, True)
    key = ec.generate_private_key(ec.SECP256R1())
    sans = [x509.DNSName("localhost"), x509.IPAddress(ipaddress.ip_address("127.0.0.1")),
            x509.IPAddress(ipaddress.ip_address("::1"))]
    cert = _certificate(_name("localhost"), ca_cert.subject, key.public_key(), ca_key, False, sans)
    if ca_path is not None:
        with open(ca_path, "wb") as f:
            f.write(ca_cert.public_bytes(serialization.Encoding.PEM))
    cert_path, key_path = folder / "server.pem", folder / "server.key"
    cert_path.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    key_path.write_bytes(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                           serialization.NoEncryption()))
    return cert_path, key_path


class Heartbeat:
    def __init__(self, family, path, headers, body):
        self.family = family
        self.path = path
        self.headers = headers
        self.raw = body
        try:
            self.body = json.loads(body)
        except ValueError:
            self.body = None


class FakeMasterlist:
    """Answers every heartbeat with `reply(family, heartbeat)` → (status, body
    text, extra headers); the default lists the server without a check mark."""

    def __init__(self, port, cert_path, key_path, families=("IPv4", "IPv6")):
        self.port = port
        self.heartbeats = []
        self.reply = lambda family, heartbeat: (200, '{"listed":true}', {})
        self._cond = threading.Condition()
        self._servers = []
        self._threads = []
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert_path, key_path)
        for family in families:
            self._listen(family, context)

    def _listen(self, family_name, context):
        family, host = FAMILIES[family_name]
        fake = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                length = min(int(self.headers.get("Content-Length", "0")), MAX_BODY)
                heartbeat = Heartbeat(family_name, self.path, dict(self.headers), self.rfile.read(length))
                with fake._cond:
                    fake.heartbeats.append(heartbeat)
                    fake._cond.notify_all()
                status, body, headers = fake.reply(family_name, heartbeat)
                data = body.encode()
                self.send_response(status)
                for name, value in headers.items():
                    self.send_header(name, value)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        class Server(ThreadingHTTPServer):
            address_family = family
            daemon_threads = True

            def get_request(self):
                sock, address = super().get_request()
                sock.settimeout(5)
                return context.wrap_socket(sock, server_side=True), address

            def handle_error(self, request, client_address):
                pass

        server = Server((host, self.port), Handler)
        thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True)
        thread.start()
        self._servers.append(server)
        self._threads.append(thread)

    def wait_for(self, count, timeout):
        """Waits until `count` heartbeats arrived; returns them all."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while len(self.heartbeats) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"{len(self.heartbeats)} heartbeat(s) within {timeout}s, wanted {count}")
                self._cond.wait(min(left, 0.1))
            return list(self.heartbeats)

    def close(self):
        for server in self._servers:
            server.shutdown()
            server.server_close()
        for thread in self._threads:
            thread.join(timeout=5)
