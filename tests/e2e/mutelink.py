# A Unix socket in front of another (a node's way to Redis) that can go mute one way: what its clients send is
# dropped from then on while what the server sends still reaches them, as for a node killed after it handled what
# came but before what it answered left.
import select
import shutil
import socket
import tempfile
import threading
from pathlib import Path


class MuteLink:
    def __init__(self, target):
        self.dir = Path(tempfile.mkdtemp(prefix="ymsgd-link-"))
        self.path = self.dir / "link.sock"
        self.target = str(target)
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(str(self.path))
        self.listener.listen(16)
        self.peer_of = {}  # each socket to the socket it forwards to
        self.clients = set()
        self.muted = False
        self.ending = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    @property
    def url(self):
        return f"unix://{self.path}"

    def mute(self):
        """From now on nothing a client sends reaches the server."""
        self.muted = True

    def unmute(self):
        """What clients send from now on reaches the server again."""
        self.muted = False

    def close(self):
        self.ending = True
        self.thread.join()
        for s in list(self.peer_of):
            s.close()
        self.listener.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def _drop(self, s):
        other = self.peer_of.pop(s, None)
        self.clients.discard(s)
        s.close()
        if other is not None:
            self.peer_of.pop(other, None)
            self.clients.discard(other)
            other.close()

    def _run(self):
        while not self.ending:
            ready, _, _ = select.select([self.listener, *self.peer_of], [], [], 0.05)
            for s in ready:
                if s is self.listener:
                    client, _ = s.accept()
                    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                    server.connect(self.target)
                    self.peer_of[client], self.peer_of[server] = server, client
                    self.clients.add(client)
                    continue
                if s not in self.peer_of:
                    continue  # dropped along with its pair in this round
                try:
                    data = s.recv(65536)
                except OSError:
                    data = b""
                if not data:
                    self._drop(s)
                elif not (self.muted and s in self.clients):
                    self.peer_of[s].sendall(data)
