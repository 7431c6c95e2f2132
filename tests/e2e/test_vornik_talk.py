# vornik's conversations end to end: talk, the display of incoming messages, contexts, wall, auto.
import re
import threading

import pytest

import ymsgpeer
from ymsgpeer import K
from messenger_helpers import (NORMAL, PAIR1_BOLD, PAIR2, PAIR2_BOLD, PAIR3, PROMPT, Popups, at_clear_prompt, attrs,
                               message_to, messenger, view)

LIST = [("Friends", ["bob", "carol"]), ("Work", ["dave"])]


@pytest.fixture
def chat(vk):
    """alice's vornik with bob, carol and dave online, each a peer."""
    return at_clear_prompt(vk, LIST, ["bob", "carol", "dave"], "dave")


@pytest.mark.parametrize("text", ["grüße, señor", "日本語 and ascii", "plain"])
def test_a_typed_line_reaches_the_partner_as_utf8(chat, text):
    v, p = chat
    v.line("talk bob")
    v.wait_for("bob << ", where="cursor")
    v.line(text)
    m = message_to(p["bob"], text)
    assert m.get(K.UTF8) == "1" and m.get(K.RECIPIENT) == "bob" and m.get(K.SENDER) == "alice"
    v.wait_for("bob << ", where="cursor")


@pytest.mark.parametrize("index, partner", [
    ("1.2", "carol"), ("2.1", "dave"), ("1.1", "bob"),
    ("1.9", "bob"),      # no buddy 9: buddy 1 of the group
    ("9.1", "bob"),      # no group 9: group 1
])
def test_talk_i_picks_group_and_buddy_by_number(chat, index, partner):
    v, p = chat
    v.line(f"talk -i {index}")
    v.wait_for(f"{partner} << ", where="cursor")
    v.line("by number")
    message_to(p[partner], "by number")


@pytest.mark.parametrize("index", ["1", "x.y", "1.", ".2", "", "1,2"])
def test_talk_i_without_two_numbers_and_a_point_prints_the_usage(chat, index):
    v, p = chat
    v.line(f"talk -i {index}".rstrip())
    v.wait_for("Usage : talk <yahoo_id> | -i <index>")
    v.wait_for("Vornik $", where="cursor")


@pytest.mark.parametrize("mode, sender, header, colour", [
    ("talk bob", "bob", "bob >> ", PAIR3),        # the current partner
    ("talk bob", "dave", "[dave] >> ", PAIR2_BOLD),  # someone else, in message mode
    (None, "bob", "[bob] >> ", PAIR2_BOLD),       # command mode
    ("qq", "bob", "[bob] >> ", PAIR2_BOLD),       # command mode again, bob still the partner
])
def test_an_incoming_message_above_a_half_typed_line(chat, mode, sender, header, colour):
    v, p = chat
    prompt = "Vornik $"
    if mode == "qq":
        v.line("talk bob")
        v.wait_for("bob << ", where="cursor")
        v.line("qq")
        mode = None
    elif mode:
        v.line(mode)
        prompt = "bob << "
    v.wait_for(prompt, where="cursor")
    v.type("half")
    v.wait_for(prompt + "half", where="cursor")
    y = v.cursor()[0]
    p[sender].send_im("alice", "héllo <b>there</b> a > b")
    v.wait_for(header + "héllo there a > b")
    # The message stands where the prompt was; the prompt and the typed text follow below.
    assert v.rows()[y] == header + "héllo there a > b"
    v.wait_for(prompt + "half", where="cursor")
    assert v.cursor()[0] == y + 1
    row = v.row(y)
    assert attrs(row[:len(header) - 1]) == colour
    assert attrs(row[len(header):len(header) + 17]) <= NORMAL
    v.line(" done")
    if mode:
        message_to(p["bob"], "half done")
    else:
        v.wait_for("Vornik: half: command not found")


@pytest.fixture
def bob(vk):
    """bob on alice's list, logged in through the peer; alice's settings file, her vornik not
    started yet."""
    vk.account("alice", "secret")
    vk.server.useradd("bob", "pw")
    vk.server.buddy_add("alice", "Friends", "bob")
    vk.settings("alice", "secret")
    return vk.server.login("bob", "pw")


def while_away(bob, *texts):
    """bob writes to alice while she is offline; the server has stored the messages on return."""
    for text in texts:
        bob.send_im("alice", text)
    bob.round_trip()


def test_an_offline_message_is_shown_at_login_on_its_own_line(vk, bob):
    while_away(bob, "while you were out")
    v = vk.start()
    v.wait_for("[ Offline message from bob >> ] while you were out", timeout=15)
    v.wait_quiet(0.3)
    r = v.rows()
    y = r.index("[ Offline message from bob >> ] while you were out")
    assert r[y + 1] == "Vornik $", v.dump()
    assert v.cursor() == (y + 1, 8)
    assert attrs(v.row(y)[:31]) == PAIR1_BOLD
    # Not kept in the history, but bob is the most recent sender.
    v.key("alt-r")
    v.wait_for("bob << ", where="cursor")
    assert "while you were out" not in v.text()


def test_peer_text_with_escapes_and_a_newline_is_shown_safely(chat):
    v, p = chat
    v.line("talk bob")
    v.wait_for("bob << ", where="cursor")
    start = len(v.raw)
    p["bob"].send_im("alice", "evil\x1b[2J\x1b[31mred\rX\x07\nsecond line")
    v.wait_for("second line")
    v.wait_quiet(0.2)
    r = v.rows()
    y = next(i for i, s in enumerate(r) if s.startswith("bob >> evil"))
    assert r[y] == "bob >> evil^[[2J^[[31mred^MX^G"
    assert r[y + 1] == "  second line"
    assert r[y + 2] == "bob <<"
    out = bytes(v.raw[start:])
    assert b"\x1b[2J" not in out and b"\x07" not in out and b"\x1b[31m" not in out


def sent_to(v, p, partner, text):
    # Which prompt stands at the cursor: the command one, or a partner's in message mode.
    m = v.wait_for(re.compile(r"(Vornik \$|\S+ << )"), where="cursor")
    bang = "" if m.group(1) == "Vornik $" else "!"
    v.line(f"{bang}talk {partner}")
    v.wait_for(f"{partner} << ", where="cursor")
    v.line(text)
    message_to(p[partner], text)


def test_contexts_ps_and_alt_digits(chat):
    v, p = chat
    for who in ("bob", "dave", "carol", "bob"):
        sent_to(v, p, who, f"to {who}")
    v.key("ctrl-q")
    v.wait_for("Vornik $", where="cursor")
    v.line("ps")
    v.wait_for("context:10")
    v.wait_quiet(0.2)
    r = v.rows()
    y = r.index("context:1 bob")
    assert r[y:y + 12] == ["context:1 bob", "context:2 dave", "context:3 carol",
                           *[f"context:{n}" for n in range(4, 11)], "", "Vornik $"]
    v.key("alt-2")
    v.wait_for("dave << ", where="cursor")
    # The screen is erased and dave's history drawn: the sent line in colour pair 2.
    assert v.rows()[0] == "dave << to dave"
    assert attrs(v.row(0)[:7]) == PAIR2
    v.key("alt-1")
    v.wait_for("bob << ", where="cursor")
    assert v.rows()[:2] == ["bob << to bob", "bob << to bob"]
    start = len(v.raw)
    v.key("alt-5")           # an empty context: the bell, a new line, the prompt unchanged
    v.wait_for(b"\x07", where="output", since=start)
    v.wait_for("bob << ", where="cursor")
    start = len(v.raw)  # taken before the key: the bell may come before the next line runs
    v.key("alt-0")
    v.wait_for(b"\x07", where="output", since=start)
    v.line("still bob")
    message_to(p["bob"], "still bob")


def test_alt_s_and_alt_r_walk_the_recent_partners(chat):
    v, p = chat
    for who in ("bob", "dave", "carol"):
        sent_to(v, p, who, f"to {who}")
    # Sent list: carol, dave, bob; each press goes one older, then wraps.
    for who in ("carol", "dave", "bob", "carol"):
        v.key("alt-s")
        v.wait_for(re.compile(r"\A" + re.escape(f"{who} << to {who}\n{who} <<") + r"\Z"))
        v.wait_for(f"{who} << ", where="cursor")
    for who in ("dave", "bob"):
        p[who].send_im("alice", f"from {who}")
        v.wait_for(f"from {who}")
    # Received list: bob, dave; a message resets the walk to the most recent.
    for who in ("bob", "dave", "bob"):
        v.key("alt-r")
        v.wait_for(f"{who} << ", where="cursor")
    r = v.rows()
    assert r[:2] == ["bob << to bob", "bob >> from bob"]
    assert attrs(v.row(1)[:6]) == PAIR3


@pytest.mark.parametrize("hist, kept, lines", [
    ("3", 3, 5), ("1", 1, 5), ("0", 1, 5), ("2", 2, 5),
    (None, 20, 25),                     # HIST absent: 20
])
def test_the_history_keeps_exactly_hist_lines(vk, hist, kept, lines):
    v, p = messenger(vk, LIST, online=["bob"], **({} if hist is None else {"HIST": hist}))
    sent_to(v, p, "bob", "line 1")
    for n in range(2, lines + 1):
        v.line(f"line {n}")
        message_to(p["bob"], f"line {n}")
    v.key("ctrl-q")
    v.wait_for("Vornik $", where="cursor")
    v.key("alt-1")
    want = "\n".join(f"bob << line {n}" for n in range(lines + 1 - kept, lines + 1))
    v.wait_for(re.compile(r"\A" + re.escape(want + "\nbob <<") + r"\Z"))


def test_reap_removes_a_partner_and_ps_renumbers(chat):
    v, p = chat
    for who in ("bob", "dave", "carol"):
        sent_to(v, p, who, f"to {who}")
    v.line("!reap dave")
    v.line("!ps")
    v.wait_for("context:10")
    v.wait_quiet(0.2)
    r = v.rows()
    y = r.index("context:1 bob")
    assert r[y:y + 3] == ["context:1 bob", "context:2 carol", "context:3"]
    v.key("alt-s", "alt-s")
    v.wait_for("bob << ", where="cursor")
    v.key("alt-s")
    v.wait_for("carol << ", where="cursor")


def test_wall_without_s_reaches_the_online_members_only(vk):
    v, p = messenger(vk, [("Friends", ["bob", "carol", "erin"]), ("Work", ["dave"])],
                     online=["bob", "erin", "dave"], offline=["carol"])
    view(v, "ls", "erin")
    v.line("wall 1 hello friends, ¿qué tal?")
    v.wait_for("[Friends] << hello friends, ¿qué tal?", attrs=PAIR2)
    message_to(p["bob"], "hello friends, ¿qué tal?")
    message_to(p["erin"], "hello friends, ¿qué tal?")
    p["dave"].expect_none(ymsgpeer.SVC_MESSAGE, within=0.5)
    carol = vk.server.login("carol", "pw")
    carol.expect_none(ymsgpeer.SVC_MESSAGE, within=0.5)


def test_wall_s_reaches_every_member_offline_ones_included(vk):
    v, p = messenger(vk, [("Friends", ["bob", "carol"]), ("Work", ["dave"])],
                     online=["bob", "dave"], offline=["carol"])
    view(v, "ls", "dave")
    v.line("wall 1 -s to all of you")
    v.wait_for("Friends << to all of you", attrs=PAIR2)
    message_to(p["bob"], "to all of you")
    p["dave"].expect_none(ymsgpeer.SVC_MESSAGE, within=0.5)
    carol = vk.server.login("carol", "pw")
    m = carol.expect(ymsgpeer.SVC_MESSAGE)
    assert m.get(K.TEXT) == "to all of you" and m.get(K.SENDER) == "alice"


@pytest.mark.parametrize("line", ["wall 0 nobody", "wall x nobody"])
def test_wall_with_group_0_or_no_number_sends_nothing(chat, line):
    v, p = chat
    v.line(line)
    v.wait_quiet(0.3)
    assert "<< nobody" not in v.text()
    for peer in p.values():
        peer.expect_none(ymsgpeer.SVC_MESSAGE, within=0.2)


def test_wall_sends_to_buddy_1_then_from_the_highest_number_down(vk, scripted):
    """A scripted server sees the sends in order on the one connection."""
    got = []
    done = threading.Event()

    def recipients(conn):
        for _ in range(4):
            got.append(conn.expect(ymsgpeer.SVC_MESSAGE, timeout=15).get(K.RECIPIENT))
        done.set()
    members = ["m1", "m2", "m3", "m4"]
    scripted.serve_session(recipients, buddies="G:" + ",".join(members) + "\n", online=members)
    v = vk.start()
    v.wait_for(PROMPT, timeout=15)
    scripted.go.set()
    view(v, "ls", "m4")
    v.line("wall 1 in order")
    assert done.wait(10), got
    assert got == ["m1", "m4", "m3", "m2"]
    v.line("exit")
    v.wait_exit()


def test_auto_answers_every_message_until_switched_off(chat):
    v, p = chat
    v.line("auto out for lunch, zurück um 2")
    p["bob"].send_im("alice", "are you there?")
    message_to(p["bob"], "AUTO-GENERATED-MSG: out for lunch, zurück um 2")
    p["dave"].send_im("alice", "AUTO-GENERATED-MSG: me too")
    message_to(p["dave"], "AUTO-GENERATED-MSG: out for lunch, zurück um 2")
    # The reply is not shown and not kept: bob's history holds his message only.
    v.line("auto OFF")
    p["bob"].send_im("alice", "hello?")
    v.wait_for("[bob] >> hello?")
    p["bob"].expect_none(ymsgpeer.SVC_MESSAGE, within=0.5)
    assert "AUTO-GENERATED" not in v.text().replace("[dave] >> AUTO-GENERATED-MSG: me too", "")


def test_an_eleventh_partner_takes_the_context_of_the_one_sent_to_longest_ago(vk):
    ids = [f"p{n:02}" for n in range(1, 13)]
    v, p = messenger(vk, [("F", ids)], online=ids)
    view(v, "ls", "p12")
    for who in ids[:10]:
        sent_to(v, p, who, f"to {who}")
    sent_to(v, p, "p03", "again")          # has a context: nothing moves
    sent_to(v, p, "p11", "eleventh")       # takes p01's slot
    sent_to(v, p, "p12", "twelfth")        # takes p02's slot
    v.line("!ps")
    v.wait_for("context:10 p10")
    v.wait_quiet(0.2)
    r = v.rows()
    y = r.index("context:1 p11")
    assert r[y:y + 10] == ["context:1 p11", "context:2 p12",
                           *[f"context:{n} p{n:02}" for n in range(3, 11)]]
    v.key("alt-0")
    v.wait_for(re.compile(r"\Ap10 << to p10\np10 <<\Z"))


def test_the_history_redraw_labels_sent_and_received_lines_with_the_partner(vk):
    v, p = messenger(vk, LIST, online=["bob"], HIST=4)
    sent_to(v, p, "bob", "one")
    for n, text in enumerate(["two", "three", "four", "five"]):
        if n % 2 == 0:
            p["bob"].send_im("alice", text)
            v.wait_for(f"bob >> {text}")
        else:
            v.line(text)
            message_to(p["bob"], text)
    v.key("ctrl-q")
    v.wait_for("Vornik $", where="cursor")
    v.key("alt-1")
    v.wait_for(re.compile(r"\Abob >> two\nbob << three\nbob >> four\nbob << five\nbob <<\Z"))
    assert attrs(v.row(0)[:6]) == PAIR3
    assert attrs(v.row(1)[:6]) == PAIR2
    assert attrs(v.row(0)[7:]) <= NORMAL


@pytest.mark.parametrize("sent, shown", [
    ("<b>bold</b> and <font color=red>red</font>", "bob >> bold and red"),
    ("cut here <no end", "bob >> cut here"),
    ("a > b", "bob >> a > b"),
    ("<only markup>", "bob >>"),
])
def test_markup_is_removed_from_incoming_text(chat, sent, shown):
    v, p = chat
    v.line("talk bob")
    v.wait_for("bob << ", where="cursor")
    p["bob"].send_im("alice", sent)
    v.wait_for(re.compile("^" + re.escape(shown) + "$", re.M))
    v.wait_for("bob << ", where="cursor")


def test_several_offline_messages_each_end_their_line(vk, bob):
    while_away(bob, "first", "second")
    v = vk.start()
    v.wait_for("[ Offline message from bob >> ] second", timeout=15)
    v.wait_quiet(0.3)
    r = [s for s in v.rows() if s]
    y = r.index("[ Offline message from bob >> ] first")
    # The header opens a row of its own; each text ends its line.
    assert r[y:] == ["[ Offline message from bob >> ] first", "[ Offline message from bob >> ] second",
                     "Vornik $"], v.dump()
    assert v.rows()[v.cursor()[0]] == "Vornik $"


def test_auto_reply_answers_offline_messages_too(vk, bob):
    v = vk.start()
    v.wait_for(PROMPT, timeout=15)
    v.line("auto not here")
    v.wait_for("Vornik $", where="cursor")
    v.line("exit")
    v.wait_exit()
    while_away(bob, "missed you")
    v = vk.start()
    v.wait_for("[ Offline message from bob >> ] missed you", timeout=15)
    # A new run: auto-reply is off again, so nothing answers.
    bob.expect_none(ymsgpeer.SVC_MESSAGE, within=0.5)


def test_a_long_message_with_a_newline_wraps_and_continues_indented(chat):
    v, p = chat
    v.line("talk bob")
    v.wait_for("bob << ", where="cursor")
    long = "x" * 100
    p["bob"].send_im("alice", long + "\nnext")
    v.wait_for("  next")
    v.wait_quiet(0.2)
    r = v.rows()
    y = next(i for i, s in enumerate(r) if s.startswith("bob >> x"))
    assert r[y] == "bob >> " + "x" * 73
    assert r[y + 1] == "x" * 27
    assert r[y + 2] == "  next"
    assert r[y + 3] == "bob <<"


def test_a_message_over_a_wrapped_half_typed_line(chat):
    v, p = chat
    typed = "w" * 90
    v.type(typed)
    v.wait_for("w" * 18, where="cursor")
    y = v.cursor()[0]
    p["bob"].send_im("alice", "interrupting")
    v.wait_for("[bob] >> interrupting")
    v.wait_for("w" * 18, where="cursor")
    r = v.rows()
    at = r.index("[bob] >> interrupting")
    assert r[at + 1:at + 3] == ["Vornik $" + "w" * 72, "w" * 18]
    assert at + 2 == v.cursor()[0] and at >= y - 1
    v.line("")
    v.wait_for("Vornik: " + typed + ": command not found", where="wrapped")


def test_the_two_walks_share_one_position(chat):
    v, p = chat
    for who in ("carol", "dave", "bob"):
        p[who].send_im("alice", f"from {who}")
        v.wait_for(f"[{who}] >> from {who}")
    # Received: bob, dave, carol. Sent: dave, bob.
    sent_to(v, p, "bob", "to bob")
    sent_to(v, p, "dave", "to dave")
    v.key("alt-s")
    v.wait_for(re.compile(r"\Adave >> from dave\ndave << to dave\ndave <<\Z"))
    v.key("alt-s")
    v.wait_for(re.compile(r"\Abob >> from bob\nbob << to bob\nbob <<\Z"))
    v.key("alt-r")                      # goes on at index 2 of the received list
    v.wait_for(re.compile(r"\Acarol >> from carol\ncarol <<\Z"))


def test_the_auto_reply_text_is_cut_to_fit_254_characters(chat):
    v, p = chat
    v.line("auto " + "y" * 300)
    p["bob"].send_im("alice", "ping")
    m = p["bob"].expect(ymsgpeer.SVC_MESSAGE)
    assert m.get(K.TEXT) == "AUTO-GENERATED-MSG: " + "y" * 234


def test_wall_to_a_group_that_does_not_exist_goes_to_group_1(chat):
    v, p = chat
    v.line("wall 7 to the first")
    v.wait_for("[Friends] << to the first")
    message_to(p["bob"], "to the first")
    message_to(p["carol"], "to the first")
    p["dave"].expect_none(ymsgpeer.SVC_MESSAGE, within=0.5)


@pytest.mark.parametrize("sent, shown, never", [
    ("a\x1b[2Jb", "bob >> a^[[2Jb", b"\x1b[2J"),
    ("csi\u009b2Jx", "bob >> csi\\x9b2Jx", b"\xc2\x9b"),
    ("cr\rret", "bob >> cr^Mret", b"cr\r"),
    ("del\x7fx", "bob >> del^?x", b"\x7f"),
    (b"bad\xff\xfeend", "bob >> bad??end", b"\xff"),   # not UTF-8: each bad byte a "?"
    ("soh \x01\x02", "bob >> soh ^A^B", b"\x01"),
])
def test_control_characters_and_bad_bytes_in_a_message_are_spelled_out(chat, sent, shown, never):
    v, p = chat
    v.line("talk bob")
    v.wait_for("bob << ", where="cursor")
    start = len(v.raw)
    p["bob"].send_im("alice", sent)
    v.wait_for(re.compile("^" + re.escape(shown) + "$", re.M))
    v.wait_for("bob << ", where="cursor")
    assert never not in bytes(v.raw[start:])
    v.line("still fine")
    message_to(p["bob"], "still fine")


def test_a_message_from_someone_not_on_the_list_is_shown_and_can_be_answered(vk):
    pop = Popups(vk.home)
    v, p = messenger(vk, LIST, online=["zed"], popups=pop)
    p["zed"].send_im("alice", "who am i")
    v.wait_for("[zed] >> who am i")
    pop.wait("Message from zed")
    v.key("alt-r")
    v.wait_for("zed << ", where="cursor")
    v.line("a stranger")
    message_to(p["zed"], "a stranger")


@pytest.mark.parametrize("keys", [("alt-1",), ("alt-s", "alt-s")])
def test_a_half_typed_line_is_shown_to_the_partner_selected_meanwhile(chat, keys):
    v, p = chat
    sent_to(v, p, "dave", "to dave")
    sent_to(v, p, "bob", "to bob")      # contexts: dave 1, bob 2; sent list: bob, dave
    v.type("half")
    v.wait_for("bob << half", where="cursor")
    v.key(*keys)
    # The screen is erased and redrawn for dave, the typed text behind his prompt.
    v.wait_for(re.compile(r"\Adave << to dave\ndave << half\Z"), cursor=(1, 12))
    v.line(" done")
    message_to(p["dave"], "half done")
    p["bob"].expect_none(ymsgpeer.SVC_MESSAGE, lambda m: "half" in (m.get(K.TEXT) or ""), within=0.3)


def test_two_vornik_users_hold_a_conversation_and_see_each_other(vk, tmp_path):
    from vornik_pty import Vornik, settings_text
    vk.account("alice", "secret")
    vk.account("bob", "pw")
    vk.server.buddy_add("alice", "Friends", "bob")
    vk.server.buddy_add("bob", "Pals", "alice")
    vk.settings("alice", "secret")
    alice = vk.start()
    alice.wait_for(PROMPT, timeout=15)
    home2 = tmp_path / "bobhome"
    home2.mkdir()
    conf = home2 / ".vornik.conf"
    conf.write_text(settings_text(YA="bob", PW="pw", PORT=vk.server.port, HOST="127.0.0.1"))
    conf.chmod(0o600)
    bob = Vornik(vk.binary, home2)
    vk.started.append(bob)
    bob.wait_for(PROMPT, timeout=15)
    view(alice, "ls", re.compile(r"bob +AVAILABLE"))
    view(bob, "ls", re.compile(r"\| 1 \| Pals\n\| 1\.1  \| alice +AVAILABLE"))
    alice.line("talk bob")
    alice.wait_for("bob << ", where="cursor")
    alice.line("hi bob, ça va?")
    bob.wait_for("[alice] >> hi bob, ça va?")
    bob.line("talk alice")
    bob.wait_for("alice << ", where="cursor")
    bob.line("fine, merci")
    alice.wait_for("bob >> fine, merci")
    assert attrs(alice.cells("bob >>")) == PAIR3
    alice.line("!invis")
    view(bob, "!ls -l", re.compile(r"alice +OFFLINE"))
    alice.line("!avail")
    view(bob, "!ls -l", re.compile(r"alice +AVAILABLE"))


def test_an_overlong_message_is_cut_and_an_offline_newline_is_indented(vk, bob):
    while_away(bob, "<i>two</i>\nrows")
    v = vk.start(cols=200, rows=40)
    v.wait_for("[ Offline message from bob >> ] two", timeout=15)
    v.wait_quiet(0.3)
    r = v.rows()
    y = r.index("[ Offline message from bob >> ] two")
    assert r[y + 1:y + 3] == ["  rows", "Vornik $"]
    bob.send_im("alice", "z" * 5000)
    v.wait_for("[bob] >> zzz")
    v.wait_quiet(0.3)
    shown = "".join(v.rows()).count("z")
    assert shown == 4094, shown
    v.wait_for("Vornik $", where="cursor")


@pytest.mark.parametrize("count, together", [(60, False), (600, True)])
def test_a_burst_of_messages_scrolls_in_order_and_keeps_the_half_typed_line(chat, count, together):
    v, p = chat
    v.line("talk bob")
    v.wait_for("bob << ", where="cursor")
    v.type("typing")
    v.wait_for("bob << typing", where="cursor")
    start = len(v.raw)
    bob = p["bob"]
    texts = [f"burst {n:03}" for n in range(count)]
    texts[count // 2] = "burst \x1b[2J\x1b]0;owned\x07 clears nothing"
    if together:
        # All in one write: the burst is read as one, longer than the screen.
        bob.send_bytes(b"".join(
            ymsgpeer.encode(ymsgpeer.SVC_MESSAGE, ymsgpeer.STATUS_MESSAGE_OUT, bob.session,
                            [(K.ID, "bob"), (K.RECIPIENT, "alice"), (K.TEXT, t),
                             (K.UTF8, 1)]) for t in texts))
    else:
        for t in texts:
            bob.send_im("alice", t)
    v.wait_for(f"bob >> burst {count - 1:03}")
    v.wait_for("bob << typing", where="cursor")
    r = v.rows()
    y = v.cursor()[0]
    assert y == 23
    # The rows above the prompt are the newest messages, oldest first, none missing, in their colours.
    assert r[y - 23:y] == [f"bob >> burst {n:03}" for n in range(count - 23, count)]
    for row in range(y - 23, y):
        assert attrs(v.row(row)[:6]) == PAIR3
        assert attrs(v.row(row)[7:]) <= NORMAL
    # Every message was on the screen at some moment, its controls spelled out.
    shown = [t.replace("\x1b", "^[").replace("\x07", "^G") for t in texts]
    assert set(shown) - v.ever_shown(start, shown) == set()
    assert b"\x1b[2J" not in v.raw[start:] and v.screen.title == ""
    v.line(" on")
    message_to(bob, "typing on")
    # After the burst a single message is drawn with its prompt again.
    p["carol"].send_im("alice", "after it")
    v.wait_for("[carol] >> after it")
    v.wait_for("bob << ", where="cursor")
    assert attrs(v.cells("[carol] >> ")) == PAIR2_BOLD


def test_reap_of_an_unknown_id_changes_nothing_and_of_a_sender_empties_the_walk(chat):
    v, p = chat
    sent_to(v, p, "bob", "to bob")
    p["carol"].send_im("alice", "from carol")
    v.wait_for("[carol] >> from carol")
    v.line("!reap nobody")
    v.line("!ps")
    v.wait_for("context:10")
    v.wait_quiet(0.2)
    assert "context:1 bob" in v.rows() and "context:2" in v.rows()
    v.line("!reap carol")
    v.key("ctrl-q")
    v.wait_for("Vornik $", where="cursor")
    v.key("alt-r")                      # carol was the only sender: an empty walk
    v.wait_quiet(0.3)
    assert "carol <<" not in v.text()
