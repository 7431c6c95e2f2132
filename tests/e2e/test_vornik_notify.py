# Pop-ups as the NOTIFY setting chooses them: kdialog, notify-send, the terminal's own escape, the bell.
import json
import re
import time
from pathlib import Path

import pytest

import ymsgpeer
from messenger_helpers import STUB_BIN, messenger, view, zombies
from vornik_pty import PROMPT
from ymsgpeer import K

PROBE = "logging in"
ONLINE = "bob is now ONLINE"
MESSAGE = "Message from bob"
# What the test's own environment may say about the terminal running pytest.
TERMINAL_HINTS = {"TERM_PROGRAM": "", "KITTY_WINDOW_ID": "", "VTE_VERSION": ""}
POPUP_ESCAPE = re.compile(rb"\x1b\](?:777;notify;vornik|9);([^\x07\x1b]*)\x1b\\")
# The start of an escape sequence, or a control sequence's parameters with no final byte yet.
UNFINISHED = re.compile(rb"\x1b(?:\[[0-?]*[ -/]*)?$")
# A control sequence's rest without its start: what a sequence cut by the escape would leave.
CUT_REST = re.compile(rb"^[0-9;?]+[@-~]")


def argv(tool, text):
    if tool == "kdialog":
        return ["--passivepopup", text, "1"]
    return ["--app-name=vornik", "--expire-time=1000", "--", text]


class Tools:
    """A PATH that holds only the named stand-ins, and what each was started with."""

    def __init__(self, directory, names, **env):
        self.dir = Path(directory) / "tools"
        self.dir.mkdir()
        for name in names:
            (self.dir / name).symlink_to(STUB_BIN / name)
        self.logs = {n: Path(directory) / f"{n}.log" for n in ("kdialog", "notify-send")}
        self.env = {"PATH": str(self.dir), "VORNIK_KDIALOG_LOG": str(self.logs["kdialog"]),
                    "VORNIK_NOTIFY_SEND_LOG": str(self.logs["notify-send"]), **TERMINAL_HINTS, **env}

    def records(self, tool):
        log = self.logs[tool]
        if not log.exists():
            return []
        return [json.loads(line) for line in log.read_text().splitlines() if line]

    def calls(self, tool):
        return [r["argv"] for r in self.records(tool)]

    def wait(self, tool, count, timeout=30):
        deadline = time.monotonic() + timeout
        while len(self.calls(tool)) < count:
            if time.monotonic() > deadline:
                pytest.fail(f"{tool} started {self.calls(tool)}, not {count} times")
            time.sleep(0.05)


def raw(v, since=0):
    with v.lock:
        return bytes(v.raw[since:])


def bob_comes_and_writes_twice(vk, v):
    """bob logs in and sends two messages at once: a presence pop-up and one rate-limited message
    pop-up. Returns bob and the offset of the output from before the first of them."""
    mark = len(raw(v))
    bob = vk.server.login("bob", "pw")
    bob.send_im("alice", "first")
    bob.send_im("alice", "second")
    v.wait_for("[bob] >> second")
    return bob, mark


def start(vk, tools, notify):
    vk.server.useradd("bob", "pw")
    settings = {} if notify is None else {"NOTIFY": notify}
    v, _ = messenger(vk, [("Friends", ["bob"])], popups=tools, **settings)
    return v


@pytest.mark.parametrize("notify, on_path, kdialog_status, used", [
    ("auto", ["kdialog", "notify-send"], 0, "kdialog"),
    # kdialog is there but cannot reach a desktop (over ssh, say): the next one is asked.
    ("auto", ["kdialog", "notify-send"], 1, "notify-send"),
    ("auto", ["notify-send"], 0, "notify-send"),
    ("AUTO", ["notify-send"], 0, "notify-send"),
    ("notify-send", ["kdialog", "notify-send"], 0, "notify-send"),
    ("kdialog", ["kdialog", "notify-send"], 0, "kdialog"),
    # A word that names no way counts as the default.
    ("growl", ["notify-send"], 0, "notify-send"),
    # Without the key only kdialog is ever asked, as it always was.
    (None, ["notify-send"], 0, None),
    (None, ["kdialog", "notify-send"], 0, "kdialog"),
    ("off", ["kdialog", "notify-send"], 0, None),
])
def test_each_tool_gets_the_same_texts_one_argument_each(vk, notify, on_path, kdialog_status, used):
    tools = Tools(vk.home, on_path, VORNIK_KDIALOG_STATUS=str(kdialog_status))
    v = start(vk, tools, notify)
    _, mark = bob_comes_and_writes_twice(vk, v)
    if used:
        tools.wait(used, 3)
    else:
        time.sleep(0.5)
    probes = {"kdialog": notify not in ("notify-send", "off"),
              "notify-send": used == "notify-send"}
    for tool in ("kdialog", "notify-send"):
        calls = tools.calls(tool)
        want_probe = [argv(tool, PROBE)] if probes[tool] and tool in on_path else []
        assert calls[:len(want_probe)] == want_probe, (tool, calls)
        popups = calls[len(want_probe):]
        if tool == used:
            # Detached pop-ups may record themselves in either order.
            assert sorted(popups) == sorted([argv(tool, ONLINE), argv(tool, MESSAGE)])
        else:
            assert popups == [], (tool, calls)
    # Neither the bell nor the escape, besides a tool or instead of one.
    assert b"\x07" not in raw(v, mark) and not POPUP_ESCAPE.search(raw(v))
    if used:
        std = [[r["fds"].get(str(fd)) for fd in range(3)] for r in tools.records(used)[1:]]
        assert all(s == ["/dev/null"] * 3 for s in std), std
        assert zombies(v.pid) == []
    v.line("exit")
    assert v.wait_exit() == 0


def assert_between_updates(out):
    """Every pop-up escape stands whole, between the terminal's other sequences, not inside one."""
    for m in POPUP_ESCAPE.finditer(out):
        assert not UNFINISHED.search(out[:m.start()]), out[max(0, m.start() - 40):m.end()]
        assert not CUT_REST.match(out[m.end():]), out[m.start():m.end() + 40]


@pytest.mark.parametrize("notify, hints, escape", [
    ("auto", {"KITTY_WINDOW_ID": "3"}, b"\x1b]9;%s\x1b\\"),
    ("auto", {"TERM_PROGRAM": "WezTerm"}, b"\x1b]777;notify;vornik;%s\x1b\\"),
    ("auto", {"TERM_PROGRAM": "iTerm.app"}, b"\x1b]9;%s\x1b\\"),
    # Asked for by name on a terminal that tells nothing of itself.
    ("terminal", {}, b"\x1b]777;notify;vornik;%s\x1b\\"),
])
def test_the_terminal_escape_goes_out_whole_between_screen_updates(vk, notify, hints, escape):
    tools = Tools(vk.home, [], **hints)
    v = start(vk, tools, notify)
    _, mark = bob_comes_and_writes_twice(vk, v)
    v.wait_for(escape % MESSAGE.encode(), where="output", since=mark)
    out = raw(v, mark)
    assert [m.group(0) for m in POPUP_ESCAPE.finditer(out)] == [escape % ONLINE.encode(),
                                                                 escape % MESSAGE.encode()]
    assert_between_updates(raw(v))
    assert b"\x07" not in out
    # The screen is whole: the messages where they belong, nothing of the escape drawn.
    v.line("state")
    v.wait_for("You are currently AVAILABLE")
    text = v.text()
    assert "[bob] >> first" in text and "[bob] >> second" in text
    assert "777" not in text and "notify" not in text and "]9" not in text, v.dump()
    v.line("exit")
    assert v.wait_exit() == 0


HOSTILE = "x;y\x1b]0;owned\x07\x1b\\z"


def test_an_id_from_the_server_cannot_break_out_of_the_escape(vk, scripted):
    def hostile(conn):
        conn.send(ymsgpeer.SVC_MESSAGE, 1, [(K.RECIPIENT, "alice"), (K.SENDER, HOSTILE),
                                            (K.TEXT, "hello"), (K.UTF8, 1)])
    scripted.serve_session(hostile)
    vk.settings("alice", "secret", PORT=scripted.port, NOTIFY="auto")
    tools = Tools(vk.home, [], TERM_PROGRAM="WezTerm")
    v = vk.start(env=tools.env)
    v.wait_for(PROMPT, timeout=15)
    mark = len(raw(v))
    scripted.go.set()
    v.wait_for("hello")
    v.wait_for(b"\x1b]777", where="output", since=mark)
    out = raw(v, mark)
    escapes = POPUP_ESCAPE.findall(out)
    assert escapes == [b"Message from x,y^[]0,owned^G^[\\z"], out
    assert_between_updates(raw(v))
    # No title was set and no bell rung by the id.
    assert v.screen.title == "" and b"\x07" not in out
    v.line("exit")
    assert v.wait_exit() == 0


@pytest.mark.parametrize("notify, on_path", [
    ("auto", []),
    # The bell asked for by name, with kdialog at hand.
    ("bell", ["kdialog"]),
])
def test_the_bell_rings_once_per_pop_up(vk, notify, on_path):
    tools = Tools(vk.home, on_path)
    v = start(vk, tools, notify)
    bob, mark = bob_comes_and_writes_twice(vk, v)
    v.wait_quiet()
    out = raw(v, mark)
    assert out.count(b"\x07") == 2, out
    assert not POPUP_ESCAPE.search(raw(v))
    assert tools.calls("kdialog") == []
    # Switched off by the bell command, it rings no more, not even for presence.
    v.line("bell")
    v.wait_for("Notification disabled")
    mark = len(raw(v))
    bob.logoff()
    view(v, "ls -l", re.compile(r"bob +OFFLINE"))
    assert b"\x07" not in raw(v, mark)
    v.line("exit")
    assert v.wait_exit() == 0
