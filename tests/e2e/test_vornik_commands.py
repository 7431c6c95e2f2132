# The command interpreter as the user meets it at the prompt: texts, colours and attributes.
import re

import pytest

from messenger_helpers import NORMAL, PAIR2_BOLD, USAGE
from test_vornik_start import HELP_LINES
from vornik_pty import attrs

NOT_FOUND = PAIR2_BOLD


def after_prompt(v, line):
    """The screen rows from the one where `line` was typed at the prompt down to the end."""
    r = v.rows()
    typed = "Vornik $" + line
    at = max(i for i, row in enumerate(r) if row == typed)
    return r[at:]


def enter(v, line, expect):
    """Types line and Enter, and waits until `expect` stands on the screen after it."""
    v.line(line)
    v.wait_for(expect)


@pytest.mark.parametrize("line, shown", [
    ("frobnicate", "frobnicate"),
    ("frobnicate with args", "frobnicate"),
    ("  indented", "  indented"),
    ("!ls", "!ls"),           # "!" means nothing outside message mode
    ("lsx", "lsx"),
    ("cls2", "cls2"),
    ("ls-l", "ls-l"),
])
def test_an_unknown_command_is_reported_in_bold_magenta(vk, line, shown):
    v = vk.login()
    v.line(line)
    v.wait_for(f"Vornik: {shown}: command not found. type info for help", attrs=NOT_FOUND)
    v.wait_for(re.compile(r"help\n\nVornik \$$"))
    screen = after_prompt(v, line)
    assert screen[:5] == ["Vornik $" + line, "",
                          f"Vornik: {shown}: command not found. type info for help",
                          "", "Vornik $"]
    # The attribute is switched off after the text: the new prompt is plain.
    y = v.cursor()[0]
    assert attrs(v.row(y)[:8], blanks=True) <= NORMAL


USAGES = [
    ("talk", "Usage : talk <yahoo_id> | -i <index>"),
    ("TALK", "Usage : talk <yahoo_id> | -i <index>"),
    ("talk -i", "Usage : talk <yahoo_id> | -i <index>"),
    ("talk   -i  ", "Usage : talk <yahoo_id> | -i <index>"),
    ("ls -g x", "Usage : ls [([-l] [<group_index] | -g)]"),
    ("Ls -g x y", "Usage : ls [([-l] [<group_index] | -g)]"),
    ("wall", "Usage : wall <group index> [-s] message"),
    ("wall 1", "Usage : wall <group index> [-s] message"),
    ("wall 1 -s", "Usage : wall <group index> [-s] message"),
    ("wall x -s", "Usage : wall <group index> [-s] message"),
    ("touch", "Usage : touch <yahoo_id>"),
    ("TOUCH\t ", "Usage : touch <yahoo_id>"),   # Tab adds nothing to a line that is no "talk"
    ("rm", "Usage : rm <yahoo_id>"),
    ("rm  ", "Usage : rm <yahoo_id>"),
]


@pytest.mark.parametrize("line, usage", USAGES)
def test_a_missing_argument_gives_the_usage_in_reverse_black_on_red(vk, line, usage):
    v = vk.login()
    start = len(v.raw)
    v.line(line)
    v.wait_for(usage, attrs=USAGE)
    v.wait_for(re.compile(re.escape(usage) + r"\nVornik \$$"))
    y = v.cursor()[0]
    assert attrs(v.row(y)[:8], blanks=True) <= NORMAL
    # "talk" rings the terminal bell first, also when the usage follows.
    rang = b"\x07" in v.raw[start:]
    assert rang == line.lower().startswith("talk")
    assert "command not found" not in v.text()


@pytest.mark.parametrize("line", [
    "ls", "LS", "ls -l", "ls -l 1", "ls -G x", "ls -L", "ls 3", "ls -g", "ps", "reap", "reap x",
    "status", "status  away now", "auto", "auto back soon", "avail", "invis", "state",
    "touch bob", "rm bob", "talk -i 1.2", "wall 1 hi", "wall 1 -s hi",
])
def test_known_commands_are_neither_unknown_nor_short_of_arguments(vk, line):
    v = vk.login()
    v.line(line)
    v.line("marker")
    v.wait_for("Vornik: marker: command not found")
    text = v.text()
    assert text.count("command not found") == 1
    assert "Usage :" not in text


def test_bell_toggles_notifications(vk):
    v = vk.login()
    enter(v, "bell", "Notification disabled")
    enter(v, "BELL", "Notification enabled")
    enter(v, "bell now", "Vornik $bell now")
    v.wait_for(re.compile(r"Vornik \$bell now\nNotification disabled\nVornik \$$"))
    assert v.rows()[1:8] == ["Logged in ...", "Vornik $bell", "Notification disabled",
                            "Vornik $BELL", "Notification enabled", "Vornik $bell now",
                            "Notification disabled"]
    assert v.attrs("Notification enabled") <= NORMAL


def test_secure_is_not_available(vk):
    v = vk.login()
    v.line("secure on")
    v.wait_for("Secure chat feature disabled. Please re-compile", attrs=NORMAL)
    v.wait_for(re.compile(r"re-compile\nVornik \$$"))


def test_info_erases_the_screen_and_shows_the_help_in_bold_magenta(vk):
    v = vk.login(cols=100, rows=32)
    enter(v, "frobnicate", "command not found")
    v.line("info")
    v.wait_for(re.compile(r"^\*{74}\nVornik \$$", re.M))
    screen = v.rows()
    # werase puts the cursor top left; the help begins with an empty line.
    expected = [line.expandtabs(8).rstrip() for line in HELP_LINES] + ["Vornik $"]
    assert screen[:len(expected)] == expected
    assert all(not r for r in screen[len(expected):])
    for y in range(len(HELP_LINES)):
        assert attrs(v.row(y)) <= NOT_FOUND, y
    assert attrs(v.row(len(HELP_LINES))[:8], blanks=True) <= NORMAL


def test_info_on_80x24_fits_the_width_and_waits_for_a_key_per_row_beyond_the_screen(vk):
    help_rows = [line.expandtabs(8).rstrip() for line in HELP_LINES]
    assert max(map(len, help_rows)) <= 80
    v = vk.login()
    v.line("info")
    # The help takes 28 rows: 23 show at once, and the bottom row waits for the next.
    v.wait_for(help_rows[22])
    v.wait_quiet(0.3)
    assert v.rows() == help_rows[:23] + [""], "a row wrapped, or the help did not wait"
    for n in range(23, len(help_rows) - 1):
        v.type("x")
        v.wait_for([help_rows[n], ""], where=22)
        v.wait_quiet(0.15)
        assert v.rows()[21:] == [help_rows[n - 1], help_rows[n], ""], "one key, one row"
    v.type("x")
    v.wait_for("Vornik $", where="cursor")
    assert v.rows() == help_rows[5:] + ["Vornik $"]
    # The keys the waits took never reach the line editor.
    v.line("")
    v.wait_quiet(0.2)
    assert "command not found" not in v.text()


def test_cls_leaves_only_the_prompt(vk):
    v = vk.login()
    enter(v, "frobnicate", "command not found")
    v.line("cls")
    v.wait_for("command not found", gone=True, cursor=(0, 8))
    assert v.text().strip() == "Vornik $"
    enter(v, "again", "Vornik: again: command not found")
    assert v.rows()[:3] == ["Vornik $again", "", "Vornik: again: command not found. type info for help"]
