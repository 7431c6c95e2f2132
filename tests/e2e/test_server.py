# Server behaviours seen from outside: signals, crashes, timeouts, bad input, identities.
import signal
import socket
import time

import pytest

import ymsgpeer as y
from conftest import Ymsgd, wait_for
from ymsgpeer import K

PW = "pw-123456"


def add_users(srv, *ids):
    for i in ids:
        srv.useradd(i, PW)


@pytest.fixture
def trio(server):
    """alice, bob and carol; alice lists bob and carol, bob and carol list alice."""
    add_users(server, "alice", "bob", "carol")
    server.buddy_add("alice", "Friends", "bob", "carol")
    server.buddy_add("bob", "Friends", "alice")
    server.buddy_add("carol", "Friends", "alice")
    return server


def test_sigterm_ends_the_server_with_exit_0(trio):
    alice = trio.login("alice", PW)
    alice.round_trip()
    raw = socket.create_connection(("127.0.0.1", trio.port))
    assert trio.stop(signal.SIGTERM) == 0
    alice.wait_closed()
    raw.close()


def test_offline_message_survives_kill_9(trio):
    alice = trio.login("alice", PW)
    texts = ["first, before the crash", "second — ünïcode"]
    for t in texts:
        alice.send_im("bob", t)
    alice.round_trip()          # both messages handled, so they must be on disk
    assert trio.stop(signal.SIGKILL) == -signal.SIGKILL
    trio.start()
    before = int(time.time())
    bob = trio.login("bob", PW)
    msg = bob.expect(y.SVC_MESSAGE, lambda p: p.status == 5)
    got = msg.groups(K.OFFLINE_TAG)
    assert [(g.get(K.SENDER), g.get(K.RECIPIENT), g.get(K.TEXT)) for g in got] == \
        [("alice", "bob", t) for t in texts]
    assert all(before - 120 <= int(g[K.TIME]) <= before + 5 for g in got), got
    bob.logoff()
    # delivered once: the next login finds nothing waiting
    bob = trio.login("bob", PW)
    bob.expect(y.SVC_LOGON)
    bob.expect_none(y.SVC_MESSAGE, within=1)


def test_connections_that_do_not_log_in_are_closed_after_the_login_timeout(ymsgd):
    add_users(ymsgd, "alice")
    ymsgd.start("--login-timeout", "1")
    started = time.monotonic()
    silent = ymsgd.connect("silent")
    verified = ymsgd.connect("verified")
    verified.send(y.SVC_VERIFY)
    verified.expect(y.SVC_VERIFY)
    alice = ymsgd.login("alice", PW)
    silent.wait_closed(timeout=5)
    verified.wait_closed(timeout=5)
    assert time.monotonic() - started >= 0.9
    time.sleep(0.5)
    alice.round_trip()


BAD_INPUT = [
    ("bad magic", b"GET / HTTP/1.0\r\n\r\n" + b"x" * 20),
    ("odd field count", b"YMSG\x00\x0a\x00\x00\x00\x03\x00\x06" + bytes(8) + b"1\xc0\x80"),
    ("no last separator", b"YMSG\x00\x0a\x00\x00\x00\x04\x00\x06" + bytes(8) + b"1\xc0\x80a"),
]


@pytest.mark.parametrize("logged_in", [False, True], ids=["before-login", "after-login"])
@pytest.mark.parametrize("name,data", BAD_INPUT, ids=[b[0] for b in BAD_INPUT])
def test_a_decode_error_closes_only_that_connection(trio, name, data, logged_in):
    alice = trio.login("alice", PW)
    bob = trio.login("bob", PW)
    bad = trio.login("carol", PW) if logged_in else trio.connect("bad")
    bad.send_bytes(data)
    bad.wait_closed()
    alice.send_im("bob", f"still here after {name}")
    assert bob.expect(y.SVC_MESSAGE).get(K.TEXT) == f"still here after {name}"
    if logged_in:
        # the broken session left like any other
        alice.expect(y.SVC_LOGOFF, lambda p: p.get(K.BUDDY) == "carol")
    assert trio.login_code("carol", PW) == 0


def test_failed_logins_are_slowed_down_without_holding_up_others(trio):
    def answer_time(password):
        t = time.monotonic()
        code = trio.login_code("alice", password)
        return code, time.monotonic() - t

    first = answer_time("wrong")
    for _ in range(3):
        answer_time("wrong")
    # the next failure's answer is held back; meanwhile the server serves others
    guesser = trio.connect("guesser")
    guesser.send(y.SVC_VERIFY)
    guesser.expect(y.SVC_VERIFY)
    guesser.send(y.SVC_AUTH, 0, [(K.ID, "alice")])
    auth = guesser.expect(y.SVC_AUTH)
    guesser.session = auth.session
    resp6, resp96 = y.auth_responses("alice", "wrong", auth.get(K.CHALLENGE))
    sent = time.monotonic()
    guesser.send(y.SVC_AUTHRESP, 0, [(K.ACCOUNT, "alice"), (K.RESPONSE6, resp6), (K.RESPONSE96, resp96),
                                     (K.LOGIN_ID, "alice"), (K.ID, "alice")])
    bob = trio.login("bob", PW)
    bob.round_trip()
    guesser.expect_none(y.SVC_AUTHRESP, within=0.01)
    assert guesser.expect(y.SVC_AUTHRESP, timeout=10).get(K.CODE) == "13"
    assert time.monotonic() - sent >= first[1] + 0.5, first


def test_sender_is_the_authenticated_id_whatever_the_keys_claim(trio):
    alice = trio.login("alice", PW)
    bob = trio.login("bob", PW)
    carol = trio.login("carol", PW)
    alice.send_raw(y.SVC_MESSAGE, y.STATUS_MESSAGE_OUT,
                   [(K.ID, "carol"), (K.SENDER, "carol"), (K.RECIPIENT, "bob"), (K.TEXT, "forged?"),
                    (K.UTF8, 1)])
    msg = bob.expect(y.SVC_MESSAGE)
    assert (msg.get(K.SENDER), msg.get(K.TEXT)) == ("alice", "forged?")
    alice.send_raw(y.SVC_NOTIFY, y.STATUS_TYPING,
                   [(K.NOTIFY_KIND, "TYPING"), (K.ID, "carol"), (K.SENDER, "carol"), (K.TEXT, " "),
                    (K.FLAG, 1), (K.RECIPIENT, "bob")])
    assert bob.expect(y.SVC_NOTIFY).get(K.SENDER) == "alice"
    alice.send_raw(y.SVC_ISAWAY, 2, [(K.BUDDY, "carol"), (K.STATE, 2), (K.AWAY, 1)])
    assert bob.expect(y.SVC_ISAWAY).get(K.BUDDY) == "alice"
    # an add claiming to be carol's changes alice's list, not carol's
    alice.send_raw(y.SVC_ADDBUDDY, 0, [(K.ID, "carol"), (K.BUDDY, "bob"), (K.GROUP, "Stolen"),
                                       (K.TEXT, "")])
    alice.expect(y.SVC_ADDBUDDY)
    carol.logoff()
    assert "Stolen" not in trio.login("carol", PW).buddy_list()
    assert "bob" in trio.login("alice", PW).buddy_list().get("Stolen", [])


def test_ids_compare_without_case_and_show_the_stored_spelling(server):
    add_users(server, "Alice", "bob")
    server.buddy_add("bob", "Friends", "ALICE", "Ghost")
    bob = server.login("BOB", PW)
    assert bob.buddy_list() == {"Friends": ["Alice", "Ghost"]}
    alice = server.login("aLiCe", PW)
    assert "Alice" in bob.expect(y.SVC_LOGON, lambda p: p.all(K.BUDDY)).all(K.BUDDY)
    alice.send_im("Bob", "hi")
    msg = bob.expect(y.SVC_MESSAGE)
    assert (msg.get(K.SENDER), msg.get(K.RECIPIENT)) == ("Alice", "bob")
    assert server.run("useradd", "ALICE", stdin="x\n", check=False).returncode != 0


def test_a_second_login_ends_the_first_session(trio):
    first = trio.login("alice", PW)
    first.round_trip()
    second = trio.login("alice", PW)
    p = first.expect(y.SVC_LOGOFF)
    assert p.status == -1 and p.pairs == []
    first.wait_closed()
    bob = trio.login("bob", PW)
    second.send_im("bob", "from the second session")
    assert bob.expect(y.SVC_MESSAGE).get(K.TEXT) == "from the second session"


def test_idle_connections_are_closed(ymsgd):
    add_users(ymsgd, "alice", "bob")
    ymsgd.start("--idle-timeout", "1")
    quiet = ymsgd.login("alice", PW)
    busy = ymsgd.login("bob", PW)
    deadline = time.monotonic() + 2.5
    while time.monotonic() < deadline:
        busy.round_trip()
        time.sleep(0.3)
    quiet.wait_closed(timeout=10)
    busy.round_trip()


def test_a_client_that_asks_for_more_than_it_reads_is_closed_at_the_output_cap(ymsgd):
    add_users(ymsgd, "alice", "bob")
    ymsgd.buddy_add("alice", "Friends", "bob")
    ymsgd.buddy_add("bob", "Friends", *[f"buddy{i:02d}" for i in range(50)])  # each list answer is long
    ymsgd.start("--output-cap", "65536")
    alice = ymsgd.login("alice", PW)
    slow = ymsgd.login("bob", PW, rcvbuf=4096)
    alice.expect(y.SVC_LOGON, lambda p: "bob" in p.all(K.BUDDY))
    asked = 0
    # batches of list requests until alice sees bob leave, at most 20,000 answers: far past every socket buffer
    while asked < 20000:
        try:
            for _ in range(100):
                slow.send(y.SVC_LIST)
        except OSError:
            break  # closed while asking
        asked += 100
        try:
            alice.expect(y.SVC_LOGOFF, lambda p: p.get(K.BUDDY) == "bob", timeout=0.05)
            break
        except TimeoutError:
            pass
    else:
        pytest.fail(f"bob is still online after {asked} list requests he did not read")
    slow.wait_closed(timeout=30)
    alice.round_trip()


def raw_login(srv, auth_id, resp_id, password, send_auth=True, responses=None):
    """A hand-driven login: the failure code (0 on success) and the responses sent."""
    peer = srv.connect("raw")
    peer.send(y.SVC_VERIFY)
    peer.expect(y.SVC_VERIFY)
    challenge = "0" * 24
    if send_auth:
        peer.send(y.SVC_AUTH, 0, [(K.ID, auth_id)])
        auth = peer.expect(y.SVC_AUTH)
        peer.session, challenge = auth.session, auth.get(K.CHALLENGE)
    sent = responses or y.auth_responses(resp_id, password, challenge)
    peer.send(y.SVC_AUTHRESP, 0, [(K.ACCOUNT, resp_id), (K.RESPONSE6, sent[0]), (K.RESPONSE96, sent[1]),
                                  (K.LOGIN_ID, resp_id), (K.ID, resp_id)])
    p = peer.expect([y.SVC_AUTHRESP, y.SVC_LIST])
    peer.close()
    return (int(p.get(K.CODE)) if p.service == y.SVC_AUTHRESP else 0), sent


def test_login_refusals(trio):
    ok, old = raw_login(trio, "alice", "alice", PW)
    assert ok == 0
    cases = [
        ("unknown id", dict(auth_id="nobody", resp_id="nobody", password=PW), 3),
        ("wrong password", dict(auth_id="alice", resp_id="alice", password="x"), 13),
        ("no AUTH first", dict(auth_id="", resp_id="alice", password=PW, send_auth=False), 13),
        ("id not the one of AUTH", dict(auth_id="bob", resp_id="alice", password=PW), 3),
        ("replayed responses", dict(auth_id="alice", resp_id="alice", password=PW, responses=old), 13),
        ("invalid id", dict(auth_id="al ice", resp_id="al ice", password=PW), 3),
    ]
    got = [(name, raw_login(trio, **kw)[0]) for name, kw, _ in cases]
    assert got == [(name, code) for name, _, code in cases]


# (what, service, status, pairs, the answer the sender expects, or None)
ODD_PACKETS = [
    ("unknown service", 0x99, 0, [(K.ID, "alice"), (K.RECIPIENT, "bob")], None),
    ("auth again", y.SVC_AUTH, 0, [(K.ID, "bob")], None),
    ("message to nobody", y.SVC_MESSAGE, y.STATUS_MESSAGE_OUT,
     [(K.ID, "alice"), (K.RECIPIENT, "nobody"), (K.TEXT, "hi")], (y.SVC_MESSAGE, 2)),
    ("message without recipient", y.SVC_MESSAGE, y.STATUS_MESSAGE_OUT,
     [(K.ID, "alice"), (K.TEXT, "hi")], (y.SVC_MESSAGE, 2)),
    ("message to an invalid id", y.SVC_MESSAGE, y.STATUS_MESSAGE_OUT,
     [(K.ID, "alice"), (K.RECIPIENT, "b,o:b"), (K.TEXT, "hi")], (y.SVC_MESSAGE, 2)),
    ("typing to someone offline", y.SVC_NOTIFY, y.STATUS_TYPING,
     [(K.NOTIFY_KIND, "TYPING"), (K.ID, "alice"), (K.TEXT, " "), (K.FLAG, 1),
      (K.RECIPIENT, "carol")], None),
    ("add of an unknown id", y.SVC_ADDBUDDY, 0, [(K.ID, "alice"), (K.BUDDY, "nobody"), (K.GROUP, "G")],
     (y.SVC_ADDBUDDY, 0)),
    ("add of a listed buddy", y.SVC_ADDBUDDY, 0, [(K.ID, "alice"), (K.BUDDY, "BOB"), (K.GROUP, "friends")],
     (y.SVC_ADDBUDDY, 0)),
    ("add into a group that breaks list lines", y.SVC_ADDBUDDY, 0,
     [(K.ID, "alice"), (K.BUDDY, "carol"), (K.GROUP, "a:b\nc")], (y.SVC_ADDBUDDY, 0)),
    ("remove of nothing listed", y.SVC_REMBUDDY, 0, [(K.ID, "alice"), (K.BUDDY, "dave"), (K.GROUP, "G")],
     (y.SVC_REMBUDDY, 0)),
    ("offline as a state", y.SVC_ISAWAY, 0x5A55AA56, [(K.STATE, 0x5A55AA56)], None),
    ("web login as a state, key 10 not a number", y.SVC_ISAWAY, 0x5A55AA55, [(K.STATE, "busy")], None),
]


@pytest.mark.parametrize("what,service,status,pairs,answer", ODD_PACKETS,
                         ids=[o[0] for o in ODD_PACKETS])
def test_odd_packets_after_login_keep_the_session(trio, what, service, status, pairs, answer):
    alice = trio.login("alice", PW)
    bob = trio.login("bob", PW)
    alice.expect(y.SVC_LOGON, lambda p: "bob" in p.all(K.BUDDY))
    alice.send_raw(service, status, pairs)
    if answer:
        p = alice.expect(answer[0])
        assert p.status == answer[1]
        if service == y.SVC_ADDBUDDY:
            assert p.get(K.CODE) != "0", p
        if service == y.SVC_REMBUDDY:
            assert p.get(K.CODE) != "0", p
    alice.round_trip()
    alice.send_im("bob", "still fine")
    assert bob.expect(y.SVC_MESSAGE).get(K.TEXT) == "still fine"
    bob.expect_none(y.SVC_ISAWAY, within=0.1)
    assert bob.buddy_list(refresh=True) == {"Friends": ["alice"]}
    assert alice.buddy_list(refresh=True) == {"Friends": ["bob", "carol"]}


def test_invisible_users_are_not_shown_online(trio):
    alice = trio.login("alice", PW)
    bob = trio.login("bob", PW, state=12)
    assert "bob" not in alice.expect(y.SVC_LOGON).all(K.BUDDY)
    alice.send(y.SVC_USERSTAT)
    assert "bob" not in alice.expect(y.SVC_LOGON).all(K.BUDDY)
    alice.expect_none(y.SVC_LOGON, within=0.2)
    alice.send_im("bob", "are you there?")           # delivered all the same
    assert bob.expect(y.SVC_MESSAGE).get(K.TEXT) == "are you there?"
    bob.set_back()
    assert "bob" in alice.expect(y.SVC_LOGON).all(K.BUDDY)
    bob.set_away(12)
    assert alice.expect(y.SVC_LOGOFF).get(K.BUDDY) == "bob"
    alice.send(y.SVC_USERSTAT)
    assert "bob" not in alice.expect(y.SVC_LOGON).all(K.BUDDY)
    alice.expect_none(y.SVC_ISAWAY, within=0.2)


def test_a_long_list_comes_in_several_packets_and_joins_up(server):
    add_users(server, "alice")
    groups = {"Many": [f"m{i:05d}" for i in range(7000)], "More": [f"n{i:05d}" for i in range(7000)]}
    for g, ids in groups.items():
        server.buddy_add("alice", g, *ids)
    alice = server.login("alice", PW)
    parts = [alice.expect(y.SVC_LIST)]
    while parts[-1].status == 5:
        parts.append(alice.expect(y.SVC_LIST))
    alice.pending[:0] = parts                   # back for buddy_list() to read
    statuses = [p.status for p in parts]
    assert len(statuses) > 1 and set(statuses[:-1]) == {5} and statuses[-1] == 0
    assert alice.buddy_list() == groups
    alice.expect(y.SVC_LOGON)
    alice.round_trip()


def test_many_offline_messages_arrive_once_in_order(trio):
    alice = trio.login("alice", PW)
    texts = [f"{i:04d} " + "ö" * 300 for i in range(700)]   # several batches and packets
    for t in texts:
        alice.send_im("bob", t)
    alice.round_trip(timeout=30)
    bob = trio.login("bob", PW)
    got = []
    while len(got) < len(texts):
        p = bob.expect(y.SVC_MESSAGE, lambda p: p.status == 5, timeout=10)
        got += [(g[K.SENDER], g[K.TEXT]) for g in p.groups(K.OFFLINE_TAG)]
    assert got == [("alice", t) for t in texts]
    bob.round_trip()
    bob.logoff()
    bob = trio.login("bob", PW)
    bob.round_trip()
    bob.expect_none(y.SVC_MESSAGE, within=0.5)


def test_what_is_stored_for_an_online_recipient_after_its_stored_ones_went_arrives_in_order(trio):
    # The first stored message is delivered and deleted, leaving the store empty: the next one stored may be
    # given the same id, and must not be passed by as if delivered.
    # More than the server's socket can hold for bob, who reads nothing meanwhile: the rest is stored, all of it
    # however little the kernel took (a busy machine grows its buffers less).
    sent = [f"{i} " + "x" * 8000 for i in range(2 * send_buffer_ceiling() // 8000 + 200)]
    trio.restart("--output-cap", "65536", "--offline-max-messages", str(len(sent)))
    alice = trio.login("alice", PW)
    alice.send_im("bob", "first")
    alice.round_trip()
    bob = trio.login("bob", PW, rcvbuf=4096)
    assert message_texts_of(bob.expect(y.SVC_MESSAGE, lambda p: p.status == 5)) == ["first"]
    bob.round_trip()
    wait_for("the delivered row deleted", lambda: trio.offline_count("bob") == 0)
    for i in range(0, len(sent), 20):
        for t in sent[i:i + 20]:
            alice.send_im("bob", t)
        alice.round_trip()
    assert trio.offline_count("bob") > 0
    got = []
    while len(got) < len(sent):
        got += message_texts_of(bob.expect(y.SVC_MESSAGE, lambda p: p.status in (1, 5), timeout=10))
    assert got == sent


def message_texts_of(p):
    return [g[K.TEXT] for g in p.groups(K.OFFLINE_TAG)] if p.status == 5 else [p.get(K.TEXT)]


def send_buffer_ceiling():
    """The most a TCP socket's send buffer grows to here: what the kernel may take off the server."""
    with open("/proc/sys/net/ipv4/tcp_wmem") as f:
        return int(f.read().split()[2])


def test_offline_messages_not_yet_written_wait_for_the_next_login(trio):
    # more than the server's socket can ever hold, however far the kernel grows its buffer
    count = max(2000, 2 * send_buffer_ceiling() // 1000)
    trio.restart("--offline-max-messages", str(count))
    alice = trio.login("alice", PW)
    texts = [f"{i:05d} " + "z" * 1000 for i in range(count)]
    for t in texts:
        alice.send_im("bob", t)
    alice.round_trip(timeout=30)
    # bob reads one packet and drops the connection: the server cannot have written it all
    slow = trio.login("bob", PW, rcvbuf=4096)
    first = [g[K.TEXT] for g in slow.expect(y.SVC_MESSAGE, lambda p: p.status == 5).groups(K.OFFLINE_TAG)]
    slow.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0")
    slow.close()                                    # a reset, unread data and all
    alice.round_trip()
    bob = trio.login("bob", PW)
    rest = []
    while not rest or rest[-1] != texts[-1]:
        p = bob.expect(y.SVC_MESSAGE, lambda p: p.status == 5, timeout=10)
        rest += [g[K.TEXT] for g in p.groups(K.OFFLINE_TAG)]
    k = len(texts) - len(rest)
    assert first == texts[:len(first)]
    assert rest == texts[k:], "the second login must get an unbroken tail"
    assert len(first) <= k < len(texts)


def test_servers_started_with_reuse_port_share_one_port_and_the_connections(ymsgd, tmp_path):
    ymsgd.useradd("alice", "pw")
    port = ymsgd.start("--reuse-port")
    (tmp_path / "second").mkdir()
    second = Ymsgd(ymsgd.binary, tmp_path / "second", ymsgd.env)
    second.db = ymsgd.db
    try:
        assert second.start("--reuse-port", "--port", port) == port
        # The kernel spreads connections by their source port: forty all landing on one server is 2^-39.
        peers = [ymsgd.login("alice", "pw") for _ in range(40)]
        for srv in (ymsgd, second):
            srv.wait_log(r"login #\d+ alice")
        for p in peers:
            p.close()
        # Without the option the port stays taken.
        res = ymsgd.run("serve", "--listen", "127.0.0.1", "--port", port, check=False, timeout=10)
        assert res.returncode != 0 and "cannot listen" in res.stderr
    finally:
        assert not second.close()
