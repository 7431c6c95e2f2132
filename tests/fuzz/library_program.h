// The program side of the library fuzz targets: a session on a socketpair, driven to a chosen phase.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "callbacks.h"
#include "packet.h"
#include "yahoo_list.h"

namespace fuzzprog {

[[noreturn]] void die(const char *why);

enum class Phase { challenge, answered, logged_in };

// What the program does from inside its callbacks, to reach the library's re-entry paths.
enum class Reaction { none, logoff, close, read_again };

struct Program {
	int id = 0;             // the session, 0 once closed
	int server_fd = -1;     // the server's end of the socketpair
	bool logged_in = false; // as the callbacks told it
	bool ended = false;     // a fatal error or a failed login was reported
	int callbacks = 0;
	int react_at = -1; // the callback number that reacts
	Reaction reaction = Reaction::none;
	// Set by the buddy list target: sees every list handed to ext_yahoo_got_buddies.
	std::function<void(YList *)> on_buddies;
};

Program &program();
// The callbacks that check what the library hands over and react as the program was told.
const ymsg::Callbacks &checking_callbacks();

// Starts a fresh session and drives it to phase; false when that did not happen.
bool start(Phase phase);
// Writes bytes as the server, letting the session read after every chunk; false once it stopped.
bool serve_bytes(std::string_view bytes);
bool serve(const ymsg::Packet &p);
// Closes the session and the server's end.
void finish();

} // namespace fuzzprog
