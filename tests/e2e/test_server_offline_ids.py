# ymsgd serve --offline-ids: each stored message carries its id in the store; without the option the packets are
# as before, and with it a message too long to be delivered with its id is refused, never stored to stay stuck.
import sqlite3

import pytest

import ymsgpeer as y
from ymsgpeer import K

PW = "pw-123456"
# The longest text a stored message may have without an id: its packet, sender "alice" and recipient "bob", takes
# the text and 61 bytes more. With an id it no longer fits.
LONGEST_WITHOUT_ID = 0xFFFF - 61


@pytest.fixture
def pair(server):
    for who in ("alice", "bob"):
        server.useradd(who, PW)
    return server


def store_ids(srv):
    con = sqlite3.connect(srv.db, timeout=5)
    try:
        return [str(r[0]) for r in con.execute("SELECT id FROM offline WHERE to_lc = 'bob' ORDER BY id")]
    finally:
        con.close()


def stored_groups(peer, count):
    got = []
    while len(got) < count:
        got += peer.expect(y.SVC_MESSAGE, lambda p: p.status == 5).groups(K.OFFLINE_TAG)
    return got


@pytest.mark.parametrize("ids", [True, False], ids=["--offline-ids", "without"])
def test_each_stored_message_carries_its_store_id_only_when_asked(pair, ids):
    if ids:
        pair.restart("--offline-ids")
    alice = pair.login("alice", PW)
    texts = [f"stored {i}" for i in range(3)]
    for t in texts:
        alice.send_im("bob", t)
    alice.round_trip()
    rows = store_ids(pair)
    assert len(rows) == 3
    bob = pair.login("bob", PW)
    got = stored_groups(bob, 3)
    assert [g.get(K.TEXT) for g in got] == texts
    assert [g.get(K.STORED_ID) for g in got] == (rows if ids else [None] * 3)


@pytest.mark.parametrize("ids, stored", [(False, True), (True, False)], ids=["without", "--offline-ids"])
def test_the_longest_storable_text_leaves_room_for_the_id(pair, ids, stored):
    if ids:
        pair.restart("--offline-ids")
    alice = pair.login("alice", PW)
    longest = "x" * LONGEST_WITHOUT_ID
    alice.send_im("bob", longest)
    alice.send_im("bob", "after it")
    alice.round_trip()
    if not stored:
        bounce = alice.expect(y.SVC_MESSAGE, lambda p: p.status == y.STATUS_NOT_SENT)
        assert bounce.get(K.ERROR) == "Too long to store."
    bob = pair.login("bob", PW)
    want = ([longest] if stored else []) + ["after it"]
    assert [g.get(K.TEXT) for g in stored_groups(bob, len(want))] == want
