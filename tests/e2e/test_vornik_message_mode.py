# Message mode at the console: its prompt, lines sent as messages, "qq", "!" commands, Ctrl-Q, keys.
import re

import pytest

import ymsgpeer
from messenger_helpers import NORMAL, PAIR2, attrs, message_to
from vornik_pty import PROMPT_ROW


@pytest.fixture
def talk(vk):
    """alice's vornik in message mode with bob, and bob logged in through the peer."""
    vk.account("bob", "pw")
    bob = vk.server.login("bob", "pw")
    v = vk.login()
    v.line("talk bob")
    v.wait_for("bob << ", where="cursor")
    return v, bob


def test_the_message_mode_prompt_is_the_partner_in_colour_pair_2_and_typing_is_plain(talk):
    v, bob = talk
    v.type("hi")
    v.wait_for("bob << hi", where="cursor")
    y = v.cursor()[0]
    row = v.row(y)
    assert attrs(row[:6]) == PAIR2           # "bob <<": the blank behind it has no ink
    assert row[6].char == " "
    assert attrs(row[7:9]) <= NORMAL
    v.line("")
    message_to(bob, "hi")
    v.wait_for("bob << ", where="cursor")


def test_lines_go_to_the_partner_and_are_no_commands(talk):
    v, bob = talk
    for text in ("hello there", "ls", "exit", "frobnicate", "  two  blanks "):
        v.line(text)
        message_to(bob, text)
    v.wait_for("bob << ", where="cursor")
    assert v.running()
    assert "command not found" not in v.text()


@pytest.mark.parametrize("line", ["qq", "QQ", "qQ and more", "qqq"])
def test_a_line_beginning_with_qq_leaves_message_mode_and_sends_nothing(talk, line):
    v, bob = talk
    v.line(line)
    v.wait_for("Vornik $", where="cursor")
    bob.expect_none(ymsgpeer.SVC_MESSAGE, within=0.5)
    v.line("frobnicate")
    v.wait_for("Vornik: frobnicate: command not found")


def test_a_bang_runs_a_command_and_message_mode_stays(talk):
    v, bob = talk
    v.line("!bell")
    v.wait_for("Notification disabled")
    v.wait_for("bob << ", where="cursor")
    v.line("!frobnicate")
    v.wait_for("Vornik: frobnicate: command not found")
    v.wait_for("bob << ", where="cursor")
    v.line("!")      # an empty command: nothing shown, nothing sent
    v.wait_for(re.compile(r"bob << !\nbob <<$"))
    v.line("after")
    message_to(bob, "after")
    bob.expect_none(ymsgpeer.SVC_MESSAGE, within=0.3)
    # History: the commands without their "!", the empty one, and no message lines.
    v.line("qq")
    v.wait_for("Vornik $", where="cursor")
    for expect in ("", "frobnicate", "bell", "talk bob", ""):
        v.key("up")
        v.wait_for("Vornik $" + expect, where="cursor")


def test_ctrl_q_leaves_message_mode_and_keeps_the_half_typed_line(talk):
    v, bob = talk
    v.type("abc")
    v.wait_for("bob << abc", where="cursor")
    y = v.cursor()[0]
    v.key("ctrl-q")
    # The line is shown again behind the new prompt: Enter now runs it as a command.
    v.wait_for(cursor=(y + 1, 11))
    assert v.rows()[y + 1] == "Vornik $abc"
    v.type("d")
    v.wait_for("Vornik $abcd", where="cursor")
    v.line("")
    v.wait_for("Vornik: abcd: command not found")
    bob.expect_none(ymsgpeer.SVC_MESSAGE, within=0.3)


def test_up_does_nothing_in_message_mode(talk):
    v, bob = talk
    v.type("ab")
    v.key("up", "up")
    v.type("c")
    v.wait_for("bob << abc", where="cursor")
    v.line("")
    message_to(bob, "abc")


def test_tab_adds_four_blanks_to_a_message(talk):
    v, bob = talk
    v.type("a")
    v.key("tab")
    v.type("b")
    v.wait_for("bob << a    b", where="cursor")
    v.line("")
    message_to(bob, "a    b")
    v.key("tab")
    v.type("c")
    v.wait_for("bob <<     c", where="cursor")
    v.line("")
    message_to(bob, "    c")


def test_ctrl_l_in_message_mode_redraws_the_message_prompt_and_the_line(talk):
    v, bob = talk
    v.type("xy")
    v.key("ctrl-l")
    v.wait_for(cursor=(0, 9))
    assert v.text() == "bob << xy"
    v.line("z")
    message_to(bob, "xyz")


def two_partners(vk, **settings):
    """alice has written to bob and then to carol, and is back at the command prompt."""
    vk.account("alice")
    for who in ("bob", "carol"):
        vk.account(who, "pw")
    vk.settings("alice", "secret", **settings)
    v = vk.start()
    v.wait_for(PROMPT_ROW, timeout=15)
    for who in ("bob", "carol"):
        v.line(f"talk {who}")
        v.wait_for(f"{who} << ", where="cursor")
        v.line(f"hello {who}")
        v.wait_for(f"{who} << ", where="cursor")
        v.line("qq")
        v.wait_for("Vornik $", where="cursor")
    return v


@pytest.mark.parametrize("keys, partner", [
    (["alt-1"], "bob"),
    (["alt-2"], "carol"),
    (["alt-2", "alt-1"], "bob"),
    (["alt-s"], "carol"),
    (["alt-S"], "carol"),
    (["alt-s", "alt-s"], "bob"),
    (["alt-s", "alt-S", "alt-s"], "carol"),
])
def test_alt_keys_switch_and_cycle_partners(vk, keys, partner):
    v = two_partners(vk)
    for k in keys:
        v.key(k)
        v.wait_quiet(0.2)
    v.wait_for(f"{partner} << ", where="cursor")
    v.line("msg")
    v.wait_for(f"{partner} << ", where="cursor")


@pytest.mark.parametrize("key", ["alt-0", "alt-3", "alt-9"])
def test_an_alt_digit_of_an_empty_context_rings_and_changes_nothing(vk, key):
    v = two_partners(vk)
    mark = len(v.raw)
    v.key(key)
    v.wait_for(b"\x07", where="output", since=mark)
    v.wait_for("Vornik $", where="cursor")
    v.line("frobnicate")
    v.wait_for("Vornik: frobnicate: command not found")


@pytest.mark.parametrize("letter, key, cycles", [
    ("x", "alt-x", True),
    ("x", "alt-X", True),
    ("x", "alt-s", False),
    ("X", "alt-X", False),     # a configured capital never matches
    ("X", "alt-x", False),
])
def test_the_send_cycle_letter_comes_from_the_settings(vk, letter, key, cycles):
    v = two_partners(vk, SENDSC=letter)
    v.key(key)
    v.wait_quiet(0.2)
    v.type("z")
    if cycles:
        v.wait_for("carol << z", where="cursor")
    else:
        v.wait_for("Vornik $z", where="cursor")
