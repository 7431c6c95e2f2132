# What other YMSG servers send and ymsgd never does: presence in the answer to the refresh
# (service 10) or after an add (NEWCONTACT status 1), and a stored batch out of time order.
import re

import pytest

import ymsgpeer
from ymsgpeer import K
from messenger_helpers import PROMPT, view

BUDDY = [(K.STATE, 0), (K.BUDDY_SESSION, 0), (K.IN_CHAT, 0), (K.FLAG, 1)]


def presence_as_logon(ids):
    pairs = [(K.ACCOUNT, "alice"), (K.ID, "alice"), (K.COUNT, len(ids))]
    for who in ids:
        pairs += [(K.BUDDY, who), *BUDDY]
    return pairs


def refresh_answered_by_userstat(conn):
    conn.expect(ymsgpeer.SVC_USERSTAT, timeout=10)
    conn.send(ymsgpeer.SVC_USERSTAT, 0, presence_as_logon(["bob", "erin"]))


def new_buddy_by_newcontact(conn):
    conn.expect(ymsgpeer.SVC_USERSTAT, timeout=10)
    conn.send(ymsgpeer.SVC_NEWCONTACT, 1, presence_as_logon(["erin"]))


@pytest.mark.parametrize("presence", [refresh_answered_by_userstat, new_buddy_by_newcontact],
                         ids=["userstat", "newcontact"])
def test_an_added_buddy_who_is_online_shows_online(vk, scripted, presence):
    def add(conn):
        req = conn.expect(ymsgpeer.SVC_ADDBUDDY, timeout=10)
        assert req.get(K.BUDDY) == "erin"
        conn.send(ymsgpeer.SVC_ADDBUDDY, 0, [(K.ID, "alice"), (K.BUDDY, "erin"), (K.GROUP, "vornik_grp"),
                                             (K.CODE, 0)])
        conn.expect(ymsgpeer.SVC_LIST, timeout=10)
        conn.send(ymsgpeer.SVC_LIST, 0, [(K.BUDDY_LIST, "Friends:bob\nvornik_grp:erin\n"),
                                         (K.LIST_OWNER, "alice")])
        presence(conn)
        # Read after the presence, so once it shows the presence is in.
        conn.send(ymsgpeer.SVC_MESSAGE, 1, [(K.RECIPIENT, "alice"), (K.SENDER, "bob"), (K.TEXT, "presence sent"),
                                            (K.UTF8, 1)])
    scripted.serve_session(add, online=["bob"])
    v = vk.start()
    v.wait_for(PROMPT, timeout=15)
    scripted.go.set()
    v.line("touch erin")
    v.wait_for('Adding buddy erin to "vornik_grp"...')
    v.wait_for("[bob] >> presence sent")
    text = view(v, "ls -l", re.compile(r"\| 2\.1  \|   erin +\S+\n"))
    assert re.search(r"\| 2\.1  \|   erin +AVAILABLE\n", text), text
    assert re.search(r"\| 1\.1  \|   bob +AVAILABLE\n", text), text
    v.line("exit")
    assert v.wait_exit() == 0


def stored(sender, text, time):
    return [(K.OFFLINE_TAG, 6), (K.OFFLINE_TAG2, 6), (K.SENDER, sender), (K.RECIPIENT, "alice"),
            (K.TEXT, text), (K.TIME, time), (K.UTF8, 1)]


def test_a_stored_batch_is_shown_oldest_first(vk, scripted):
    def batch(conn):
        conn.send(ymsgpeer.SVC_MESSAGE, 5, stored("bob", "third", 1700000300) + stored("dave", "first", 1700000100)
                  + stored("bob", "second", 1700000200) + stored("dave", "second too", 1700000200))
    scripted.serve_session(batch, buddies="Friends:bob,dave\n")
    v = vk.start()
    v.wait_for(PROMPT, timeout=15)
    scripted.go.set()
    v.wait_for("[ Offline message from bob >> ] third")
    v.wait_quiet(0.2)
    r = [s for s in v.rows() if s.startswith("[ Offline")]
    assert r == ["[ Offline message from dave >> ] first",
                 "[ Offline message from bob >> ] second",
                 "[ Offline message from dave >> ] second too",
                 "[ Offline message from bob >> ] third"]
    v.line("exit")
    assert v.wait_exit() == 0
