# Shared pieces of the buddy-list and conversation tests: buddies on ymsgd, the stub kdialog, waits.
import fcntl
import json
import os
import re
import sqlite3
import subprocess
import time
from contextlib import contextmanager
from pathlib import Path

import pytest

import ymsgpeer
from ymsgpeer import K
from vornik_pty import PROMPT, attrs  # noqa: F401  (for the tests that import them from here)

STUB_BIN = Path(__file__).resolve().parent / "stub_bin"
LOG_PATH = Path("/tmp/vornik.log")

# Cell attributes (fg, bg, bold, reverse) of the colour pairs on the Linux console.
PAIR1_BOLD = {("green", "black", True, False)}
PAIR2 = {("magenta", "black", False, False)}
PAIR2_BOLD = {("magenta", "black", True, False)}
PAIR3 = {("brown", "black", False, False)}
PAIR3_BOLD = {("brown", "black", True, False)}
NORMAL = {("white", "black", False, False), ("default", "default", False, False)}
USAGE = {("black", "red", False, True)}


class Popups:
    """The stub kdialog on PATH and what it was started with."""

    def __init__(self, directory):
        self.log = Path(directory) / "kdialog.log"
        self.env = {"PATH": f"{STUB_BIN}:{os.environ.get('PATH', '/usr/bin:/bin')}",
                    "VORNIK_KDIALOG_LOG": str(self.log)}

    def records(self):
        if not self.log.exists():
            return []
        return [json.loads(line) for line in self.log.read_text().splitlines() if line]

    def calls(self):
        """The argument lists, one per start."""
        return [r["argv"] for r in self.records()]

    def standard(self):
        """The standard descriptors 0 to 2 of each start, as the paths they name."""
        return [[r["fds"].get(str(fd)) for fd in range(3)] for r in self.records()]

    def inherited(self):
        """Every descriptor a started kdialog found open, as the path it names."""
        return [t for r in self.records() for t in r["fds"].values()]

    def texts(self):
        """The texts of the pop-ups after the login probe."""
        return [c[1] for c in self.calls() if c[1:2] != ["logging in"]]

    def wait(self, text, timeout=5):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.texts():
                return
            time.sleep(0.05)
        pytest.fail(f"no pop-up {text!r} within {timeout}s; seen {self.calls()}")


def add_buddies(server, owner, groups):
    """groups: [(group, [buddy, ...]), ...] stored in the owner's list in that order."""
    for group, buddies in groups:
        server.buddy_add(owner, group, *buddies)


def server_list(server, owner):
    """[(group, buddy), ...] of the owner's list as ymsgd stores it."""
    con = sqlite3.connect(f"file:{server.db}?mode=ro", uri=True, timeout=5)
    try:
        return [tuple(r) for r in con.execute(
            "SELECT grp, buddy FROM buddies WHERE owner_lc = ? ORDER BY pos", (owner.lower(),))]
    finally:
        con.close()


def wait_server_list(server, owner, expected, timeout=5):
    deadline = time.monotonic() + timeout
    while True:
        got = server_list(server, owner)
        if got == expected:
            return got
        if time.monotonic() > deadline:
            pytest.fail(f"the server's list of {owner} is {got}, not {expected}")
        time.sleep(0.05)


def peers(server, ids, password="pw"):
    """Accounts for ids, each logged in through the peer; {id: Peer}."""
    out = {}
    for i in ids:
        server.useradd(i, password)
        out[i] = server.login(i, password)
    return out


def view(v, command, want, timeout=10):
    """Runs a view command until its output holds want (presence arrives after the list)."""
    deadline = time.monotonic() + timeout
    while True:
        v.line(command)
        v.wait_quiet(0.15)
        text = v.text()
        if (want.search(text) if isinstance(want, re.Pattern) else want in text):
            return text
        if time.monotonic() > deadline:
            pytest.fail(f"{command!r} never showed {want!r}\n{v.dump()}")


def message_to(peer, text, timeout=5):
    return peer.expect(ymsgpeer.SVC_MESSAGE, lambda p: p.get(K.TEXT) == text, timeout=timeout)


@contextmanager
def log_lock():
    """Serialises the tests that read or plant /tmp/vornik.log (each vornik login truncates it)."""
    with open("/tmp/vornik-e2e-log.lock", "w") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(f, fcntl.LOCK_UN)


def messenger(vk, groups=(), online=(), offline=(), popups=None, me="alice", **settings):
    """me with the buddy list groups, the online buddies logged in through the peer, and me's
    vornik at the prompt; (vornik, {id: Peer})."""
    vk.account(me, "secret")
    for i in offline:
        vk.server.useradd(i, "pw")
    buddies = peers(vk.server, online)
    add_buddies(vk.server, me, groups)
    vk.settings(me, "secret", **settings)
    v = vk.start(env=popups.env if popups else None)
    v.wait_for(PROMPT, timeout=15)
    return v, buddies


def at_clear_prompt(vk, groups, online, last_listed):
    """messenger() once the online list has shown down to last_listed, with the screen cleared."""
    v, peers = messenger(vk, groups, online=online)
    view(v, "ls", last_listed)
    v.line("cls")
    v.wait_for("Online Buddies", gone=True)
    v.wait_for("Vornik $", where="cursor")
    return v, peers


def zombies(pid):
    """The finished, uncollected children of process pid."""
    out = []
    for d in Path("/proc").iterdir():
        if not d.name.isdigit():
            continue
        try:
            fields = (d / "stat").read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[0] == "Z" and int(fields[1]) == pid:
            out.append(int(d.name))
    return out


def _private_tmp_possible():
    try:
        return subprocess.run(["unshare", "-m", "--propagation", "private", "true"],
                              capture_output=True, timeout=10).returncode == 0
    except (OSError, subprocess.SubprocessError):
        return False


# Mounts the test's own directory at /tmp for vornik alone, so that other vornik runs on the
# machine cannot truncate the log a test reads, nor the test's planted files. Every directory
# of the real /tmp is mounted into it at the same place first: the build, HOME and the test's
# files may all lie under /tmp.
_PRIVATE_TMP = r'''
b=$0 priv=$1
for e in /tmp/* /tmp/.[!.]*; do
  [ -d "$e" ] && [ ! -L "$e" ] || continue
  n=${e#/tmp/}
  mkdir -p "$priv/$n" && mount --bind "$e" "$priv/$n" || exit 97
done
mount --rbind "$priv" /tmp || exit 97
exec "$b"
'''


class EventLog:
    """Where vornik's /tmp/vornik.log of one test lies, and vornik started to use it."""

    def __init__(self, vk, directory):
        self.vk = vk
        self.private = _private_tmp_possible()
        if self.private:
            self.dir = Path(directory) / "private-tmp"
            self.dir.mkdir()
        else:
            self.dir = Path("/tmp")
        self.path = self.dir / "vornik.log"

    def inside(self, name):
        """The path vornik sees for a file made at self.dir / name."""
        return f"/tmp/{name}"

    def start(self, **kw):
        if not self.private:
            return self.vk.start(**kw)
        from vornik_pty import Vornik
        v = Vornik("/usr/bin/unshare", self.vk.home,
                   ["-m", "--propagation", "private", "sh", "-c", _PRIVATE_TMP,
                    str(self.vk.binary), str(self.dir)], **kw)
        self.vk.started.append(v)
        return v


@contextmanager
def event_log(vk, directory):
    """An EventLog; without a mount namespace of its own the real /tmp is used, under a lock."""
    log = EventLog(vk, directory)
    if log.private:
        yield log
    else:
        with log_lock():
            yield log
