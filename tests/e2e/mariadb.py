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
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.1)
    return False


class MariaDB:
    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="bwk-mariadb-")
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
             f"--pid-file={os.path.join(self.root, 'pid')}", "--innodb-buffer-pool-size=16M"],
            stdout=self.log, stderr=self.log, start_new_session=True)
        if not _wait_listening(self.port, self.proc, 60):
            self.stop()
            raise RuntimeError("MariaDB did not start; see " + os.path.join(self.root, "mariadbd.log"))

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
