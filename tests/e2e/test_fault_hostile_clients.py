# Hostile clients against ymsgd (stalled logins, slow readers, forged senders, guessing) while a pair keeps talking.
import socket
import time
from pathlib import Path

import pytest

import ymsgpeer as y
from ymsgpeer import K

PW = "pw-123456"
BOUND = 2.0     # a hang check for the pair's messages, not a performance figure


class Pair:
    """Two well-behaved users who exchange messages; every one must arrive within BOUND."""

    NAMES = ("ann", "ben")

    @classmethod
    def add(cls, srv):
        for i in cls.NAMES:
            srv.useradd(i, PW)

    def __init__(self, srv):
        self.a, self.b = (srv.login(i, PW) for i in self.NAMES)
        self.sent = 0
        self.worst = 0.0

    def check(self, rounds=3):
        for _ in range(rounds):
            for a, b in ((self.a, self.b), (self.b, self.a)):
                self.sent += 1
                text = f"pair {self.sent}"
                t = time.monotonic()
                a.send_im(b.id, text)
                b.expect(y.SVC_MESSAGE, lambda p: p.get(K.TEXT) == text, timeout=BOUND)
                self.worst = max(self.worst, time.monotonic() - t)


def vm_rss_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise AssertionError("no VmRSS")



STALLS = [
    b"",                                        # connects and says nothing
    b"YMSG\x00\x0a",                            # a header cut short
    y.encode(y.SVC_VERIFY) + y.encode(y.SVC_AUTH, 0, 0, [(K.ID, "ann")])[:27],   # VERIFY, then half an AUTH
]


@pytest.mark.parametrize("fd_limit", [None, 64], ids=["within-the-descriptor-limit", "past-the-descriptor-limit"])
def test_logins_that_never_finish_hold_up_no_one_and_are_closed(ymsgd, tmp_path, fd_limit):
    if fd_limit:
        wrapper = tmp_path / "ymsgd-limited"
        wrapper.write_text(f'#!/bin/sh\nexec prlimit --nofile={fd_limit}:{fd_limit} -- "{ymsgd.binary}" "$@"\n')
        wrapper.chmod(0o755)
        ymsgd.binary = wrapper
    ymsgd.useradd("cal", PW)
    Pair.add(ymsgd)
    ymsgd.start("--login-timeout", "2")
    pair = Pair(ymsgd)
    pair.check()
    stalled = []
    for i in range(200):
        # from ten addresses, each within its limit of connections not logged in
        s = socket.create_connection(("127.0.0.1", ymsgd.port), source_address=(f"127.0.1.{i % 10 + 1}", 0))
        s.sendall(STALLS[i % len(STALLS)])
        stalled.append(s)
        if i % 50 == 49:
            pair.check(1)
    pair.check()
    if not fd_limit:
        t = time.monotonic()
        ymsgd.login("cal", PW).round_trip(timeout=BOUND)   # a new login gets through the crowd
        assert time.monotonic() - t < BOUND
    deadline = time.monotonic() + 30
    still_open = [s for s in stalled if not y.closed_by_server(s, deadline)]
    assert not still_open, f"{len(still_open)} of {len(stalled)} stalled logins still open"
    for s in stalled:
        s.close()
    pair.check()
    ymsgd.login("cal", PW).round_trip()
    print(f"the pair's worst latency during the stalled logins: {pair.worst:.3f}s")


def test_slow_readers_are_held_at_the_output_cap_and_memory_stays_bounded(ymsgd):
    cap = 1 << 20
    readers = [f"slow{i}" for i in range(8)]
    for i in ("x0", "x1", *readers):
        ymsgd.useradd(i, PW)
    for x in ("x0", "x1"):
        ymsgd.buddy_add(x, "Friends", *readers)     # so the senders see the readers leave
    # a sanitizer's quarantine of freed blocks would hide what the server itself keeps
    ymsgd.env["ASAN_OPTIONS"] = ":".join(filter(None, [ymsgd.env.get("ASAN_OPTIONS"),
                                                       "quarantine_size_mb=8"]))
    Pair.add(ymsgd)
    # what passes the cap waits in the store until it is full, then is bounced
    ymsgd.start("--output-cap", cap, "--offline-max-bytes", 2 << 20)
    pair = Pair(ymsgd)
    senders = [ymsgd.login(x, PW) for x in ("x0", "x1")]
    slow = [ymsgd.login(r, PW, rcvbuf=4096) for r in readers]
    base = peak = vm_rss_kib(ymsgd.proc.pid)
    text = "s" * 4000
    taking, sent = set(readers), 0
    deadline = time.monotonic() + 60
    while taking and time.monotonic() < deadline:
        for x in senders:
            for r in sorted(taking):
                for _ in range(20):
                    x.send_im(r, text)
                    sent += len(text)
            x.round_trip(timeout=30)
            for p in list(x.pending):
                # a reader closed at the cap would take what was queued for it along
                assert p.service != y.SVC_LOGOFF, f"{p.get(K.BUDDY)} was closed"
                if p.service == y.SVC_MESSAGE and p.status == 2 and p.get(K.RECIPIENT) in taking:
                    assert p.get(K.ERROR) == "The recipient's offline store is full.", p
                    taking.discard(p.get(K.RECIPIENT))
            x.pending.clear()
        peak = max(peak, vm_rss_kib(ymsgd.proc.pid))
        pair.check(1)
    assert not taking, f"{sorted(taking)} still take messages after {sent >> 20} MiB they did not read"
    for s in slow:
        s.round_trip(timeout=30)
    pair.check()
    grown = peak - base
    print(f"ymsgd VmRSS {base} KiB before, {peak} KiB at the peak, {sent >> 20} MiB sent to "
          f"{len(readers)} readers that never read; the pair's worst latency {pair.worst:.3f}s")
    # each reader may hold up to the cap in memory; a server without one would hold all that was sent
    assert grown < len(readers) * cap * 4 // 1024 + 32 * 1024, (base, peak)


# Each forgery: alice sends something in carol's name, and the function checks that bob sees
# it as alice's and that carol is left alone.
def forged_message(srv, alice, bob, carol):
    alice.send_raw(y.SVC_MESSAGE, y.STATUS_MESSAGE_OUT,
                   [(K.ACCOUNT, "carol"), (K.SENDER, "carol"), (K.ID, "carol"), (K.LOGIN_ID, "carol"),
                    (K.RECIPIENT, "bob"), (K.TEXT, "all keys carol's"), (K.UTF8, 1)])
    p = bob.expect(y.SVC_MESSAGE)
    assert (p.get(K.SENDER), p.get(K.TEXT)) == ("alice", "all keys carol's"), p


def forged_offline_message(srv, alice, bob, carol):
    alice.send_raw(y.SVC_MESSAGE, y.STATUS_MESSAGE_OUT,
                   [(K.ID, "carol"), (K.SENDER, "carol"), (K.RECIPIENT, "dave"), (K.TEXT, "for later"),
                    (K.UTF8, 1)])
    alice.round_trip()
    dave = srv.login("dave", PW)
    p = dave.expect(y.SVC_MESSAGE, lambda p: p.status == 5)
    assert [(g[K.SENDER], g[K.TEXT]) for g in p.groups(K.OFFLINE_TAG)] == [("alice", "for later")]


def forged_away_text(srv, alice, bob, carol):
    alice.send_raw(y.SVC_ISAWAY, 99, [(K.ID, "carol"), (K.BUDDY, "carol"), (K.STATE, 99),
                                      (K.STATUS_TEXT, "carol's text?"), (K.AWAY, 1)])
    p = bob.expect(y.SVC_ISAWAY)
    assert (p.get(K.BUDDY), p.get(K.STATUS_TEXT)) == ("alice", "carol's text?"), p
    bob.expect_none(y.SVC_ISAWAY, lambda p: p.get(K.BUDDY) == "carol", within=0.2)


def forged_back(srv, alice, bob, carol):
    carol.set_away(2)
    bob.expect(y.SVC_ISAWAY, lambda p: p.get(K.BUDDY) == "carol")
    alice.set_away(2)
    bob.expect(y.SVC_ISAWAY, lambda p: p.get(K.BUDDY) == "alice")
    alice.send_raw(y.SVC_ISBACK, 0, [(K.ID, "carol"), (K.BUDDY, "carol"), (K.STATE, 0)])
    assert bob.expect(y.SVC_ISBACK).get(K.BUDDY) == "alice"
    bob.send(y.SVC_USERSTAT)
    states = dict(zip(*(lambda p: (p.all(K.BUDDY), p.all(K.STATE)))(bob.expect(y.SVC_LOGON))))
    assert states == {"alice": "0", "carol": "2"}, states


def forged_add(srv, alice, bob, carol):
    alice.send_raw(y.SVC_ADDBUDDY, 0, [(K.ID, "carol"), (K.BUDDY, "bob"), (K.GROUP, "Odd"),
                                       (K.TEXT, "add me")])
    p = bob.expect(y.SVC_NEWCONTACT)
    assert (p.status, p.get(K.WHO), p.get(K.TEXT)) == (3, "alice", "add me"), p


def forged_remove(srv, alice, bob, carol):
    alice.send_raw(y.SVC_REMBUDDY, 0, [(K.ID, "carol"), (K.BUDDY, "bob"), (K.GROUP, "Friends")])
    assert alice.expect(y.SVC_REMBUDDY).get(K.CODE) == "0"
    assert carol.buddy_list(refresh=True) == {"Friends": ["bob"]}
    assert alice.buddy_list(refresh=True) == {}


def forged_reject(srv, alice, bob, carol):
    bob.add_buddy("alice", "Asked", "hi")      # the request a reject answers
    assert bob.expect(y.SVC_ADDBUDDY).get(K.CODE) == "0"
    alice.expect(y.SVC_NEWCONTACT, lambda p: p.status == 3)
    alice.send_raw(y.SVC_REJECTCONTACT, 0, [(K.ID, "carol"), (K.BUDDY, "bob"), (K.TEXT, "go away")])
    p = bob.expect(y.SVC_NEWCONTACT)
    assert (p.status, p.get(K.WHO)) == (7, "alice"), p
    assert bob.buddy_list(refresh=True) == {"Friends": ["carol"]}


def forged_logoff(srv, alice, bob, carol):
    alice.send_raw(y.SVC_LOGOFF, 0, [(K.ID, "carol"), (K.BUDDY, "carol"), (K.ACCOUNT, "carol")])
    assert bob.expect(y.SVC_LOGOFF).get(K.BUDDY) == "alice"
    alice.wait_closed()
    carol.round_trip()
    bob.send(y.SVC_USERSTAT)
    assert bob.expect(y.SVC_LOGON).all(K.BUDDY) == ["carol"]


FORGERIES = [forged_message, forged_offline_message, forged_away_text, forged_back, forged_add,
             forged_remove, forged_reject, forged_logoff]


@pytest.mark.parametrize("forge", FORGERIES, ids=[f.__name__.replace("_", " ") for f in FORGERIES])
def test_forged_sender_keys_are_replaced_by_the_authenticated_id(server, forge):
    for i in ("alice", "bob", "carol", "dave"):
        server.useradd(i, PW)
    server.buddy_add("bob", "Friends", "alice", "carol")
    server.buddy_add("alice", "Friends", "bob")
    server.buddy_add("carol", "Friends", "bob")
    Pair.add(server)
    pair = Pair(server)
    bob = server.login("bob", PW)
    bob.buddy_list()
    bob.expect(y.SVC_LOGON)
    carol = server.login("carol", PW)
    bob.expect(y.SVC_LOGON, lambda p: "carol" in p.all(K.BUDDY))
    alice = server.login("alice", PW)
    bob.expect(y.SVC_LOGON, lambda p: "alice" in p.all(K.BUDDY))
    for p in (alice, carol):
        p.buddy_list()          # the login's list, out of the way of a later one
    forge(server, alice, bob, carol)
    pair.check()
    carol.round_trip()


def challenged(srv, password="not the password", source="127.0.0.1"):
    """A login as gus up to its AUTHRESP, not sent yet: (connection, the AUTHRESP's fields)."""
    g = y.Peer("127.0.0.1", srv.port, name="guess", source=source)
    srv.peers.append(g)
    g.send(y.SVC_VERIFY)
    g.expect(y.SVC_VERIFY)
    g.send(y.SVC_AUTH, 0, [(K.ID, "gus")])
    auth = g.expect(y.SVC_AUTH)
    g.session = auth.session
    r6, r96 = y.auth_responses("gus", password, auth.get(K.CHALLENGE))
    return g, [(K.ACCOUNT, "gus"), (K.RESPONSE6, r6), (K.RESPONSE96, r96), (K.LOGIN_ID, "gus"), (K.ID, "gus")]


def answer(g, fields):
    """The AUTHRESP code of the server's answer to fields; 0 when it logged in."""
    g.send(y.SVC_AUTHRESP, 0, fields)
    p = g.expect([y.SVC_AUTHRESP, y.SVC_LIST, y.SVC_LOGON], timeout=40)
    g.close()
    return int(p.get(K.CODE)) if p.service == y.SVC_AUTHRESP else 0


def test_parallel_guesses_past_the_budget_are_refused_unevaluated_while_the_real_user_gets_in(server):
    Pair.add(server)
    server.useradd("gus", PW)
    pair = Pair(server)
    # Thirty wrong guesses from one address, sent at once on as many connections, as a guesser
    # who hopes that one held-back answer holds up no other would; the right password last.
    flood = [challenged(server) for _ in range(30)] + [challenged(server, PW)]
    for g, fields in flood:
        g.send(y.SVC_AUTHRESP, 0, fields)
    codes = [int(g.expect([y.SVC_AUTHRESP, y.SVC_LIST], timeout=40).get(K.CODE, 0)) for g, _ in flood]
    for g, _ in flood:
        g.close()
    assert codes == [13] * 31, "the right password got in during the wait" if codes[-1] != 13 else codes
    evaluated = server.log.count("wrong password")
    assert 3 <= evaluated <= 10, f"{evaluated} of 30 parallel guesses had their password checked"
    assert server.log.count("refused unevaluated") == 31 - evaluated
    pair.check()
    # the real user, on an address of its own, logs in meanwhile
    real = y.Peer.login("127.0.0.1", server.port, "gus", PW, source="127.0.0.2")
    server.peers.append(real)
    real.send_im("ben", "the real gus")
    assert pair.b.expect(y.SVC_MESSAGE, lambda p: p.get(K.TEXT) == "the real gus").get(K.SENDER) == "gus"
    # once the wait has passed, a guess from the address is evaluated again
    before = server.log.count("wrong password")
    for _ in range(300):
        assert answer(*challenged(server)) == 13
        if server.log.count("wrong password") > before:
            break
        time.sleep(0.1)
    else:
        pytest.fail("the guesser's address was never admitted again")
    pair.check()
    print(f"the pair's worst latency during the guessing: {pair.worst:.3f}s")
