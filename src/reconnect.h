// Bringing a lost session back while the program goes on (the RECONNECT setting).
#pragma once

// Whether the server is out of reach: the program waits for the next attempt or makes one.
bool server_lost();
// A logged-in session ended by `reason`. With the setting the session is closed and the attempts
// begin (true); without it the caller logs out.
bool reconnect_after(const char *reason);
// An attempt's login result: true when taken (logged in again, or the next attempt scheduled);
// false for a refusal, which the caller ends as at the first login, and outside an attempt.
bool reconnect_login_result(int succ);
// A library error while an attempt runs becomes the reason of its row rather than a row of its own.
bool reconnect_keeps_error(const char *text);
// Anything read from the server shows the connection alive.
void note_server_traffic();
void note_keepalive_sent();
// Milliseconds the loop's wait may last for the answer check or the next attempt; -1 for no limit.
int reconnect_timeout_ms();
// Each turn: the unanswered keepalive counts as a loss, a due attempt starts, a stalled one fails.
void reconnect_step();
// The program logs out: no attempt follows.
void reconnect_stop();
