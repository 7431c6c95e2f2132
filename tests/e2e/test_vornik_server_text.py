# Text from the server that vornik writes to the terminal: control characters must arrive visibly.
import re
import threading

import ymsgpeer
from ymsgpeer import K
from vornik_pty import PROMPT_ROW, challenge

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


def test_an_error_text_from_the_server_after_login_is_shown_visibly_and_the_session_goes_on(vk, scripted):
    def refused_add(conn):
        conn.send(ymsgpeer.SVC_ADDBUDDY, 0, [(K.ID, "alice"), (K.BUDDY, "bob\x1b[H"), (K.GROUP, "Friends"),
                                             (K.CODE, HOSTILE)])
    scripted.serve_session(refused_add)
    v = vk.start()
    v.wait_for(PROMPT_ROW, timeout=15)
    v.type("half")
    v.wait_for("Vornik $half", where="cursor")
    scripted.go.set()
    v.wait_for(b"the server answered", where="output")
    v.wait_quiet(0.2)
    lines = error_lines(v)
    assert len(lines) == 1
    assert lines[0].startswith(b"Yahoo Error: could not add bob^[[H to Friends: the server answered ")
    assert_visible(lines[0])
    assert "Logged in ..." in v.text(), "the screen was cleared from the network"
    v.line("-and-more")
    v.wait_for("Vornik: half-and-more: command not found", where="wrapped")
    v.line("exit")
    assert v.wait_exit() == 0


def test_a_reset_connection_ends_the_session_with_one_message(vk, scripted):
    import socket
    import struct
    reset = threading.Event()

    def script(conn):
        challenge(conn)
        conn.send(ymsgpeer.SVC_LIST, 0, [(K.BUDDY_LIST, ""), (K.LIST_OWNER, "alice")])
        reset.wait(10)
        conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        conn.sock.close()
    scripted.serve(script)
    v = vk.start()
    v.wait_for(PROMPT_ROW, timeout=15)
    mark = len(v.raw)
    reset.set()
    assert v.wait_exit() == 0
    assert v.mode() == v.initial_mode
    out = v.written(mark)
    assert out.endswith("\nLogged out.\n"), out
    assert len(re.findall(r"Yahoo Error: |Yahoo read error", out)) == 1, out
