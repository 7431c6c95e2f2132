# The LOGS setting: a log file per partner, a line per message as it shows, escaped, rotated, refused
# where it is no file of the user's, and read back into the partner's history after a restart.
import calendar
import errno
import os
import re
import shutil
import stat
import subprocess

import pytest

import ymsgpeer
from ymsgpeer import K
from messenger_helpers import PROMPT, add_buddies, message_to, peers

ROTATE_AT = 10 * 1024 * 1024
STAMP = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00"


@pytest.fixture
def data(tmp_path):
    """The XDG data directory of the test's vornik and the logs directory inside it."""
    d = tmp_path / "data"
    return d, d / "vornik" / "logs"


def start(vk, data, **settings):
    vk.settings("alice", "secret", **settings)
    v = vk.start(env={"XDG_DATA_HOME": str(data[0]), "TZ": "UTC"})
    v.wait_for(PROMPT, timeout=15)
    return v


def lines(path):
    return path.read_bytes().decode().splitlines()


def talk(v, partner):
    v.line(f"talk {partner}")
    v.wait_for(f"{partner} << ", where="cursor")


def say(v, peer, text):
    v.line(text)
    message_to(peer, text)


def leave(v):
    v.key("ctrl-q")
    v.line("exit")
    assert v.wait_exit() == 0


@pytest.mark.parametrize("logs", [None, "0", "1"], ids=["unset", "off", "on"])
def test_sent_and_received_messages_are_logged_only_when_asked(vk, data, logs):
    vk.account("alice", "secret")
    p = peers(vk.server, ["bob", "Dave"])
    add_buddies(vk.server, "alice", [("Friends", ["bob", "Dave"])])
    v = start(vk, data, **({} if logs is None else {"LOGS": logs}))
    talk(v, "bob")
    say(v, p["bob"], r"hi \n is no newline")
    p["bob"].send_im("alice", "there")
    v.wait_for("bob >> there")
    p["Dave"].send_im("alice", "from the side")
    v.wait_for("[Dave] >> from the side")
    leave(v)
    if logs != "1":
        assert not data[0].exists()
        return
    assert stat.S_IMODE(data[1].stat().st_mode) == 0o700
    assert sorted(os.listdir(data[1])) == ["bob.log", "dave.log"]
    for name in ("bob.log", "dave.log"):
        assert stat.S_IMODE((data[1] / name).stat().st_mode) == 0o600
    bob = lines(data[1] / "bob.log")
    assert len(bob) == 2
    assert re.fullmatch(STAMP + r" > hi \\\\n is no newline", bob[0])
    assert re.fullmatch(STAMP + " < there", bob[1])
    assert re.fullmatch(STAMP + " < from the side", lines(data[1] / "dave.log")[0])


def test_offline_undelivered_and_hostile_messages_are_each_one_escaped_line(vk, scripted, data):
    sent = calendar.timegm((2026, 12, 23, 9, 30, 0))

    def session(conn):
        conn.send(ymsgpeer.SVC_MESSAGE, 5, [(K.OFFLINE_TAG, 6), (K.OFFLINE_TAG2, 6), (K.SENDER, "bob"),
                                            (K.RECIPIENT, "alice"), (K.TEXT, "while you\nwere out"),
                                            (K.TIME, sent), (K.UTF8, 1)])
        conn.send(ymsgpeer.SVC_MESSAGE, 1, [(K.RECIPIENT, "alice"), (K.SENDER, "bob"), (K.UTF8, 1),
                                            (K.TEXT, "\x1b]0;owned\x07\x1b[2J\r\n\tfake 2026 > row \u202e")])
        conn.send(ymsgpeer.SVC_MESSAGE, 2, [(K.RECIPIENT, "bob"), (K.ERROR, "Full\x1b[2J.")])
        conn.send(ymsgpeer.SVC_MESSAGE, 1, [(K.RECIPIENT, "alice"), (K.SENDER, "bob"), (K.TEXT, "last"),
                                            (K.UTF8, 1)])
    scripted.serve_session(session)
    v = start(vk, data, PORT=scripted.port, LOGS=1)
    scripted.go.set()
    v.wait_for("[bob] >> last")
    v.line("exit")
    assert v.wait_exit() == 0
    log = lines(data[1] / "bob.log")
    assert len(log) == 4
    assert log[0] == "2026-12-23T09:30:00+00:00 * while you\\nwere out"
    assert re.fullmatch(STAMP + r" < \\x1b\]0;owned\\x07\\x1b\[2J\\r\\n\\tfake 2026 > row \\xe2\\x80\\xae", log[1])
    assert re.fullmatch(STAMP + r" ! Full\\x1b\[2J\.", log[2])
    assert re.fullmatch(STAMP + " < last", log[3])
    assert b"\x1b" not in (data[1] / "bob.log").read_bytes()


def test_a_restart_shows_the_last_hist_lines_of_the_conversation_again(vk, data):
    vk.account("alice", "secret")
    p = peers(vk.server, ["bob"])
    add_buddies(vk.server, "alice", [("Friends", ["bob"])])
    v = start(vk, data, LOGS=1, HIST=3)
    talk(v, "bob")
    p["bob"].send_im("alice", "one")
    v.wait_for("bob >> one")
    say(v, p["bob"], "two")
    p["bob"].send_im("alice", "three\nand more")
    v.wait_for("bob >> three")
    leave(v)

    v = start(vk, data, LOGS=1, HIST=3)
    talk(v, "bob")
    say(v, p["bob"], "four")
    v.key("alt-1")
    v.wait_for(["bob << two", "bob >> three", "  and more", "bob << four", "bob << "], where=0)
    assert "one" not in v.text()
    leave(v)
    assert len(lines(data[1] / "bob.log")) == 4


def test_a_log_past_ten_megabytes_moves_to_log_1_at_the_next_message(vk, data):
    vk.account("alice", "secret")
    p = peers(vk.server, ["bob"])
    data[1].mkdir(parents=True, mode=0o700)
    planted = data[1] / "bob.log"
    # Ten bytes short of the limit, in whole lines.
    head = b"2026-12-01T10:00:00+00:00 < "
    filler = head + b"x" * 99 + b"\n"
    n = (ROTATE_AT - 10) // len(filler) - 1
    rest = ROTATE_AT - 10 - n * len(filler)
    planted.write_bytes(filler * n + head + b"y" * (rest - len(head) - 1) + b"\n")
    planted.chmod(0o600)
    size = planted.stat().st_size
    v = start(vk, data, LOGS=1)
    talk(v, "bob")
    say(v, p["bob"], "first")
    say(v, p["bob"], "second")
    leave(v)
    moved = data[1] / "bob.log.1"
    assert moved.stat().st_size > ROTATE_AT
    with moved.open("rb") as f:
        f.seek(size)
        assert re.fullmatch(STAMP + " > first\n", f.read().decode())
    assert [line[26:] for line in lines(planted)] == ["> second"]
    assert sorted(os.listdir(data[1])) == ["bob.log", "bob.log.1"]


@pytest.mark.parametrize("planted, notice", [
    ("file", "Not logging the conversation with bob: "),
    ("directory", "Conversation logs are off: "),
    ("foreign", "Conversation logs are off: "),
], ids=["file-link", "directory-link", "foreign-directory"])
def test_a_planted_link_or_foreign_directory_is_refused_with_one_notice(vk, data, tmp_path, planted, notice):
    vk.account("alice", "secret")
    p = peers(vk.server, ["bob"])
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    target = elsewhere / "bob.log"
    target.write_bytes(b"2026-12-01T10:00:00+00:00 < planted\n")
    if planted == "file":
        data[1].mkdir(parents=True, mode=0o700)
        (data[1] / "bob.log").symlink_to(target)
    elif planted == "directory":
        data[1].parent.mkdir(parents=True)
        data[1].symlink_to(elsewhere, target_is_directory=True)
    else:
        if os.geteuid() != 0:
            pytest.skip("giving a directory to another user needs root")
        data[1].mkdir(parents=True, mode=0o700)
        os.chown(data[1], 65534, 65534)
    v = start(vk, data, LOGS=1)
    talk(v, "bob")
    say(v, p["bob"], "one")
    v.wait_for(notice)
    say(v, p["bob"], "two")
    p["bob"].send_im("alice", "three")
    v.wait_for("bob >> three")
    # Nor is the planted file read back into the history.
    v.key("alt-1")
    v.wait_for(["bob << one", "bob << two", "bob >> three", "bob << "], where=0)
    assert "planted" not in v.text()
    leave(v)
    assert v.output().count(notice) == 1
    assert os.listdir(elsewhere) == ["bob.log"]
    if planted != "directory":
        assert os.listdir(data[1]) == ([] if planted == "foreign" else ["bob.log"])
    assert target.read_bytes() == b"2026-12-01T10:00:00+00:00 < planted\n"


@pytest.fixture
def full_disk(data):
    """The data directory on a small tmpfs filled to the last block; mounted as root only."""
    if os.geteuid() != 0 or not shutil.which("mount"):
        pytest.skip("mounting a tmpfs needs root")
    data[0].mkdir()
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k,mode=0700", "tmpfs", str(data[0])],
                       capture_output=True)
    if r.returncode != 0:
        pytest.skip(f"mount is not allowed here: {r.stderr.decode().strip()}")
    try:
        data[1].mkdir(parents=True, mode=0o700)
        with open(data[0] / "filler", "wb", buffering=0) as f:
            try:
                while True:
                    f.write(b"\0" * 4096)
            except OSError as e:
                assert e.errno == errno.ENOSPC
        yield
    finally:
        subprocess.run(["umount", str(data[0])], check=True)


def test_a_full_disk_gives_one_notice_and_the_conversation_goes_on(vk, data, full_disk):
    vk.account("alice", "secret")
    p = peers(vk.server, ["bob"])
    v = start(vk, data, LOGS=1)
    talk(v, "bob")
    notice = "Cannot write the conversation log "
    say(v, p["bob"], "one")
    v.wait_for(notice)
    say(v, p["bob"], "two")
    p["bob"].send_im("alice", "three")
    v.wait_for("bob >> three")
    # The notice names the log's path, which may wrap over rows.
    v.wait_for("No space left on device", where="wrapped")
    leave(v)
    assert v.output().count(notice) == 1
    assert (data[1] / "bob.log").read_bytes() == b""
