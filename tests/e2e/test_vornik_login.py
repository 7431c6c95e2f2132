# vornik's login against a real ymsgd: the credentials, the screen after login, every refusal.
import re
import signal
import socket
import time

import pytest

import ymsgpeer
from ymsgpeer import K
from messenger_helpers import NORMAL
from vornik_pty import PROMPT_ROW, challenge

# Fast-forwarded clock for the 100-second pause after a failed login (libfaketime).
FAST = "+0 x200"


def test_stored_credentials_are_shown_masked_and_nothing_is_read(vk):
    vk.account("alice", "Secr3t-pw")
    vk.settings("alice", "Secr3t-pw")
    v = vk.start()
    v.wait_for(PROMPT_ROW, timeout=15)
    out = v.written()
    assert out.startswith(f"Using {vk.conf} as conf file\n" + "*" * 40 + "\n"
                          "Yahoo Id: alice\nPassword: *******\n"
                          "Setting AVAILABLE mode\n"
                          "Enabling kdialog notification if available\n"
                          "Connecting . . .\r"), out
    assert "Secr3t-pw" not in out
    # The cleared screen: an empty first row, the greeting, the prompt and the cursor behind it.
    rows = v.display()
    assert rows[0].strip() == ""
    assert rows[1].rstrip() == "Logged in ..."
    assert rows[2].rstrip() == "Vornik $"
    assert all(not r.strip() for r in rows[3:])
    v.wait_for(cursor=(2, 8))
    assert v.attrs("Vornik $") <= NORMAL


@pytest.mark.parametrize("with_id", [True, False], ids=["id-stored", "id-typed"])
def test_missing_credentials_are_asked_for_and_the_password_is_not_echoed(vk, with_id):
    vk.account("bob", "hush-hush")
    vk.settings("bob" if with_id else None, password=None)
    v = vk.start()
    if with_id:
        v.wait_for(b"Yahoo Id: bob\r\nPassword: ", where="output")
    else:
        v.wait_for(b"Yahoo Id: ", where="output")
        assert v.written().endswith("Yahoo Id: ")
        v.line("bob")
        v.wait_for(b"Password: ", where="output")
    assert v.written().endswith("Password: ")
    v.line("hush-hush")
    v.wait_for(PROMPT_ROW, timeout=15)
    assert "hush-hush" not in v.output()
    assert "Password: *******" not in v.output()


@pytest.mark.parametrize("state, label, visible", [
    (None, "AVAILABLE", True),
    ("available", "AVAILABLE", True),
    ("invisible", "INVISIBLE", False),
    ("INVISIBLE", "INVISIBLE", False),
    ("InViSiBlE", "INVISIBLE", False),
    ("hidden", "AVAILABLE", True),
], ids=lambda x: str(x))
def test_login_state_from_the_settings(vk, state, label, visible):
    vk.account("alice")
    vk.account("bob", "pw")
    vk.server.buddy_add("bob", "Friends", "alice")
    bob = vk.server.login("bob", "pw")
    extra = {} if state is None else {"ST": state}
    vk.settings("alice", "secret", **extra)
    v = vk.start()
    v.wait_for(PROMPT_ROW, timeout=15)
    assert f"Setting {label} mode\n" in v.written()

    def alice_on(p):
        return p.service == ymsgpeer.SVC_LOGON and "alice" in p.all(K.BUDDY)
    if visible:
        bob.expect(ymsgpeer.SVC_LOGON, alice_on)
    else:
        bob.expect_none(ymsgpeer.SVC_LOGON, alice_on, within=1.0)


def test_host_defaults_to_localhost(vk):
    vk.account("alice")
    vk.write_conf(f"YA=alice PW=secret PORT={vk.server.port}\n")
    v = vk.start()
    v.wait_for(PROMPT_ROW, timeout=15)


def refused(vk, case):
    """Sets up a refused login of the kind named; returns the settings' id and password."""
    if case == "password":
        vk.account("alice", "right")
        return "alice", "wrong"
    if case == "unknown":
        return "nobody", "secret"
    if case == "locked":
        vk.account("alice", "secret")
        vk.server.run("lock", "alice")
        return "alice", "secret"
    raise ValueError(case)


@pytest.mark.parametrize("case, message", [
    ("password", "Could not login: Password incorrect"),
    ("unknown", "Could not login: UserName not recognized"),
    ("locked", "Could not login: Account has been locked"),
])
def test_a_refused_login_says_why_logs_out_pauses_and_exits_0(vk, case, message):
    ident, password = refused(vk, case)
    vk.settings(ident, password)
    v = vk.start(faketime=FAST)
    v.wait_for(b"Logged out.", where="output")
    seen = time.monotonic()
    out = v.written()
    assert re.search(r"(Connecting \. \. \.\r)+" + re.escape(message) + r"\n\nLogged out\.\n$", out), out
    assert v.wait_exit(timeout=20) == 0
    # 100 seconds at 200 times the speed; nothing is written during the pause.
    assert time.monotonic() - seen >= 0.4
    assert v.written() == out
    assert v.mode() == v.initial_mode
    assert "Vornik $" not in out


@pytest.mark.parametrize("key", [b"x", b"\x03"], ids=["key", "ctrl-c"])
@pytest.mark.parametrize("case", ["refused", "duplicate"])
def test_a_key_ends_the_pause_after_a_failed_login_at_once(vk, case, key):
    if case == "refused":
        vk.account("alice", "right")
        vk.settings("alice", "wrong")
        v = vk.start()
    else:
        v = vk.login("alice", "secret")
        vk.server.login("alice", "secret")
    v.wait_for(b"Logged out.\r\n", where="output")
    out = v.written()
    v.send(key)
    # Well within the 100 seconds of the pause.
    assert v.wait_exit(timeout=10) == 0
    # A key that beat the pause's terminal mode by a hair was echoed; nothing else is written.
    assert v.written()[len(out):] in ("", "x")
    assert v.mode() == v.initial_mode


def test_a_duplicate_login_ends_the_running_session(vk):
    v = vk.login("alice", "secret", faketime=FAST)
    v.type("half typed")
    v.wait_for("Vornik $half typed")
    mark = len(v.raw)
    dup = vk.server.login("alice", "secret")
    v.wait_for(b"Logged out.", where="output", since=mark)
    out = v.output()[mark:].replace("\r\n", "\n")
    assert "You have been logged due to a duplicate login.\n" in out
    assert out.count("Logged out.") == 1
    assert v.wait_exit(timeout=20) == 0
    assert v.mode() == v.initial_mode
    # The second session is the one that stays.
    dup.round_trip()


def ignored_code_then_close(conn, closed):
    """The login answered with code 2 (YAHOO_LOGIN_LOGOFF); the connection closed once told."""
    challenge(conn)
    conn.send(ymsgpeer.SVC_AUTHRESP, -1, [(K.CODE, 2)])
    closed.wait(10)
    conn.close()


def test_an_unlisted_login_code_is_ignored_and_the_loop_goes_on(vk, scripted):
    scripted.serve(lambda conn: ignored_code_then_close(conn, scripted.go))
    v = vk.start()
    v.wait_for(b"Connecting . . .\r", where="output")
    time.sleep(0.5)
    assert v.running()
    out = v.output()
    assert "Could not login" not in out and "Logged out." not in out and "Login failed" not in out


def test_the_server_closing_after_an_ignored_login_code_ends_the_program(vk, scripted):
    scripted.serve(lambda conn: ignored_code_then_close(conn, scripted.go))
    v = vk.start(faketime=FAST)
    v.wait_for(b"Connecting . . .\r", where="output")
    scripted.go.set()
    v.wait_for(b"Login failed: The server closed the socket.", where="output")
    assert v.wait_exit(timeout=5) == 0
    assert v.written().endswith("\nLogged out.\n")


def test_no_server_at_the_port(vk):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]     # a port nobody listens on once the socket is closed
    vk.settings("alice", "secret", PORT=port)
    v = vk.start(faketime=FAST)
    assert v.wait_exit(timeout=20) == 0
    out = v.written()
    assert "Login failed: The server closed the socket.\n\nLogged out.\n" in out
    assert "Yahoo Error: " in out


def test_waiting_for_the_login_does_not_spin(vk, scripted):
    def script(conn):
        challenge(conn)
        scripted.go.wait(10)
    scripted.serve(script)
    v = vk.start()
    v.wait_for(b"Connecting . . .\r", where="output")
    time.sleep(1.0)
    # One line per turn of the loop, and a turn only when something happened.
    assert v.output().count("Connecting . . .\r") < 20
    ticks = cpu_ticks(v.pid)
    time.sleep(1.0)
    assert cpu_ticks(v.pid) - ticks < 20, "the loop burns the CPU while it waits"


def cpu_ticks(pid):
    """User and system time of a process, in clock ticks."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def test_a_logged_in_session_does_not_spin(vk):
    v = vk.login()
    ticks = cpu_ticks(v.pid)
    time.sleep(1.0)
    assert cpu_ticks(v.pid) - ticks < 20, "the loop burns the CPU while nothing happens"
    # Keys are still picked up at once.
    v.type("quick")
    v.wait_for("Vornik $quick", timeout=10)


@pytest.mark.parametrize("prompt", ["Enter password: ", "Yahoo Id: ", "Password: "],
                         ids=["wizard", "id", "password"])
def test_ctrl_c_at_a_prompt_ends_vornik_with_the_echo_back_on(vk, prompt):
    if prompt == "Yahoo Id: ":
        vk.settings(None, password=None)
    elif prompt == "Password: ":
        vk.settings("alice", password=None)
    v = vk.start()
    if prompt == "Enter password: ":
        v.wait_for(b"Enter Yahoo! Id: ", where="output")
        v.line("alice")
    v.wait_for(prompt.encode(), where="output")
    mark = len(v.raw)
    v.type("half")
    v.key("ctrl-c")
    # Ended by the signal, as the wizard is, with nothing written after what was typed.
    assert v.wait_exit() == -signal.SIGINT
    assert v.mode() == v.initial_mode
    assert v.output(mark).replace("^C", "") in ("", "half"), v.output(mark)
    assert "Setting AVAILABLE mode" not in v.output()


def test_the_wizards_file_logs_in_on_the_next_run(vk):
    vk.account("alice", "secret")
    w = vk.start()
    for answer in ("alice", "secret", "invisible", "15"):
        w.wait_for(b"?" if answer == "15" else b": ", where="output")
        w.line(answer)
    assert w.wait_exit() == 0
    with open(vk.conf, "a") as f:
        f.write(f"PORT={vk.server.port}\n")
    v = vk.start()
    v.wait_for(PROMPT_ROW, timeout=15)
    out = v.written()
    assert "Yahoo Id: alice\nPassword: *******\nSetting INVISIBLE mode\n" in out


@pytest.mark.parametrize("text", [
    "YAHOO=alice PWD=secret PORTNUMBER={port}",
    "YA=bob\nYA=alice\nPW=secret\nPORT={big}\n",
    "=YA=alice==bob PW=secret=other\tPORT=+{port}x HIST= YA\n",
], ids=["key-prefixes", "later-wins-and-low-16-bits", "cuts-and-skips"])
def test_settings_files_that_log_in(vk, text):
    vk.account("alice", "secret")
    port = vk.server.port
    vk.write_conf(text.format(port=port, big=port + 3 * 65536))
    v = vk.start()
    v.wait_for(PROMPT_ROW, timeout=15)
    assert "Yahoo Id: alice\nPassword: *******\n" in v.written()


def test_keys_typed_while_connecting_are_discarded(vk, scripted):
    def script(conn):
        challenge(conn)
        scripted.go.wait(10)
        conn.send(ymsgpeer.SVC_LIST, 0, [(K.BUDDY_LIST, ""), (K.LIST_OWNER, "alice")])
        conn.expect(ymsgpeer.SVC_LOGOFF, timeout=10)
    scripted.serve(script)
    v = vk.start()
    v.wait_for(b"Connecting . . .\r", where="output")
    v.type("junk\r")
    v.type("more")
    v.wait_for(b"more", where="output")     # the terminal's own echo, not yet curses' raw mode
    scripted.go.set()
    v.wait_for(PROMPT_ROW, cursor=(2, 8), timeout=15)
    assert "junk" not in v.text() and "more" not in v.text()
    v.line("fresh")
    v.wait_for("Vornik: fresh: command not found")
    assert "junk" not in v.text()


def test_the_keepalive_goes_out_every_minute_after_login(vk, scripted):
    seen = []

    def script(conn):
        challenge(conn)
        conn.send(ymsgpeer.SVC_LIST, 0, [(K.BUDDY_LIST, ""), (K.LIST_OWNER, "alice")])
        while not scripted.go.is_set():
            p = conn.expect(ymsgpeer.SVC_KEEPALIVE, timeout=10)
            seen.append((time.monotonic(), p.get(K.ACCOUNT)))
    scripted.serve(script)
    v = vk.start(faketime=FAST)
    v.wait_for(PROMPT_ROW, timeout=15)
    logged_in = time.monotonic()
    deadline = logged_in + 5
    while len(seen) < 2 and time.monotonic() < deadline:
        time.sleep(0.05)
    assert len(seen) >= 2, f"keepalives seen: {seen}\n{v.dump()}"
    assert all(who == "alice" for _, who in seen)
    # 60 seconds at 200 times the speed is 0.3 s; not on every turn, not in a burst.
    assert seen[1][0] - seen[0][0] >= 0.15, seen


def unknown_host(vk):
    vk.write_conf("YA=alice\nPW=secret\nHOST=no.such.host.invalid\n")
    v = vk.start(faketime=FAST)
    assert v.wait_exit(timeout=20) == 0
    return v.written()


def test_an_unknown_host_fails_the_login(vk):
    out = unknown_host(vk)
    assert re.search(r"\nYahoo Error: no\.such\.host\.invalid:5050: [^\n]+\n"
                     r"Login failed: The server closed the socket\.\n\nLogged out\.\n$", out), out


def test_an_unknown_host_is_not_reported_as_a_permission_problem(vk):
    out = unknown_host(vk)
    line = re.search(r"Yahoo Error: [^\n]*", out).group(0)
    assert "Operation not permitted" not in line, line
