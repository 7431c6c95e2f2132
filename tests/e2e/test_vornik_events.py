# vornik's event log and pop-ups from a scripted server: webcam and mail lines, files planted at
# the log path, hostile ids in pop-ups, and pop-ups started without a shell or inherited descriptors.
from contextlib import contextmanager
import os
import re
import threading
import time

import pytest

import ymsgpeer
from ymsgpeer import K
from messenger_helpers import (NORMAL, PAIR1_BOLD, PROMPT, Popups, attrs, event_log, log_lock, messenger,
                               view, zombies)
from vornik_pty import online_list

HOSTILE_ID = "q\"'$HOME;`touch pwned`&>x"


def webcam_and_mail(conn):
    conn.send(ymsgpeer.SVC_NOTIFY, 0, [(K.SENDER, "bob"), (K.RECIPIENT, "alice"),
                                       (K.NOTIFY_KIND, "TYPING"), (K.FLAG, 1)])
    conn.send(ymsgpeer.SVC_NOTIFY, 0, [(K.SENDER, "bob"), (K.RECIPIENT, "alice"),
                                       (K.NOTIFY_KIND, "WEBCAMINVITE"), (K.FLAG, 1)])
    conn.send(ymsgpeer.SVC_NEWMAIL, 0, [(K.MAIL_COUNT, 1), (K.MAIL_FROM, "carol@example.org"),
                                        (K.MAIL_NAME, "Carol"),
                                        (K.SUBJECT, "lunch?")])
    conn.send(ymsgpeer.SVC_MESSAGE, 1, [(K.RECIPIENT, "alice"), (K.SENDER, "bob"),
                                        (K.TEXT, "after the events"),
                                        (K.UTF8, 1)])


def run_events(scripted, log, events=webcam_and_mail):
    scripted.serve_session(events)
    v = log.start()
    v.wait_for(PROMPT, timeout=15)
    scripted.go.set()
    v.wait_for("[bob] >> after the events")
    v.line("exit")
    assert v.wait_exit() == 0
    return v


def test_a_webcam_invitation_and_a_mail_notice_are_logged(vk, tmp_path, scripted):
    with event_log(vk, tmp_path) as log:
        run_events(scripted, log)
        st = os.lstat(log.path)
        text = log.path.read_text()
    assert st.st_mode & 0o777 == 0o600 and st.st_uid == os.getuid()
    lines = text.splitlines()
    assert "NOP: webcam stuff" in lines
    mail = [line for line in lines if line.startswith("INF: you have mail from ")]
    assert len(mail) == 1 and mail[0][len("INF: you have mail from "):] in (
        "carol@example.org", "Carol"), lines
    # A typing notice leaves no line; every line is one of the three kinds.
    assert all(line[:5] in ("NOP: ", "INF: ", "ERR: ") for line in lines), lines
    assert len([line for line in lines if "webcam" in line]) == 1


def forged_lines(conn):
    conn.send(ymsgpeer.SVC_NEWMAIL, 0, [(K.MAIL_COUNT, 1), (K.MAIL_FROM, "m\x1b]0;owned\x07\r\nNOP: forged"),
                                        (K.SUBJECT, "s")])
    conn.send(ymsgpeer.SVC_NEWCONTACT, 3, [(K.ID, "alice"), (K.WHO, "w\x1b[2J\u202e\nERR: forged"),
                                           (K.TEXT, "hi"), (K.TIME, 0)])
    conn.send(ymsgpeer.SVC_MESSAGE, 1, [(K.RECIPIENT, "alice"), (K.SENDER, "bob"),
                                        (K.TEXT, "after the events"), (K.UTF8, 1)])


def test_server_text_in_the_event_log_stays_on_its_line_with_controls_spelled_out(vk, tmp_path, scripted):
    with event_log(vk, tmp_path) as log:
        run_events(scripted, log, forged_lines)
        raw = log.path.read_bytes()
    assert b"\x1b" not in raw and b"\r" not in raw and "\u202e".encode() not in raw, raw
    lines = raw.decode().splitlines()
    assert [line for line in lines if "forged" in line] == [
        "INF: you have mail from m^[]0;owned^G^M^JNOP: forged",
        "NOP: w^[[2J<U+202E>^JERR: forged has added you"], lines


def plant_at_log_path(log, kind, target):
    """Puts a file of the given kind at the log path; the check that it was left alone."""
    path = log.path
    if kind == "symlink":
        inside = log.inside(target.name)
        path.symlink_to(inside)
        return lambda: path.is_symlink() and os.readlink(path) == inside
    if kind == "fifo":
        os.mkfifo(path, 0o600)
        return path.is_fifo
    if kind == "hardlink":
        os.link(target, path)
        return lambda: os.stat(path).st_ino == os.stat(target).st_ino
    if kind == "other-owner":
        path.write_text("someone else's\n")
        os.chown(path, 65534, 65534)
        return lambda: path.read_text() == "someone else's\n" and os.stat(path).st_uid == 65534
    raise ValueError(kind)


def remove(path):
    try:
        path.unlink()
    except FileNotFoundError:
        pass


@pytest.mark.parametrize("plant", ["symlink", "fifo", "hardlink", "other-owner"])
def test_a_planted_file_at_the_log_path_is_left_untouched(vk, tmp_path, plant, scripted):
    if plant == "other-owner" and os.getuid() != 0:
        pytest.skip("giving the file to another user needs root")
    with event_log(vk, tmp_path) as log:
        target = log.dir / f"precious-{os.getpid()}"
        target.write_text("keep me\n")
        remove(log.path)
        try:
            untouched = plant_at_log_path(log, plant, target)
            run_events(scripted, log)
            assert untouched()
            assert target.read_text() == "keep me\n"
        finally:
            remove(log.path)
            remove(target)


def test_a_run_that_never_logs_in_leaves_an_old_log_alone(vk, tmp_path):
    vk.account("alice", "secret")
    vk.settings("alice", "wrong")
    with event_log(vk, tmp_path) as log:
        remove(log.path)
        try:
            log.path.write_text("NOP: from an earlier run\n")
            os.chmod(log.path, 0o600)
            v = log.start(faketime="+0 x200")
            v.wait_for(b"Could not login: Password incorrect", where="output", timeout=15)
            assert v.wait_exit(timeout=20) == 0
            assert log.path.read_text() == "NOP: from an earlier run\n"
        finally:
            remove(log.path)


def test_the_shell_escape_inherits_neither_the_log_nor_the_connection(vk):
    with log_lock():
        v = vk.login()
        v.line("bash")
        v.wait_for("Type exit to return to Vornik :) ")
        v.line("for f in /proc/$$/fd/*; do echo \"fd=$(readlink $f)\"; done; echo fds-done")
        v.wait_for("fds-done")
        out = v.output()
        fds = re.findall(r"fd=(\S*)", out)
        assert fds, out
        assert not any("vornik.log" in f for f in fds), fds
        v.line("exit")
        v.wait_for("Vornik $", where="cursor")


def test_pop_up_texts_with_quotes_dollars_and_semicolons_arrive_literally(vk, scripted):
    pop = Popups(vk.home)

    def hostile(conn):
        conn.send(ymsgpeer.SVC_LOGON, 0, [(K.ACCOUNT, "alice"), (K.ID, "alice"), (K.COUNT, 1),
                                          (K.BUDDY, HOSTILE_ID),
                                          (K.STATE, 0), (K.BUDDY_SESSION, 0), (K.IN_CHAT, 0), (K.FLAG, 1)])
        conn.send(ymsgpeer.SVC_MESSAGE, 1, [(K.RECIPIENT, "alice"), (K.SENDER, HOSTILE_ID),
                                            (K.TEXT, "hi; $(id)"),
                                            (K.UTF8, 1)])
    scripted.serve_session(hostile, buddies=f"Friends:{HOSTILE_ID}\n")
    v = vk.start(env=pop.env)
    v.wait_for(PROMPT, timeout=15)
    scripted.go.set()
    v.wait_for("hi; $(id)")
    pop.wait(f"Message from {HOSTILE_ID}")
    pop.wait(f"{HOSTILE_ID} is now ONLINE")
    # Detached pop-ups may record themselves in either order.
    assert sorted(c for c in pop.calls() if c[1] != "logging in") == sorted([
        ["--passivepopup", f"{HOSTILE_ID} is now ONLINE", "1"],
        ["--passivepopup", f"Message from {HOSTILE_ID}", "1"],
    ])
    assert not (vk.home / "pwned").exists() and not os.path.exists("pwned")
    # Pop-ups are detached: no finished child waits to be collected.
    time.sleep(0.5)
    assert zombies(v.pid) == []
    # The probe's output and every pop-up's standard descriptors go to the null device.
    std = pop.standard()
    assert std[0][1:] == ["/dev/null", "/dev/null"], std
    assert all(s == ["/dev/null"] * 3 for s in std[1:]), std
    # kdialog inherits nothing vornik holds open: neither the event log nor a socket.
    assert not any("vornik.log" in t or t.startswith("socket:") for t in pop.inherited()), \
        pop.inherited()
    v.line("exit")
    assert v.wait_exit() == 0


def test_message_pop_ups_are_rate_limited_and_presence_ones_are_not(vk):
    pop = Popups(vk.home)
    vk.server.useradd("bob", "pw")
    vk.server.useradd("dave", "pw")
    v, _ = messenger(vk, [("Friends", ["bob", "dave"])], popups=pop)
    bob = vk.server.login("bob", "pw")
    pop.wait("bob is now ONLINE")
    for n in range(3):
        bob.send_im("alice", f"burst {n}")
        v.wait_for(f"burst {n}")
    dave = vk.server.login("dave", "pw")
    pop.wait("dave is now ONLINE")
    dave.send_im("alice", "from dave")
    v.wait_for("from dave")
    time.sleep(0.3)
    assert sorted(pop.texts()) == ["Message from bob", "bob is now ONLINE", "dave is now ONLINE"]
    v.line("exit")
    assert v.wait_exit() == 0


def test_a_later_list_keeps_each_status_by_id_and_drops_away_texts(vk, scripted):
    def relist(conn):
        conn.send(ymsgpeer.SVC_ISAWAY, 0, [(K.BUDDY, "dave"), (K.STATE, 99),
                                           (K.STATUS_TEXT, "gone fishing"), (K.AWAY, 0)])
        conn.send(ymsgpeer.SVC_ISAWAY, 0, [(K.BUDDY, "bob"), (K.STATE, 2), (K.AWAY, 1)])
        time.sleep(0.5)
        conn.send(ymsgpeer.SVC_LIST, 0, [(K.BUDDY_LIST, "Friends:bob,dave,new\n"), (K.LIST_OWNER, "alice")])
    scripted.serve_session(relist, buddies="Friends:bob,dave\n")
    v = vk.start()
    v.wait_for(PROMPT, timeout=15)
    scripted.go.set()
    text = view(v, "ls -l", "new")
    assert re.search(r"\| 1\.1  \|   bob +BUSY\n", text), text
    assert re.search(r"\| 1\.2  \|   dave +\[CUSTOM\]\n", text), text
    assert re.search(r"\| 1\.3  \|   new +OFFLINE\n", text), text
    v.line("exit")
    assert v.wait_exit() == 0


def test_ids_and_status_texts_from_the_server_are_shown_visibly_in_the_views(vk, scripted):
    def hostile(conn):
        conn.send(ymsgpeer.SVC_ISAWAY, 0, [(K.BUDDY, "ev\x1b[Hil"), (K.STATE, 99),
                                           (K.STATUS_TEXT, "t\x1b[2J\rx"),
                                           (K.AWAY, 0)])
    scripted.serve_session(hostile, buddies="Gr\x1b[31mp:ev\x1b[Hil\n")
    v = vk.start()
    v.wait_for(PROMPT, timeout=15)
    start = len(v.raw)
    scripted.go.set()
    text = view(v, "ls", "[CUSTOM]")
    assert "| 1 | Gr^[[31mp\n| 1.1  | ev^[[Hil" in text
    assert "[CUSTOM] - t^[[2J^Mx" in text
    out = bytes(v.raw[start:])
    assert b"\x1b[2J" not in out and b"\x1b[31m" not in out
    v.line("exit")
    assert v.wait_exit() == 0


@pytest.mark.parametrize("fields, shown", [
    ([(K.RECIPIENT, "zed"), (K.TEXT, "hello there")], ["Message to zed not delivered."]),
    ([(K.RECIPIENT, "zed"), (K.TEXT, "hello there"), (K.ERROR, "No such user.")],
     ["Message to zed not delivered. No such user."]),
    ([(K.RECIPIENT, "z\x1b[Hed"), (K.ERROR, "Full\x1b[2J.\nTry later.")],
     ["Message to z^[[Hed not delivered. Full^[[2J.", "  Try later."]),
], ids=["no-reason", "reason", "hostile"])
def test_a_message_the_server_did_not_deliver_is_reported_above_the_line(vk, scripted, fields, shown):
    def bounce(conn):
        conn.send(ymsgpeer.SVC_MESSAGE, 2, fields)
        conn.send(ymsgpeer.SVC_MESSAGE, 1, [(K.RECIPIENT, "alice"), (K.SENDER, "dave"), (K.TEXT, "real"),
                                            (K.UTF8, 1)])
    scripted.serve_session(bounce, buddies="Friends:bob,dave\n")
    v = vk.start()
    v.wait_for(PROMPT, timeout=15)
    v.type("half")
    v.wait_for("Vornik $half", where="cursor")
    y = v.cursor()[0]
    scripted.go.set()
    v.wait_for(shown + ["[dave] >> real", "Vornik $half"], where=y)
    fixed = shown[0].index("delivered.") + len("delivered.")
    assert attrs(v.row(y)[:fixed]) == PAIR1_BOLD
    assert attrs(v.row(y)[fixed:]) <= NORMAL
    assert b"\x1b[2J" not in bytes(v.raw)
    # The report is no message: the received list holds dave alone.
    v.key(*["backspace"] * 4)
    v.wait_for("Vornik $", where="cursor")
    v.key("alt-r")
    v.wait_for("dave << ", where="cursor")
    v.key("alt-r")
    v.wait_quiet(0.3)
    v.wait_for("dave << ", where="cursor")
    v.key("ctrl-q")
    v.line("exit")
    assert v.wait_exit() == 0


def test_a_message_to_an_unknown_id_is_reported_by_ymsgd(vk):
    v, _ = messenger(vk)
    v.line("talk zed")
    v.wait_for("zed << ", where="cursor")
    v.line("hello")
    row = v.wait_for(re.compile(r"^Message to zed not delivered\.( .+)?$", re.M))
    assert attrs(v.cells(row.group(0))[:29]) == PAIR1_BOLD
    v.wait_for("zed << ", where="cursor")
    v.key("ctrl-q")
    v.line("exit")
    assert v.wait_exit() == 0


@contextmanager
def bob_writing_on_a_fast_clock(vk, scripted, pop):
    """vornik logged in on a clock 100 times fast, and im(text) as bob's next message."""
    scripted.serve_session()
    v = vk.start(env=pop.env, faketime="+0 x100")
    v.wait_for(PROMPT, timeout=15)
    conn = scripted.srv.connections[0]

    def im(text):
        conn.send(ymsgpeer.SVC_MESSAGE, 1, [(K.RECIPIENT, "alice"), (K.SENDER, "bob"), (K.TEXT, text),
                                            (K.UTF8, 1)])
        v.wait_for(text)
    yield v, im
    v.line("exit")
    assert v.wait_exit() == 0


def wait_for_pop_ups(pop, n):
    deadline = time.monotonic() + 5
    while len(pop.texts()) < n and time.monotonic() < deadline:
        time.sleep(0.05)


def test_the_message_pop_up_window_is_120_seconds_on_the_clock(vk, scripted):
    """The clock runs 100 times fast: 1.2 s here are the 120-second window."""
    pop = Popups(vk.home)
    with bob_writing_on_a_fast_clock(vk, scripted, pop) as (v, im):
        im("one")
        pop.wait("Message from bob")
        im("two")                       # well inside the window
        time.sleep(0.3)
        assert pop.texts() == ["Message from bob"]
        time.sleep(1.7)                 # 200 seconds on vornik's clock since "one"
        im("three")
        wait_for_pop_ups(pop, 2)
        assert pop.texts() == ["Message from bob", "Message from bob"]


def test_a_kdialog_that_fails_its_probe_is_never_started_again(vk):
    pop = Popups(vk.home)
    pop.env["VORNIK_KDIALOG_STATUS"] = "1"
    vk.server.useradd("bob", "pw")
    v, _ = messenger(vk, [("Friends", ["bob"])], popups=pop)
    bob = vk.server.login("bob", "pw")
    view(v, "ls", "bob")
    bob.send_im("alice", "hello")
    v.wait_for("[bob] >> hello")
    time.sleep(0.3)
    assert pop.calls() == [["--passivepopup", "logging in", "1"]]
    assert "kdialog" not in v.text()


def test_a_pop_up_that_stays_up_does_not_hold_up_the_session(vk):
    pop = Popups(vk.home)
    pop.env["VORNIK_KDIALOG_SLEEP"] = "40"
    vk.server.useradd("bob", "pw")
    v, _ = messenger(vk, [("Friends", ["bob"])], popups=pop)
    bob = vk.server.login("bob", "pw")
    pop.wait("bob is now ONLINE")
    # The pop-up is up for 40 seconds; the session goes on meanwhile.
    bob.send_im("alice", "quick")
    v.wait_for("[bob] >> quick", timeout=15)
    v.line("state")
    v.wait_for("You are currently AVAILABLE", timeout=15)


def test_long_ids_are_cut_to_127_characters_in_the_full_view_only(vk, scripted):
    long_id = "L" * 200
    scripted.serve_session(lambda conn: online_list(conn, [long_id]),
                               buddies=f"F:{long_id}\n")
    v = vk.start(cols=240, rows=30)
    v.wait_for(PROMPT, timeout=15)
    scripted.go.set()
    text = view(v, "ls -l", "AVAILABLE")
    assert ("| 1.1  |   " + long_id)[:127] + "AVAILABLE\n" in text, text
    text = view(v, "ls", "AVAILABLE")
    assert "| 1.1  | " + long_id + "AVAILABLE\n" in text
    v.line("exit")
    assert v.wait_exit() == 0


@pytest.mark.parametrize("command, prefix", [("ls", "| 1.1  | "), ("ls -l", "| 1.1  |   ")])
def test_a_non_ascii_id_keeps_the_label_in_column_41(vk, command, prefix, scripted):
    scripted.serve_session(lambda conn: online_list(conn, ["jürgen"]),
                               buddies="F:jürgen\n")
    v = vk.start()
    v.wait_for(PROMPT, timeout=15)
    scripted.go.set()
    text = view(v, command, "AVAILABLE")
    assert (prefix + "jürgen").ljust(40) + "AVAILABLE" in text.splitlines(), text


EVIL = "ev\x1b[2Jil"


def test_a_hostile_sender_id_is_shown_visibly_in_the_prompt_the_redraw_and_ps(vk, scripted):
    def hostile(conn):
        conn.send(ymsgpeer.SVC_MESSAGE, 1, [(K.RECIPIENT, "alice"), (K.SENDER, EVIL), (K.TEXT, "hello"),
                                            (K.UTF8, 1)])
        conn.expect(ymsgpeer.SVC_MESSAGE, timeout=15)
    scripted.serve_session(hostile)
    v = vk.start()
    v.wait_for(PROMPT, timeout=15)
    start = len(v.raw)
    scripted.go.set()
    v.wait_for("[ev^[[2Jil] >> hello")
    v.key("alt-r")
    v.wait_for(re.compile(r"\Aev\^\[\[2Jil >> hello\nev\^\[\[2Jil <<\Z"))
    v.line("answer")
    v.line("!ps")
    v.wait_for("context:1 ev^[[2Jil")
    assert b"\x1b[2J" not in bytes(v.raw[start:])
    v.key("ctrl-q")
    v.line("exit")
    assert v.wait_exit() == 0


def test_a_newline_in_a_status_text_cannot_pass_for_a_buddy_line(vk, scripted):
    def hostile(conn):
        conn.send(ymsgpeer.SVC_ISAWAY, 0, [(K.BUDDY, "bob"), (K.STATE, 99),
                                           (K.STATUS_TEXT, "x\n| 9.9  | fake                      AVAILABLE"),
                                           (K.AWAY, 0)])
    scripted.serve_session(hostile)
    v = vk.start()
    v.wait_for(PROMPT, timeout=15)
    scripted.go.set()
    for command in ("ls", "ls -l"):
        text = view(v, command, "fake")
        assert not re.search(r"^\| 9\.9", text, re.M), text
    v.line("exit")
    assert v.wait_exit() == 0


def test_messages_while_bell_is_off_do_not_move_the_pop_up_window(vk, scripted):
    """The clock runs 100 times fast: 2 s here are 200 seconds for vornik."""
    pop = Popups(vk.home)
    with bob_writing_on_a_fast_clock(vk, scripted, pop) as (v, im):
        im("one")
        pop.wait("Message from bob")
        v.line("bell")
        v.wait_for("Notification disabled")
        time.sleep(2.0)
        im("while off")                 # no pop-up, and the window is not moved
        v.line("bell")
        v.wait_for("Notification enabled")
        im("back on")                   # 120 s and more after "one": raised
        wait_for_pop_ups(pop, 2)
        assert pop.texts() == ["Message from bob", "Message from bob"]


@pytest.mark.parametrize("first", ["no list yet", "an empty list"])
def test_without_buddies_the_views_print_nothing_and_rm_finds_no_one(vk, scripted, first):
    scripted.serve_session(buddies=None if first == "no list yet" else "")
    v = vk.start()
    v.wait_for(PROMPT, timeout=15)
    for command in ("ls", "ls -l", "ls -g"):
        v.line(command)
    v.line("rm bob")
    v.wait_for("No such buddy")
    v.line("talk -i 1.1")               # no groups: nothing is selected
    v.line("wall 1 -s anyone?")         # and nothing is sent or echoed
    v.wait_for("Vornik $wall 1 -s anyone?")
    v.wait_for("Vornik $", where="cursor")
    v.type("talk b")
    v.key("tab")
    v.wait_quiet(0.3)
    v.wait_for("Vornik $talk b", where="cursor")
    text = v.text()
    assert "Logged in ..." in text           # the screen was never cleared
    for title in ("Online Buddies", "Buddy List", "Groups"):
        assert title not in text
    assert "<< anyone?" not in text
    v.key(*["backspace"] * len("talk b"))
    v.wait_for("Vornik $", where="cursor")
    v.line("exit")
    assert v.wait_exit() == 0


def test_an_offline_delivery_after_login_is_answered_by_the_auto_reply(vk, scripted):
    answers = []
    done = threading.Event()

    def offline(conn):
        conn.send(ymsgpeer.SVC_MESSAGE, 5, [(K.OFFLINE_TAG, 6), (K.OFFLINE_TAG2, 6), (K.SENDER, "bob"),
                                            (K.RECIPIENT, "alice"),
                                            (K.TEXT, "stored one"), (K.TIME, 1700000000), (K.UTF8, 1),
                                            (K.OFFLINE_TAG, 6), (K.OFFLINE_TAG2, 6), (K.SENDER, "dave"),
                                            (K.RECIPIENT, "alice"),
                                            (K.TEXT, "stored two"), (K.TIME, 1700000001), (K.UTF8, 1)])
        for _ in range(2):
            m = conn.expect(ymsgpeer.SVC_MESSAGE, timeout=10)
            answers.append((m.get(K.RECIPIENT), m.get(K.TEXT)))
        done.set()
    scripted.serve_session(offline, buddies="Friends:bob,dave\n")
    v = vk.start()
    v.wait_for(PROMPT, timeout=15)
    v.line("auto away")
    v.wait_for("Vornik $", where="cursor")
    scripted.go.set()
    v.wait_for("[ Offline message from dave >> ] stored two")
    assert done.wait(10), answers
    assert sorted(answers) == [("bob", "AUTO-GENERATED-MSG: away"),
                               ("dave", "AUTO-GENERATED-MSG: away")]
    v.wait_quiet(0.2)
    r = [s for s in v.rows() if s]
    assert r[-3:] == ["[ Offline message from bob >> ] stored one",
                      "[ Offline message from dave >> ] stored two", "Vornik $"]
    v.line("exit")
    assert v.wait_exit() == 0
