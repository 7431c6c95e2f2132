# The demo database as a user meets it: a two-group list and an echo that answers.
import pytest

import ymsgpeer as y
from ymsgpeer import K

PASSWORD = "demo pass wörd"


@pytest.fixture
def demo(ymsgd):
    ymsgd.run("demo", stdin=PASSWORD + "\n")
    ymsgd.start()
    return ymsgd


def test_demo_user_sees_two_groups_with_echo_online(demo):
    alice = demo.login("alice", PASSWORD)
    groups = alice.buddy_list()
    assert len(groups) == 2, alice.list_text
    assert any("echo" in buddies for buddies in groups.values()), alice.list_text
    logon = alice.expect(y.SVC_LOGON)
    assert logon.get(K.ACCOUNT) == "alice" or logon.get(K.ID) == "alice"
    assert "echo" in logon.all(K.BUDDY)
    with pytest.raises(y.LoginFailed) as e:
        demo.login("alice", PASSWORD + "x")
    assert e.value.code == 13


@pytest.mark.parametrize("text", [
    "hello",
    "Zażółć gęślą jaźń — ĉu vi? 日本語 🙂",
    "<b>bold</b> & 'quotes' \"too\"",
    "x" * 2000,
])
def test_echo_answers_with_the_same_text(demo, text):
    alice = demo.login("alice", PASSWORD)
    alice.send_im("echo", text)
    msg = alice.expect(y.SVC_MESSAGE, lambda p: p.get(K.SENDER) == "echo")
    assert msg.get(K.TEXT) == text
    assert msg.get(K.RECIPIENT) == "alice"
    assert msg.get(K.UTF8) == "1"
