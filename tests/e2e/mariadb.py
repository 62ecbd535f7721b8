"""A real MariaDB server for the database tests: its own data folder in a
scratch folder, its own loopback port, run as the user the tests run as, and
ended (killed if need be) when the tests are done."""
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

from harness import free_port


USER = "bwk"
PASSWORD = "p@ss:w/rd?"
SCHEMA = "game"


def _wait_listening(port, proc, timeout):
    """Waits until the server greets a connection: it listens some time before
    it answers, and a loaded machine makes that long enough for a test's
    first connection to time out."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=5) as connection:
                if connection.recv(1):
                    return True
        except OSError:
            pass
        time.sleep(0.1)
    return False


def _answer_first():
    """The test's database server goes before the builds and load that share
    a busy machine with it, as a database server on its own machine would:
    the game server gives a connection 2 s and a read 3 s. Without the right
    to raise a priority it runs as the tests do. It stays in the tests'
    session (in a process group of its own, to be ended as a whole): the
    kernel shares the processors between sessions before it weighs
    priorities, and a server alone in its session, idle most of the time,
    waited seconds for its turn beside the busy ones."""
    try:
        os.nice(-10)
    except OSError:
        pass


def _certificate_authority(folder, name):
    """A CA and a server certificate for localhost and 127.0.0.1 signed by it;
    returns the paths of the CA certificate, the server certificate and key."""
    ca_key, ca_cert = os.path.join(folder, f"{name}-ca.key"), os.path.join(folder, f"{name}-ca.pem")
    key, csr, cert = (os.path.join(folder, f"{name}-server.{ext}") for ext in ("key", "csr", "pem"))
    extensions = os.path.join(folder, f"{name}-ext.cnf")
    with open(extensions, "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    steps = [
        ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca_cert, "-days", "2",
         "-subj", f"/CN=bwk test {name} CA"],
        ["req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=localhost"],
        ["x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key, "-CAcreateserial", "-out", cert,
         "-days", "2", "-extfile", extensions],
    ]
    for step in steps:
        subprocess.run(["openssl", *step], check=True, capture_output=True, timeout=60)
    return ca_cert, cert, key


class MariaDB:
    def __init__(self, tls=False):
        self.root = tempfile.mkdtemp(prefix="bwk-mariadb-")
        self.tls_options = []
        self.ca = None
        if tls:
            self.ca, cert, key = _certificate_authority(self.root, "server")
            self.other_ca = _certificate_authority(self.root, "other")[0]
            self.tls_options = [f"--ssl-ca={self.ca}", f"--ssl-cert={cert}", f"--ssl-key={key}"]
        self.data = os.path.join(self.root, "data")
        self.socket = os.path.join(self.root, "sock")
        self.port = free_port(socket.SOCK_STREAM)
        self.proc = None
        self.log = None
        subprocess.run(["mariadb-install-db", "--no-defaults", "--user=root", f"--datadir={self.data}",
                        "--auth-root-authentication-method=normal"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)

    def start(self):
        self.log = open(os.path.join(self.root, "mariadbd.log"), "ab")
        self.proc = subprocess.Popen(
            ["mariadbd", "--no-defaults", "--user=root", f"--datadir={self.data}", f"--socket={self.socket}",
             f"--port={self.port}", "--bind-address=127.0.0.1", "--skip-name-resolve",
             f"--pid-file={os.path.join(self.root, 'pid')}", "--innodb-buffer-pool-size=16M",
             # A scratch database needs no durability: a statement that waits
             # for the disk of a busy machine would outlast the game server's
             # 3 s read.
             "--innodb-flush-log-at-trx-commit=0", "--innodb-doublewrite=0", "--innodb-flush-method=nosync",
             "--sync-binlog=0", *self.tls_options],
            stdout=self.log, stderr=self.log, process_group=0, preexec_fn=_answer_first)
        try:
            self.wait_greeting()
        except RuntimeError:
            self.stop()
            raise

    def wait_greeting(self, timeout=120):
        if not _wait_listening(self.port, self.proc, timeout):
            raise RuntimeError("MariaDB greets no connection; see " + os.path.join(self.root, "mariadbd.log"))

    def stop(self):
        if self.proc is None:
            return
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(timeout=10)
        self.proc = None
        self.log.close()

    def sql(self, statement):
        """Runs statements as root over the socket."""
        return subprocess.run(["mariadb", "--no-defaults", f"--socket={self.socket}", "-uroot", "-N", "-B",
                               "-e", statement], check=True, capture_output=True, text=True, timeout=30).stdout

    def create_account(self):
        self.sql(f"CREATE DATABASE IF NOT EXISTS {SCHEMA};"
                 f"CREATE USER IF NOT EXISTS '{USER}'@'%' IDENTIFIED BY '{PASSWORD}';"
                 f"GRANT ALL ON {SCHEMA}.* TO '{USER}'@'%';")

    def url(self, options="ssl-mode=disabled", password=PASSWORD):
        quoted = "".join(c if c.isalnum() else f"%{ord(c):02X}" for c in password)
        text = f"mysqlx://{USER}:{quoted}@localhost:{self.port}/{SCHEMA}"
        return text + (f"?{options}" if options else "")

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.root, ignore_errors=True)


def running_mariadb(tls=False):
    """A generator for a fixture: a started server with the tests' account."""
    server = MariaDB(tls=tls)
    try:
        server.start()
        server.create_account()
        yield server
    finally:
        server.cleanup()
