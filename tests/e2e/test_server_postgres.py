# ymsgd on a real PostgreSQL: the admin commands and serving through its URL, migrate, and the server lost and back.
import os
import signal
import sqlite3
import subprocess

import pytest

import ymsgpeer as y
from conftest import Ymsgd, wait_for
from pgserver import SUPERUSER
from ymsgpeer import K

PW = "pw-123456"


def offline_rows(srv):
    """(to_lc, from_id, text) waiting in the store, in delivery order."""
    rows = srv.pg.psql("SELECT to_lc, from_id, convert_from(text, 'UTF8') FROM offline ORDER BY id", srv.pg_database)
    return [tuple(r.split("|")) for r in rows]


def offline_texts(peer, timeout=5):
    p = peer.expect(y.SVC_MESSAGE, lambda p: p.status == 5, timeout=timeout)
    return [(g[K.SENDER], g[K.TEXT]) for g in p.groups(K.OFFLINE_TAG)]


def wait_until_stored(sender, to, text):
    """Sends text to the offline id until it is stored rather than bounced: the store works again."""
    def stored():
        sender.send_im(to, text)
        sender.round_trip()
        return not sender.bounces()
    wait_for("storing to work again", stored)


@pytest.fixture
def trio(pg_ymsgd):
    """alice and bob logged in, carol an account that is offline."""
    for i in ("alice", "bob", "carol"):
        pg_ymsgd.useradd(i, PW)
    pg_ymsgd.start()
    return pg_ymsgd, pg_ymsgd.login("alice", PW), pg_ymsgd.login("bob", PW)


@pytest.fixture
def pair(pg_ymsgd):
    """alice and bob on PostgreSQL, each in the other's list, the server started."""
    for i in ("alice", "bob"):
        pg_ymsgd.useradd(i, PW)
    pg_ymsgd.buddy_add("alice", "Friends", "bob")
    pg_ymsgd.buddy_add("bob", "Friends", "alice")
    pg_ymsgd.start()
    return pg_ymsgd


def test_logins_lists_presence_and_offline_messages(pair):
    alice = pair.login("alice", PW)
    assert alice.buddy_list() == {"Friends": ["bob"]}
    bob = pair.login("bob", PW)
    alice.expect(y.SVC_LOGON, lambda p: "bob" in p.all(K.BUDDY))
    bob.send_im("alice", "live")
    assert alice.expect(y.SVC_MESSAGE).get(K.TEXT) == "live"
    bob.logoff()
    alice.expect(y.SVC_LOGOFF, lambda p: p.get(K.BUDDY) == "bob")
    texts = ["first", "zweites ü", "third"]
    for t in texts:
        alice.send_im("bob", t)
    alice.round_trip()
    assert offline_rows(pair) == [("bob", "alice", t) for t in texts]
    bob = pair.login("bob", PW)
    assert offline_texts(bob) == [("alice", t) for t in texts]
    bob.round_trip()
    assert offline_rows(pair) == []
    alice.add_buddy("nobody-here")
    alice.round_trip()
    assert pair.login_code("alice", "wrong") == 13


def test_admin_commands_take_the_url(pg_ymsgd):
    srv = pg_ymsgd
    srv.useradd("alice", PW)
    srv.run("useradd", "bob", "carol", stdin=PW + "\n")
    assert srv.run("useradd", "ALICE", stdin="x\n", check=False).returncode == 1
    srv.run("passwd", "alice", stdin="new-pw\n")
    srv.run("lock", "bob")
    srv.run("buddy-add", "alice", "Friends", "bob", "carol")
    srv.run("userdel", "carol")
    res = srv.run("demo", stdin="demo-pw\n")
    assert "ready in postgresql://" in res.stdout
    srv.start()
    assert srv.login_code("alice", PW) == 13
    assert srv.login_code("alice", "demo-pw") == 0   # the demo sets the password again
    assert srv.login_code("bob", "demo-pw") == 14    # still locked
    srv.run("unlock", "bob")
    assert srv.login_code("bob", "demo-pw") == 0
    assert srv.login_code("carol", PW) == 13
    alice = srv.login("alice", "demo-pw")
    assert alice.buddy_list() == {"Friends": ["bob", "carol", "echo"], "Work": ["dave"]}


def test_the_log_and_messages_never_show_the_password(pg_ymsgd):
    srv = pg_ymsgd
    srv.db = srv.pg.url(srv.pg_database, password="s3cr3t-pw")
    demo = srv.run("demo", stdin=PW + "\n")
    assert "ready in postgresql://ymsgd_test:***@/" in demo.stdout
    srv.start()
    srv.wait_log(r"listening on .*db postgresql://ymsgd_test:\*\*\*@/")
    srv.wait_log(r"the --db URL holds a password, which the process list shows")
    srv.db = srv.pg.url("missing_db", password="s3cr3t-pw") + "&password=s3cr3t-pw"
    missing = srv.run("lock", "alice", check=False)
    assert missing.returncode == 1 and "missing_db" in missing.stderr and "password=***" in missing.stderr
    for text in (demo.stdout, demo.stderr, srv.log, missing.stdout, missing.stderr):
        assert "s3cr3t-pw" not in text


@pytest.fixture
def sqlite_store(ymsgd_binary, tmp_path, home):
    """A SQLite store that ymsgd filled: the demo, a lock, a request and offline messages in order."""
    work = tmp_path / "sqlite"
    work.mkdir()
    src = Ymsgd(ymsgd_binary, work, dict(os.environ, HOME=str(home)))
    src.run("demo", stdin=PW + "\n")
    src.run("lock", "dave")
    src.start()
    alice = src.login("alice", PW)
    alice.add_buddy("carol", "Work")
    texts = [f"{i} to bob" for i in range(5)]
    for t in texts:
        alice.send_im("bob", t)
    alice.round_trip()
    alice.logoff()
    src.stop()
    yield src.db, texts
    src.close()


def test_migrate_copies_a_sqlite_store_with_its_order(pg_ymsgd, sqlite_store):
    src, texts = sqlite_store
    # as a message another node delivered live, then stored, leaves its row
    con = sqlite3.connect(src)
    con.execute("UPDATE offline SET live_id = 'n/1/0' WHERE id = (SELECT min(id) FROM offline)")
    con.commit()
    con.close()
    srv = pg_ymsgd
    res = srv.run("migrate", "--from", src)
    assert res.stdout.strip() == "migrated 5 accounts, 17 list entries, 1 requests, 5 offline messages"
    assert srv.pg.psql("SELECT coalesce(live_id, '-') FROM offline ORDER BY id", srv.pg_database) == \
        ["n/1/0", "-", "-", "-", "-"]
    srv.start()
    assert srv.login_code("dave", PW) == 14
    assert srv.login_code("echo", PW) != 0
    bob = srv.login("bob", PW)
    assert offline_texts(bob) == [("alice", t) for t in texts]
    alice = srv.login("alice", PW)
    assert alice.buddy_list() == {"Friends": ["bob", "carol", "echo"], "Work": ["dave", "carol"]}
    # alice's request to carol waits for an answer, as it did: the rejection takes carol off her list
    carol = srv.login("carol", PW)
    carol.send(y.SVC_REJECTCONTACT, 0, [(K.ID, "carol"), (K.BUDDY, "alice"), (K.TEXT, "no")])
    carol.round_trip()
    assert alice.buddy_list(refresh=True) == {"Friends": ["bob", "echo"], "Work": ["dave"]}


@pytest.mark.parametrize("source", ["not-there.db", "not-sqlite.db", "empty.db"])
def test_migrate_refuses_a_source_that_is_no_sqlite_store(pg_ymsgd, source):
    srv = pg_ymsgd
    (srv.dir / "not-sqlite.db").write_text("accounts\n")
    (srv.dir / "empty.db").write_bytes(b"")
    res = srv.run("migrate", "--from", srv.dir / source, check=False)
    assert res.returncode == 1 and "not an existing SQLite database" in res.stderr
    assert srv.pg.psql("SELECT count(*) FROM pg_tables WHERE tablename = 'accounts'", srv.pg_database) == ["0"]


def test_migrate_refuses_a_target_that_holds_accounts(pg_ymsgd, sqlite_store):
    src, _ = sqlite_store
    srv = pg_ymsgd
    srv.useradd("zed", PW)
    res = srv.run("migrate", "--from", src, check=False)
    assert res.returncode == 1 and "already holds accounts" in res.stderr
    db = srv.pg_database
    assert srv.pg.psql("SELECT (SELECT count(*) FROM accounts) || ',' || (SELECT count(*) FROM buddies)"
                       " || ',' || (SELECT count(*) FROM offline)", db) == ["1,0,0"]


def test_postgresql_killed_and_started_again(trio):
    srv, alice, bob = trio
    alice.send_im("carol", "stored before the kill")
    alice.round_trip()
    srv.pg.kill()
    # live sessions go on: messages between online users need no store
    alice.send_im("bob", "live while it is down")
    assert bob.expect(y.SVC_MESSAGE).get(K.TEXT) == "live while it is down"
    for t in ("bounced 1", "bounced 2"):
        alice.send_im("carol", t)
    alice.round_trip()
    assert alice.bounces() == [("carol", "bounced 1", "Not stored."), ("carol", "bounced 2", "Not stored.")]
    # not "no such account": closed unanswered, so the client tries again later
    with pytest.raises(y.ConnectionClosed):
        srv.login("carol", PW)
    srv.wait_log(r"login #\d+ id=carol .*: the store is out of reach, closed unanswered")
    srv.pg.start()
    wait_until_stored(alice, "carol", "after the restart")  # a store call made again, at most a second on
    srv.wait_log("store: PostgreSQL connection restored")
    carol = srv.login("carol", PW)
    assert offline_texts(carol) == [("alice", "stored before the kill"), ("alice", "after the restart")]
    alice.send_im("bob", "still live")
    assert bob.expect(y.SVC_MESSAGE).get(K.TEXT) == "still live"
    assert srv.log.count("lost the PostgreSQL connection") == 1, srv.log


def test_a_postgresql_that_stops_answering_holds_the_server_a_moment_then_counts_as_lost(trio):
    srv, alice, bob = trio
    srv.pg.freeze()
    try:
        alice.send_im("carol", "while it hangs")  # a store call that gets no answer
        alice.round_trip(timeout=15)
        assert alice.bounces() == [("carol", "while it hangs", "Not stored.")]
        srv.wait_log("store: lost the PostgreSQL connection: no answer within")
        alice.send_im("bob", "live meanwhile")
        assert bob.expect(y.SVC_MESSAGE).get(K.TEXT) == "live meanwhile"
        alice.send_im("carol", "refused at once")
        alice.round_trip()
        assert alice.bounces() == [("carol", "refused at once", "Not stored.")]
    finally:
        srv.pg.thaw()
    wait_until_stored(alice, "carol", "once it answers")
    carol = srv.login("carol", PW)
    assert offline_texts(carol) == [("alice", "once it answers")]


def test_what_is_sent_while_postgresql_dies_is_stored_or_bounced_never_dropped(pg_ymsgd):
    srv = pg_ymsgd
    for i in ("alice", "carol"):
        srv.useradd(i, PW)
    srv.start()
    alice = srv.login("alice", PW)
    texts = [f"{i:04d} for carol" for i in range(600)]
    for t in texts[:300]:
        alice.send_im("carol", t)
    srv.pg.kill()  # while the server is still storing the first half
    for t in texts[300:]:
        alice.send_im("carol", t)
    alice.round_trip(timeout=30)
    bounced = [text for to, text, why in alice.bounces() if why == "Not stored."]
    srv.pg.start()
    wait_until_stored(alice, "carol", "probe")
    carol = srv.login("carol", PW)
    delivered = []
    while "probe" not in delivered:
        delivered += [text for _, text in offline_texts(carol, timeout=10)]
    delivered = [t for t in delivered if t != "probe"]
    assert delivered == sorted(set(delivered)), "doubled or out of order"
    assert bounced, "the kill came after everything was stored: nothing was tried while it was down"
    assert set(delivered) | set(bounced) == set(texts), "dropped in silence"


ADVISORY = "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND "


def hold_inbox(srv, id_lc):
    """Another writer, a psql session that holds id_lc's inbox lock until its input ends."""
    other = subprocess.Popen([str(srv.pg.bin / "psql"), "-X", "-q", "-h", str(srv.pg.socket), "-U", SUPERUSER,
                              "-d", srv.pg_database], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, text=True)
    other.stdin.write(f"SELECT pg_advisory_lock(hashtextextended('{id_lc}', 0));\n")
    other.stdin.flush()
    wait_for(f"the other writer holding {id_lc}'s inbox",
             lambda: srv.pg.psql(ADVISORY + "granted", srv.pg_database) == ["1"])
    return other


def send_in_one_turn(srv, sends):
    """(peer, to, text) sent while the node is stopped, so that it reads them in one turn, in this order."""
    os.kill(srv.proc.pid, signal.SIGSTOP)
    try:
        for peer, to, text in sends:
            peer.send_im(to, text)
    finally:
        os.kill(srv.proc.pid, signal.SIGCONT)
    wait_for("the node waiting for an inbox", lambda: srv.pg.psql(ADVISORY + "NOT granted", srv.pg_database) == ["1"])


@pytest.fixture
def four(pg_ymsgd):
    """ann and cal logged in, xen and yul away."""
    for i in ("ann", "cal", "xen", "yul"):
        pg_ymsgd.useradd(i, PW)
    pg_ymsgd.start()
    return pg_ymsgd, pg_ymsgd.login("ann", PW), pg_ymsgd.login("cal", PW)


def test_a_turn_storing_for_two_recipients_waits_for_the_second_inbox_holding_none(four):
    """Another writer holds yul's inbox lock and then asks for xen's while one turn of the node stores for xen,
    then yul. Holding xen's lock while waiting for yul's is a deadlock, which PostgreSQL breaks by failing the
    node's transaction: both messages were bounced."""
    srv, ann, cal = four
    other = hold_inbox(srv, "yul")
    try:
        send_in_one_turn(srv, [(ann, "xen", "to xen"), (cal, "yul", "to yul")])
        other.stdin.write("SELECT pg_advisory_lock(hashtextextended('xen', 0));\nSELECT pg_advisory_unlock_all();\n")
        other.stdin.close()
        other.wait(timeout=30)
    finally:
        other.kill()
    ann.round_trip()
    cal.round_trip()
    assert sorted(offline_rows(srv)) == [("xen", "ann", "to xen"), ("yul", "cal", "to yul")]


def test_a_failed_transaction_bounces_what_follows_as_not_stored_not_as_no_such_account(four):
    """The node's wait for xen's inbox is cancelled, which fails its transaction but keeps the connection; the
    lookups that follow in that transaction fail too, and answered as if xen had no account."""
    srv, ann, cal = four
    other = hold_inbox(srv, "xen")
    try:
        send_in_one_turn(srv, [(ann, "xen", "first"), (cal, "xen", "second")])
        srv.pg.psql("SELECT pg_cancel_backend(pid) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted",
                    srv.pg_database)
        for peer in (ann, cal):
            assert peer.expect(y.SVC_MESSAGE, lambda p: p.status == 2).get(K.ERROR) == "Not stored."
    finally:
        other.kill()
    assert offline_rows(srv) == []
