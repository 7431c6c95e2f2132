# vornik's line editor through a real terminal: keys, deleting, history, wide characters, resize.
import re
import unicodedata

import pytest

from messenger_helpers import message_to
from vornik_pty import key_bytes

# Keys of the Linux console that the harness has no names for.
MORE_KEYS = {"home": b"\x1b[1~", "end": b"\x1b[4~", "insert": b"\x1b[2~", "pgup": b"\x1b[5~",
             "pgdn": b"\x1b[6~", "f2": b"\x1b[[B", "f5": b"\x1b[[E", "alt-left": b"\x1b\x1b[D"}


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


def test_ctrl_l_clears_the_screen_and_shows_the_half_typed_line_again(vk):
    v = vk.login()
    v.line("first")
    ran(v, "first")
    v.type("hlf")
    v.key("left", "left")
    v.wait_for(cursor=(6, 9))
    v.key("ctrl-l")
    v.wait_for(re.compile(r"\AVornik \$hlf\Z"), cursor=(0, 9))
    v.line("a")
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
    v.wait_for("command not found", where="wrapped")
    screen = v.text()
    assert "Vornik: a" in screen and "bc: command not found" in screen


def press(v, steps):
    """Types steps, in which {name} stands for a key."""
    for i, part in enumerate(re.split(r"\{([^}]+)\}", steps)):
        if i % 2:
            v.send(MORE_KEYS.get(part) or key_bytes(part))
        elif part:
            v.type(part)


def width(c):
    return 0 if unicodedata.combining(c) else 2 if unicodedata.east_asian_width(c) in "WF" else 1


def laid_out(text, cursor_at, cols):
    """The rows text takes on a terminal cols wide (a wide character that does not fit goes to the
    next row whole) and the (row, column) where the character at cursor_at (or the end) starts."""
    rows, x, spot = [""], 0, None
    for i, c in enumerate(text):
        w = width(c)
        if w and x + w > cols:
            rows.append("")
            x = 0
        if i == cursor_at:
            spot = (len(rows) - 1, x)
        rows[-1] += c
        x += w
        if x >= cols:
            rows.append("")
            x = 0
    return rows, spot or (len(rows) - 1, x)


def chatting(vk, cols=80, rows=24):
    """alice's vornik in message mode with bob, who is logged in through the peer; the prompt's row."""
    vk.account("bob", "pw")
    bob = vk.server.login("bob", "pw")
    v = vk.login(cols=cols, rows=rows)
    v.line("talk bob")
    v.wait_for("bob << ", where="cursor")
    return v, bob, v.cursor()[0]


def shows(v, top, line):
    """Waits until the screen from the prompt's row down reads "bob << " and line and nothing else;
    | in line marks where the cursor stands."""
    before, after = line.split("|")
    rows, (y, x) = laid_out("bob << " + before + after, len("bob << " + before), v.screen.columns)
    rows += [""] * (v.screen.lines - top - len(rows))
    v.wait_for(rows, where=top, cursor=(top + y, x))


@pytest.mark.parametrize("cols, steps, line", [
    (80, "abc{left}X", "abX|c"),
    (80, "abc{left}{left}{right}X", "abX|c"),
    (80, "ab{right}X", "abX|"),                          # Right at the end stays there
    (80, "abc{home}X", "X|abc"),
    (80, "ab{home}{left}X", "X|ab"),                     # Left at the start stays there
    (80, "abc{ctrl-a}X{ctrl-e}Y", "XabcY|"),
    (80, "abc{home}{end}X", "abcX|"),
    (80, "abcd{left}{left}{delete}", "ab|d"),
    (80, "abc{delete}", "ab|"),                          # at the end Delete takes the last one
    (80, "abcd{left}{left}{backspace}", "a|cd"),
    (80, "abcd{left}{left}{ctrl-h}{ctrl-_}", "|cd"),
    (80, "ab{home}{backspace}", "|ab"),
    (80, "hello world{left}{left}{left}{ctrl-u}", "|rld"),
    (80, "hello world{home}{right}{ctrl-k}", "h|"),
    (80, "say hello  world{ctrl-w}", "say hello  |"),
    (80, "one two  {ctrl-w}", "one |"),
    (80, "ab cd{left}{left}{ctrl-w}X", "X|cd"),
    (80, "ab{ctrl-w}{ctrl-w}X", "X|"),
    (80, "héllo{left}{left}{left}{left}X", "hX|éllo"),
    (80, "héllo{left}{left}{left}{delete}", "hé|lo"),
    (80, "日本語{left}X", "日本X|語"),
    (80, "日本語{left}{left}{delete}", "日|語"),
    (80, "日本語{home}{right}{backspace}", "|本語"),
    (80, "🙂a🙂{left}{left}{ctrl-k}", "🙂|"),
    (80, "a{ctrl-b}c{left}{left}X", "aX|^Bc"),           # a control character is one character
    (20, "abcdefghijklmnopqrstuvwxyz{home}{right}{right}X", "abX|cdefghijklmnopqrstuvwxyz"),
    (20, "abcdefghijklmnopqrstuvwxyz" + "{left}" * 13 + "{backspace}", "abcdefghijkl|nopqrstuvwxyz"),
    (20, "abcdefghijklmnopqrstuvwxyz" + "{left}" * 13 + "{delete}X", "abcdefghijklmX|opqrstuvwxyz"),
    (20, "abcdefghijklmnopqrstuvwxyz" + "{left}" * 12 + "{ctrl-u}", "|opqrstuvwxyz"),
    (20, "x" * 45 + "{home}" + "{right}" * 33 + "Y", "x" * 33 + "Y|" + "x" * 12),
    (20, "x" * 12 + "日本{left}{left}Y", "x" * 12 + "Y|日本"),    # 日 had wrapped whole
    (20, "x" * 12 + "日{home}Y", "Y|" + "x" * 12 + "日"),          # 日 wraps whole
    (20, "x" * 12 + "Y日{home}{delete}", "|" + "x" * 11 + "Y日"),  # 日 stays on its row
    (20, "x" * 12 + "日本{left}", "x" * 12 + "日|本"),
], ids=lambda x: x if isinstance(x, str) and len(x) < 40 else None)
def test_editing_keys_leave_the_line_shown_and_sent(vk, cols, steps, line):
    v, bob, top = chatting(vk, cols)
    press(v, steps)
    shows(v, top, line)
    v.line("")
    message_to(bob, line.replace("|", "").replace("^B", "\x02"))


@pytest.mark.parametrize("key", ["f2", "f5", "insert", "pgup", "pgdn", "end", "right", "alt-left", "down"])
def test_keys_of_no_meaning_at_the_end_of_a_message_add_nothing(vk, key):
    v, bob, top = chatting(vk)
    press(v, "ab{%s}c" % key)
    shows(v, top, "abc|")
    v.line("")
    message_to(bob, "abc")


def test_the_line_and_its_edit_point_survive_a_resize(vk):
    v, bob, top = chatting(vk)
    press(v, "hello world" + "{left}" * 5)
    shows(v, top, "hello |world")
    v.resize(12, 10)
    v.wait_quiet(0.3)
    top = v.find("bob << hello")[0]
    shows(v, top, "hello |world")
    v.type("X")
    shows(v, top, "hello X|world")
    v.resize(80, 24)
    v.wait_quiet(0.3)
    top = v.find("bob << hello")[0]
    shows(v, top, "hello X|world")
    v.line("")
    message_to(bob, "hello Xworld")


def test_a_received_message_puts_the_line_back_with_its_edit_point(vk):
    v, bob, top = chatting(vk)
    press(v, "hello world" + "{left}" * 5)
    shows(v, top, "hello |world")
    bob.send_im("alice", "news")
    v.wait_for(re.compile(r"bob >> news\nbob << hello world$"))
    top = v.find("bob << hello")[0]
    shows(v, top, "hello |world")
    v.type("X")
    shows(v, top, "hello X|world")
    v.line("")
    message_to(bob, "hello Xworld")


def test_recall_and_completion_work_on_the_whole_line_at_its_end(vk):
    v = vk.login()
    v.line("frob")
    ran(v, "frob")
    press(v, "ab{home}{up}")
    settle(v, "frob")        # the cursor is behind the recalled command
    press(v, "{left}X{home}Y")
    v.wait_for("Vornik $YfroXb", where="screen", cursor=(6, 9))
    press(v, "{end}")
    settle(v, "YfroXb")
    v.line("")
    ran(v, "YfroXb")
    v.line("talk bob")
    v.wait_for("bob << ", where="cursor")
    press(v, "ab{home}{tab}X")      # four blanks at the end, as Tab gives in a message
    v.wait_for("bob << ab    X", where="cursor")


@pytest.mark.parametrize("key, screen", [
    ("ctrl-q", r"bob << hlf\nVornik \$hlf$"),
    ("ctrl-l", r"\Abob << hlf\Z"),
    ("alt-1", r"\Abob << to bob\nbob << hlf\Z"),          # the conversation drawn again
    ("alt-s", r"\Abob << to bob\nbob << hlf\Z"),
    ("alt-5", r"bob << hlf\nbob << hlf$"),                  # an empty context: a new line
])
def test_a_line_hidden_by_a_new_prompt_is_shown_behind_it_with_its_edit_point(vk, key, screen):
    v, bob, _ = chatting(vk)
    v.line("to bob")             # bob takes context 1 and heads the sent list
    message_to(bob, "to bob")
    v.wait_for("bob << ", where="cursor")
    press(v, "hlf{left}{left}")
    v.wait_for("bob << hlf")
    v.wait_for(cursor=(v.find("bob << hlf")[0], 8))
    v.key(key)
    v.wait_for(re.compile(screen))
    prompt = "Vornik $" if key == "ctrl-q" else "bob << "
    y = max(i for i, r in enumerate(v.rows()) if r)
    v.wait_for(cursor=(y, len(prompt) + 1))
    v.type("a")
    v.wait_for(prompt + "half", cursor=(y, len(prompt) + 2))
    v.line("")
    if key == "ctrl-q":
        ran(v, "half")
    else:
        message_to(bob, "half")


def test_a_line_taller_than_the_screen_is_edited_at_its_start_without_drawing_it_twice(vk):
    v, bob, _ = chatting(vk, cols=20, rows=6)
    text = "".join(chr(ord("a") + n % 26) for n in range(150))
    press(v, text + "{home}X{end}")
    # The end of the line fills the bottom rows, the cursor behind it; no second prompt shows.
    rows, (y, x) = laid_out("bob << X" + text, 158, 20)
    v.wait_for(rows[-6:], where=0, cursor=(5, x))
    v.line("")
    message_to(bob, "X" + text)
