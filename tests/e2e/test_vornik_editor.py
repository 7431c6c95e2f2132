# vornik's line editor through a real terminal: keys, deleting, history, wide characters, resize.
import re

import pytest


def ran(v, word):
    """Waits until the interpreter has been handed a line whose first word is `word`."""
    v.wait_for(f"Vornik: {word}: command not found. type info for help", where="wrapped")


def settle(v, text):
    """Waits until the cursor's row reads "Vornik $" and text, the cursor right behind it."""
    v.wait_for("Vornik $" + text, where="cursor")


@pytest.mark.parametrize("key", ["backspace", "ctrl-h", "ctrl-_", "delete"])
def test_each_delete_key_takes_off_the_last_character(vk, key):
    v = vk.login()
    v.type("abcd")
    settle(v, "abcd")
    v.key(key)
    settle(v, "abc")
    v.line("x")
    ran(v, "abcx")


@pytest.mark.parametrize("key", ["backspace", "ctrl-h", "ctrl-_", "delete"])
def test_deleting_on_an_empty_line_leaves_the_prompt(vk, key):
    v = vk.login()
    v.key(key, key)
    v.type("z")
    settle(v, "z")
    assert v.cursor() == (2, 9)
    v.key(key, key, key)
    settle(v, "")


def test_enter_on_an_empty_line_gives_a_fresh_prompt_and_runs_nothing(vk):
    v = vk.login()
    v.line("")
    v.line("")
    v.wait_for(re.compile(r"Vornik \$\nVornik \$\nVornik \$$"), cursor=(4, 8))
    assert "command not found" not in v.text()


def test_ctrl_l_clears_the_screen_and_keeps_the_half_typed_line(vk):
    v = vk.login()
    v.line("first")
    ran(v, "first")
    v.type("hal")
    settle(v, "hal")
    v.key("ctrl-l")
    # Only the prompt: the typed characters are not drawn again, but they are still in the line.
    v.wait_for(re.compile(r"\AVornik \$\Z"), cursor=(0, 8))
    v.line("f")
    ran(v, "half")


def test_ctrl_q_outside_message_mode_changes_nothing(vk):
    v = vk.login()
    # One write: the keys behind Ctrl-Q are taken on the next turn.
    v.send(b"ab\x11cd\r")
    ran(v, "abcd")
    assert v.rows()[2] == "Vornik $abcd"


@pytest.mark.parametrize("how", [b"\r", b"\x1b\r"], ids=["enter", "alt-enter"])
def test_alt_enter_finishes_the_line_as_enter_does(vk, how):
    v = vk.login()
    v.send(b"first" + how)
    ran(v, "first")
    v.send(b"second" + how)
    ran(v, "second")
    assert v.text().count("command not found") == 2
    # Both were stored as commands, and the recall position was reset.
    v.key("up")
    settle(v, "second")
    v.key("up")
    settle(v, "first")


def test_a_lone_escape_does_nothing_and_an_unbound_alt_key_is_swallowed(vk):
    v = vk.login()
    v.type("ab")
    settle(v, "ab")
    v.key("escape")
    v.wait_quiet(0.3)
    v.type("c")
    settle(v, "abc")
    v.key("alt-x")
    v.type("d")
    settle(v, "abcd")
    v.line("")
    ran(v, "abcd")


def test_the_down_key_does_nothing_and_left_shows_a_control_character(vk):
    v = vk.login()
    v.type("ab")
    v.key("down")
    v.type("c")
    settle(v, "abc")
    # KEY_LEFT (0x104) goes into the line as its low byte, ^D, shown visibly.
    v.key("left")
    v.type("d")
    settle(v, "abc^Dd")
    v.line("")
    v.wait_for("command not found")
    assert "Vornik: abc^Dd: command not found" in v.text()


def test_up_walks_the_commands_newest_first_and_wraps(vk):
    v = vk.login()
    v.key("up")     # nothing stored yet: nothing happens
    v.type("k")
    settle(v, "k")
    v.key("backspace")
    for word in ("first", "second", "third"):
        v.line(word)
        ran(v, word)
    v.line("")      # an empty line is not stored
    v.type("typed")
    settle(v, "typed")
    for expect in ("third", "second", "first", "third", "second"):
        v.key("up")
        settle(v, expect)     # the recalled command replaces the typed text entirely
    v.type("-more")
    v.line("")
    ran(v, "second-more")
    v.key("up")
    settle(v, "second-more")
    v.key("up")
    settle(v, "third")


def test_up_walks_all_of_the_last_hundred_commands(vk):
    v = vk.login()
    # "reap" accepts anything and prints nothing: 105 commands without output.
    v.send(b"".join(b"reap %d\r" % n for n in range(1, 106)))
    v.wait_for(re.compile(r"Vornik \$reap 105\nVornik \$$"))
    v.key("up")
    settle(v, "reap 105")
    v.send(b"\x1b[A" * 98)
    settle(v, "reap 7")
    v.key("up")
    settle(v, "reap 6")     # the oldest of the hundred kept
    v.key("up")
    settle(v, "reap 105")   # then back to the newest


@pytest.mark.parametrize("text, deletes, left", [
    ("héllo wörld ✓", 1, "héllo wörld "),
    ("héllo wörld ✓", 3, "héllo wörl"),
    ("日本語", 1, "日本"),
    ("a€b€", 2, "a€"),
    ("🙂x🙂", 2, "🙂"),
])
def test_a_typed_utf8_line_is_echoed_whole_and_deleted_by_characters(vk, text, deletes, left):
    v = vk.login()
    v.type(text)
    settle(v, text)
    v.key(*["backspace"] * deletes)
    settle(v, left)
    v.type("Z")
    settle(v, left + "Z")
    v.line("")
    first = (left + "Z").split(" ")[0]
    ran(v, first)
    v.key("up")
    settle(v, left + "Z")


def test_the_line_limit_drops_a_character_that_does_not_fit_whole(vk):
    v = vk.login(cols=200, rows=40)
    v.send(b"a" * 4094)
    # The prompt and 4094 characters take 4102 cells: 20 full rows, and 102 cells on the last.
    v.wait_for(re.compile(r"a{86}$"))
    v.type("éb")        # é needs two bytes: only one is left, so it is dropped; b fits
    v.type("c")         # the line is full
    v.wait_for(re.compile(r"a{86}b$"))
    v.wait_quiet(0.3)
    text = v.text()
    assert text.endswith("Vornik $" + "a" * 192 + "\n" + ("a" * 200 + "\n") * 19 + "a" * 102 + "b")
    assert "é" not in text and "c" not in text
    v.key("backspace")
    v.wait_for(re.compile(r"a{86}$"))
    v.type("é")         # still does not fit
    v.type("z")
    v.wait_for(re.compile(r"a{86}z$"))
    v.line("")
    v.wait_for("command not found")


def test_deleting_back_across_a_wrapped_row_keeps_the_screen_in_step(vk):
    v = vk.login()
    row = "Vornik $" + "x" * 71
    v.type("x" * 71 + "yz")          # the prompt and 72 characters fill row 2; z wraps to row 3
    v.wait_for([row + "y", "z"], where=2, cursor=(3, 1))
    v.key("backspace")
    v.wait_for([row + "y", ""], where=2, cursor=(3, 0))
    v.key("backspace")
    v.wait_for([row, ""], where=2, cursor=(2, 79))
    v.type("Q")
    v.wait_for(re.compile(r"x{71}Q$"))
    v.line("")
    ran(v, "x" * 71 + "Q")


def test_a_recalled_command_replaces_a_wrapped_line_whole(vk):
    v = vk.login()
    v.line("short")
    ran(v, "short")
    long = "w" * 150
    v.type(long)
    v.wait_for(re.compile(r"w{78}$"))
    v.key("up")
    settle(v, "short")
    y = v.cursor()[0]
    assert all(r == "" for r in v.rows()[y + 1:]), "pieces of the long line stay on the screen"
    v.line("")
    ran(v, "short")
    v.line(long)
    ran(v, long)
    v.type("x")
    v.key("up")
    v.wait_for(re.compile(r"^Vornik \$w{72}\nw{78}$", re.M))
    v.key("up")
    settle(v, "short")
    y = v.cursor()[0]
    assert all(r == "" for r in v.rows()[y + 1:])


def test_a_resize_keeps_the_prompt_and_the_half_typed_line(vk):
    v = vk.login()
    for n in range(8):
        v.line(f"cmd{n}")
        ran(v, f"cmd{n}")
    v.type("half typed line")
    settle(v, "half typed line")
    v.resize(40, 10)
    v.wait_quiet(0.3)
    settle(v, "half typed line")
    y, x = v.cursor()
    assert v.rows()[y] == "Vornik $half typed line" and x == 23
    v.type(" and more than fits on one row")
    full = "Vornik $half typed line and more than fits on one row"
    v.wait_for(re.compile("^" + re.escape(full[:40]) + "\n" + re.escape(full[40:]) + "$", re.M))
    v.resize(100, 30)
    v.wait_quiet(0.3)
    settle(v, "half typed line and more than fits on one row")
    v.line("")
    ran(v, "half")


@pytest.mark.parametrize("key, shown", [
    (b"\x1c", "^\\"),    # quit
    (b"\x13", "^S"),     # stop output
    (b"\x16", "^V"),     # literal next
    (b"\x0f", "^O"),     # discard output
    (b"\x19", "^Y"),     # delayed suspend
    (b"\x04", "^D"),     # end of file
    (b"\x15", "^U"),     # kill line
    (b"\x17", "^W"),     # erase word
], ids=lambda x: x.hex() if isinstance(x, bytes) else None)
def test_the_terminal_acts_on_no_special_character_in_raw_mode(vk, key, shown):
    v = vk.login()
    v.send(b"ab" + key + b"cd")
    settle(v, "ab" + shown + "cd")
    v.line("")
    ran(v, "ab" + shown + "cd")
    assert v.running()


def test_a_byte_that_is_no_character_loses_no_other_keys(vk):
    v = vk.login()
    v.send(b"a\xffbc\r")
    v.wait_for("command not found", where="wrapped", timeout=3)
    screen = v.text()
    assert "Vornik: a" in screen and "bc: command not found" in screen
