# ymsgd killed with SIGKILL while offline messages wait: after a restart on the same database none is lost or doubled.
import signal
import time

import pytest

import ymsgpeer as y
from ymsgpeer import K

PW = "pw-123456"
N = 1000


def offline_texts(peer, count, timeout=10):
    """(sender, text) of the first count offline deliveries, in order."""
    got = []
    while len(got) < count:
        p = peer.expect(y.SVC_MESSAGE, lambda p: p.status == 5, timeout=timeout)
        got += [(g[K.SENDER], g[K.TEXT]) for g in p.groups(K.OFFLINE_TAG)]
    return got



@pytest.mark.parametrize("acknowledged", [N, N // 2], ids=["all-acknowledged", "half-acknowledged"])
def test_offline_messages_survive_a_kill_and_arrive_once_in_order(server, acknowledged):
    for i in ("alice", "bob"):
        server.useradd(i, PW)
    alice = server.login("alice", PW)
    texts = [f"{i:04d} offline " + "é" * (i % 50) for i in range(N)]
    for i, t in enumerate(texts):
        alice.send_im("bob", t)
        if i + 1 == acknowledged:
            alice.round_trip(timeout=30)   # the server answers only once all before it is stored
    assert server.stop(signal.SIGKILL) == -signal.SIGKILL
    kept = server.offline_count("bob")
    assert acknowledged <= kept <= N
    server.start()
    started = time.monotonic()
    bob = server.login("bob", PW)
    got = offline_texts(bob, kept)
    took = time.monotonic() - started
    print(f"{len(got)} offline messages delivered {took:.3f}s after the restart")
    assert all(sender == "alice" for sender, _ in got)
    got = [t for _, t in got]
    # an unbroken, unrepeated prefix that holds at least everything acknowledged
    assert got == texts[:len(got)], "out of order, doubled or with a gap"
    assert len(got) == kept
    bob.round_trip()
    bob.expect_none(y.SVC_MESSAGE, within=0.3)
    bob.logoff()
    again = server.login("bob", PW)
    again.round_trip()
    again.expect_none(y.SVC_MESSAGE, within=0.5)
