# Text from the server that vornik writes to the terminal: visibly, and through curses while it owns the screen.
import re

import pytest

import ymsgpeer
from ymsgpeer import K
from messenger_helpers import PAIR2_BOLD
from vornik_pty import PROMPT_ROW, attrs, challenge

FAST = "+0 x200"
HOSTILE = "\x1b[2J\x1b]0;owned\x07\x1b[31mred\x9b1m\rX"


def error_lines(v):
    """The raw bytes of every "Yahoo Error: " line."""
    return re.findall(rb"Yahoo Error: [^\r\n]*", bytes(v.raw))


def assert_visible(line):
    assert not re.search(rb"[\x00-\x08\x0b-\x1f\x7f]|\xc2[\x80-\x9f]", line), line
    assert b"^[[2J" in line and b"^G" in line, line


def test_an_error_text_from_the_server_before_login_is_shown_visibly(vk, scripted):
    scripted.serve(lambda conn: challenge(conn, auth_type=HOSTILE))
    v = vk.start(faketime=FAST)
    v.wait_for(b"Login failed: The server closed the socket.", where="output")
    assert v.wait_exit(timeout=20) == 0
    lines = error_lines(v)
    assert len(lines) == 1
    assert lines[0].startswith(b"Yahoo Error: unsupported authentication type ^[[2J^[]0;owned^G")
    assert_visible(lines[0])
    # The terminal was not cleared: the start of the transcript is still on the screen.
    assert "Yahoo Id: alice" in v.text()


def rows_of(text, width=80):
    """The screen rows a text without newlines fills."""
    return [text[i:i + width] for i in range(0, len(text), width)]


@pytest.mark.parametrize("send, shown", [
    pytest.param(lambda conn: conn.send(ymsgpeer.SVC_ADDBUDDY, 0, [
        (K.ID, "alice"), (K.BUDDY, "bob\x1b[H"), (K.GROUP, "Friends"), (K.CODE, HOSTILE)]),
        rows_of("Yahoo Error: could not add bob^[[H to Friends: the server answered "
                "^[[2J^[]0;owned^G^[[31mred\\x9b1m^MX"), id="refused-add"),
    pytest.param(lambda conn: conn.send(ymsgpeer.SVC_SYSMESSAGE, 0, [
        (K.TEXT, "down at 5\x1b[2J\x07\nfor an hour\n"), (K.TIME, 1700000000)]),
        ["INF: system msg is down at 5^[[2J^G", "  for an hour"], id="system-message"),
])
def test_a_text_from_the_server_is_a_bold_row_above_the_half_typed_line(vk, scripted, send, shown):
    scripted.serve_session(send)
    v = vk.start()
    v.wait_for(PROMPT_ROW, timeout=15)
    v.type("half")
    v.wait_for("Vornik $half", where="cursor")
    y = v.cursor()[0]
    mark = len(v.raw)
    scripted.go.set()
    v.wait_for(shown + ["Vornik $half"], where=y)
    v.wait_for("Vornik $half", where="cursor")
    for row in range(y, y + len(shown)):
        assert attrs(v.row(row)) == PAIR2_BOLD, v.dump()
    out = bytes(v.raw[mark:])
    assert b"\x1b[2J" not in out and b"\x1b]0" not in out and b"\x07" not in out
    assert "Logged in ..." in v.text(), "the screen was cleared from the network"
    v.line("-and-more")
    v.wait_for("Vornik: half-and-more: command not found", where="wrapped")
    v.line("exit")
    assert v.wait_exit() == 0


@pytest.mark.parametrize("buddy, error", [
    ("bob", "Yahoo Error: could not add bob to vornik_grp: already in the list"),
    ("nosuchuser", "Yahoo Error: could not add nosuchuser to vornik_grp: no such user"),
])
def test_a_refused_touch_leaves_the_prompt_and_the_views_whole(vk, buddy, error):
    vk.account("bob", "pw")
    vk.account("alice", "secret")
    vk.server.buddy_add("alice", "vornik_grp", "bob")
    vk.settings()
    v = vk.start()
    v.wait_for(PROMPT_ROW, timeout=15)
    v.line(f"touch {buddy}")
    v.wait_for(error)
    y = v.rows().index(error)
    v.wait_for([f'Adding buddy {buddy} to "vornik_grp"...', error, "Vornik $"], where=y - 1)
    assert attrs(v.row(y)) == PAIR2_BOLD
    # What is typed next stands behind the prompt, and the view it runs leaves nothing of the error.
    v.type("ls")
    v.wait_for("Vornik $ls", where="cursor", cursor=(y + 1, 10))
    v.key("enter")
    v.wait_for("Online Buddies")
    v.wait_for("Vornik $", where="cursor")
    assert "Yahoo Error" not in v.text(), v.dump()
    v.line("exit")
    assert v.wait_exit() == 0
