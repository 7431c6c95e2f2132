# ymsgd as a cluster: three nodes on loopback ports over one store and one real Redis, peers spread over them.
import contextlib
import os
import re
import signal
import socket
import subprocess
import sys

import pytest

import ymsgpeer as y
from conftest import Ymsgd, wait_for
from mutelink import MuteLink
from redisserver import RedisServer, available
from ymsgpeer import K

pytestmark = pytest.mark.skipif(not available(), reason="redis-server is not installed")

PW = "pw-123456"
LEASE = 1  # seconds: a dead node's users go offline within about this, plus a second
GONE = LEASE + 4  # how long a test waits for that: generous, as it is not a measurement


class Cluster:
    """Nodes over one store and one Redis; users and buddy lists made before they start."""

    def __init__(self, binary, tmp_path, env, db, redis):
        self.binary, self.tmp, self.env, self.db, self.redis = binary, tmp_path, env, db, redis
        self.nodes = []

    def node(self):
        work = self.tmp / f"node{len(self.nodes)}"
        work.mkdir()
        n = Ymsgd(self.binary, work, self.env)
        n.db = self.db
        self.nodes.append(n)
        return n

    def start(self, node, *extra):
        node.start("--cluster", self.redis.url, "--node-lease", LEASE, *extra)
        node.wait_log(r"cluster: connected \(node")

    def in_directory(self, id_lc, node=None):
        """Waits until Redis places id_lc (on node, when given): the other nodes then hear of it at once."""
        def placed():
            raw = self.redis.command("HGET", "ymsgd:sessions", id_lc) or b""
            if raw.startswith(b"$-1"):
                return False
            return node is None or node_of(node).encode() in raw
        wait_for(f"{id_lc} in the directory", placed)

    def close(self):
        problems = []
        for n in self.nodes:
            problems += [f"{n.dir.name}: {p}" for p in n.close()]
        return problems


def node_of(node):
    """The identity a node has now (a new one after each lost directory)."""
    ids = re.findall(r"cluster: (?:connected|connected again) \(node ([0-9a-f]+)", node.log)
    return ids[-1]


@pytest.fixture
def redis():
    r = RedisServer()
    r.start()
    yield r
    r.stop()


@pytest.fixture(params=["sqlite", "postgresql"])
def shared_db(request, tmp_path):
    """What every node's --db names: a SQLite file on this machine, or a fresh PostgreSQL database."""
    if request.param == "sqlite":
        return tmp_path / "cluster.db"
    pg = request.getfixturevalue("pg_server")
    return pg.url(pg.new_database())


@pytest.fixture
def cluster(request, ymsgd_binary, tmp_path, home, redis, shared_db):
    """Three started nodes; alice lists bob and carol, bob and carol list alice; dave lists nobody."""
    c = Cluster(ymsgd_binary, tmp_path, dict(os.environ, HOME=str(home)), shared_db, redis)
    nodes = [c.node() for _ in range(3)]
    for id in ("alice", "bob", "carol", "dave"):
        nodes[0].useradd(id, PW)
    nodes[0].buddy_add("alice", "Friends", "bob", "carol")
    nodes[0].buddy_add("bob", "Friends", "alice")
    nodes[0].buddy_add("carol", "Friends", "alice")
    for n in nodes:
        c.start(n)
    yield c
    problems = c.close()
    rep = getattr(request.node, "rep_call", None)
    if rep is None or rep.failed or problems:
        for n in c.nodes:
            print(f"{n.dir.name} output:\n{n.log}")
    if problems:
        pytest.fail("; ".join(problems))


def login(cluster, node, id, state=0):
    peer = node.login(id, PW, state)
    cluster.in_directory(id, node)
    return peer


def message_texts(p):
    """The texts a packet brings: one live message or several stored ones."""
    if p.service != y.SVC_MESSAGE or p.status not in (1, 5):
        return []
    return [g[K.TEXT] for g in p.groups(K.OFFLINE_TAG)] if p.status == 5 else [p.get(K.TEXT)]


def texts(peer, count, timeout=10):
    """The texts of the next count messages, live or from the store, in the order they came."""
    got = []
    while len(got) < count:
        got += message_texts(peer.expect(y.SVC_MESSAGE, lambda p: p.status in (1, 5), timeout=timeout))
    return got


def logon_ids(p):
    return {v for k, v in p.pairs if k == str(K.BUDDY)}


def test_presence_crosses_nodes(cluster):
    n0, n1, n2 = cluster.nodes
    bob = login(cluster, n1, "bob")
    carol = login(cluster, n2, "carol", state=12)  # invisible: shown to nobody
    alice = n0.login("alice", PW)
    # the LOGON list at login names the buddies online on other nodes, not the invisible one
    assert logon_ids(alice.expect(y.SVC_LOGON)) == {"bob"}
    cluster.in_directory("alice", n0)
    bob.expect(y.SVC_LOGON, lambda p: p.get(K.BUDDY) == "alice")
    carol.expect(y.SVC_LOGON, lambda p: p.get(K.BUDDY) == "alice")

    bob.set_away(2, "in a meeting")
    p = alice.expect(y.SVC_ISAWAY)
    assert (p.get(K.BUDDY), p.get(K.STATE), p.get(K.STATUS_TEXT)) == ("bob", "2", "in a meeting")
    bob.set_back()
    assert alice.expect(y.SVC_ISBACK).get(K.BUDDY) == "bob"
    carol.set_back()  # visible now
    alice.expect(y.SVC_LOGON, lambda p: p.get(K.BUDDY) == "carol")
    bob.logoff()
    assert alice.expect(y.SVC_LOGOFF).get(K.BUDDY) == "bob"
    alice.expect_none(y.SVC_LOGOFF, lambda p: p.get(K.BUDDY) == "carol")


def test_messages_cross_nodes_in_order_both_ways(cluster):
    n0, n1, _ = cluster.nodes
    alice = login(cluster, n0, "alice")
    bob = login(cluster, n1, "bob")
    sent = [f"message {i} from alice" for i in range(300)]
    for t in sent:
        alice.send_im("Bob", t)  # any spelling of the id
    assert texts(bob, len(sent)) == sent
    bob.send_im("alice", "and back")
    p = alice.expect(y.SVC_MESSAGE, lambda p: p.status == 1)
    assert (p.get(K.SENDER), p.get(K.RECIPIENT), p.get(K.TEXT)) == ("bob", "alice", "and back")
    alice.typing("bob")
    assert bob.expect(y.SVC_NOTIFY).get(K.SENDER) == "alice"


@pytest.mark.parametrize("elsewhere", [False, True], ids=["same-node", "other-node"])
def test_a_message_whose_delivery_would_not_fit_one_packet_bounces_wherever_its_recipient_is(cluster, elsewhere):
    n0, n1, _ = cluster.nodes
    alice = login(cluster, n0, "alice")
    bob = login(cluster, n1 if elsewhere else n0, "bob")
    # The largest payload a client may send, without the keys the delivered packet adds (97, 63 and 64).
    text = "x" * (0xFFFF - len("1\xc0\x80alice\xc0\x805\xc0\x80bob\xc0\x8014\xc0\x80\xc0\x80"))
    alice.send(y.SVC_MESSAGE, y.STATUS_MESSAGE_OUT, [(K.ID, "alice"), (K.RECIPIENT, "bob"), (K.TEXT, text)])
    alice.send_im("bob", "short")
    p = alice.expect(y.SVC_MESSAGE, lambda p: p.status == y.STATUS_NOT_SENT)
    # Its text as far as the answer holds it.
    assert (p.get(K.RECIPIENT), p.get(K.ERROR)) == ("bob", "Too long.")
    assert text.startswith(p.get(K.TEXT)) and len(p.get(K.TEXT)) > len(text) - 100
    assert texts(bob, 1) == ["short"]


def test_add_requests_and_their_rejection_reach_a_user_on_another_node(cluster):
    n0, _, n2 = cluster.nodes
    alice = login(cluster, n0, "alice")
    dave = login(cluster, n2, "dave")
    dave.add_buddy("alice", "Asked", "may I?")
    assert dave.expect(y.SVC_ADDBUDDY).get(K.CODE) == "0"
    # shown online at once, as the added user is
    dave.expect(y.SVC_LOGON, lambda p: p.get(K.BUDDY) == "alice")
    p = alice.expect(y.SVC_NEWCONTACT)
    assert (p.status, p.get(K.ID), p.get(K.WHO), p.get(K.TEXT), p.session) == \
        (3, "alice", "dave", "may I?", alice.session)
    alice.send(y.SVC_REJECTCONTACT, 0, [(K.ID, "alice"), (K.BUDDY, "dave"), (K.TEXT, "no")])
    p = dave.expect(y.SVC_NEWCONTACT)
    assert (p.status, p.get(K.WHO), p.get(K.TEXT)) == (7, "alice", "no")


def test_a_message_to_no_such_account_bounces_and_to_an_offline_one_waits(cluster):
    n0, n1, _ = cluster.nodes
    alice = login(cluster, n0, "alice")
    alice.send_im("nobody", "hello?")
    assert alice.expect(y.SVC_MESSAGE, lambda p: p.status == 2).get(K.RECIPIENT) == "nobody"
    alice.send_im("dave", "for later")
    alice.round_trip()
    dave = n1.login("dave", PW)
    assert texts(dave, 1) == ["for later"]


def test_a_login_on_another_node_ends_the_older_session_quietly(cluster):
    n0, n1, n2 = cluster.nodes
    alice = login(cluster, n0, "alice")
    first = login(cluster, n1, "bob")
    alice.expect(y.SVC_LOGON, lambda p: p.get(K.BUDDY) == "bob")
    second = login(cluster, n2, "bob")
    p = first.expect(y.SVC_LOGOFF)
    assert p.status == -1
    first.wait_closed()
    n1.wait_log(r"logoff #\d+ bob: logged in elsewhere")
    alice.send_im("bob", "to the newer session")
    assert texts(second, 1) == ["to the newer session"]
    alice.expect_none(y.SVC_LOGOFF, lambda p: p.get(K.BUDDY) == "bob", within=1)


def test_what_the_recipient_s_node_cannot_store_bounces_to_the_sender_s_node(cluster):
    n0, n1, _ = cluster.nodes
    n1.stop()
    cluster.start(n1, "--output-cap", 65536, "--offline-max-messages", 3)
    alice = login(cluster, n0, "alice")
    bob = n1.login("bob", PW, rcvbuf=4096)  # reads nothing: its output fills, then its store
    cluster.in_directory("bob", n1)
    big = "x" * 8000
    # More than the sockets' buffers hold, read as it goes: each bounce carries its text, and a sender that reads
    # none of them is cut at its own node's output cap.
    for i in range(0, 1000, 20):
        for j in range(i, i + 20):
            alice.send_im("bob", f"{j} {big}")
        alice.round_trip()
        if any(p.service == y.SVC_MESSAGE and p.status == y.STATUS_NOT_SENT for p in alice.pending):
            break
    p = alice.expect(y.SVC_MESSAGE, lambda p: p.status == y.STATUS_NOT_SENT, timeout=10)
    assert (p.get(K.RECIPIENT), p.get(K.ERROR)) == ("bob", "The recipient's offline store is full.")
    bob.close()


@pytest.mark.parametrize("frozen", [False, True], ids=["killed", "frozen-then-killed"])
def test_a_killed_node_s_users_go_offline_and_messages_to_them_wait(cluster, frozen):
    """Frozen, the node still counts as listening in Redis while what is published to it is never handled,
    as for a moment while a node is being killed."""
    n0, n1, n2 = cluster.nodes
    alice = login(cluster, n0, "alice")
    bob = login(cluster, n1, "bob")
    alice.expect(y.SVC_LOGON, lambda p: p.get(K.BUDDY) == "bob")
    before = [f"sent as the node died {i}" for i in range(20)]
    if frozen:
        n1.proc.send_signal(signal.SIGSTOP)
        for t in before:
            alice.send_im("bob", t)
        alice.round_trip()
    assert n1.stop(signal.SIGKILL) == -signal.SIGKILL
    bob.close()
    if not frozen:
        for t in before:
            alice.send_im("bob", t)
    assert alice.expect(y.SVC_LOGOFF, timeout=GONE).get(K.BUDDY) == "bob"
    after = [f"sent once it was gone {i}" for i in range(20)]
    for t in after:
        alice.send_im("bob", t)
    alice.round_trip()
    bob = n2.login("bob", PW)
    assert texts(bob, 40) == before + after
    alice.expect(y.SVC_LOGON, lambda p: p.get(K.BUDDY) == "bob")


def test_a_node_stopped_with_sigterm_takes_its_users_out_of_the_directory(cluster):
    n0, n1, n2 = cluster.nodes
    alice = login(cluster, n0, "alice")
    bob = login(cluster, n1, "bob")
    assert n1.stop() == 0
    assert cluster.redis.command("HGET", "ymsgd:sessions", "bob").startswith(b"$-1")
    assert alice.expect(y.SVC_LOGOFF).get(K.BUDDY) == "bob"
    alice.send_im("bob", "after the stop")
    alice.round_trip()
    bob = n2.login("bob", PW)
    assert texts(bob, 1) == ["after the stop"]


def test_nodes_keep_their_sessions_while_redis_is_gone(cluster):
    n0, n1, n2 = cluster.nodes
    alice = login(cluster, n0, "alice")
    carol = login(cluster, n0, "carol")
    bob = login(cluster, n1, "bob")
    cluster.redis.kill()
    for n in cluster.nodes:
        n.wait_log("cluster: lost Redis")
    # local messages flow; one to another node's user is stored, and a new login is served
    alice.send_im("carol", "local while Redis is gone")
    assert texts(carol, 1) == ["local while Redis is gone"]
    alice.send_im("bob", "across while Redis is gone")
    alice.round_trip()
    dave = n2.login("dave", PW)

    cluster.redis.start()
    for n in cluster.nodes:
        n.wait_log("cluster: connected again")
    for n in cluster.nodes:
        assert n.log.count("cluster: lost Redis") == 1, n.log
    assert texts(bob, 1) == ["across while Redis is gone"]
    cluster.in_directory("bob", n1)
    cluster.in_directory("alice", n0)
    alice.send_im("bob", "across again")
    assert texts(bob, 1) == ["across again"]
    bob.set_away(2)
    assert alice.expect(y.SVC_ISAWAY).get(K.BUDDY) == "bob"
    dave.send_im("alice", "from the login made meanwhile")
    assert texts(alice, 1) == ["from the login made meanwhile"]
    # nobody hears of a departure that did not happen, also once what the nodes held over the loss expires
    alice.expect_none(y.SVC_LOGOFF, lambda p: p.get(K.BUDDY) == "bob", within=LEASE + 1.5)
    bob.expect_none(y.SVC_LOGOFF, lambda p: p.get(K.BUDDY) == "alice", within=0.1)


# Under a slow (sanitizer) build with other load, these have shown copies of messages already delivered: a known
# at-least-once window. A message a node cannot tell was taken (its answer lost with Redis, or a session replaced
# while stored ones were on their way) is stored again; only a receiver of --offline-ids drops the copy.
AT_LEAST_ONCE = pytest.mark.xfail(
    strict=False, reason="copies under heavy load: these peers run without --offline-ids and read every copy")


@AT_LEAST_ONCE
@pytest.mark.parametrize("to", [2, 0], ids=["to-a-third-node", "to-the-sender-s-node"])
def test_a_recipient_moving_between_nodes_gets_every_message_once_in_order(cluster, to):
    n0, n1, _ = cluster.nodes
    alice = login(cluster, n0, "alice")
    old = login(cluster, n1, "bob")
    sent = [f"stream {i}" for i in range(400)]
    for t in sent[:200]:
        alice.send_im("bob", t)
    new = cluster.nodes[to].login("bob", PW)  # while the stream goes on
    for t in sent[200:]:
        alice.send_im("bob", t)
    old.expect(y.SVC_LOGOFF, lambda p: p.status == -1)
    old.wait_closed()
    first = [t for r in old.packets if r.direction == "in" for t in message_texts(r.packet)]
    assert first == sent[:len(first)]
    assert texts(new, len(sent) - len(first)) == sent[len(first):]


def test_duplicates_made_while_redis_was_gone_end_the_older_session(cluster):
    n0, n1, n2 = cluster.nodes
    alice = login(cluster, n0, "alice")
    older = login(cluster, n1, "bob")
    alice.expect(y.SVC_LOGON, lambda p: p.get(K.BUDDY) == "bob")
    cluster.redis.kill()
    for n in cluster.nodes:
        n.wait_log("cluster: lost Redis")
    newer = n2.login("bob", PW)
    cluster.redis.start()
    older.expect(y.SVC_LOGOFF, lambda p: p.status == -1, timeout=10)
    older.wait_closed()
    for n in cluster.nodes:
        n.wait_log("cluster: connected again")
    cluster.in_directory("bob", n2)
    newer.round_trip()
    alice.send_im("bob", "to the one left")
    assert texts(newer, 1) == ["to the one left"]
    alice.expect_none(y.SVC_LOGOFF, lambda p: p.get(K.BUDDY) == "bob", within=0.5)


@contextlib.contextmanager
def two_unstarted_nodes(binary, tmp_path, home, redis):
    """Two nodes over redis, for a test to start; alice and bob made."""
    c = Cluster(binary, tmp_path, dict(os.environ, HOME=str(home)), tmp_path / "cluster.db", redis)
    try:
        n0, n1 = c.node(), c.node()
        for id in ("alice", "bob"):
            n0.useradd(id, PW)
        yield c, n0, n1
    finally:
        problems = c.close()
    assert not problems


def test_a_node_started_before_redis_serves_and_joins_once_it_is_up(ymsgd_binary, tmp_path, home):
    redis = RedisServer()
    try:
        with two_unstarted_nodes(ymsgd_binary, tmp_path, home, redis) as (c, n0, n1):
            n0.buddy_add("alice", "Friends", "bob")
            n0.start("--cluster", redis.url, "--node-lease", LEASE)
            n0.wait_log("cluster: cannot reach Redis")
            alice = n0.login("alice", PW)
            redis.start()
            n0.wait_log(r"cluster: connected \(node")
            c.start(n1)
            c.in_directory("alice", n0)
            bob = login(c, n1, "bob")
            alice.expect(y.SVC_LOGON, lambda p: p.get(K.BUDDY) == "bob")
            bob.send_im("alice", "hello")
            assert texts(alice, 1) == ["hello"]
            assert n0.log.count("cluster: cannot reach Redis") == 1
    finally:
        redis.stop()


def test_a_node_whose_redis_takes_the_connection_but_never_answers_tries_again(ymsgd_binary, tmp_path, home, redis,
                                                                               mute_link):
    with two_unstarted_nodes(ymsgd_binary, tmp_path, home, redis) as (c, n0, n1):
        mute_link.mute()  # its subscriptions never reach Redis
        n0.start("--cluster", mute_link.url, "--node-lease", LEASE)
        n0.wait_log(r"cluster: cannot reach Redis at \S+ \(Redis does not answer\)", timeout=GONE)
        alice = n0.login("alice", PW)
        mute_link.unmute()
        n0.wait_log(r"cluster: connected \(node", timeout=GONE)
        c.start(n1)
        c.in_directory("alice", n0)
        bob = login(c, n1, "bob")
        bob.send_im("alice", "hello")
        assert texts(alice, 1) == ["hello"]


@AT_LEAST_ONCE
def test_a_stream_across_nodes_survives_redis_being_killed_in_its_middle(cluster):
    n0, n1, _ = cluster.nodes
    alice = login(cluster, n0, "alice")
    bob = login(cluster, n1, "bob")
    sent = [f"stream {i}" for i in range(300)]
    for t in sent[:150]:
        alice.send_im("bob", t)
    cluster.redis.kill()
    for t in sent[150:250]:
        alice.send_im("bob", t)
    n0.wait_log("cluster: lost Redis")
    cluster.redis.start()
    n0.wait_log("cluster: connected again")
    n1.wait_log("cluster: connected again")
    for t in sent[250:]:
        alice.send_im("bob", t)
    assert texts(bob, len(sent)) == sent
    bob.expect_none(y.SVC_MESSAGE, within=0.5)


def test_after_redis_dropped_the_nodes_but_kept_its_data_what_ended_meanwhile_goes(cluster):
    n0, n1, n2 = cluster.nodes
    alice = login(cluster, n0, "alice")
    bob = login(cluster, n1, "bob")
    carol = login(cluster, n2, "carol")
    alice.expect(y.SVC_LOGON, lambda p: p.get(K.BUDDY) == "carol")
    for kind in ("pubsub", "normal"):
        cluster.redis.command("CLIENT", "KILL", "TYPE", kind)
    n1.wait_log("cluster: lost Redis")
    bob.logoff()  # while its node cannot tell the directory
    n1.wait_log(r"logoff #\d+ bob")
    for n in cluster.nodes:
        n.wait_log("cluster: connected again")
    # the directory still had bob under the node's old identity: that goes once its lease runs out
    assert alice.expect(y.SVC_LOGOFF, timeout=GONE).get(K.BUDDY) == "bob"
    cluster.in_directory("carol", n2)
    alice.send_im("carol", "still here?")
    assert texts(carol, 1) == ["still here?"]
    alice.expect_none(y.SVC_LOGOFF, lambda p: p.get(K.BUDDY) == "carol", within=LEASE + 1.5)


def test_a_redis_that_stops_answering_counts_as_lost_and_messages_are_stored(cluster):
    n0, n1, _ = cluster.nodes
    alice = login(cluster, n0, "alice")
    bob = login(cluster, n1, "bob")
    cluster.redis.proc.send_signal(signal.SIGSTOP)
    try:
        alice.send_im("bob", "while Redis hangs")
        n0.wait_log(r"cluster: lost Redis at \S+ \(Redis does not answer\)")
        alice.round_trip()  # answered: the message was handled, so stored
        # Until bob's node gives up its subscription too, a Redis that wakes would still hand it the
        # PUBLISH waiting in its input: a second copy of the stored one, which no node can take back.
        n1.wait_log("cluster: lost Redis")
    finally:
        cluster.redis.proc.send_signal(signal.SIGCONT)
    for n in (n0, n1):
        n.wait_log("cluster: connected again")
    assert texts(bob, 1) == ["while Redis hangs"]
    alice.send_im("bob", "and after")
    assert texts(bob, 1) == ["and after"]


@pytest.mark.parametrize("shared_db", ["postgresql"], indirect=True)
def test_a_cluster_keeps_its_live_traffic_while_postgresql_is_gone_and_stores_again_after(cluster, pg_server):
    n0, n1, n2 = cluster.nodes
    alice = login(cluster, n0, "alice")
    bob = login(cluster, n1, "bob")
    alice.send_im("dave", "stored before the kill")
    alice.round_trip()
    pg_server.kill()
    try:
        alice.send_im("bob", "across while it is down")
        assert texts(bob, 1) == ["across while it is down"]
        alice.send_im("dave", "refused while it is down")
        bounced = alice.expect(y.SVC_MESSAGE, lambda p: p.status == 2)
        assert (bounced.get(K.TEXT), bounced.get(K.ERROR)) == ("refused while it is down", "Not stored.")
    finally:
        pg_server.start()

    def stored_again():
        alice.send_im("dave", "after the restart")
        alice.round_trip()
        return not alice.bounces()
    wait_for("storing to work again", stored_again)
    n0.wait_log("store: PostgreSQL connection restored")
    dave = n2.login("dave", PW)
    assert texts(dave, 2) == ["stored before the kill", "after the restart"]
    bob.send_im("alice", "and back")
    assert texts(alice, 1) == ["and back"]


@pytest.fixture
def mute_link(redis):
    link = MuteLink(redis.sock)
    yield link
    link.close()


@pytest.mark.parametrize("ids", [True, False], ids=["--offline-ids", "without"])
def test_a_message_delivered_by_a_node_that_died_before_confirming_it_is_stored_with_its_tag(cluster, mute_link, ids):
    """The receiving node delivers it live, but its confirmation never leaves: the sending node stores it once the
    dead node is gone, and the stored copy (or the live one, if bob is back on the sender's node first) carries the
    tag the live one had, so that a client can tell it was shown already."""
    n0 = cluster.nodes[0]
    options = ["--offline-ids"] if ids else []
    n0.stop()
    cluster.start(n0, *options)
    # A long lease: the muted node's renewals do not reach Redis, and bob must stay placed there meanwhile.
    b = cluster.node()
    b.start("--cluster", mute_link.url, "--node-lease", 30, *options)
    b.wait_log(r"cluster: connected \(node")
    alice = login(cluster, n0, "alice")
    bob = login(cluster, b, "bob")
    alice.expect(y.SVC_LOGON, lambda p: p.get(K.BUDDY) == "bob")
    mute_link.mute()
    alice.send_im("bob", "delivered, never confirmed")
    live = bob.expect(y.SVC_MESSAGE, lambda p: p.status == 1)
    assert live.get(K.TEXT) == "delivered, never confirmed"
    assert b.stop(signal.SIGKILL) == -signal.SIGKILL
    bob.close()
    bob = n0.login("bob", PW)
    again = bob.expect(y.SVC_MESSAGE, lambda p: p.status in (1, 5), timeout=GONE)
    copy = again if again.status == 1 else again.groups(K.OFFLINE_TAG)[0]
    assert copy.get(K.TEXT) == "delivered, never confirmed"
    tag = live.get(K.LIVE_ID)
    assert (tag is not None) == ids
    assert copy.get(K.LIVE_ID) == tag
    assert tag is None or re.fullmatch(rf"{node_of(n0)}/[0-9]+/0", tag)
    # Nothing more of it: the next message is the next one.
    alice.send_im("bob", "after")
    assert texts(bob, 1) == ["after"]


@pytest.fixture
def placed(ymsgd_binary, tmp_path, home, redis):
    """Three nodes that place logins by buddies; alice, bob and carol list each other, dave lists nobody."""
    c = Cluster(ymsgd_binary, tmp_path, dict(os.environ, HOME=str(home)), tmp_path / "cluster.db", redis)
    try:
        nodes = [c.node() for _ in range(3)]
        for id in ("alice", "bob", "carol", "dave"):
            nodes[0].useradd(id, PW)
        nodes[0].buddy_add("alice", "Friends", "bob", "carol")
        nodes[0].buddy_add("bob", "Friends", "alice")
        nodes[0].buddy_add("carol", "Friends", "alice", "dave")
        for n in nodes:
            c.start(n, "--place-by-buddies")
        yield c
    finally:
        problems = c.close()
    assert not problems


def test_a_login_goes_to_the_node_of_its_buddies_and_the_client_notices_nothing(placed):
    n0, n1, n2 = placed.nodes
    alice = login(placed, n0, "alice")
    dave = login(placed, n2, "dave")  # no buddy online: stays where it came
    bob = n1.login("bob", PW)
    assert logon_ids(bob.expect(y.SVC_LOGON)) == {"alice"}
    placed.in_directory("bob", n0)
    n1.wait_log(r"close #\d+ \S+: handed to another node")
    n0.wait_log(r"connect #\d+ from \S+, handed over by another node")
    alice.expect(y.SVC_LOGON, lambda p: p.get(K.BUDDY) == "bob")
    bob.send_im("alice", "hello from a handed login")
    assert texts(alice, 1) == ["hello from a handed login"]
    alice.send_im("bob", "and back")
    assert texts(bob, 1) == ["and back"]
    # One buddy here and one on a node that holds more: the login stays where it came.
    carol = n2.login("carol", PW)
    assert logon_ids(carol.expect(y.SVC_LOGON)) == {"alice", "dave"}
    placed.in_directory("carol", n2)
    dave.send_im("carol", "same node")
    assert texts(carol, 1) == ["same node"]


def test_what_a_handed_connection_sent_and_was_sent_before_its_auth_goes_with_it(placed):
    n0, n1, _ = placed.nodes
    login(placed, n0, "alice")
    bob = n1.connect("bob")
    bob.id = "bob"
    # One write: the VERIFY answer is still queued at n1 when AUTH is handed over, and PING is not read yet.
    bob.send_bytes(y.encode(y.SVC_VERIFY) + y.encode(y.SVC_AUTH, 0, 0, [(K.ID, "bob")]) + y.encode(y.SVC_PING))
    bob.expect(y.SVC_VERIFY)
    auth = bob.expect(y.SVC_AUTH)
    bob.expect(y.SVC_PING)
    assert bob.answer_challenge(auth, PW) == (0, None)
    placed.in_directory("bob", n0)
    n1.wait_log(r"handed to another node")


def test_a_login_whose_buddies_node_died_is_served_where_it_came(placed):
    n0, n1, _ = placed.nodes
    login(placed, n0, "alice")
    n1.login("bob", PW)
    placed.in_directory("bob", n0)  # n1 has a link to n0 now
    assert n0.stop(signal.SIGKILL) == -signal.SIGKILL
    # alice's entry outlives her node for the lease; the link is broken, nobody listens, and carol stays.
    carol = n1.login("carol", PW)
    placed.in_directory("carol", n1)
    carol.round_trip()


def handoff_link(node):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    s.connect(b"\0ymsgd-node/" + node_of(node).encode())
    return s


@pytest.mark.parametrize("what", ["junk", "a pipe", "two sockets"])
def test_a_node_drops_what_is_not_a_handed_connection_and_keeps_serving(placed, what):
    n0 = placed.nodes[0]
    r, w = os.pipe()
    a, b = socket.socketpair()
    header = b"YMH1" + bytes(8)  # well formed, nothing pending
    s = handoff_link(n0)
    try:
        if what == "junk":
            s.send(b"not a handoff")
        elif what == "a pipe":
            socket.send_fds(s, [header], [r])
        else:
            socket.send_fds(s, [header], [a.fileno(), b.fileno()])
        n0.wait_log(r"handoff: dropped a packet")
    finally:
        for f in (s, a, b):
            f.close()
        os.close(r)
        os.close(w)
    alice = login(placed, n0, "alice")
    alice.round_trip()


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to connect as another user")
def test_a_node_refuses_a_link_from_another_user(placed):
    n0 = placed.nodes[0]
    name = "\\0ymsgd-node/" + node_of(n0)
    code = ("import socket; s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET); "
            f"s.connect(b'{name}'); s.recv(1)")
    subprocess.run([sys.executable, "-c", code], user=65534, cwd="/", timeout=10, capture_output=True)
    n0.wait_log(r"handoff: refused a link from pid \d+, not of this user")
