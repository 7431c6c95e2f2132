# The STAMP setting: the local time before every message row, sent, received, broadcast, redrawn and offline.
import calendar

import pytest

import ymsgpeer
from ymsgpeer import K
from messenger_helpers import NORMAL, PAIR2, PAIR3, PROMPT, add_buddies, attrs, message_to, peers, view

CLOCK = "@2026-12-23 14:05:00"   # the fake clock vornik starts on, read in the zone below
ZONE = {"TZ": "UTC"}


@pytest.mark.parametrize("stamp, shown", [
    (None, ""),
    ("0", ""),
    ("1", "14:05 "),
], ids=["unset", "off", "on"])
def test_message_rows_carry_the_local_time_when_asked(vk, stamp, shown):
    vk.account("alice", "secret")
    p = peers(vk.server, ["bob", "dave"])
    add_buddies(vk.server, "alice", [("Friends", ["bob", "dave"])])
    vk.settings("alice", "secret", **({} if stamp is None else {"STAMP": stamp}))
    v = vk.start(faketime=CLOCK, env=ZONE)
    v.wait_for(PROMPT, timeout=15)
    view(v, "ls", "dave")
    v.line("cls")
    v.wait_for("Vornik $", where="cursor", cursor=(0, 8))

    v.line("talk bob")
    v.line("hi")
    message_to(p["bob"], "hi")
    v.wait_for("bob << ", where="cursor", cursor=(2, 7))
    p["bob"].send_im("alice", "there")
    v.wait_for(shown + "bob >> there")
    p["dave"].send_im("alice", "yo")
    v.wait_for(["Vornik $talk bob", shown + "bob << hi", shown + "bob >> there", shown + "[dave] >> yo",
                "bob << "], where=0)
    # The time in the normal attribute; the labels in their colours as without it.
    assert attrs(v.row(1)[:len(shown)]) <= NORMAL
    assert attrs(v.row(1)[len(shown):len(shown) + 6]) == PAIR2
    assert attrs(v.row(2)[len(shown):len(shown) + 6]) == PAIR3

    v.line("!wall 1 to all")
    v.wait_for(shown + "[Friends] << to all")
    # Back to bob's context after one with dave: his rows drawn again, each with its time.
    v.line("!talk dave")
    v.line("x")
    message_to(p["dave"], "x")
    v.key("alt-1")
    v.wait_for([shown + "bob << hi", shown + "bob >> there", "bob << "], where=0)
    v.key("ctrl-q")
    v.line("exit")
    assert v.wait_exit() == 0


def test_an_offline_message_shows_its_send_date_and_time_in_the_local_zone(vk, scripted):
    sent = calendar.timegm((2026, 12, 23, 9, 30, 0))

    def offline(conn):
        conn.send(ymsgpeer.SVC_MESSAGE, 5, [(K.OFFLINE_TAG, 6), (K.OFFLINE_TAG2, 6), (K.SENDER, "bob"),
                                            (K.RECIPIENT, "alice"), (K.TEXT, "while you were out"),
                                            (K.TIME, sent), (K.UTF8, 1)])
    scripted.serve_session(offline)
    vk.settings("alice", "secret", PORT=scripted.port, STAMP=1)
    v = vk.start(env={"TZ": "IST-5:30"})
    v.wait_for(PROMPT, timeout=15)
    scripted.go.set()
    row = "2026-12-23 15:00 [ Offline message from bob >> ] while you were out"
    v.wait_for(row)
    assert attrs(v.cells(row)[:17]) <= NORMAL
    v.line("exit")
    assert v.wait_exit() == 0
