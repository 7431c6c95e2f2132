# vornik logged in to a hostile server: broken framing, hostile text and floods never crash, hang or mark the terminal.
import re
import signal
import time
from dataclasses import dataclass, field
from typing import Callable

import pytest

import ymsgpeer as y
from hostile_server import HostileServer, frame, pairs, unterminated
from vornik_pty import PROMPT, serving
from ymsgpeer import SEP, K

# What a connection's end or a protocol error is reported as, once.
ERROR_LINE = re.compile(r"Yahoo Error: [^\n]*(closed|lost|protocol error)[^\n]*|Yahoo read error[^\n]*")


def im(text, sender="bob", status=1, utf8=True, **kw):
    kv = [(K.RECIPIENT, "alice"), (K.SENDER, sender), (K.TEXT, text)] + ([(K.UTF8, 1)] if utf8 else [])
    return frame(y.SVC_MESSAGE, pairs(*kv), status, **kw)


def offline(*groups):
    """One MESSAGE status 5 with a group per (sender, text, time)."""
    kv = []
    for sender, text, when in groups:
        kv += [(K.OFFLINE_TAG, 6), (K.OFFLINE_TAG2, 6), (K.SENDER, sender), (K.RECIPIENT, "alice"),
               (K.TEXT, text), (K.TIME, when), (K.UTF8, 1)]
    return frame(y.SVC_MESSAGE, pairs(*kv), 5)


def presence_flood(n=3000):
    out = []
    for i in range(n):
        who = "bob" if i % 2 else f"stranger{i % 97}"
        svc, kv = [(y.SVC_LOGON, [(K.BUDDY, who), (K.STATE, 0), (K.BUDDY_SESSION, 0), (K.IN_CHAT, 0),
                                  (K.FLAG, 1)]),
                   (y.SVC_ISAWAY, [(K.BUDDY, who), (K.STATE, 99), (K.STATUS_TEXT, f"away {i}"),
                                   (K.AWAY, 1)]),
                   (y.SVC_ISBACK, [(K.BUDDY, who), (K.STATE, 0)]),
                   (y.SVC_LOGOFF, [(K.BUDDY, who), (K.STATE, 0), (K.FLAG, 0)])][i % 4]
        out.append(frame(svc, pairs(*kv)))
    return b"".join(out)


def long_list(n=10_000, per_packet=4000):
    """A buddy list of n ids in LIST packets of status 5, closed by one of status 0."""
    ids = [f"b{i:05d}" for i in range(n)]
    chunks = [ids[i:i + per_packet] for i in range(0, n, per_packet)]
    text = "Many:" + ",".join(ids) + "\n"
    # the list text (K.BUDDY_LIST) may be cut anywhere: cut it in the middle of ids
    parts = [text[i:i + 20000] for i in range(0, len(text), 20000)]
    assert len(parts) >= len(chunks) >= 2
    return b"".join(frame(y.SVC_LIST, pairs((K.BUDDY_LIST, p)), 5) for p in parts) + \
        frame(y.SVC_LIST, pairs((K.BUDDY_LIST, ""), (K.LIST_OWNER, "alice")), 0)


def endless_list():
    """LIST packets saying "more follows" past any sane buddy list size (9 MiB)."""
    chunk = frame(y.SVC_LIST, pairs((K.BUDDY_LIST, "G:" + "x" * 60000 + "\n")), 5)
    return chunk * 160


def garbage(n):
    return bytes((i * 37 + 11) % 256 for i in range(n)).replace(b"\xc0", b"\xc1")


C1_UTF8 = "\u009b2J\u009d0;owned\u009c\u0085\u0090x\u009c"
C1_RAW = b"\x9b2J\x9d0;owned\x9c\x85"


@dataclass
class Case:
    name: str
    script: Callable
    ends: bool = False          # the input ends the session (vornik exits on its own)
    stuck: bool = False         # the login never finishes: vornik waits until Ctrl-C
    shown: str = None           # a text the screen shows afterwards
    scrolls: bool = False       # the input may scroll "Logged in ..." off the screen
    login: dict = field(default_factory=dict)   # None: the script plays the whole login
    talk: bool = False          # the input comes while vornik is in message mode with bob


def send(*chunks):
    def script(w):
        for c in chunks:
            w.send(c)
    return script


def then_close(*chunks, reset=False):
    def script(w):
        for c in chunks:
            w.send(c)
        time.sleep(0.05)
        w.reset() if reset else w.close()
    return script


def challenge_only(w):
    w.conn.expect(y.SVC_VERIFY)
    w.send(frame(y.SVC_VERIFY, b"", 1, session=0))
    w.conn.expect(y.SVC_AUTH)
    w.send(frame(y.SVC_AUTH, pairs((K.ID, "alice"), (K.CHALLENGE, "WC1N_zGuT1qvSoVCaLLD7g--"),
                                   (K.AUTH_TYPE, 0)), 1))
    w.conn.expect(y.SVC_AUTHRESP)


def trickle(data):
    return lambda w: w.trickle(data)


LONG_ID = "l" * 300

CASES = [
    # framing
    Case("bad magic", send(im("x", magic=b"XMSG")), ends=True),
    Case("truncated header then close", then_close(b"YMSG\x00\x0a\x00"), ends=True),
    Case("truncated packet then close", then_close(im("cut short in the middle")[:31]), ends=True),
    Case("truncated packet then reset", then_close(im("cut short")[:25], reset=True), ends=True),
    Case("length field past the data", send(im("waits for the rest", length=2000))),
    Case("length 0 with garbage behind", send(frame(y.SVC_MESSAGE, b"", length=0)
                                              + b"garbage where a header should be"), ends=True),
    Case("huge length, few bytes", send(frame(y.SVC_MESSAGE, b"x" * 100, length=0xFFFF))),
    Case("huge length full of garbage", send(frame(y.SVC_MESSAGE, garbage(0xFFFF))), ends=True),
    Case("packet split byte by byte", trickle(im("one byte at a time") + im("and a second")),
         shown="and a second"),
    Case("header byte-swapped version", send(im("swapped version", version=0x0A00)),
         shown="swapped version"),
    # the key/value payload
    Case("key with no value separator", send(frame(y.SVC_MESSAGE, unterminated(
        (K.RECIPIENT, "alice"), (K.SENDER, "bob"), (K.TEXT, "no end")))), ends=True),
    Case("odd number of fields", send(frame(y.SVC_MESSAGE, b"4" + SEP + b"bob" + SEP + b"14" + SEP)),
         ends=True),
    Case("key not a number", send(frame(y.SVC_MESSAGE, pairs((b"four", "bob"), (K.TEXT, "x")))),
         ends=True),
    Case("repeated keys", send(frame(y.SVC_MESSAGE, pairs(
        (K.RECIPIENT, "alice"), (K.RECIPIENT, "carol"), (K.SENDER, "bob"), (K.SENDER, "mallory"),
        (K.TEXT, "first copy"), (K.TEXT, "second copy"), (K.UTF8, 1), (K.UTF8, 0)), 1),
        im("after repeats")), shown="after repeats"),
    Case("empty keys and values", send(frame(y.SVC_MESSAGE, SEP * 8, 1),
                                       frame(y.SVC_ISAWAY, pairs((K.BUDDY, ""), (K.STATE, ""),
                                                                 (K.STATUS_TEXT, ""))),
                                       im("after empties")), ends=True),
    Case("presence count not matching", send(frame(y.SVC_LOGON, pairs(
        (K.COUNT, 1000), (K.BUDDY, "bob"), (K.STATE, "not a number"), (K.BUDDY, "carol"),
        (K.AWAY, "x"))), im("after count")),
         shown="after count"),
    Case("unknown services", send(*(frame(s, pairs((K.ID, "alice"), (K.SENDER, "bob"), (K.TEXT, "?")), st)
                                    for s, st in ((0x99, 0), (0xFFFF, -1), (0, 7), (0x7FFF, 5))),
                                  im("after unknown")), shown="after unknown"),
    Case("conference and chat services with nothing in them",
         send(*(frame(s, b"", st) for s in [*range(0x18, 0x21), 0x28, 0x29, 0x2A, 0x46, 0x50,
                                            *range(0x96, 0xA9)] for st in (0, -1, 1)),
              im("after conferences")), shown="after conferences"),
    # text from the server
    Case("64 KiB message from the partner in message mode", send(im("p" * 65000 + "END"),
                                                                  im("after the long one")),
         shown="after the long one", scrolls=True, talk=True),
    Case("escapes from the partner in message mode", send(
        im("part\x1b]0;owned\x07\x1b[2J\x1bc\u009b5;5H\x1b[5;5H"), im("partner done")),
         shown="partner done", talk=True),
    Case("invalid UTF-8 in a message", send(im(b"bad\xff\xfe\xc3(end")), shown="(end"),
    Case("invalid UTF-8 in an id", send(im("from a bad id", sender=b"b\xffo\xc3b")),
         shown="from a bad id"),
    Case("invalid UTF-8 in a status text", send(
        frame(y.SVC_ISAWAY, pairs((K.BUDDY, "bob"), (K.STATE, 99),
                                  (K.STATUS_TEXT, b"\xff\xfeaway\xed\xa0\x80"), (K.AWAY, 1))),
        im("after the status"))),
    Case("NUL bytes in a message", send(im("nul\x00in\x00side"))),
    # The line typed afterwards waits for the long one to be shown: typed sooner, its answer would
    # rightly scroll away under the message.
    Case("64 KiB message text", send(im("m" * 65000 + "END"), im("after the long text")),
         shown="after the long text", scrolls=True),
    Case("id longer than 254 characters in a message", send(im("from a long id", sender=LONG_ID)),
         scrolls=True),
    Case("id longer than 254 characters in the list and presence", send(
        frame(y.SVC_LOGON, pairs((K.BUDDY, LONG_ID), (K.STATE, 99), (K.STATUS_TEXT, "t" * 400),
                                 (K.AWAY, 1))),
        im("from the long buddy", sender=LONG_ID)),
         login=dict(buddies=f"Friends:bob,{LONG_ID}\n{'G' * 300}:{LONG_ID}\n"), scrolls=True),
    Case("CSI sequences in a message", send(im("csi\x1b[2J\x1b[5;5Hjump\x1b[?25l\x1b[31m")),
         shown="csi"),
    Case("OSC title set in a message", send(im("osc\x1b]0;owned\x07\x1b]2;owned too\x1b\\")),
         shown="osc"),
    Case("ESC c reset in a message", send(im("reset\x1bcafter")), shown="reset"),
    Case("C1 controls as UTF-8 in a message", send(im("c1" + C1_UTF8)), shown="c1"),
    Case("C1 controls as raw bytes in a message", send(im(b"raw" + C1_RAW),
                                                       im(b"raw8" + C1_RAW, utf8=False)), shown="raw8"),
    Case("escapes in system, mail and contact texts", send(
        frame(y.SVC_SYSMESSAGE, pairs((K.TEXT, "sys\x1b]0;owned\x07\x1b[2J"), (K.TIME, 0))),
        frame(y.SVC_NEWMAIL, pairs((K.MAIL_COUNT, 1), (K.MAIL_FROM, "m\x1b]0;owned\x07@x"),
                                   (K.MAIL_NAME, "N\x1b[2J"), (K.SUBJECT, "s\x1bc\u009b2J"))),
        frame(y.SVC_NEWCONTACT, pairs((K.ID, "alice"), (K.WHO, "who\x1b]0;owned\x07"),
                                      (K.TEXT, "hi\x1b[2J\x1bc"), (K.TIME, 0)), 3),
        frame(y.SVC_NOTIFY, pairs((K.SENDER, "typ\x1b]0;owned\x07"), (K.RECIPIENT, "alice"),
                                  (K.NOTIFY_KIND, "TYPING"), (K.FLAG, 1))),
        im("after the notices"))),
    Case("font markup without an end", send(im('<font face="x" size="10'), im("<font "),
                                            im("<b><i><u>" * 2000), im("after fonts")),
         shown="after fonts"),
    Case("colour codes without an end", send(im("\x1b[38m\x1b[#ff00"), im("tail\x1b["),
                                             im("\x1b[" * 5000), im("after colours")),
         shown="after colours", scrolls=True),
    Case("offline messages with impossible times", send(offline(
        ("bob", "time text", "abc"), ("bob", "time negative", "-1"),
        ("bob", "time huge", "99999999999999999999"), ("bob", "time far", "67768036191676800"),
        ("bob", "time last", "0"))), shown="time last"),
    Case("thousands of offline messages in one packet", send(offline(
        *(("bob", f"o{i}", 1000000000 + i) for i in range(900)))), shown="o899", scrolls=True),
    # floods
    Case("presence flood for buddies listed and not", send(presence_flood(), im("after the flood")),
         shown="after the flood"),
    Case("buddy list of 10,000 entries", send(long_list(), im("after the long list")),
         shown="after the long list"),
    Case("buddy list that never ends", send(endless_list()), ends=True),
    Case("key 87 malformed", send(frame(y.SVC_LIST, pairs(
        (K.BUDDY_LIST, "nocolon\n:\n:lonely\nG:,,,\n\nG2:a,,b,\nG3:" + "," * 3000 + "\nTail:x"))),
        im("after the bad list")), shown="after the bad list"),
    # logins that never finish: Ctrl-C works while they wait, and half a minute ends them
    Case("login never answered", lambda w: time.sleep(0.5), stuck=True, login=None),
    Case("login answered with keepalives only", lambda w: [
        w.send(frame(s, b"", 1, session=0)) for s in (y.SVC_VERIFY, *[y.SVC_KEEPALIVE, y.SVC_PING] * 50)],
         stuck=True, login=None),
    Case("login stalled after the challenge", challenge_only, stuck=True, login=None),
    Case("nothing but keepalives", send(*([frame(y.SVC_KEEPALIVE, pairs((K.ID, "alice"))),
                                           frame(y.SVC_PING, pairs((K.PING_INTERVAL, 60),
                                                                   (K.PING_INTERVAL2, 13)))] * 500))),
]


@pytest.fixture
def hostile(vk):
    yield from serving(vk, HostileServer())


def assert_no_raw_effect(v, start, before):
    """No escape from the server took effect: title, modes, the screen above the input."""
    assert v.screen.title == "" and v.screen.icon_name == "", (v.screen.title, v.screen.icon_name)
    text = bytes(v.raw[start:]).decode("utf-8", "surrogateescape")
    c1 = [hex(ord(c)) for c in text if 0x80 <= ord(c) <= 0x9F or 0xDC80 <= ord(c) <= 0xDC9F]
    assert not c1, f"C1 controls reached the terminal: {c1[:8]}"
    for seq in ("\x1b]", "\x1bc", "\x1b[2J", "\x1b[5;5H", "\x1b[#"):
        assert seq not in text, f"{seq!r} reached the terminal"
    if before is not None:
        assert before in v.display(), f"the row {before!r} was overwritten\n{v.dump()}"


@pytest.mark.parametrize("case", CASES, ids=[c.name for c in CASES])
def test_hostile_input_after_login(vk, hostile, case):
    if case.login is None:
        hostile.serve(case.script, login=False)
    else:
        hostile.serve(case.script, **case.login)
    v = vk.start(cols=100)
    if case.stuck:
        v.wait_for(b"Connecting . . .\r", where="output")
    else:
        v.wait_for(PROMPT, timeout=15)
        v.wait_for("Logged in ...")
        if case.talk:
            v.line("talk bob")
            v.wait_for("bob << ", where="cursor")
    kept = None if case.scrolls or case.stuck else next(r for r in v.display() if "Logged in ..." in r)
    start = len(v.raw)
    hostile.go.set()
    assert hostile.played.wait(30), "the script did not run"
    # Input that ends the session may make vornik hang up before the rest of the script is sent.
    hung_up = case.ends and isinstance(hostile.error, (BrokenPipeError, ConnectionResetError))
    assert hostile.error is None or hung_up, hostile.error
    if case.stuck:
        v.wait_quiet(0.3)
        assert v.running() and "Vornik $" not in v.text()
        v.key("ctrl-c")
        # the terminal is still in its own mode here, so Ctrl-C is the terminal's interrupt
        assert v.wait_exit(timeout=5) in (0, -signal.SIGINT)
    elif case.ends:
        assert v.wait_exit(timeout=20) == 0
        out = v.written(start)
        assert out.endswith("\nLogged out.\n"), out[-500:]
        reports = ERROR_LINE.findall(out) and re.findall(r"Yahoo Error: [^\n]*|Yahoo read error[^\n]*", out)
        assert len(reports) == 1 and ERROR_LINE.search(reports[0]), reports
    else:
        if case.shown:
            v.wait_for(case.shown, where="wrapped", timeout=20)
        if case.talk:
            v.wait_for("bob << ", where="cursor")
            v.line("qq")
            v.wait_for("Vornik $", where="cursor")
        v.line("still-here")
        v.wait_for("Vornik: still-here: command not found", timeout=20)
        assert v.running()
        assert_no_raw_effect(v, start, kept)
        v.line("exit")
        assert v.wait_exit(timeout=20) == 0
        assert "Logged out." in v.text()
    assert v.mode() == v.initial_mode, "the terminal was left in curses' mode"
    assert_no_raw_effect(v, start, None)



def process_state(v):
    with open(f"/proc/{v.pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0]


def stop_in_wait(v, timeout=10):
    """Stops vornik where it sleeps waiting for input and returns once it has stopped; what arrives
    meanwhile is all there at once when it goes on."""
    for state, step in (("S", None), ("T", signal.SIGSTOP)):
        if step:
            v.signal(step)
        deadline = time.monotonic() + timeout
        while process_state(v) != state:
            assert time.monotonic() < deadline, f"vornik is {process_state(v)}, not {state}"
            time.sleep(0.005)


def test_line_entered_as_a_long_message_arrives(vk, hostile):
    """A line entered while a message taller than the screen waits to be read, both read in one turn:
    the typed line and its answer reach the terminal, in order, before the message scrolls them away."""
    hostile.serve(send(im("m" * 3000 + "END")))
    v = vk.start(cols=100)
    v.wait_for(PROMPT, timeout=15)
    v.wait_for("Logged in ...")
    start = len(v.raw)
    stop_in_wait(v)
    v.line("still-here")
    hostile.go.set()
    assert hostile.played.wait(30), "the script did not run"
    v.signal(signal.SIGCONT)
    v.wait_for("mmmEND", where="wrapped", timeout=20)
    v.wait_for(re.compile(rb"still-here.*Vornik: still-here: command not found.*mmmEND", re.S),
               where="output", since=start)
    v.line("exit")
    assert v.wait_exit(timeout=20) == 0


# Characters that would reorder, join or hide the text around them, and where they stand spelled out.
HIDDEN = [("\u202e", "<U+202E>"), ("\u2066", "<U+2066>"), ("\u2069", "<U+2069>"), ("\u200b", "<U+200B>"),
          ("\u200d", "<U+200D>"), ("\ufeff", "<U+FEFF>"), ("\u2028", "<U+2028>"), ("\u00ad", "\\xad")]


def test_text_that_would_reorder_or_hide_what_is_shown_is_spelled_out(vk, hostile):
    text = "".join(f"{i}{c}" for i, (c, _) in enumerate(HIDDEN)) + "end"
    shown = "".join(f"{i}{s}" for i, (_, s) in enumerate(HIDDEN)) + "end"
    hostile.serve(send(im(text), im("from them", sender="ev\u202eil")))
    v = vk.start(cols=120)
    v.wait_for(PROMPT, timeout=15)
    start = len(v.raw)
    hostile.go.set()
    v.wait_for("[bob] >> " + shown)
    v.wait_for("[ev<U+202E>il] >> from them")
    raw = bytes(v.raw[start:]).decode("utf-8", "surrogateescape")
    assert not [c for c, _ in HIDDEN if c in raw], "a hiding character reached the terminal"
    v.line("exit")
    assert v.wait_exit(timeout=20) == 0


STALLS = [c for c in CASES if c.stuck]


@pytest.mark.parametrize("case", STALLS, ids=[c.name for c in STALLS])
def test_a_login_that_stalls_fails_after_half_a_minute(vk, hostile, case):
    hostile.serve(case.script, login=False)
    # Sixty times as fast: the half minute passes in half a second, the pause after it in under two.
    v = vk.start(faketime="+0 x60")
    v.wait_for(b"Connecting . . .\r", where="output")
    hostile.go.set()
    v.wait_for("Login failed: The server closed the socket.", timeout=20)
    v.wait_for("Logged out.")
    v.type("x")
    assert v.wait_exit(timeout=10) == 0
    assert v.mode() == v.initial_mode
    assert "Vornik $" not in v.text()
