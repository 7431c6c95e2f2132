# vornik in a real pseudo-terminal, its screen read back through the pyte terminal emulator.
"""The harness of the client's end-to-end tests.

`Vornik` starts the program on the slave side of a fresh pty (its own session, the slave as
its controlling terminal), feeds everything that comes out of the master side into a
pyte screen from a reader thread, and offers typing, control keys, waits on the screen,
cell attributes and the exit status. Every wait has a deadline and fails with a dump of the
screen and of the last raw output.
"""

import fcntl
import os
import re
import select
import signal
import struct
import subprocess
import termios
import threading
import time
from dataclasses import dataclass
from pathlib import Path

import pyte
import pytest

import ymsgpeer
from ymsgpeer import K

# The Linux console's terminfo: 8 colours and no capabilities pyte lacks (xterm's terminfo has
# REP and SU/SD, which pyte does not know, so repeated characters would go missing).
TERM = "linux"
# How long a wait for what must come gives up: enough for a busy two-core machine, where a
# sanitizer build runs beside other tests. A wait that succeeds returns as soon as it can.
PATIENCE = 30

# The command prompt at the start of a row, and a row that is the prompt alone.
PROMPT = re.compile(r"^Vornik \$", re.M)
PROMPT_ROW = re.compile(r"^Vornik \$$", re.M)

LIBFAKETIME = next((p for p in (Path("/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"),
                                Path("/usr/lib/aarch64-linux-gnu/faketime/libfaketime.so.1"),
                                Path("/usr/lib/faketime/libfaketime.so.1")) if p.exists()), None)

SANITIZER_MARKERS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:")

# What the keys send on a Linux console (TERM above).
KEYS = {
    "enter": b"\r",
    "tab": b"\t",
    "backspace": b"\x7f",
    "escape": b"\x1b",
    "up": b"\x1b[A",
    "down": b"\x1b[B",
    "right": b"\x1b[C",
    "left": b"\x1b[D",
    "delete": b"\x1b[3~",
}


def key_bytes(name):
    """'enter', 'up', ... ; 'ctrl-x' for a control character; 'alt-x' for Escape and x."""
    low = name.lower()
    if low in KEYS:
        return KEYS[low]
    if low.startswith("ctrl-") and len(low) == 6:
        return bytes([ord(low[5].upper()) & 0x1F])
    if low.startswith("alt-"):
        rest = name[4:]      # the letter's case counts: alt-S is Escape and a capital S
        return b"\x1b" + (KEYS[rest.lower()] if rest.lower() in KEYS else rest.encode())
    raise ValueError(f"unknown key {name!r}")


@dataclass(frozen=True)
class Cell:
    char: str
    fg: str
    bg: str
    bold: bool
    reverse: bool


def attrs(cells, blanks=False):
    """The set of (fg, bg, bold, reverse) the cells carry, blanks left out unless asked for."""
    return {(c.fg, c.bg, c.bold, c.reverse) for c in cells if blanks or c.char.strip()}


def settings_text(**values):
    """The settings file for the given keys, one KEY=value line each, in the order given."""
    return "".join(f"{k}={v}\n" for k, v in values.items())


class Vornik:
    """One vornik process on a pty of its own."""

    def __init__(self, binary, home, args=(), cols=80, rows=24, faketime=None, env=None, term=TERM):
        self.binary = str(binary)
        self.home = Path(home)
        self.screen = pyte.Screen(cols, rows)
        self.stream = pyte.ByteStream(self.screen)
        self.raw = bytearray()
        self.lock = threading.Condition()
        self.master, self.slave = os.openpty()
        self._set_size(cols, rows)
        # The pty as the child finds it, to compare with what it leaves behind.
        self.initial_mode = termios.tcgetattr(self.slave)
        e = {k: v for k, v in os.environ.items() if not k.startswith(("LC_", "FAKETIME"))}
        e.pop("LD_PRELOAD", None)
        e.update(HOME=str(self.home), TERM=term, LANG="C.UTF-8", LC_ALL="C.UTF-8")
        for k in ("COLUMNS", "LINES"):  # curses is to ask the pty
            e.pop(k, None)
        if faketime:
            if LIBFAKETIME is None:
                pytest.skip("libfaketime (Debian package faketime) is not installed")
            e.update(LD_PRELOAD=str(LIBFAKETIME), FAKETIME=faketime, FAKETIME_NO_CACHE="1")
            # A sanitizer build wants its runtime first; the preloaded clock is harmless to it.
            e["ASAN_OPTIONS"] = ":".join(filter(None, [e.get("ASAN_OPTIONS"),
                                                       "verify_asan_link_order=0"]))
        e.update(env or {})
        self.env = e
        slave = self.slave

        def child_setup():
            os.setsid()
            fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
            # As on a terminal of its own, whatever started pytest: a shell ignores these two
            # signals in a command it puts in the background, and the child would inherit that.
            for sig in (signal.SIGINT, signal.SIGQUIT):
                signal.signal(sig, signal.SIG_DFL)

        self.proc = subprocess.Popen([self.binary, *map(str, args)], stdin=slave, stdout=slave,
                                     stderr=slave, env=e, cwd=str(self.home),
                                     preexec_fn=child_setup, close_fds=True)
        self.pid = self.proc.pid
        # The slave stays open here too: the reader then never sees the end of the terminal
        # before it has read all the child wrote, and the mode it leaves can still be read.
        self._stop = False
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self.returncode = None

    # ---- the terminal side ------------------------------------------------------------

    def _set_size(self, cols, rows):
        fcntl.ioctl(self.master, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))

    def _read(self):
        while not self._stop:
            try:
                ready, _, _ = select.select([self.master], [], [], 0.05)
                if not ready:
                    continue
                data = os.read(self.master, 65536)
            except (OSError, ValueError):
                return
            if not data:
                return
            with self.lock:
                self.raw += data
                self.stream.feed(data)
                self.lock.notify_all()

    def send(self, data):
        if isinstance(data, str):
            data = data.encode("utf-8")
        os.write(self.master, data)

    def type(self, text):
        """Types text as it is (no Enter)."""
        self.send(text)

    def key(self, *names):
        for name in names:
            self.send(key_bytes(name))

    def line(self, text):
        """Types text and Enter."""
        self.send(text.encode("utf-8") + KEYS["enter"])

    def resize(self, cols, rows):
        """A new window size; the kernel sends SIGWINCH to the foreground process group."""
        with self.lock:
            self.screen.resize(rows, cols)
        self._set_size(cols, rows)

    def mode(self):
        """The pty's current termios mode (the child and the parent share it)."""
        return termios.tcgetattr(self.slave)

    # ---- reading the screen -----------------------------------------------------------

    def display(self):
        """The screen's rows, blanks up to the right margin included."""
        with self.lock:
            return list(self.screen.display)

    def rows(self):
        """The screen's rows, their trailing blanks taken off."""
        return [r.rstrip() for r in self.display()]

    def text(self):
        with self.lock:
            return self._text_locked()

    def output(self, since=0):
        """What the program wrote from byte since on, decoded, escape sequences left in."""
        with self.lock:
            return bytes(self.raw[since:]).decode("utf-8", "replace")

    def written(self, since=0):
        """As output, in the lines the program wrote (the pty turns each \\n into \\r\\n)."""
        return self.output(since).replace("\r\n", "\n")

    def cursor(self):
        with self.lock:
            return self.screen.cursor.y, self.screen.cursor.x

    def row(self, y):
        """The cells of one screen row."""
        with self.lock:
            line = self.screen.buffer[y]
            return [Cell(c.data, c.fg, c.bg, c.bold, c.reverse)
                    for c in (line[x] for x in range(self.screen.columns))]

    def find(self, text):
        """(row, column) of the last occurrence of text on the screen, or None."""
        rows = self.display()
        for y in range(len(rows) - 1, -1, -1):
            x = rows[y].find(text)
            if x >= 0:
                return y, x
        return None

    def cells(self, text):
        """The cells of the last occurrence of text (text must stand on one row)."""
        at = self.find(text)
        assert at is not None, f"{text!r} is not on the screen\n{self.dump()}"
        y, x = at
        return self.row(y)[x:x + len(text)]

    def attrs(self, text):
        """The set of (fg, bg, bold, reverse) the cells of text carry, blanks left out."""
        return attrs(self.cells(text))

    def ever_shown(self, start, texts):
        """Which of texts stood on some row at some moment since byte start of the output. The
        output is played again on a screen of its own, which is looked at before each escape
        sequence."""
        with self.lock:
            raw = bytes(self.raw)
        screen = pyte.Screen(self.screen.columns, self.screen.lines)
        stream = pyte.ByteStream(screen)
        stream.feed(raw[:start])
        wanted, seen = set(texts), set()
        pieces = raw[start:].split(b"\x1b")
        screen.dirty.clear()
        for i, piece in enumerate(pieces):
            stream.feed((b"\x1b" if i else b"") + piece)
            for y in screen.dirty:
                line = screen.buffer[y]
                row = "".join(line[x].data for x in range(screen.columns))
                seen.update(t for t in wanted if t in row)
            screen.dirty.clear()
        return seen

    def dump(self):
        rows = self.display()
        y, x = self.cursor()
        out = [f"--- screen {self.screen.columns}x{self.screen.lines}, cursor at row {y} column {x}, "
               f"process {'running' if self.proc.poll() is None else f'exited {self.proc.returncode}'}"]
        out += [f"{i:2}|{r}|" for i, r in enumerate(rows)]
        tail = bytes(self.raw[-1500:])
        out.append(f"--- last {len(tail)} bytes of output:\n{tail!r}")
        return "\n".join(out)

    # ---- waiting ----------------------------------------------------------------------

    def wait_for(self, what=None, where="screen", *, attrs=None, cursor=None, gone=False,
                 since=0, timeout=PATIENCE):
        """Waits until what stands where; the match of a regex, else True. After timeout
        seconds the test fails with the screen and the last output.

        where:
          "screen"   a row holds the text (blanks up to the right margin included); a compiled
                     regex is searched in the rows with their trailing blanks taken off, joined
                     by newlines, the blank rows at the bottom left off (so "$" can mean "the
                     last row");
          "wrapped"  the text, which may run on over several full rows (the rows read as one);
          "cursor"   the cursor's row reads the text (or matches the regex) up to the cursor,
                     and nothing stands behind the cursor;
          "output"   what the program wrote from byte since on holds the bytes (or the regex);
          a number   for a list of texts: the rows from that one down read them, trailing
                     blanks aside.
        attrs: every inked cell of the text carries one of these (fg, bg, bold, reverse).
        cursor: the cursor stands at this (row, column) as well; without what, that alone.
        gone: waits until the text is no longer on the screen instead.
        """
        def check():
            found = self._look(what, where, since)
            if gone:
                found = not found
            if found and attrs is not None:
                inked = self.attrs(what)
                found = found if inked and inked <= attrs else False
            if found and cursor is not None:
                found = found if (self.screen.cursor.y, self.screen.cursor.x) == cursor else False
            return found
        return self._wait(self._describe(what, where, attrs, cursor, gone, since), check, timeout)

    def _look(self, what, where, since):
        """Whether what stands where (a regex: its match), looked at once with the lock held."""
        if what is None:
            return True
        regex = isinstance(what, re.Pattern)
        if where == "output":
            raw = bytes(self.raw[since:])
            return what.search(raw) if regex else what in raw
        if where == "cursor":
            line, x = self.screen.buffer[self.screen.cursor.y], self.screen.cursor.x
            if any(line[c].data.strip() for c in range(x, self.screen.columns)):
                return None
            typed = "".join(line[c].data for c in range(x))
            return what.fullmatch(typed) if regex else typed == what
        if isinstance(where, int):
            shown = [r.rstrip() for r in self.screen.display[where:where + len(what)]]
            return shown == [r.rstrip() for r in what]
        if regex:
            return what.search(self._text_locked())
        if where == "wrapped":
            return what in "".join(self.screen.display)
        return any(what in r for r in self.screen.display)

    @staticmethod
    def _describe(what, where, attrs, cursor, gone, since):
        """The condition wait_for waits for, in words, for its failure message."""
        said = []
        if what is not None:
            shown = f"/{what.pattern}/" if isinstance(what, re.Pattern) else repr(what)
            place = {"screen": "on the screen", "wrapped": "on the screen, maybe wrapped",
                     "cursor": "on the cursor's row, the cursor behind it",
                     "output": f"in the output from byte {since} on"}.get(where)
            if gone:
                place = "to leave the screen"
            said.append(f"{shown} {place or f'in the rows from {where} down'}"
                        + (f" in {sorted(attrs)}" if attrs is not None else ""))
        if cursor is not None:
            said.append(f"the cursor at row {cursor[0]} column {cursor[1]}")
        return ", ".join(said)

    def _wait(self, what, check, timeout):
        deadline = time.monotonic() + timeout
        with self.lock:
            while True:
                value = check()
                if value:
                    return value
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self.lock.wait(min(left, 0.1))
        pytest.fail(f"timed out after {timeout}s waiting for {what}\n{self.dump()}")

    def wait_quiet(self, quiet=0.3, timeout=10):
        """Waits until no output has come for quiet seconds."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                n = len(self.raw)
            time.sleep(quiet)
            with self.lock:
                if len(self.raw) == n:
                    return
        pytest.fail(f"output did not settle within {timeout}s\n{self.dump()}")

    def _text_locked(self):
        # Blank rows below the last written one are left off, so "$" can mean "the last row".
        return "\n".join(line.rstrip() for line in self.screen.display).rstrip("\n")

    def wait_exit(self, timeout=PATIENCE):
        """The exit status (negative: the signal that ended it); fails after the deadline."""
        try:
            self.returncode = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            dump = self.dump()
            self.kill()
            pytest.fail(f"vornik did not exit within {timeout}s\n{dump}")
        self.wait_quiet(0.1)     # lets the reader take what is still buffered in the pty
        return self.returncode

    def running(self):
        return self.proc.poll() is None

    def signal(self, sig):
        os.kill(self.pid, sig)

    def kill(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.pid, signal.SIGKILL)
            except OSError:
                pass
            self.proc.wait()

    def close(self):
        self.kill()
        self._stop = True
        self._reader.join(2)
        for fd in (self.master, self.slave):
            try:
                os.close(fd)
            except OSError:
                pass


# ---- a server played by the test --------------------------------------------------------

class ScriptedLogin:
    """A listening socket whose first connection is handled by a script, in a thread."""

    def __init__(self):
        self.srv = ymsgpeer.ScriptedServer()
        self.port = self.srv.port
        self.go = threading.Event()     # set: serve_session's script goes on after the login

    def serve(self, script):
        def run():
            try:
                script(self.srv.accept(timeout=10))
            except Exception:  # noqa: BLE001  the test sees the outcome on vornik's screen
                pass
        t = threading.Thread(target=run, daemon=True)
        t.start()
        return t

    def serve_session(self, after_login=None, buddies="Friends:bob\n", online=()):
        """Logs alice in with the buddy list (None: no list at all) and the ids online; once go
        is set runs after_login(conn), if any; then waits for alice to log off."""
        def script(conn):
            challenge(conn)
            if buddies is not None:
                conn.send(ymsgpeer.SVC_LIST, 0, [(K.BUDDY_LIST, buddies), (K.LIST_OWNER, "alice")])
            online_list(conn, online)
            if after_login:
                self.go.wait(15)
                after_login(conn)
            conn.expect(ymsgpeer.SVC_LOGOFF, timeout=20)
        return self.serve(script)

    def close(self):
        self.go.set()
        self.srv.close()


def challenge(conn, auth_type=0):
    """The server's side of the login up to the client's answer, which it returns."""
    conn.expect(ymsgpeer.SVC_VERIFY)
    conn.send(ymsgpeer.SVC_VERIFY, 1)
    auth = conn.expect(ymsgpeer.SVC_AUTH)
    conn.session = 0x1234
    conn.send(ymsgpeer.SVC_AUTH, 1, [(K.ID, auth.get(K.ID)), (K.CHALLENGE, "WC1N_zGuT1qvSoVCaLLD7g--"),
                                     (K.AUTH_TYPE, auth_type)])
    if auth_type not in (0, "0"):
        return None
    return conn.expect(ymsgpeer.SVC_AUTHRESP)


def online_list(conn, ids):
    """The LOGON packet that ends alice's login, with the given buddies online."""
    pairs = [(K.ACCOUNT, "alice"), (K.ID, "alice"), (K.COUNT, len(ids))]
    for b in ids:
        pairs += [(K.BUDDY, b), (K.STATE, 0), (K.BUDDY_SESSION, 0), (K.IN_CHAT, 0), (K.FLAG, 1)]
    conn.send(ymsgpeer.SVC_LOGON, 0, pairs)


# ---- fixtures -----------------------------------------------------------------------------

class Session:
    """A test's vornik processes, the server they use and the settings file they read."""

    def __init__(self, binary, home, server):
        self.binary = binary
        self.home = home
        self.server = server
        self.started = []

    @property
    def conf(self):
        return self.home / ".vornik.conf"

    def write_conf(self, text):
        self.conf.write_text(text)
        self.conf.chmod(0o600)

    def account(self, id="alice", password="secret"):
        self.server.useradd(id, password)
        return id, password

    def settings(self, id="alice", password="secret", **more):
        """A settings file for this test's server; id or password None leaves YA or PW out."""
        values = {} if id is None else {"YA": id}
        if password is not None:
            values["PW"] = password
        values.update(PORT=self.server.port, HOST="127.0.0.1")
        values.update(more)
        self.write_conf(settings_text(**values))

    def start(self, *args, **kw):
        v = Vornik(self.binary, self.home, args, **kw)
        self.started.append(v)
        return v

    def login(self, id="alice", password="secret", **kw):
        """An account, its settings file, and vornik logged in at the prompt."""
        self.account(id, password)
        self.settings(id, password)
        v = self.start(**kw)
        v.wait_for(PROMPT, timeout=15)
        return v

    def close(self, failed):
        """Ends every process; the sanitizer reports any of them wrote."""
        problems = []
        for v in self.started:
            v.close()
            out = v.output()
            found = [m for m in SANITIZER_MARKERS if m in out]
            if failed or found:
                print(v.dump())
            problems += [f"{m!r} in the output of vornik {v.pid}" for m in found]
        return problems


def _session(request, binary, home, server):
    s = Session(binary, home, server)
    yield s
    rep = getattr(request.node, "rep_call", None)
    problems = s.close(rep is None or rep.failed)
    if problems:
        pytest.fail("; ".join(problems))


@pytest.fixture
def vk(request, vornik_binary, home, server):
    """vornik's side of a test: a HOME, the test's ymsgd, and the processes started."""
    yield from _session(request, vornik_binary, home, server)


def serving(vk, srv):
    """For a fixture: a server played by the test and alice's settings file naming it; the
    server closed after the test."""
    vk.settings("alice", "secret", PORT=srv.port)
    yield srv
    srv.close()


@pytest.fixture
def scripted(vk):
    """A ScriptedLogin for the test's vornik."""
    yield from serving(vk, ScriptedLogin())


@pytest.fixture
def vk_local(request, vornik_binary, home):
    """As vk, for what runs before any connection (--help, the wizard): no server."""
    yield from _session(request, vornik_binary, home, None)
