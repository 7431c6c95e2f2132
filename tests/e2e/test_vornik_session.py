# How a logged-in vornik ends or leaves its screen: logout, the shell escape, a crash, a lost server.
import re
import signal
import socket
import struct

import pytest

import ymsgpeer
from ymsgpeer import K
from vornik_pty import PROMPT, challenge

FAST = "+0 x200"

STARS = "*" * 49


@pytest.mark.parametrize("how", [("key", "ctrl-c"), ("line", "exit"), ("line", "EXIT now"),
                                 ("type", "half\x03"),
                                 ("type", "\x03keys behind it\r")],
                         ids=["ctrl-c", "exit", "exit-with-words", "ctrl-c-half-typed",
                              "ctrl-c-then-keys"])
def test_logout_restores_the_terminal_and_exits_0(vk, how):
    vk.account("bob", "pw")
    vk.server.buddy_add("bob", "Friends", "alice")
    v = vk.login()
    bob = vk.server.login("bob", "pw")
    kind, what = how
    mark = len(v.raw)
    getattr(v, kind)(what)
    assert v.wait_exit() == 0
    out = v.written(mark)
    assert out.endswith("\nLogged out.\n")
    # The logout at the program's end finds no session left and writes nothing more.
    assert out.count("Logged out.") == 1
    assert v.mode() == v.initial_mode, "the terminal was left in curses' mode"
    assert "Logged out." in v.text()
    # The server saw the logoff: the buddy is told that alice left.
    bob.expect(ymsgpeer.SVC_LOGOFF, lambda p: "alice" in p.all(K.BUDDY))


@pytest.mark.parametrize("term", [
    "xterm",
    "linux",
])
def test_the_shell_escape_with_ctrl_z_comes_back_to_the_screen_and_the_half_typed_line(vk, term):
    v = vk.login(term=term)
    v.line("before")
    v.wait_for("Vornik: before: command not found")
    v.type("half")
    v.wait_for("Vornik $half", where="cursor")
    before = v.display()
    at = v.cursor()
    v.key("ctrl-z")
    v.wait_for("Type exit to return to Vornik :) ", timeout=5)
    # A shell that works: with echo and line editing back on.
    v.line("echo shell-$((6*7))")
    v.wait_for("shell-42")
    v.line("exit")
    v.wait_for(before, where=0, cursor=at)      # the screen and the cursor as they were
    v.type("-way")
    v.wait_for("Vornik $half-way", where="cursor")
    v.line("")
    v.wait_for("Vornik: half-way: command not found")


@pytest.mark.parametrize("command", ["bash", "sh", "BASH", "sh -c ignored"])
def test_the_shell_commands_come_back_and_give_a_fresh_prompt(vk, command):
    v = vk.login()
    v.line(command)
    v.wait_for("Type exit to return to Vornik :) ")
    out = v.output()
    assert out.count("Type exit to return to Vornik :) \r\n") == 1
    v.line("exit")
    v.wait_for(re.compile(r"^Vornik \$" + re.escape(command) + r"\nVornik \$$", re.M))
    v.wait_for("Vornik $", where="cursor")
    assert "Type exit" not in v.text()
    v.line("again")
    v.wait_for("Vornik: again: command not found")


def test_a_crash_restores_the_terminal_and_reports_the_stack(vk):
    v = vk.login()
    v.type("half")
    v.wait_for("Vornik $half", where="cursor")
    code = executable_ranges(v.pid)
    mark = len(v.raw)
    v.signal(signal.SIGSEGV)
    assert v.wait_exit() == 255
    assert v.mode() == v.initial_mode
    out = v.written(mark)
    lines = out[out.index(STARS):].split("\n")
    assert lines[:3] == [STARS, " " * 17 + "VORNIK Crashed\t\t ", " " * 15 + "Functions on stack" + " " * 16]
    end = lines.index(" " * 14 + "Lets hope it dumps core\t\t ")
    addresses = lines[3:end]
    assert 1 <= len(addresses) <= 8, addresses
    assert all(re.fullmatch(r"[0-9a-f]+", a) for a in addresses), addresses
    # Real return addresses: each one lies in code the process had mapped.
    where = [next((path for lo, hi, path in code if lo <= int(a, 16) < hi), None) for a in addresses]
    assert None not in where, list(zip(addresses, where))
    assert lines[end + 1:] == [STARS, ""]
    assert "Logged out." not in out


def executable_ranges(pid):
    """(start, end, path) of every executable mapping of a process."""
    out = []
    with open(f"/proc/{pid}/maps") as f:
        for line in f:
            parts = line.split()
            if "x" in parts[1]:
                lo, hi = (int(x, 16) for x in parts[0].split("-"))
                out.append((lo, hi, parts[5] if len(parts) > 5 else ""))
    return out


def test_a_crash_before_the_login_has_no_report(vk):
    vk.settings("alice", password=None)
    # A sanitizer build would catch the signal itself; here the system's default action is wanted.
    v = vk.start(env={"ASAN_OPTIONS": "handle_segv=0"})
    v.wait_for(b"Password: ", where="output")
    v.signal(signal.SIGSEGV)
    assert v.wait_exit() == -signal.SIGSEGV
    assert "VORNIK Crashed" not in v.output()


# The terminal's sequences that enter and leave its alternate screen (xterm's smcup and rmcup).
ALT_SCREEN_ON, ALT_SCREEN_OFF = b"\x1b[?1049h", b"\x1b[?1049l"
ESCAPE = re.compile(r"\x1b(\[[0-9;?]*[ -/]*[@-~]|[()][0-9A-B]|[=>])|[\x0e\x0f]")


def plain(raw):
    """Bytes written to the terminal as the text they leave: escape sequences dropped, lines ended by \\n."""
    return ESCAPE.sub("", raw.decode("utf-8", "replace")).replace("\r\n", "\n").replace("\r", "")


def end_by_duplicate_login(vk, request):
    v = vk.login(term="xterm", faketime=FAST)
    return v, lambda: vk.server.login("alice", "secret")


def end_by_server_stop(vk, request):
    v = vk.login(term="xterm")
    return v, lambda: vk.server.stop(signal.SIGTERM)


def end_by_scripted_server(misbehave):
    """A scripted server that logs alice in and, once told, misbehaves on her connection."""
    def start(vk, request):
        scripted = request.getfixturevalue("scripted")

        def script(conn):
            challenge(conn)
            conn.send(ymsgpeer.SVC_LIST, 0, [(K.BUDDY_LIST, ""), (K.LIST_OWNER, "alice")])
            scripted.go.wait(10)
            misbehave(conn)
        scripted.serve(script)
        v = vk.start(term="xterm")
        v.wait_for(PROMPT, timeout=15)
        return v, scripted.go.set
    return start


def reset(conn):
    conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    conn.sock.close()


@pytest.mark.parametrize("end, reason", [
    (end_by_duplicate_login, re.escape("You have been logged due to a duplicate login.")),
    (end_by_server_stop, r"Yahoo Error: connection to 127\.0\.0\.1:\d+ closed by the server"),
    (end_by_scripted_server(reset), r"Yahoo Error: connection to 127\.0\.0\.1:\d+ lost: Connection reset by peer"),
    (end_by_scripted_server(lambda conn: conn.send_bytes(b"HTTP/1.1 400 Bad Request\r\n\r\n" + b"x" * 20)),
     r"Yahoo Error: protocol error from 127\.0\.0\.1:\d+: .+"),
], ids=["duplicate-login", "server-stops", "connection-reset", "protocol-error"])
def test_the_reason_of_a_forced_logout_stays_on_the_terminal_after_curses(vk, request, end, reason):
    v, do_end = end(vk, request)
    v.type("half")
    v.wait_for("Vornik $half", where="cursor")
    mark = len(v.raw)
    do_end()
    v.wait_for(b"Logged out.", where="output", since=mark)
    raw = bytes(v.raw)
    assert ALT_SCREEN_ON in raw, "curses used no alternate screen: the test shows nothing"
    off = raw.rindex(ALT_SCREEN_OFF)
    # Shown once while curses owned the screen, in a row of its own, and once more on the terminal's
    # own screen after it, before "Logged out.".
    during = plain(raw[mark:off])
    assert len(re.findall(r"Yahoo Error|Yahoo read error|duplicate login", during)) == 1, during
    assert re.search(reason, during), during
    after = plain(raw[off:])
    assert re.match(reason + r"\n\nLogged out\.\n", after), after
    assert v.wait_exit(timeout=20) == 0
    assert v.mode() == v.initial_mode


def test_a_resize_while_the_shell_runs_is_taken_up_on_return(vk):
    v = vk.login(term="xterm")
    v.type("half")
    v.wait_for("Vornik $half", where="cursor")
    v.key("ctrl-z")
    v.wait_for("Type exit to return to Vornik :) ")
    v.resize(50, 12)
    v.line("exit")
    v.wait_for("Logged in ...")
    v.wait_for("Vornik $half", where="cursor")
    v.type(" and then a line longer than the new width")
    full = "Vornik $half and then a line longer than the new width"
    v.wait_for(re.compile("^" + re.escape(full[:50]) + "\n" + re.escape(full[50:]) + "$", re.M))


def test_the_shell_escape_without_a_bash_comes_straight_back(vk):
    v = vk.login(term="xterm", env={"PATH": "/nonexistent"})
    v.type("half")
    v.wait_for("Vornik $half", where="cursor")
    before, at = v.display(), v.cursor()
    v.key("ctrl-z")
    v.wait_for(b"Type exit to return to Vornik :) ", where="output")
    v.wait_for(before, where=0, cursor=at)
    v.type("way")
    v.line("")
    v.wait_for("Vornik: halfway: command not found")
