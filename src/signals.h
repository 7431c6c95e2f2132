// The signals that end the program while it runs its loop, turned into events of that loop.
#pragma once

// From here on SIGTERM, SIGHUP, SIGINT and SIGQUIT only note themselves and wake the loop's wait.
void catch_ending_signals();
// What the loop's wait watches for them: readable once one came (-1 before catch_ending_signals).
int ending_signal_fd();
// When one came: the session is logged off (not for SIGQUIT, which asks to quit at once), the
// terminal is given back as it was found, and the program ends by that signal.
void end_if_signalled();
