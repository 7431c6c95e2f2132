# What ymsgd accepted for a recipient is delivered, kept offline or bounced to the sender, never dropped:
# backlogs bigger than the output cap, connections that drop mid-delivery, slow readers, full offline stores.
import fcntl
import socket
import sqlite3
import struct
import termios
import time

import pytest

import ymsgpeer as y
from conftest import wait_for
from ymsgpeer import K

PW = "pw-123456"
BACKLOG, BIG = 600, 8 * 1024



def stored_order(db, to_lc):
    """(sender, text) of what waits for to_lc, in the order it was stored."""
    con = sqlite3.connect(db, timeout=5)
    try:
        rows = con.execute("SELECT from_id, text FROM offline WHERE to_lc = ? ORDER BY id", (to_lc,)).fetchall()
        return [(f, t.decode() if isinstance(t, bytes) else t) for f, t in rows]
    finally:
        con.close()


def numbered(n, size):
    return [f"{i:04d} " + "x" * (size - 5) for i in range(n)]


def send_all(senders, to, texts):
    """(sender, text) of each message, sent in turn by the senders; returns once all are handled."""
    sent = []
    for i, t in enumerate(texts):
        p = senders[i % len(senders)]
        p.send_im(to, t)
        sent.append((p.id, t))
    for p in senders:
        p.round_trip(timeout=60)
    return sent


def messages_in(p):
    """(sender, text) of each message a MESSAGE packet brings, live or offline."""
    if p.status == 5:
        return [(g[K.SENDER], g[K.TEXT]) for g in p.groups(K.OFFLINE_TAG)]
    return [(p.get(K.SENDER), p.get(K.TEXT))]


def received(peer, until, timeout=30):
    """(sender, text) of the messages peer receives, live or offline, until until(got) holds."""
    got = []
    while not until(got):
        got += messages_in(peer.expect(y.SVC_MESSAGE, lambda p: p.status in (0, 1, 5), timeout=timeout))
    return got


def reset(peer):
    """Drops the connection with a reset, as a crashing client would; the bytes its TCP had accepted
    and it had not read yet."""
    unread = struct.unpack("i", fcntl.ioctl(peer.sock, termios.FIONREAD, b"\0" * 4))[0] + len(peer.decoder.buf)
    peer.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    peer.close()
    return unread


@pytest.mark.parametrize("drop_after", [None, 150], ids=["whole", "dropped-mid-delivery"])
def test_a_backlog_bigger_than_the_output_cap_arrives_whole(server, drop_after):
    for i in ("alice", "carol", "bob"):
        server.useradd(i, PW)
    sent = send_all([server.login("alice", PW), server.login("carol", PW)], "bob", numbered(BACKLOG, BIG))
    # two senders' messages interleave as the server read them
    assert sorted(stored_order(server.db, "bob")) == sorted(sent)
    sent = stored_order(server.db, "bob")
    bob = server.login("bob", PW, rcvbuf=16384 if drop_after else None)
    if drop_after:
        first = received(bob, lambda got: len(got) >= drop_after)
        time.sleep(0.5)  # bob reads no more: its window closes, and the server has seen what it acknowledged
        first += [m for p in bob.pending if p.service == y.SVC_MESSAGE for m in messages_in(p)]
        unread = reset(bob)
        assert first == sent[:len(first)]
        server.wait_log(r"logoff #\d+ bob")
        bob = server.login("bob", PW)
        # What bob's TCP had not acknowledged comes again. What it had, and bob never read, is the
        # only gap a drop may leave.
        rest = received(bob, lambda got: got and got[-1] == sent[-1])
        start = sent.index(rest[0])
        assert rest == sent[start:]
        assert sum(len(t) for _, t in sent[len(first):start]) <= unread
    else:
        assert received(bob, lambda got: len(got) >= BACKLOG) == sent
    bob.round_trip()
    bob.expect_none(y.SVC_MESSAGE, within=0.3)
    wait_for("the delivered rows deleted", lambda: server.offline_count("bob") == 0)


def test_live_messages_to_a_slow_reader_are_delivered_or_bounced(server):
    for i in ("alice", "bob"):
        server.useradd(i, PW)
    alice = server.login("alice", PW)
    bob = server.login("bob", PW, rcvbuf=4096)
    texts = numbered(250, 4 * BIG)
    sent = send_all([alice], "bob", texts)
    refused = alice.bounces()
    assert all(to == "bob" and reason for to, _, reason in refused)
    kept = [m for m in sent if m[1] not in {t for _, t, _ in refused}]
    assert received(bob, lambda got: len(got) >= len(kept)) == kept
    bob.round_trip()
    bob.expect_none(y.SVC_MESSAGE, within=0.3)


FULL = "The recipient's offline store is full."


@pytest.mark.parametrize("to, options, sizes, refused_from, reason", [
    ("bob", ("--offline-max-messages", "3"), [10] * 5, 3, FULL),
    ("bob", ("--offline-max-bytes", "20000"), [8000] * 4, 2, FULL),
    ("bob", ("--offline-rate", "300"), [8000] * 4, 2, "Sending too fast; try again later."),
    ("nobody", (), [10], 0, "No such account."),
], ids=["messages", "bytes", "sender-rate", "unknown"])
def test_a_message_beyond_the_offline_limits_is_bounced_with_the_reason(ymsgd, to, options, sizes, refused_from,
                                                                         reason):
    for i in ("alice", "bob"):
        ymsgd.useradd(i, PW)
    ymsgd.start(*options)
    alice = ymsgd.login("alice", PW)
    texts = [f"{i} " + "z" * (size - 2) for i, size in enumerate(sizes)]
    send_all([alice], to, texts)
    assert alice.bounces() == [(to, t, reason) for t in texts[refused_from:]]
    if to == "bob":
        assert ymsgd.offline_count("bob") == refused_from
        bob = ymsgd.login("bob", PW)
        assert [t for _, t in received(bob, lambda got: len(got) >= refused_from)] == texts[:refused_from]
