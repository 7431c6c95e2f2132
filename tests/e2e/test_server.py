# Server behaviours seen from outside: signals, crashes, timeouts, bad input, identities.
import signal
import socket
import time

import pytest

import ymsgpeer as y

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
    got = msg.groups(31)
    assert [(g.get("4"), g.get("5"), g.get("14")) for g in got] == \
        [("alice", "bob", t) for t in texts]
    assert all(before - 120 <= int(g["15"]) <= before + 5 for g in got), got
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
    assert bob.expect(y.SVC_MESSAGE).get(14) == f"still here after {name}"
    if logged_in:
        # the broken session left like any other
        alice.expect(y.SVC_LOGOFF, lambda p: p.get(7) == "carol")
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
    guesser.send(y.SVC_AUTH, 0, [(1, "alice")])
    auth = guesser.expect(y.SVC_AUTH)
    guesser.session = auth.session
    resp6, resp96 = y.auth_responses("alice", "wrong", auth.get(94))
    sent = time.monotonic()
    guesser.send(y.SVC_AUTHRESP, 0, [(0, "alice"), (6, resp6), (96, resp96), (2, "alice"), (1, "alice")])
    bob = trio.login("bob", PW)
    bob.round_trip()
    guesser.expect_none(y.SVC_AUTHRESP, within=0.01)
    assert guesser.expect(y.SVC_AUTHRESP, timeout=10).get(66) == "13"
    assert time.monotonic() - sent >= first[1] + 0.5, first


def test_sender_is_the_authenticated_id_whatever_the_keys_claim(trio):
    alice = trio.login("alice", PW)
    bob = trio.login("bob", PW)
    carol = trio.login("carol", PW)
    alice.send_raw(y.SVC_MESSAGE, y.STATUS_MESSAGE_OUT,
                   [(1, "carol"), (4, "carol"), (5, "bob"), (14, "forged?"), (97, 1)])
    msg = bob.expect(y.SVC_MESSAGE)
    assert (msg.get(4), msg.get(14)) == ("alice", "forged?")
    alice.send_raw(y.SVC_NOTIFY, y.STATUS_TYPING,
                   [(49, "TYPING"), (1, "carol"), (4, "carol"), (14, " "), (13, 1), (5, "bob")])
    assert bob.expect(y.SVC_NOTIFY).get(4) == "alice"
    alice.send_raw(y.SVC_ISAWAY, 2, [(7, "carol"), (10, 2), (47, 1)])
    assert bob.expect(y.SVC_ISAWAY).get(7) == "alice"
    # an add claiming to be carol's changes alice's list, not carol's
    alice.send_raw(y.SVC_ADDBUDDY, 0, [(1, "carol"), (7, "bob"), (65, "Stolen"), (14, "")])
    alice.expect(y.SVC_ADDBUDDY)
    carol.logoff()
    assert "Stolen" not in trio.login("carol", PW).buddy_list()
    assert "bob" in trio.login("alice", PW).buddy_list().get("Stolen", [])


def test_ids_compare_without_case_and_show_the_stored_spelling(server):
    add_users(server, "Alice", "bob")
    server.buddy_add("bob", "Friends", "alice")
    bob = server.login("BOB", PW)
    alice = server.login("aLiCe", PW)
    alice.send_im("Bob", "hi")
    msg = bob.expect(y.SVC_MESSAGE)
    assert msg.get(4) == "Alice"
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
    assert bob.expect(y.SVC_MESSAGE).get(14) == "from the second session"


def test_idle_connections_are_closed(ymsgd):
    add_users(ymsgd, "alice", "bob")
    ymsgd.start("--idle-timeout", "1")
    quiet = ymsgd.login("alice", PW)
    busy = ymsgd.login("bob", PW)
    deadline = time.monotonic() + 2.5
    while time.monotonic() < deadline:
        busy.round_trip()
        time.sleep(0.3)
    quiet.wait_closed(timeout=1)
    busy.round_trip()


def test_a_reader_that_falls_behind_is_closed_at_the_output_cap(ymsgd):
    add_users(ymsgd, "alice", "bob")
    ymsgd.buddy_add("alice", "Friends", "bob")
    ymsgd.start("--output-cap", "65536")
    alice = ymsgd.login("alice", PW)
    slow = ymsgd.login("bob", PW, rcvbuf=4096)
    alice.expect(y.SVC_LOGON, lambda p: "bob" in p.all(7))
    text, sent = "y" * 4000, 0
    # batches until alice sees bob leave, at most 12 MB: far past every socket buffer
    while sent < 3000:
        for _ in range(50):
            alice.send_im("bob", text)
        sent += 50
        alice.round_trip()
        try:
            alice.expect(y.SVC_LOGOFF, lambda p: p.get(7) == "bob", timeout=0.05)
            break
        except TimeoutError:
            pass
    else:
        pytest.fail(f"bob is still online after {sent} messages he did not read")
    slow.wait_closed(timeout=30)
    got = sum(1 for p in slow.pending if p.service == y.SVC_MESSAGE)
    assert got < sent
    alice.round_trip()
