# A server killed with SIGKILL under a logged-in vornik: one report, the terminal as it was, exit 0.
import re
import signal
import subprocess
import time

import pytest

REPORT = re.compile(r"Yahoo Error: [^\n\r\x1b]*|Yahoo read error[^\n\r\x1b]*")


def last_switch(out, on, off):
    """Which of two switches the output used last: "on", "off" or None."""
    i, j = out.rfind(on), out.rfind(off)
    return None if i == j == -1 else ("on" if i > j else "off")


@pytest.mark.parametrize("term", ["linux", "xterm"])
@pytest.mark.parametrize("where", ["prompt", "message mode", "shell escape"])
def test_a_server_killed_mid_session_is_reported_once_and_the_terminal_restored(vk, where, term):
    v = vk.login(term=term)
    if where == "prompt":
        v.type("half a comm")
        v.wait_for("Vornik $half a comm", where="cursor")
    elif where == "message mode":
        v.line("talk bob")
        v.wait_for("bob << ", where="cursor")
        v.type("half a mess")
        v.wait_for("bob << half a mess", where="cursor")
    else:
        v.key("ctrl-z")
        v.wait_for("Type exit to return to Vornik :) ")
        v.line("echo in-the-shell")
        v.wait_for("in-the-shell")
    mark = len(v.raw)
    killed = time.monotonic()
    assert vk.server.stop(signal.SIGKILL) == -signal.SIGKILL
    if where == "shell escape":
        v.line("exit")          # the loss is found once vornik reads again
    try:
        v.proc.wait(10)
    except subprocess.TimeoutExpired:
        pass                    # wait_exit reports it with the screen
    took = time.monotonic() - killed
    assert v.wait_exit(timeout=1) == 0
    print(f"kill to exit: {took:.3f}s")
    assert v.mode() == v.initial_mode, "the terminal was left in curses' mode"
    out = v.written(mark)
    # One report: drawn through curses, and written once more after curses, before "Logged out.".
    reports = REPORT.findall(out)
    assert len(reports) == 2 and reports[0] == reports[1], out
    assert re.search(r"closed|lost|reset", reports[0]), reports
    assert out.endswith(reports[1] + "\n\nLogged out.\n") and out.count("Logged out.") == 1, out
    screen = v.text()
    assert 1 <= len(REPORT.findall(screen)) <= 2 and screen.count("Logged out.") == 1, v.dump()
    # The terminal is left as a normal exit leaves it: the cursor shown, the main screen back.
    assert not v.screen.cursor.hidden
    whole = v.output()
    assert last_switch(whole, "\x1b[?25l", "\x1b[?25h") in (None, "off")
    assert last_switch(whole, "\x1b[?1049h", "\x1b[?1049l") in (None, "off")
    if term == "xterm":
        assert "\x1b[?1049l" in out, "the alternate screen was not left"


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGHUP, signal.SIGINT, signal.SIGQUIT],
                         ids=lambda s: s.name)
def test_an_ending_signal_gives_the_terminal_back_and_logs_off_first(vk, sig):
    v = vk.login(term="xterm")
    v.type("half typed")
    v.wait_for("Vornik $half typed", where="cursor")
    mark = len(v.raw)
    v.signal(sig)
    assert v.wait_exit(timeout=10) == -sig
    assert v.mode() == v.initial_mode, "the terminal was left in curses' mode"
    whole = v.output()
    assert last_switch(whole, "\x1b[?1049h", "\x1b[?1049l") == "off", "the alternate screen was not left"
    assert last_switch(whole, "\x1b[?25l", "\x1b[?25h") in (None, "off")
    # SIGQUIT asks to quit at once: the server finds the connection closed instead.
    vk.server.wait_log(r"logoff #\d+ alice: " + ("closed by peer" if sig == signal.SIGQUIT else "logged off"))
    if sig != signal.SIGQUIT:
        assert "Logged out." in v.written(mark)
