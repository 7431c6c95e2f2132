# A stored message handed again at the next login, because the server died before it deleted it: with its
# store id vornik shows it once; without one, or with the id of another message, it is shown as it comes.
import signal
import sqlite3
import threading

import pytest

import ymsgpeer
from ymsgpeer import K
from conftest import wait_for
from test_vornik_reconnect import lose_server
from vornik_pty import PROMPT, challenge, online_list

OFFLINE = "[ Offline message from "


def stored(sender, text, time, stored_id=None):
    """One message group of a MESSAGE status 5 packet, with its store id when one is given."""
    group = [(K.OFFLINE_TAG, 6), (K.OFFLINE_TAG2, 6), (K.SENDER, sender), (K.RECIPIENT, "alice"),
             (K.TEXT, text), (K.TIME, time), (K.UTF8, 1)]
    return group + ([(K.STORED_ID, stored_id)] if stored_id is not None else [])


def wait_stored(server, count):
    return wait_for(f"{count} stored for alice", lambda: server.offline_count("alice") == count,
                    show=lambda: server.log)


def shown(v):
    return [r for r in v.rows() if r.startswith(OFFLINE)]


def serve_logins(srv, batches, marker):
    """alice's logins, one connection each: each gets its batch of stored messages, and all but the last are
    cut right after it; the last gets a live message from bob as the marker that all came before it."""
    def run():
        for n, batch in enumerate(batches):
            conn = srv.accept(timeout=30)
            challenge(conn)
            conn.send(ymsgpeer.SVC_LIST, 0, [(K.BUDDY_LIST, "Friends:bob\n"), (K.LIST_OWNER, "alice")])
            online_list(conn, ())
            conn.send(ymsgpeer.SVC_MESSAGE, 5, batch)
            if n + 1 < len(batches):
                conn.close()
                continue
            conn.send(ymsgpeer.SVC_MESSAGE, 1, [(K.RECIPIENT, "alice"), (K.SENDER, "bob"), (K.TEXT, marker)])
            conn.expect(ymsgpeer.SVC_LOGOFF, timeout=30)
    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t


@pytest.mark.parametrize("first, again, want", [
    pytest.param(stored("bob", "only once", 1700000000, 7), stored("bob", "only once", 1700000000, 7),
                 ["only once"], id="a copy with its id"),
    pytest.param(stored("bob", "old text", 1700000000, 7), stored("bob", "new text", 1700000000, 7),
                 ["old text", "new text"], id="the id given to another text"),
    pytest.param(stored("bob", "no id", 1700000000), stored("bob", "no id", 1700000000),
                 ["no id", "no id"], id="copies without ids"),
])
def test_a_stored_message_handed_again_after_a_reconnect(vk, first, again, want):
    srv = ymsgpeer.ScriptedServer()
    try:
        vk.settings("alice", "secret", PORT=srv.port, RECONNECT=1)
        serve_logins(srv, [first, again], "all came")
        v = vk.start(rows=40)
        v.wait_for(PROMPT, timeout=15)
        v.wait_for("Reconnected.", timeout=30)
        v.wait_for("[bob] >> all came")
        assert shown(v) == [f"{OFFLINE}bob >> ] {text}" for text in want]
        v.line("exit")
        assert v.wait_exit() == 0
    finally:
        srv.close()


@pytest.mark.parametrize("ids, times_shown", [(True, 1), (False, 2)], ids=["--offline-ids", "without"])
def test_a_stored_message_left_behind_by_a_killed_server_is_shown_once(vk, ids, times_shown):
    server = vk.server
    options = ["--offline-ids"] if ids else []
    if options:
        server.restart(*options)
    vk.account("alice", "secret")
    vk.account("bob", "pw")
    server.buddy_add("alice", "Friends", "bob")
    server.login("bob", "pw").send_im("alice", "left behind")
    assert wait_stored(server, 1)
    # While the test holds the store's write lock, the server reads and delivers but cannot delete: killed
    # then, it leaves the row a client already has, as a kill between delivery and delete does.
    lock = sqlite3.connect(server.db, timeout=5, isolation_level=None)
    lock.execute("BEGIN IMMEDIATE")
    try:
        vk.settings("alice", "secret", RECONNECT=1)
        v = vk.start(rows=40)
        v.wait_for(PROMPT, timeout=15)
        v.wait_for(f"{OFFLINE}bob >> ] left behind")
        port, _ = lose_server(vk, v, signal.SIGKILL)
    finally:
        lock.rollback()
        lock.close()
    assert server.offline_count("alice") == 1
    server.start("--port", port, *options)
    v.wait_for("Reconnected.", timeout=30)
    server.login("bob", "pw").send_im("alice", "after the restart")
    v.wait_for("[bob] >> after the restart")
    assert shown(v) == [f"{OFFLINE}bob >> ] left behind"] * times_shown
    # Handed again, the row was deleted this time.
    assert wait_stored(server, 0)
    v.line("exit")
    assert v.wait_exit() == 0
