# A lost server with RECONNECT=1: the program goes on, tries again with back-off, and carries on
# where it was once the server is back; a refused login still ends it.
import re
import signal

import pytest

import ymsgpeer
from ymsgpeer import K
from conftest import wait_for
from messenger_helpers import message_to
from test_vornik_session import plain
from vornik_pty import PROMPT

LOST = re.compile(r"Connection lost: (.+)\. Reconnecting in (\d+) s\.")
STILL = re.compile(r"Still not connected: (.+?)\. Reconnecting in (\d+) s\.")
HALF = re.compile(r".*half typed")
# Minutes pass in seconds; the keepalive's answer still has a second and a half to come.
FAST = "+0 x20"


def reconnecting(vk, **kw):
    """alice with bob as a buddy both ways, her vornik logged in with the key set."""
    vk.account("alice", "secret")
    vk.account("bob", "pw")
    vk.server.buddy_add("alice", "Friends", "bob")
    vk.server.buddy_add("bob", "Friends", "alice")
    vk.settings("alice", "secret", RECONNECT=1)
    v = vk.start(**kw)
    v.wait_for(PROMPT, timeout=15)
    return v


def rows_since(v, mark, pattern, count=1):
    """The matches of pattern in what the program wrote since mark, once there are count of them
    (a long row is written in pieces, so the text is read without the terminal's sequences)."""
    return wait_for(f"{count} x /{pattern.pattern}/", lambda: (lambda m: m if len(m) >= count else None)(
        list(pattern.finditer(plain(bytes(v.raw[mark:]))))), show=v.dump)


def lose_server(vk, v, sig=signal.SIGKILL):
    """Ends the server; its port and the reason of the loss vornik showed."""
    port = vk.server.port
    mark = len(v.raw)
    vk.server.stop(sig)
    return port, rows_since(v, mark, LOST)[0].group(1)


def test_a_restarted_server_finds_the_session_as_it_was(vk):
    v = reconnecting(vk)
    bob = vk.server.login("bob", "pw")
    bob.send_im("alice", "before the outage")
    v.wait_for("before the outage")
    v.line("status out to lunch")
    v.line("talk bob")
    v.line("my first line")
    message_to(bob, "my first line")
    v.type("half typed")
    v.wait_for(HALF, where="cursor")

    port, why = lose_server(vk, v)
    assert "closed by the server" in why
    vk.server.start("--port", port)
    v.wait_for("Reconnected.")
    # The line being typed stays where it was, and goes to bob on the new connection.
    v.wait_for(HALF, where="cursor")
    bob = vk.server.login("bob", "pw")
    # The status message is set again after the login, so bob sees it.
    bob.expect([ymsgpeer.SVC_LOGON, ymsgpeer.SVC_ISAWAY, ymsgpeer.SVC_ISBACK],
               lambda p: "alice" in p.all(K.BUDDY) and "out to lunch" in p.all(K.STATUS_TEXT))
    v.key("enter")
    message_to(bob, "half typed")
    bob.send_im("alice", "after the outage")
    v.wait_for("after the outage")
    # The context and the history of the whole conversation are still there.
    v.key("ctrl-q")
    v.wait_for("Vornik $", where="cursor")
    v.key("alt-1")
    v.wait_for(re.compile(r"\Abob >> before the outage\nbob << my first line\nbob << half typed\n"
                          r"bob >> after the outage\nbob <<\Z"))
    v.line("qq")
    v.line("state")
    v.wait_for("You are currently AVAILABLE")
    v.wait_for("Your status message = out to lunch")


def test_an_invisible_user_comes_back_invisible(vk):
    v = reconnecting(vk)
    v.line("invis")
    v.wait_for("Setting to invisible...")
    port, _ = lose_server(vk, v)
    vk.server.start("--port", port)
    v.wait_for("Reconnected.")
    bob = vk.server.login("bob", "pw")
    bob.round_trip()
    bob.expect_none([ymsgpeer.SVC_LOGON, ymsgpeer.SVC_ISBACK, ymsgpeer.SVC_ISAWAY],
                    lambda p: "alice" in p.all(K.BUDDY), within=0.2)
    v.line("state")
    v.wait_for("You are currently INVISIBLE")


@pytest.mark.parametrize("line", ["avail", "invis", "status gone", "touch carol", "rm bob", "wall 1 hello all"])
def test_commands_that_need_the_server_are_refused_while_it_is_away(vk, line):
    v = reconnecting(vk)
    lose_server(vk, v)
    mark = len(v.raw)
    v.line(line)
    v.wait_for(b"Not connected.", where="output", since=mark)
    # Nothing was changed either: the state stays as it was.
    v.line("state")
    v.wait_for("You are currently AVAILABLE")
    assert "Your status message" not in v.text()


def test_a_line_in_message_mode_is_refused_while_the_server_is_away(vk):
    v = reconnecting(vk)
    v.line("talk bob")
    port, _ = lose_server(vk, v)
    mark = len(v.raw)
    v.line("lost in the outage")
    v.wait_for(b"Not connected.", where="output", since=mark)
    vk.server.start("--port", port)
    v.wait_for("Reconnected.")
    bob = vk.server.login("bob", "pw")
    v.line("after it")
    message_to(bob, "after it")
    # The refused line was never sent, nor stored as sent.
    assert vk.server.offline_count("bob") == 0
    v.key("ctrl-q")
    v.wait_for("Vornik $", where="cursor")
    v.key("alt-1")
    v.wait_for(re.compile(r"\Abob << after it\nbob <<\Z"))


@pytest.mark.parametrize("how", [("line", "exit"), ("key", "ctrl-c")], ids=["exit", "ctrl-c"])
def test_the_program_ends_between_attempts(vk, how):
    v = reconnecting(vk)
    lose_server(vk, v)
    kind, what = how
    getattr(v, kind)(what)
    assert v.wait_exit() == 0
    assert v.written().endswith("\nLogged out.\n")
    assert v.mode() == v.initial_mode


def test_a_silent_drop_is_found_and_the_session_comes_back(vk):
    v = reconnecting(vk, faketime=FAST)
    mark = len(v.raw)
    # The server's process stands still: its socket stays open and answers nothing.
    vk.server.proc.send_signal(signal.SIGSTOP)
    try:
        assert "no answer to the keepalive" in rows_since(v, mark, LOST)[0].group(1)
    finally:
        vk.server.proc.send_signal(signal.SIGCONT)
    v.wait_for("Reconnected.")
    v.line("talk bob")
    bob = vk.server.login("bob", "pw")
    v.line("still here")
    message_to(bob, "still here")


def test_attempts_back_off_up_to_a_minute_with_a_row_a_minute_at_most(vk):
    v = reconnecting(vk, faketime=FAST)
    mark = len(v.raw)
    vk.server.stop(signal.SIGTERM)
    assert rows_since(v, mark, LOST)[0].group(2) == "2"
    rows = rows_since(v, mark, STILL, 4)
    waits = [int(m.group(2)) for m in rows]
    # A row a minute at most, over waits that double from 2 s with jitter in the upper half of
    # each: a minute has passed only once the wait is at least 30 s, and it never passes 60 s.
    assert all(30 <= n <= 60 for n in waits), waits
    assert all("Connection refused" in m.group(1) for m in rows), [m.group(1) for m in rows]


def change_password(server, id):
    server.run("passwd", id, stdin="changed\n")


def lock(server, id):
    server.run("lock", id)


@pytest.mark.parametrize("refuse, reason", [
    (change_password, "Could not login: Password incorrect"),
    (lock, "Could not login: Account has been locked"),
], ids=["password-changed", "locked"])
def test_a_refused_reconnect_ends_the_attempts_and_logs_out(vk, refuse, reason):
    v = reconnecting(vk)
    port, _ = lose_server(vk, v)
    refuse(vk.server, "alice")
    vk.server.start("--port", port)
    v.wait_for(reason)
    # The pause after a refusal ends at a key, as at the first login.
    v.type("x")
    v.wait_for(b"Logged out.", where="output")
    assert v.wait_exit() == 0
    assert "Reconnected." not in v.output()


def test_a_duplicate_login_ends_the_session_without_a_reconnect(vk):
    v = reconnecting(vk)
    other = vk.server.login("alice", "secret")
    v.wait_for("You have been logged due to a duplicate login.")
    v.type("x")
    v.wait_for(b"Logged out.", where="output")
    assert v.wait_exit() == 0
    assert not LOST.search(plain(bytes(v.raw)))
    # The other client keeps its session.
    other.keepalive()
    other.round_trip()
