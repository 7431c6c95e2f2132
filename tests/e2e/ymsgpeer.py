# A small YMSG client (and scripted server) in pure Python, for end-to-end tests.
"""Framing, Y64 and the auth type 0 responses, written independently of ymsg/.

Values in decoded packets are str, decoded from UTF-8 with surrogateescape, so that
any byte sequence survives a decode/encode round trip.
"""

import base64
import hashlib
import re
import select
import socket
import subprocess
import time
import warnings
from dataclasses import dataclass, field
from pathlib import Path

SVC_LOGON = 0x01
SVC_LOGOFF = 0x02
SVC_ISAWAY = 0x03
SVC_ISBACK = 0x04
SVC_MESSAGE = 0x06
SVC_USERSTAT = 0x0A
SVC_NEWMAIL = 0x0B
SVC_NEWCONTACT = 0x0F
SVC_PING = 0x12
SVC_SYSMESSAGE = 0x14
SVC_NOTIFY = 0x4B
SVC_VERIFY = 0x4C
SVC_AUTHRESP = 0x54
SVC_LIST = 0x55
SVC_AUTH = 0x57
SVC_ADDBUDDY = 0x83
SVC_REMBUDDY = 0x84
SVC_REJECTCONTACT = 0x86
SVC_KEEPALIVE = 0x8A
SVC = {name[4:]: value for name, value in globals().items() if name.startswith("SVC_")}
SVC_NAME = {v: k for k, v in SVC.items()}

KEYS_H = Path(__file__).resolve().parents[2] / "ymsg" / "keys.h"


class K:
    """The payload's field keys, named as in ymsg/keys.h (kSender there is K.SENDER here)."""


def _read_keys(path):
    """{"SENDER": 4, ...} from the enum lines of path; raises when there are none."""
    try:
        text = path.read_text()
    except OSError as e:
        raise RuntimeError(f"cannot read the field keys from {path}: {e}") from e
    found = {}
    for name, value in re.findall(r"^\s*k([A-Z]\w*)\s*=\s*(\d+)\s*,", text, re.M):
        found[re.sub(r"(?<=[a-z0-9])(?=[A-Z])", "_", name).upper()] = int(value)
    if not found:
        raise RuntimeError(f"no field keys found in {path}")
    return found


for _name, _value in _read_keys(KEYS_H).items():
    setattr(K, _name, _value)

HEADER = 20
SEP = b"\xc0\x80"
STATUS_MESSAGE_OUT = 0x5A55AA56
STATUS_TYPING = 0x16
STATUS_NOT_SENT = 2  # a MESSAGE answered: it did not get sent
STATE_OFFLINE = 0x5A55AA56


class ProtocolError(Exception):
    """The byte stream is not YMSG (bad magic, malformed payload)."""


class ConnectionClosed(Exception):
    """The other side closed the connection while a packet was awaited."""


class LoginFailed(Exception):
    def __init__(self, code, url=None):
        super().__init__(f"login failed with code {code}" + (f" ({url})" if url else ""))
        self.code = code
        self.url = url


def _b(text):
    return text if isinstance(text, bytes) else str(text).encode("utf-8", "surrogateescape")


def _s(raw):
    return raw.decode("utf-8", "surrogateescape")


class Fields(dict):
    """One group of decoded pairs; looked up by a key's number (K.TEXT) or its text ("14")."""

    def __getitem__(self, key):
        return super().__getitem__(str(key))

    def __contains__(self, key):
        return super().__contains__(str(key))

    def get(self, key, default=None):
        return super().get(str(key), default)


@dataclass
class Packet:
    service: int
    status: int = 0
    session: int = 0
    pairs: list = field(default_factory=list)
    version: int = 10
    vendor: int = 0
    raw: bytes = b""

    def get(self, key, default=None):
        key = str(key)
        for k, v in self.pairs:
            if k == key:
                return v
        return default

    def all(self, key):
        key = str(key)
        return [v for k, v in self.pairs if k == key]

    def groups(self, start_key):
        """Splits the pairs into groups, each starting at an occurrence of start_key."""
        start_key = str(start_key)
        out = []
        for k, v in self.pairs:
            if k == start_key:
                out.append([])
            if out:
                out[-1].append((k, v))
        return [Fields(g) for g in out]

    def __str__(self):
        name = SVC_NAME.get(self.service, hex(self.service))
        return f"{name}(status={self.status}, session={self.session:#x}, {self.pairs})"


def encode_payload(pairs):
    return b"".join(_b(k) + SEP + _b(v) + SEP for k, v in pairs)


def decode_payload(payload):
    if not payload:
        return []
    if not payload.endswith(SEP):
        raise ProtocolError(f"payload does not end with a separator: {payload[-8:]!r}")
    fields = payload[:-2].split(SEP)
    if len(fields) % 2:
        raise ProtocolError(f"odd number of fields ({len(fields)})")
    pairs = []
    for k, v in zip(fields[0::2], fields[1::2]):
        if not k.isdigit():
            raise ProtocolError(f"key is not a decimal number: {k!r}")
        pairs.append((_s(k), _s(v)))
    return pairs


def encode(service, status=0, session=0, pairs=(), version=10, vendor=0):
    payload = encode_payload(pairs)
    if len(payload) > 0xFFFF:
        raise ValueError(f"payload of {len(payload)} bytes does not fit in a packet")
    return (b"YMSG" + version.to_bytes(2, "big") + vendor.to_bytes(2, "big")
            + len(payload).to_bytes(2, "big") + service.to_bytes(2, "big")
            + (status & 0xFFFFFFFF).to_bytes(4, "big") + session.to_bytes(4, "big")
            + payload)


class Decoder:
    """Stream decoder: feed() bytes, next() gives a Packet or None when more is needed."""

    def __init__(self):
        self.buf = bytearray()

    def feed(self, data):
        self.buf += data

    def next(self):
        if len(self.buf) < HEADER:
            if self.buf and not b"YMSG".startswith(bytes(self.buf[:4])):
                raise ProtocolError(f"bad magic {bytes(self.buf[:4])!r}")
            return None
        head = bytes(self.buf[:HEADER])
        if head[:4] != b"YMSG":
            raise ProtocolError(f"bad magic {head[:4]!r}")
        length = int.from_bytes(head[8:10], "big")
        if len(self.buf) < HEADER + length:
            return None
        raw = bytes(self.buf[:HEADER + length])
        del self.buf[:HEADER + length]
        status = int.from_bytes(head[12:16], "big", signed=True)
        return Packet(service=int.from_bytes(head[10:12], "big"), status=status,
                      session=int.from_bytes(head[16:20], "big"),
                      pairs=decode_payload(raw[HEADER:]),
                      version=int.from_bytes(head[4:6], "big"),
                      vendor=int.from_bytes(head[6:8], "big"), raw=raw)


# --- Y64 and authentication -------------------------------------------------------

_Y64 = bytes.maketrans(b"+/=", b"._-")


def y64(data):
    return base64.b64encode(data).translate(_Y64).decode("ascii")


def md5crypt(password, salt="_2S43d5f"):
    """The Unix $1$ crypt, from the system's crypt(3), or openssl where that is missing."""
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            import crypt  # deprecated module, imported only here
    except ImportError:
        return md5crypt_openssl(password, salt)
    out = crypt.crypt(password, f"$1${salt}$")
    return out if out and out.startswith(f"$1${salt}$") else md5crypt_openssl(password, salt)


def md5crypt_openssl(password, salt="_2S43d5f"):
    res = subprocess.run(["openssl", "passwd", "-1", "-salt", salt, "-stdin"],
                         input=_b(password) + b"\n", capture_output=True, check=True)
    return res.stdout.decode().strip()


def hash_p(password):
    return y64(hashlib.md5(_b(password)).digest())


def hash_c(password):
    return y64(hashlib.md5(md5crypt(password).encode()).digest())


def auth_order(challenge):
    """The sv value and the checksum character of a challenge."""
    s = _b(challenge)
    sv = s[15] % 8 % 5
    index = {0: 7, 1: 9, 2: 15, 3: 1, 4: 3}[sv]
    return sv, s[s[index] % 16:s[index] % 16 + 1]


def auth_responses(user, password, challenge):
    """(resp6, resp96) for auth type 0."""
    s, u = _b(challenge), _b(user)
    sv, chk = auth_order(challenge)

    def resp(h):
        h = h.encode()
        body = {0: h + u + s, 1: u + s + h, 2: s + h + u, 3: u + h + s, 4: h + s + u}[sv]
        return y64(hashlib.md5(chk + body).digest())

    return resp(hash_p(password)), resp(hash_c(password))


# --- connections ------------------------------------------------------------------

@dataclass
class Record:
    direction: str  # "out" (we sent) or "in" (we received)
    raw: bytes
    packet: Packet = None
    time: float = 0.0


class Connection:
    """One YMSG byte stream over a blocking socket, used by both sides."""

    def __init__(self, sock, name="peer"):
        self.sock = sock
        self.name = name
        self.decoder = Decoder()
        self.pending = []       # received, not yet taken by expect()
        self.packets = []       # every Record, both directions, in order
        self.session = 0
        self.closed = False

    # sending
    def send_bytes(self, data):
        self.packets.append(Record("out", bytes(data), None, time.monotonic()))
        self.sock.sendall(data)

    def send(self, service, status=0, pairs=(), session=None, version=10, vendor=0):
        raw = encode(service, status, self.session if session is None else session,
                     pairs, version, vendor)
        pkt = Decoder()
        pkt.feed(raw)
        self.packets.append(Record("out", raw, pkt.next(), time.monotonic()))
        self.sock.sendall(raw)

    def send_raw(self, service, status=0, pairs=()):
        self.send(service, status, pairs)

    # receiving
    def _read(self, deadline):
        """Reads once, decoding whole packets into pending; False on timeout."""
        if self.closed:
            raise ConnectionClosed(f"{self.name}: connection closed; unread: {self._seen()}")
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        ready, _, _ = select.select([self.sock], [], [], left)
        if not ready:
            return False
        try:
            data = self.sock.recv(65536)
        except ConnectionResetError:
            data = b""
        if not data:
            self.closed = True
            raise ConnectionClosed(f"{self.name}: connection closed; unread: {self._seen()}")
        self.decoder.feed(data)
        while (pkt := self.decoder.next()) is not None:
            self.packets.append(Record("in", pkt.raw, pkt, time.monotonic()))
            self.pending.append(pkt)
        return True

    def _seen(self):
        return "\n  " + "\n  ".join(str(p) for p in self.pending) if self.pending else "nothing"

    def expect(self, service, pred=None, timeout=5):
        """The next received packet of service (a number or a list) matching pred."""
        services = {service} if isinstance(service, int) else set(service)
        deadline = time.monotonic() + timeout
        scanned = 0
        while True:
            for i in range(scanned, len(self.pending)):
                p = self.pending[i]
                if p.service in services and (pred is None or pred(p)):
                    return self.pending.pop(i)
            scanned = len(self.pending)
            if not self._read(deadline):
                names = [SVC_NAME.get(s, hex(s)) for s in services]
                raise TimeoutError(f"{self.name}: no {names} within {timeout}s; "
                                   f"received meanwhile: {self._seen()}")

    def expect_none(self, service, pred=None, within=0.5):
        """Asserts that no matching packet arrives within the given time."""
        try:
            p = self.expect(service, pred, within)
        except TimeoutError:
            return
        raise AssertionError(f"{self.name}: unexpected {p}")

    def wait_closed(self, timeout=5):
        """Reads (buffering packets) until the other side closes; TimeoutError if not."""
        deadline = time.monotonic() + timeout
        try:
            while True:
                if not self._read(deadline) and time.monotonic() >= deadline:
                    raise TimeoutError(f"{self.name}: still open after {timeout}s; "
                                       f"received: {self._seen()}")
        except ConnectionClosed:
            return

    def close(self):
        self.closed = True
        try:
            self.sock.close()
        except OSError:
            pass


class Peer(Connection):
    """A YMSG client: connects, logs in, and sends what a messenger client sends."""

    def __init__(self, host="127.0.0.1", port=5050, timeout=5, name=None, rcvbuf=None, source=None):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:  # a slow reader: set before connecting, so the window stays small
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        if source:  # another loopback address, as another machine would have
            sock.bind((source, 0))
        sock.settimeout(timeout)
        sock.connect((host, port))
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        super().__init__(sock, name or f"peer@{port}")
        self.id = None
        self.list_text = ""
        self.ignored = []
        self.identities = []
        self.cookies = []

    @classmethod
    def login(cls, host, port, id, password, state=0, timeout=5, rcvbuf=None, source=None):
        """A logged-in Peer; raises LoginFailed(code) when the server refuses."""
        peer = cls(host, port, timeout, name=id, rcvbuf=rcvbuf, source=source)
        try:
            code, url = peer.authenticate(id, password, state, timeout)
        except BaseException:
            peer.close()
            raise
        if code:
            peer.close()
            raise LoginFailed(code, url)
        return peer

    def authenticate(self, id, password, state=0, timeout=5):
        """Runs the login; (0, None) on success, (code, url) when refused.

        The packet that showed success (LIST or LOGON) stays unread for expect().
        """
        self.id = id
        self.send(SVC_VERIFY)
        self.expect(SVC_VERIFY, timeout=timeout)
        self.send(SVC_AUTH, 0, [(K.ID, id)])
        return self.answer_challenge(self.expect(SVC_AUTH, timeout=timeout), password, state, timeout)

    def answer_challenge(self, auth, password, state=0, timeout=5):
        """The rest of the login, given the server's AUTH; as authenticate()."""
        id = self.id
        if auth.get(K.AUTH_TYPE, "0") not in ("0", ""):
            raise ProtocolError(f"auth type {auth.get(K.AUTH_TYPE)} is not supported")
        challenge = auth.get(K.CHALLENGE)
        if challenge is None or len(_b(challenge)) < 16:
            raise ProtocolError(f"bad challenge in {auth}")
        self.session = auth.session
        resp6, resp96 = auth_responses(id, password, challenge)
        self.send(SVC_AUTHRESP, state,
                  [(K.ACCOUNT, id), (K.RESPONSE6, resp6), (K.RESPONSE96, resp96), (K.LOGIN_ID, id),
                   (K.ID, id), (K.CLIENT_VERSION, "ymsgpeer")])
        first = self.expect([SVC_AUTHRESP, SVC_LIST, SVC_LOGON], timeout=timeout)
        if first.service == SVC_AUTHRESP:
            if first.status != -1:
                raise ProtocolError(f"unexpected {first}")
            return int(first.get(K.CODE, "-1")), first.get(K.URL)
        self.pending.insert(0, first)
        return 0, None

    def buddy_list(self, refresh=False, timeout=5):
        """{group: [buddy, ...]} in the order of the list text, from the next complete LIST."""
        if refresh:
            self.send(SVC_LIST)
        text, self.ignored, self.identities, self.cookies = "", [], [], []
        while True:
            p = self.expect(SVC_LIST, timeout=timeout)
            text += "".join(p.all(K.BUDDY_LIST))
            for key, dest in ((K.IGNORE_LIST, self.ignored), (K.IDENTITIES, self.identities)):
                for v in p.all(key):
                    dest.extend(x for x in v.split(",") if x)
            self.cookies.extend(p.all(K.COOKIE))
            if p.status != 5:
                break
        self.list_text = text
        groups = {}
        for line in text.split("\n"):
            if not line:
                continue
            group, _, buddies = line.partition(":")
            groups.setdefault(group, []).extend(b for b in buddies.split(",") if b)
        return groups

    def send_im(self, to, text):
        self.send(SVC_MESSAGE, STATUS_MESSAGE_OUT,
                  [(K.ID, self.id), (K.RECIPIENT, to), (K.TEXT, text), (K.UTF8, 1), (K.IMVIRONMENT, ";0"),
                   (K.IMVIRONMENT_FLAG, 0)])

    def set_away(self, state, text=None):
        pairs = [(K.STATE, state)]
        if text is not None:
            pairs.append((K.STATUS_TEXT, text))
        pairs.append((K.AWAY, 1 if state not in (0, 12) else 0))
        self.send(SVC_ISAWAY, state, pairs)

    def set_back(self):
        self.send(SVC_ISBACK, 0, [(K.STATE, 0)])

    def add_buddy(self, buddy, group="Friends", text=""):
        self.send(SVC_ADDBUDDY, 0, [(K.ID, self.id), (K.BUDDY, buddy), (K.GROUP, group), (K.TEXT, text)])

    def remove_buddy(self, buddy, group="Friends"):
        self.send(SVC_REMBUDDY, 0, [(K.ID, self.id), (K.BUDDY, buddy), (K.GROUP, group)])

    def typing(self, to, on=True):
        self.send(SVC_NOTIFY, STATUS_TYPING,
                  [(K.NOTIFY_KIND, "TYPING"), (K.ID, self.id), (K.TEXT, " "), (K.FLAG, 1 if on else 0),
                   (K.RECIPIENT, to)])

    def keepalive(self):
        self.send(SVC_KEEPALIVE, 0, [(K.ACCOUNT, self.id)])

    def bounces(self):
        """(recipient, text, reason) of the messages answered as not sent, among those received so far;
        taken out of pending."""
        found = [p for p in self.pending if p.service == SVC_MESSAGE and p.status == STATUS_NOT_SENT]
        for p in found:
            self.pending.remove(p)
        return [(p.get(K.RECIPIENT), p.get(K.TEXT), p.get(K.ERROR)) for p in found]

    def round_trip(self, timeout=5):
        """A KEEPALIVE answered: everything sent before it has been handled."""
        self.keepalive()
        return self.expect(SVC_KEEPALIVE, timeout=timeout)

    def logoff(self):
        self.send(SVC_LOGOFF)
        self.close()


class ScriptedServer:
    """Listens on an ephemeral loopback port; a test accepts and scripts each connection."""

    def __init__(self, host="127.0.0.1"):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, 0))
        self.sock.listen(8)
        self.host, self.port = self.sock.getsockname()
        self.connections = []

    def accept(self, timeout=5):
        ready, _, _ = select.select([self.sock], [], [], timeout)
        if not ready:
            raise TimeoutError(f"no connection to port {self.port} within {timeout}s")
        sock, _ = self.sock.accept()
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        conn = Connection(sock, name=f"server@{self.port}")
        self.connections.append(conn)
        return conn

    def close(self):
        for c in self.connections:
            c.close()
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def closed_by_server(sock, deadline):
    """True once the server has closed sock (end of stream or reset) before the deadline."""
    while time.monotonic() < deadline:
        sock.settimeout(max(0.01, min(0.5, deadline - time.monotonic())))
        try:
            if sock.recv(65536) == b"":
                return True
        except socket.timeout:
            continue
        except ConnectionResetError:
            return True
    return False
