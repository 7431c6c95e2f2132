# vornik's buddy list end to end: the views, presence as buddies come and go, pop-ups, touch and rm.
import re
import time

import pytest

import ymsgpeer
from ymsgpeer import K
from messenger_helpers import (NORMAL, PAIR2, PAIR3_BOLD, PROMPT, Popups, attrs, messenger,
                               server_list, view, wait_server_list)

LIST = [("Friends", ["bob", "carol"]), ("Work", ["dave"])]


@pytest.fixture
def buddies(vk):
    """alice with Friends: bob (online), carol (offline); Work: dave (online)."""
    v, peers = messenger(vk, LIST, online=["bob", "dave"], offline=["carol"])
    view(v, "ls", "dave")
    return v, peers


def at41(text, label):
    """A buddy line: the label starts in column 41, or right behind a longer text."""
    return text.ljust(40) + label


def screen_top(v, n):
    return v.rows()[:n]


def test_ls_shows_the_online_groups_with_labels_in_column_41_and_their_colours(buddies):
    v, _ = buddies
    view(v, "ls", "dave")
    assert screen_top(v, 10) == [
        "Online Buddies",
        "---------------",
        "| 1 | Friends",
        at41("| 1.1  | bob", "AVAILABLE"),
        "",
        "| 2 | Work",
        at41("| 2.1  | dave", "AVAILABLE"),
        "",
        "",
        "Vornik $",
    ]
    assert v.rows()[3].index("AVAILABLE") == 40
    assert attrs(v.row(2)) == PAIR3_BOLD
    assert attrs(v.row(3)) == PAIR2
    assert attrs(v.row(0)) <= NORMAL


@pytest.mark.parametrize("command, shown", [
    ("ls 2", ["| 2 | Work", at41("| 2.1  | dave", "AVAILABLE"), "", ""]),
    ("ls 1", ["| 1 | Friends", at41("| 1.1  | bob", "AVAILABLE"), "", ""]),
    ("ls 2x", ["| 2 | Work", at41("| 2.1  | dave", "AVAILABLE"), "", ""]),
    ("ls 0", [""]),
    ("ls 9", [""]),
    ("ls zz", [""]),
])
def test_ls_with_a_group_number_shows_that_group_only(buddies, command, shown):
    v, _ = buddies
    v.line("cls")
    v.wait_for("Online Buddies", gone=True)
    v.line(command)
    v.wait_for("Online Buddies")
    v.wait_quiet(0.2)
    assert screen_top(v, 3 + len(shown)) == ["Online Buddies", "---------------", *shown, "Vornik $"]


@pytest.mark.parametrize("command, shown", [
    ("ls -l", ["| 1 | Friends",
               at41("| 1.1  |   bob", "AVAILABLE"),
               at41("| 1.2  |   carol", "OFFLINE"),
               "",
               "| 2 | Work",
               at41("| 2.1  |   dave", "AVAILABLE"),
               ""]),
    ("ls -l 1", ["| 1 | Friends",
                 at41("| 1.1  |   bob", "AVAILABLE"),
                 at41("| 1.2  |   carol", "OFFLINE"),
                 ""]),
    ("ls -l 3", []),
])
def test_ls_l_shows_every_buddy_offline_ones_included(buddies, command, shown):
    v, _ = buddies
    v.line(command)
    v.wait_for("Buddy List")
    v.wait_quiet(0.2)
    assert screen_top(v, 3 + len(shown)) == ["Buddy List", "----------", *shown, "Vornik $"]


def test_ls_g_lists_the_groups_numbered(buddies):
    v, _ = buddies
    v.line("ls -g")
    v.wait_for("Groups")
    v.wait_quiet(0.2)
    assert screen_top(v, 6) == ["Groups", "---------------", "| 1 | Friends", "| 2 | Work", "",
                                "Vornik $"]
    assert attrs(v.row(2)) == PAIR3_BOLD


def test_groups_split_into_runs_are_numbered_per_run(vk):
    v, _ = messenger(vk, [("A", ["x"]), ("B", ["y"]), ("A", ["z"])], offline=["x", "y", "z"])
    v.line("ls -g")
    v.wait_for("Groups")
    v.wait_quiet(0.2)
    top = screen_top(v, 7)
    # ymsgd may send a group as one run; vornik numbers whatever runs it gets, in order.
    assert top[:2] == ["Groups", "---------------"]
    assert top[2:4] == ["| 1 | A", "| 2 | B"]


@pytest.mark.parametrize("keys", [["x"], ["\x1b[A"]])
def test_ls_l_on_a_short_terminal_waits_for_a_key_per_line_once_the_screen_is_full(vk, keys):
    ids = [f"b{i:02}" for i in range(1, 13)]
    vk.account("alice", "secret")
    vk.server.run("useradd", *ids, stdin="pw\n")
    vk.server.buddy_add("alice", "Many", *ids)
    vk.settings("alice", "secret")
    v = vk.start(rows=10)
    v.wait_for(PROMPT, timeout=15)
    view(v, "ls -l", "b01")
    # The title takes two lines and the group heading the third; buddies 1 to 6 fill lines 4
    # to 9, and from line 10 on each line waits for a key.
    v.wait_quiet(0.3)
    text = v.text()
    assert "| 1.6  |   b06" in text and "b07" not in text, v.dump()
    assert not PROMPT.search(text.split("Buddy List", 1)[1])
    key = "".join(keys)
    if key == "x":
        for n in range(7, 13):
            v.type("x")
            v.wait_for(f"| 1.{n:<2} |   b{n:02}")
            v.wait_quiet(0.15)
            if n < 12:
                assert f"b{n + 1:02}" not in v.text()
    else:
        # An arrow key sends three characters: it answers three waits.
        v.type(key)
        v.wait_for("| 1.9  |   b09")
        v.wait_quiet(0.2)
        assert "b10" not in v.text()
        v.type("abc")
        v.wait_for("| 1.12 |   b12")
    v.wait_for("Vornik $", where="cursor")
    # The characters the waits took never reach the line editor.
    v.line("")
    v.wait_quiet(0.2)
    assert "command not found" not in v.text()


def test_presence_changes_show_in_ls_l_with_busy_and_custom_labels(buddies):
    v, peers = buddies
    peers["bob"].set_away(2)
    peers["dave"].set_away(99, "gone fishing")
    view(v, "ls -l", "gone fishing")
    text = v.text()
    assert at41("| 1.1  |   bob", "BUSY") in text
    assert at41("| 2.1  |   dave", "[CUSTOM] - gone fishing") in text
    peers["dave"].logoff()
    view(v, "ls -l", re.compile(r"dave +OFFLINE"))
    view(v, "ls", re.compile(r"Online Buddies\n-+\n\| 1 \| Friends\n\| 1\.1  \| bob +BUSY\n\n\n"))


# bob's moves once alice's vornik is up, and the pop-ups they raise: only coming online and
# going offline raise one, busy and back do not.
POPUP_CASES = [
    ("login", ["bob is now ONLINE"]),
    ("login-logoff", ["bob is now ONLINE", "bob is now OFFLINE"]),
    ("login-busy-logoff", ["bob is now ONLINE"]),
    ("login-busy-back-logoff", ["bob is now ONLINE", "bob is now OFFLINE"]),
    ("login-busy-back", ["bob is now ONLINE"]),
]


@pytest.mark.parametrize("moves, expected", POPUP_CASES)
def test_online_and_offline_pop_ups_go_through_kdialog(vk, moves, expected):
    pop = Popups(vk.home)
    vk.server.useradd("bob", "pw")
    v, _ = messenger(vk, [("Friends", ["bob"])], popups=pop)
    assert pop.calls() == [["--passivepopup", "logging in", "1"]]
    bob = None
    for move in moves.split("-"):
        if move == "login":
            bob = vk.server.login("bob", "pw")
            view(v, "ls -l", re.compile(r"bob +(AVAILABLE|BUSY)"))
        elif move == "busy":
            bob.set_away(2)
            view(v, "ls -l", re.compile(r"bob +BUSY"))
        elif move == "back":
            bob.set_back()
            view(v, "ls -l", re.compile(r"bob +AVAILABLE"))
        elif move == "logoff":
            bob.logoff()
            view(v, "ls -l", re.compile(r"bob +OFFLINE"))
    for text in expected:
        pop.wait(text)
    time.sleep(0.3)
    assert sorted(pop.texts()) == sorted(expected)
    assert all(c[0] == "--passivepopup" and c[2] == "1" and len(c) == 3 for c in pop.calls())


def test_bell_switches_the_pop_ups_off_and_on(vk):
    pop = Popups(vk.home)
    vk.server.useradd("bob", "pw")
    v, _ = messenger(vk, [("Friends", ["bob"])], popups=pop)
    v.line("bell")
    v.wait_for("Notification disabled")
    bob = vk.server.login("bob", "pw")
    view(v, "ls", "bob")
    bob.logoff()
    view(v, "ls -l", re.compile(r"bob +OFFLINE"))
    v.line("bell")
    v.wait_for("Notification enabled")
    bob = vk.server.login("bob", "pw")
    pop.wait("bob is now ONLINE")
    assert pop.texts() == ["bob is now ONLINE"]


def test_touch_adds_the_buddy_to_vornik_grp_on_the_server_and_in_the_list(buddies, vk):
    v, peers = buddies
    vk.server.useradd("erin", "pw")
    erin = vk.server.login("erin", "pw")
    v.line("touch erin")
    v.wait_for('Adding buddy erin to "vornik_grp"...')
    wait_server_list(vk.server, "alice", [("Friends", "bob"), ("Friends", "carol"),
                                          ("Work", "dave"), ("vornik_grp", "erin")])
    # The list and presence come again: erin shows online as group 3.
    text = view(v, "ls", "erin")
    assert "| 3 | vornik_grp\n" + at41("| 3.1  | erin", "AVAILABLE") in text
    # erin is told that alice added her, with the request text.
    req = erin.expect(ymsgpeer.SVC_NEWCONTACT, timeout=5)
    assert req.get(K.WHO) == "alice" and req.get(K.TEXT) == "Hi . . .!"


def test_rm_removes_the_buddy_from_its_group_on_the_server(buddies, vk):
    v, _ = buddies
    v.line("rm carol")
    v.wait_for("Removing buddy carol from Friends...")
    wait_server_list(vk.server, "alice", [("Friends", "bob"), ("Work", "dave")])
    text = view(v, "ls -l", re.compile(r"Buddy List(?![\s\S]*carol)"))
    assert "| 1.1  |   bob" in text


def test_rm_of_a_buddy_in_two_groups_removes_it_from_the_lower_numbered_one(vk):
    v, _ = messenger(vk, [("A", ["bob"]), ("B", ["dave"]), ("C", ["bob"])], offline=["bob", "dave"])
    view(v, "ls -g", "| 3 | C")
    v.line("rm bob")
    v.wait_for("Removing buddy bob from A...")
    wait_server_list(vk.server, "alice", [("B", "dave"), ("C", "bob")])


@pytest.mark.parametrize("who", ["nobody", ""])
def test_rm_of_an_id_in_no_group_says_so_and_changes_nothing(buddies, vk, who):
    v, _ = buddies
    before = server_list(vk.server, "alice")
    v.line(f"rm {who}".rstrip())
    if who:
        v.wait_for("No such buddy")
    else:
        v.wait_for("Usage : rm <yahoo_id>")
    time.sleep(0.3)
    assert server_list(vk.server, "alice") == before
    assert v.running()


@pytest.fixture
def watched(vk):
    """alice's vornik, and bob (who lists alice) watching her presence through the peer."""
    vk.account("alice", "secret")
    vk.server.useradd("bob", "pw")
    vk.server.buddy_add("alice", "Friends", "bob")
    vk.server.buddy_add("bob", "Friends", "alice")
    bob = vk.server.login("bob", "pw")
    bob.expect(ymsgpeer.SVC_LOGON)
    vk.settings("alice", "secret")
    v = vk.start()
    v.wait_for(PROMPT, timeout=15)
    bob.expect(ymsgpeer.SVC_LOGON, lambda p: p.get(K.BUDDY) == "alice")
    return v, bob


def seen_by_bob(bob, service, **keys):
    want = {str(k[1:]): str(val) for k, val in keys.items()}
    return bob.expect(service, lambda p: p.get(K.BUDDY) == "alice" and
                      all(p.get(k) == val for k, val in want.items()))


@pytest.mark.parametrize("commands, packet, keys, state", [
    (["invis"], ymsgpeer.SVC_LOGOFF, {}, ["You are currently INVISIBLE"]),
    (["invis", "avail"], ymsgpeer.SVC_LOGON, {"k10": 0}, ["You are currently AVAILABLE"]),
    (["status gone fishing"], ymsgpeer.SVC_ISAWAY, {"k10": 99, "k19": "gone fishing"},
     ["You are currently AVAILABLE", "Your status message = gone fishing"]),
    (["status gone fishing", "invis"], ymsgpeer.SVC_LOGOFF, {}, ["You are currently INVISIBLE"]),
    (["status grüße aus Köln"], ymsgpeer.SVC_ISAWAY, {"k10": 99, "k19": "grüße aus Köln"},
     ["You are currently AVAILABLE", "Your status message = grüße aus Köln"]),
    (["status gone fishing", "status back at 5"], ymsgpeer.SVC_ISAWAY,
     {"k10": 99, "k19": "back at 5"},
     ["You are currently AVAILABLE", "Your status message = back at 5"]),
])
def test_own_presence_commands_as_a_buddy_sees_them(watched, commands, packet, keys, state):
    v, bob = watched
    v.line("state")
    v.wait_for("You are currently AVAILABLE")
    for c in commands:
        v.line(c)
    seen_by_bob(bob, packet, **keys)
    v.line("cls")
    v.wait_for("You are currently", gone=True)
    v.line("state")
    v.wait_for(state[0])
    v.wait_quiet(0.2)
    r = v.rows()
    y = r.index(state[0])
    assert r[y:y + len(state) + 1] == [*state, "Vornik $"]


@pytest.mark.parametrize("groups, typed, completed", [
    ([("F", ["martin", "marta"])], "talk ma", "talk mart"),
    ([("F", ["martin", "bob"])], "talk ma", "talk martin"),
    ([("F", ["martin", "mary"])], "talk ma", "talk mar"),
    ([("F", ["marta", "mavis"])], "talk ma", "talk ma"),
    ([("F", ["bob", "bill"])], "talk ", "talk b"),
    ([("F", ["martin", "bob"])], "talk MA", "talk MArtin"),
    ([("F", ["martin", "bob"])], "TALK ma", "TALK martin"),
    # Growth runs out: one id is the beginning of the other, whichever comes last.
    ([("F", ["al", "alex"])], "talk a", "talk al"),
    ([("F", ["alex", "al"])], "talk a", "talk al"),
    # One buddy in two groups is the only match.
    ([("F", ["martin"]), ("G", ["martin", "bob"])], "talk m", "talk martin"),
    ([("F", ["martin", "bob"])], "talk zz", "talk zz"),
    ([("F", ["martin", "marta"])], "talk  ma", "talk  ma"),     # the prefix begins with a blank
    ([("F", ["martin", "marta"])], "talkxma", "talkxmart"),     # any one character is skipped
    ([("F", ["martin", "marta"])], "!talk ma", "!talk mart"),
    ([("F", ["martin", "marta"])], "ls ma", "ls ma"),
])
def test_tab_completes_a_buddy_id_after_talk(vk, groups, typed, completed):
    ids = sorted({b for _, bs in groups for b in bs})
    v, _ = messenger(vk, groups, offline=ids)
    view(v, "ls -g", "| 1 | F")
    v.type(typed)
    v.wait_for("Vornik $" + typed, where="cursor")
    v.key("tab")
    if completed != typed:
        v.wait_for("Vornik $" + completed, where="cursor")
    v.wait_quiet(0.2)
    v.wait_for("Vornik $" + completed, where="cursor")


def test_status_texts_with_escape_sequences_are_shown_visibly(buddies):
    v, peers = buddies
    start = len(v.raw)
    peers["dave"].set_away(99, "away\x1b[2J\rX\x07")
    text = view(v, "ls", "[CUSTOM]")
    assert at41("| 2.1  | dave", "[CUSTOM] - away^[[2J^MX^G") in text
    out = bytes(v.raw[start:])
    assert b"\x1b[2J" not in out and b"\x07" not in out


def test_a_line_of_40_characters_or_more_gets_no_padding(vk):
    ids = ["a" * 31, "b" * 33]
    v, _ = messenger(vk, [("F", ids)], online=ids)
    text = view(v, "ls", "b" * 33)
    assert "| 1.1  | " + "a" * 31 + "AVAILABLE" in text
    assert "| 1.2  | " + "b" * 33 + "AVAILABLE" in text


def test_touch_brings_the_list_and_the_presence_again(buddies, vk):
    v, peers = buddies
    peers["dave"].set_away(99, "gone fishing")
    view(v, "ls", "gone fishing")
    vk.server.useradd("erin", "pw")
    v.line("touch erin")
    text = view(v, "ls -l", "erin")
    assert at41("| 1.1  |   bob", "AVAILABLE") in text
    # The new list comes without dave's status text; the presence asked for with it brings the
    # text back.
    assert at41("| 2.1  |   dave", "[CUSTOM] - gone fishing") in text
    assert at41("| 3.1  |   erin", "OFFLINE") in text


def test_a_buddy_in_two_groups_is_updated_in_the_first_group_only(vk):
    v, p = messenger(vk, [("F", ["bob"]), ("G", ["bob", "dave"])], online=["bob"], offline=["dave"])
    text = view(v, "ls -l", re.compile(r"bob +AVAILABLE"))
    assert at41("| 1.1  |   bob", "AVAILABLE") in text
    assert at41("| 2.1  |   bob", "OFFLINE") in text


def test_ls_l_with_a_group_counts_only_the_lines_of_that_group(vk):
    many = [f"m{i:02}" for i in range(1, 10)]
    vk.account("alice", "secret")
    vk.server.run("useradd", "x1", "x2", "x3", *many, stdin="pw\n")
    vk.server.buddy_add("alice", "Few", "x1", "x2", "x3")
    vk.server.buddy_add("alice", "Many", *many)
    vk.settings("alice", "secret")
    v = vk.start(rows=10)
    v.wait_for(PROMPT, timeout=15)
    view(v, "ls -g", "| 2 | Many")
    v.line("ls -l 2")
    # The title and the group heading, then m01 to m06 on lines 4 to 9; m07 would be line 10,
    # so it waits for a key.
    v.wait_for("| 2.6  |   m06")
    v.wait_quiet(0.3)
    assert "m07" not in v.text() and "x1" not in v.text()
    v.type("kkk")
    v.wait_for("| 2.9  |   m09")
    v.wait_for("Vornik $", where="cursor")


def paging_session(vk, **start):
    """alice with twelve buddies in one group, on a terminal of ten rows: six waits in "ls -l 1";
    bob in group 2."""
    ids = [f"b{i:02}" for i in range(1, 13)]
    vk.account("alice", "secret")
    vk.server.run("useradd", *ids, stdin="pw\n")
    vk.server.buddy_add("alice", "Many", *ids)
    vk.server.useradd("bob", "pw")
    vk.server.buddy_add("alice", "Other", "bob")
    vk.settings("alice", "secret")
    v = vk.start(rows=10, **start)
    v.wait_for(PROMPT, timeout=15)
    view(v, "ls -g", "| 2 | Other")
    return v


@pytest.fixture
def paging(vk):
    return paging_session(vk)


def test_keys_typed_beyond_the_waits_of_ls_l_reach_the_line_editor(paging):
    v = paging
    v.line("ls -l 1")
    v.wait_for("| 1.6  |   b06")
    v.type("abcdefgh")              # six answer the waits, "gh" is typed at the prompt
    v.wait_for("| 1.12 |   b12")
    v.wait_for("Vornik $gh", where="cursor")


def test_a_message_during_the_waits_of_ls_l_is_shown_after_the_view(paging, vk):
    v = paging
    bob = vk.server.login("bob", "pw")
    v.line("ls -l 1")
    v.wait_for("| 1.6  |   b06")
    bob.send_im("alice", "while paging")
    time.sleep(0.5)
    assert "while paging" not in v.text()
    v.type("123456")
    v.wait_for("[bob] >> while paging")
    v.wait_for("Vornik $", where="cursor")


# The server drops a session that sends nothing for IDLE seconds; vornik's clock runs FAST times as
# fast, so its keepalive (every minute) goes out every second.
IDLE = 3
FAST = "+0 x60"


def test_a_waiting_ls_l_keeps_the_session_alive_and_shows_what_came_meanwhile(vk):
    vk.server.restart("--idle-timeout", IDLE)
    v = paging_session(vk, faketime=FAST)
    bob = vk.server.login("bob", "pw")
    view(v, "ls", re.compile(r"bob +AVAILABLE"))
    v.line("ls -l 1")
    v.wait_for("| 1.6  |   b06")
    bob.send_im("alice", "while paging")
    bob.set_away(2)
    # Held past the server's idle timeout; bob keeps his own session up.
    for _ in range(IDLE * 2 + 2):
        time.sleep(0.5)
        bob.keepalive()
    assert "while paging" not in v.text(), "the message was drawn into the view"
    v.type("123456")
    v.wait_for(re.compile(r"b12 +OFFLINE\n\n\[bob\] >> while paging\nVornik \$$"))
    assert "idle timeout" not in vk.server.log
    v.line("talk bob")
    v.line("still here")
    bob.expect(ymsgpeer.SVC_MESSAGE, lambda p: p.get(K.TEXT) == "still here")
    v.key("ctrl-q")
    view(v, "ls", re.compile(r"bob +BUSY"))


@pytest.mark.parametrize("end", ["server-stops", "ctrl-c"])
def test_a_session_ending_during_the_waits_of_ls_l_ends_vornik_cleanly(paging, vk, end):
    v = paging
    v.line("ls -l 1")
    v.wait_for("| 1.6  |   b06")
    if end == "ctrl-c":
        v.key("ctrl-c")
    else:
        vk.server.stop()
    assert v.wait_exit() == 0
    assert v.written().endswith("Logged out.\n")
    assert "b07" not in v.text()
    assert v.mode() == v.initial_mode


@pytest.mark.parametrize("who", ["nosuchid", "bob"])
def test_touch_of_an_unknown_or_listed_id_leaves_the_list_as_it_was(buddies, vk, who):
    v, _ = buddies
    before = server_list(vk.server, "alice")
    v.line(f"touch {who}")
    v.wait_for(f'Adding buddy {who} to "vornik_grp"...')
    v.wait_quiet(0.5)
    if who == "nosuchid":
        # The server's refusal comes back as the library's error, on standard output.
        v.wait_for("Yahoo Error: could not add nosuchid to vornik_grp: no such user")
    text = view(v, "ls -l", "Buddy List")
    if who == "bob":
        # bob is listed again, in vornik_grp besides Friends.
        assert server_list(vk.server, "alice") in (before, before + [("vornik_grp", "bob")])
    else:
        assert server_list(vk.server, "alice") == before
        assert "nosuchid" not in text
    v.line("frobnicate")
    v.wait_for("Vornik: frobnicate: command not found")



def test_tab_in_message_mode_adds_four_blanks_to_the_message(vk):
    v, p = messenger(vk, [("F", ["martin"])], online=["martin"])
    v.line("talk martin")
    v.wait_for("martin << ", where="cursor")
    v.type("hi")
    v.key("tab")
    v.type("x")
    v.wait_for("martin << hi    x", where="cursor")
    v.line("")
    p["martin"].expect(ymsgpeer.SVC_MESSAGE, lambda m: m.get(K.TEXT) == "hi    x")


def test_a_removed_buddy_going_offline_raises_no_pop_up(vk):
    pop = Popups(vk.home)
    v, p = messenger(vk, [("Friends", ["bob", "dave"])], online=["bob", "dave"], popups=pop)
    pop.wait("bob is now ONLINE")
    pop.wait("dave is now ONLINE")
    v.line("rm bob")
    v.wait_for("Removing buddy bob from Friends...")
    view(v, "ls -l", re.compile(r"Buddy List(?![\s\S]*bob)"))
    p["bob"].logoff()
    p["dave"].logoff()
    pop.wait("dave is now OFFLINE")
    time.sleep(0.3)
    assert "bob is now OFFLINE" not in pop.texts()
