# A real redis-server for the cluster tests: on a Unix socket in its own temporary directory, nothing saved.
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from pathlib import Path


class RedisServer:
    def __init__(self):
        # Short, so that the socket's path fits sun_path whatever the test's temporary directory is.
        self.dir = Path(tempfile.mkdtemp(prefix="ymsgd-redis-"))
        self.sock = self.dir / "redis.sock"
        self.log = self.dir / "redis.log"
        self.proc = None

    @property
    def url(self):
        return f"unix://{self.sock}"

    def start(self, timeout=10):
        assert self.proc is None, "already running"
        if self.sock.exists():
            self.sock.unlink()  # left by a kill -9
        with open(self.log, "ab") as f:
            self.proc = subprocess.Popen(
                ["redis-server", "--port", "0", "--unixsocket", str(self.sock), "--unixsocketperm", "700",
                 "--save", "", "--appendonly", "no", "--dir", str(self.dir),
                 # As the manual says to run it: a node behind on its channel is not cut off.
                 "--client-output-buffer-limit", "pubsub 0 0 0"],
                stdin=subprocess.DEVNULL, stdout=f, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + timeout
        while self.command("PING") != b"+PONG\r\n":
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"redis-server did not start:\n{self.log.read_text(errors='replace')}")
            time.sleep(0.02)

    def command(self, *args):
        """One command's raw answer, or None when Redis does not answer."""
        wire = f"*{len(args)}\r\n" + "".join(f"${len(str(a).encode())}\r\n{a}\r\n" for a in args)
        try:
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                s.settimeout(2)
                s.connect(str(self.sock))
                s.sendall(wire.encode())
                return s.recv(65536)
        except OSError:
            return None

    def kill(self):
        """SIGKILL, as a crash: nothing of its data survives."""
        if self.proc is None:
            return
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()
        self.proc = None

    def restart(self):
        self.kill()
        self.start()

    def stop(self):
        if self.proc is not None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
            self.proc = None
        shutil.rmtree(self.dir, ignore_errors=True)


def available():
    return shutil.which("redis-server") is not None and os.name == "posix"
