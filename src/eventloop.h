// One turn of the event loop, for the loop itself and for a wait that keeps the session alive.
#pragma once

// One turn: waits for a key, a socket or the keepalive; `keyboard` reads the keys (the line editor,
// or a caller waiting for a key of its own) and tells whether it read any; the ready sockets go to
// the library; the keepalive goes out when it is due.
void event_turn(bool (*keyboard)());
// Standard input has hung up: no key will come.
bool keyboard_gone();
