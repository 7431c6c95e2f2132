# ymsgd's operation: a database others may read, a full disk, rejects without a request, and the log under floods.
import errno
import os
import re
import subprocess

import pytest

import ymsgpeer as y
from ymsgpeer import K

PW = "pw-123456"


@pytest.mark.parametrize("target, mode, chmod", [
    ("ymsgd.db", 0o644, "chmod 600 {db}"),
    ("ymsgd.db", 0o640, "chmod 600 {db}"),
    ("ymsgd.db", 0o602, "chmod 600 {db}"),
    ("ymsgd.db-wal", 0o644, "chmod 600 {db}-wal"),
    ("ymsgd.db-shm", 0o604, "chmod 600 {db}-shm"),
    (".", 0o777, "chmod o-w {dir}"),
    (".", 0o1777, "chmod o-w {dir}"),
], ids=["db-world-readable", "db-group-readable", "db-world-writable", "wal-readable", "shm-readable",
        "directory-world-writable", "directory-sticky-world-writable"])
def test_a_database_open_to_others_is_not_served_and_the_message_names_the_chmod(ymsgd, target, mode, chmod):
    ymsgd.useradd("alice", PW)
    path = ymsgd.dir / target
    if not path.exists():
        path.touch()
    os.chmod(path, mode)
    res = ymsgd.run("serve", "--port", "0", check=False, timeout=10)
    assert res.returncode == 1, (res.stdout, res.stderr)
    assert chmod.format(db=ymsgd.db, dir=ymsgd.dir) in res.stderr, res.stderr
    os.chmod(path, 0o700 if target == "." else 0o600)
    ymsgd.start()
    assert ymsgd.login_code("alice", PW) == 0


def test_a_database_of_the_owner_alone_in_a_shared_readable_directory_is_served(ymsgd):
    ymsgd.useradd("alice", PW)
    os.chmod(ymsgd.dir, 0o755)
    ymsgd.start()
    assert ymsgd.login_code("alice", PW) == 0


def ask(srv, adder, added, group="Friends"):
    """adder's add request to added, answered as done and heard of by added."""
    adder.add_buddy(added.id, group, "let me in")
    assert adder.expect(y.SVC_ADDBUDDY).get(K.CODE) == "0"
    assert added.expect(y.SVC_NEWCONTACT).status == 3


def reject(rejecter, who):
    rejecter.send(y.SVC_REJECTCONTACT, 0, [(K.ID, rejecter.id), (K.BUDDY, who), (K.TEXT, "no thanks")])
    rejecter.round_trip()


def asked_then_removed_then_listed_by_the_admin(srv, alice, bob):
    ask(srv, alice, bob)
    alice.remove_buddy("bob")
    assert alice.expect(y.SVC_REMBUDDY).get(K.CODE) == "0"
    srv.buddy_add("alice", "Friends", "bob")


REJECTS = [
    ("listed by the admin, never asked", lambda srv, a, b: srv.buddy_add("alice", "Friends", "bob"),
     {"Friends": ["bob"]}),
    ("asked", lambda srv, a, b: ask(srv, a, b), {}),
    ("asked in two groups", lambda srv, a, b: (ask(srv, a, b), ask(srv, a, b, "Work")), {}),
    ("asked, removed, then listed by the admin", asked_then_removed_then_listed_by_the_admin,
     {"Friends": ["bob"]}),
]


@pytest.mark.parametrize("setup, left", [c[1:] for c in REJECTS], ids=[c[0] for c in REJECTS])
def test_a_reject_acts_only_on_an_add_request_that_awaits_its_answer(server, setup, left):
    for i in ("alice", "bob"):
        server.useradd(i, PW)
    alice, bob = server.login("alice", PW), server.login("bob", PW)
    alice.buddy_list()
    bob.buddy_list()
    setup(server, alice, bob)
    asked = left == {}
    reject(bob, "ALICE")
    if asked:
        p = alice.expect(y.SVC_NEWCONTACT, lambda p: p.status == 7)
        assert (p.get(K.WHO), p.get(K.TEXT)) == ("bob", "no thanks")
    assert alice.buddy_list(refresh=True) == left
    reject(bob, "alice")        # a request is answered once
    alice.expect_none(y.SVC_NEWCONTACT, lambda p: p.status == 7)
    assert alice.buddy_list(refresh=True) == left
    server.restart()
    assert server.login("alice", PW).buddy_list() == left


class SmallDisk:
    """A tmpfs of its own for the database, filled up and freed again at will."""

    def __init__(self, path):
        self.path = path
        self.filler = path / "filler"

    def fill(self):
        fd = os.open(self.filler, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
        try:
            while os.write(fd, b"\0" * 4096) > 0:
                pass
        except OSError as e:
            assert e.errno == errno.ENOSPC, e
        finally:
            os.close(fd)

    def free(self):
        self.filler.unlink()


@pytest.fixture
def small_disk(ymsgd):
    disk = ymsgd.dir / "disk"
    disk.mkdir()
    res = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,mode=0700", "tmpfs", str(disk)],
                         capture_output=True, text=True)
    if res.returncode != 0:
        pytest.skip(f"no tmpfs can be mounted here: {res.stderr.strip()}")
    ymsgd.db = disk / "ymsgd.db"
    yield SmallDisk(disk)
    if ymsgd.proc is not None:
        assert ymsgd.stop() == 0
    subprocess.run(["umount", "-l", str(disk)], check=True)


def add_dave(alice, bob, dave, done):
    alice.add_buddy("dave", "Friends", "hello")
    assert alice.expect(y.SVC_ADDBUDDY).get(K.CODE) == ("0" if done else "1")
    dave.round_trip()
    if done:
        assert dave.expect(y.SVC_NEWCONTACT).status == 3
    else:
        dave.expect_none(y.SVC_NEWCONTACT, within=0.3)


def remove_carol(alice, bob, dave, done):
    alice.remove_buddy("carol", "Work")
    assert alice.expect(y.SVC_REMBUDDY).get(K.CODE) == ("0" if done else "3")


def bob_rejects(alice, bob, dave, done):
    reject(bob, "alice")
    alice.round_trip()
    if done:
        assert alice.expect(y.SVC_NEWCONTACT).status == 7
    else:
        alice.expect_none(y.SVC_NEWCONTACT, within=0.3)


LIST_CHANGES = [
    (add_dave, {"Friends": ["bob", "dave"], "Work": ["carol"]}),
    (remove_carol, {"Friends": ["bob"]}),
    (bob_rejects, {"Work": ["carol"]}),
]


@pytest.mark.parametrize("change, after", LIST_CHANGES, ids=[c[0].__name__ for c in LIST_CHANGES])
def test_on_a_full_disk_list_changes_are_answered_as_failed_and_change_nothing(ymsgd, small_disk, change, after):
    for i in ("alice", "bob", "carol", "dave"):
        ymsgd.useradd(i, PW)
    ymsgd.buddy_add("alice", "Work", "carol")
    ymsgd.start()
    alice, bob, dave = (ymsgd.login(i, PW) for i in ("alice", "bob", "dave"))
    for p in (alice, bob, dave):
        p.buddy_list()
    ask(ymsgd, alice, bob)
    before = {"Friends": ["bob"], "Work": ["carol"]}

    small_disk.fill()
    change(alice, bob, dave, done=False)
    ymsgd.wait_log("store: commit")
    assert alice.buddy_list(refresh=True) == before

    small_disk.free()
    change(alice, bob, dave, done=True)     # what failed is still to be done
    assert alice.buddy_list(refresh=True) == after
    ymsgd.restart()
    assert ymsgd.login("alice", PW).buddy_list() == after


FLOOD = 3000


@pytest.mark.parametrize("level", [None, "info", "debug", "error"])
def test_a_flood_from_one_client_leaves_a_small_log_at_the_usual_levels(ymsgd, level):
    for i in ("alice", "carol"):
        ymsgd.useradd(i, PW)
    ymsgd.start(*(["--log-level", level] if level else []))
    alice = ymsgd.login("alice", PW)
    sent = 0
    for i in range(FLOOD):
        text = f"{i:05d} " + "x" * 400
        alice.send_im("carol", text)         # carol is offline: each is stored
        alice.add_buddy(f"nobody{i}")        # no such account: each answered with code 3
        sent += len(text) + 100
    alice.round_trip(timeout=60)
    assert sent > 1_200_000
    assert ymsgd.stop() == 0
    log = ymsgd.logs[0].read_text()
    messages, adds = log.count(" message #"), log.count(" add buddy #")
    counts = re.findall(r"from 127\.0\.0\.1: \.\.\. and ([\d,]+) more in the last minute", log)
    if level == "debug":
        assert (messages, adds, counts) == (FLOOD, FLOOD, [])
    elif level == "error":
        lines = log.splitlines()
        assert len(lines) == 1 and "listening on" in lines[0], log[:2000]
    else:
        assert messages == 0
        assert 0 < adds <= 100
        assert len(counts) == 1 and int(counts[0].replace(",", "")) >= FLOOD - 100, counts
        assert len(log) < 20_000, f"{len(log)} bytes of log for {sent} bytes of flood"
