# A scripted YMSG server that logs vornik in and then plays hostile input, for the fault tests.
"""Built on ymsgpeer's framing; everything here may break the rules of the wire on purpose.

`frame()` makes a packet with any magic, length field or payload. `HostileServer` accepts
one connection in a thread, answers the login (or not: `login=False` hands the script the
bare connection), waits for `go`, runs the script, and then keeps reading what vornik sends
until vornik closes, so that vornik is never blocked on a full socket.
"""

import socket
import struct
import threading
import time

import ymsgpeer
from ymsgpeer import SEP, K, encode_payload
from vornik_pty import challenge


def frame(service, payload=b"", status=0, session=0x1234, length=None, magic=b"YMSG", version=10):
    """A packet with any payload bytes; length overrides the header's length field."""
    if not isinstance(payload, bytes):
        payload = encode_payload(payload)
    assert length is not None or len(payload) <= 0xFFFF, "the payload does not fit in a packet"
    n = len(payload) if length is None else length
    return (magic + struct.pack(">HHHHiI", version, 0, n & 0xFFFF, service, status, session)
            + payload)


def pairs(*kv):
    """The payload of key/value pairs; keys and values may be bytes, str or numbers."""
    return encode_payload(kv)


def unterminated(*kv):
    """A payload whose last value lacks its separator."""
    return encode_payload(kv)[:-len(SEP)]


class Wire:
    """What a script may do to the connection."""

    def __init__(self, conn):
        self.conn = conn

    def send(self, data):
        self.conn.sock.sendall(data)

    def packet(self, service, kv=(), status=0, **kw):
        self.send(frame(service, pairs(*kv), status, **kw))

    def trickle(self, data, pause=0.002):
        """Sends data one byte at a time."""
        for b in data:
            self.conn.sock.sendall(bytes([b]))
            time.sleep(pause)

    def close(self):
        self.conn.closed = True
        self.conn.sock.close()

    def reset(self):
        self.conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.close()


def log_in(conn, buddies="Friends:bob\n", online=("bob",), me="alice"):
    """The server's side of a successful login with the buddy list and the online buddies."""
    challenge(conn)
    conn.send(ymsgpeer.SVC_LIST, 0, [(K.BUDDY_LIST, buddies), (K.LIST_OWNER, me)])
    kv = [(K.ACCOUNT, me), (K.ID, me), (K.COUNT, len(online))]
    for b in online:
        kv += [(K.BUDDY, b), (K.STATE, 0), (K.BUDDY_SESSION, 0), (K.IN_CHAT, 0), (K.FLAG, 1)]
    conn.send(ymsgpeer.SVC_LOGON, 0, kv)


class HostileServer:
    """A listening socket on an ephemeral loopback port whose first connection runs a script."""

    def __init__(self):
        self.srv = ymsgpeer.ScriptedServer()
        self.port = self.srv.port
        self.go = threading.Event()       # set by the test when vornik is ready for the input
        self.played = threading.Event()   # set when the script has run
        self.closed = threading.Event()   # set when vornik closed its end
        self.error = None
        self.received = []

    def serve(self, script, login=True, **login_kw):
        def run():
            try:
                conn = self.srv.accept(timeout=30)
                if login:
                    log_in(conn, **login_kw)
                self.go.wait(30)
                script(Wire(conn))
                self.played.set()
                self._drain(conn)
            except Exception as e:  # noqa: BLE001  the test reports it
                self.error = e
            finally:
                self.played.set()
                self.closed.set()
        t = threading.Thread(target=run, daemon=True)
        t.start()
        return t

    def _drain(self, conn):
        deadline = time.monotonic() + 60
        while not conn.closed and time.monotonic() < deadline:
            try:
                conn.expect(ymsgpeer.SVC_LOGOFF, timeout=0.5)
                self.received.append(ymsgpeer.SVC_LOGOFF)
            except TimeoutError:
                continue
            except (ymsgpeer.ConnectionClosed, OSError, ymsgpeer.ProtocolError):
                return

    def close(self):
        self.srv.close()
