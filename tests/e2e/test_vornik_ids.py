# An id typed in another letter case than the server spells it still names the same partner.
import re

import pytest

from messenger_helpers import PAIR3, at_clear_prompt, attrs, message_to, server_list, wait_server_list

LIST = [("Friends", ["bob", "carol"]), ("Work", ["dave"])]


@pytest.fixture
def chat(vk):
    """alice's vornik with bob and carol listed and online, and erin online but not listed."""
    return at_clear_prompt(vk, LIST, ["bob", "carol", "erin"], "carol")


@pytest.mark.parametrize("typed, partner", [("BOB", "bob"), ("bOb", "bob"), ("Erin", "erin")],
                         ids=["upper", "mixed", "not-listed"])
def test_a_reply_lands_with_the_partner_talked_to_in_another_case(chat, typed, partner):
    v, p = chat
    v.line(f"talk {typed}")
    v.wait_for(f"{typed} << ", where="cursor")
    v.line("hello")
    message_to(p[partner], "hello")
    p[partner].send_im("alice", "back")
    # The partner's own header, not the one for someone else: "[bob] >> ".
    v.wait_for(re.compile(f"^{partner} >> back$", re.M))
    y = v.rows().index(f"{partner} >> back")
    assert attrs(v.row(y)[:len(partner) + 3]) == PAIR3
    v.wait_for(f"{typed} << ", where="cursor")

    # One context and one history: the spelling it was first made with.
    v.key("ctrl-q")
    v.wait_for("Vornik $", where="cursor")
    v.line("ps")
    v.wait_for("context:10")
    v.wait_quiet(0.2)
    r = v.rows()
    y = r.index(f"context:1 {typed}")
    assert r[y + 1] == "context:2"
    v.key("alt-1")
    v.wait_for(re.compile(r"\A" + re.escape(f"{typed} << hello\n{typed} >> back\n{typed} <<") + r"\Z"))
    # The sent and the received list name one partner: each walk stays with it.
    for walk in ("alt-s", "alt-r", "alt-s"):
        # A clear screen first, so that the history seen is the walk's own drawing.
        v.key("ctrl-l")
        v.wait_for(f"{typed} >> back", gone=True)
        v.key(walk)
        v.wait_for(re.compile(r"\A" + re.escape(f"{typed} << hello\n{typed} >> back\n{typed} <<") + r"\Z"))


def test_reap_in_another_case_removes_the_partner_everywhere(chat):
    v, p = chat
    for bang, who in (("", "bob"), ("!", "carol")):
        v.line(f"{bang}talk {who}")
        v.wait_for(f"{who} << ", where="cursor")
        v.line(f"to {who}")
        message_to(p[who], f"to {who}")
    p["bob"].send_im("alice", "from bob")
    v.wait_for("from bob")
    v.line("!reap BOB")
    v.line("!ps")
    v.wait_for("context:10")
    v.wait_quiet(0.2)
    r = v.rows()
    y = r.index("context:1 carol")
    assert r[y + 1] == "context:2"
    # Neither recent list still holds bob.
    for walk in ("alt-s", "alt-s", "alt-r"):
        v.key(walk)
        v.wait_for("carol << ", where="cursor")


def test_rm_in_another_case_removes_the_listed_buddy(chat, vk):
    v, _ = chat
    v.line("rm CaRoL")
    v.wait_for("Removing buddy CaRoL from Friends...")
    wait_server_list(vk.server, "alice", [("Friends", "bob"), ("Work", "dave")])
    assert ("Friends", "carol") not in server_list(vk.server, "alice")
