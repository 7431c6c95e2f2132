// One client connection: its link (descriptor, decoder, output) and its session (who, state, offline delivery).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "packet.h"

namespace ymsgd {

constexpr uint32_t kInvisible = 12;

struct Conn;

// A connection's place in one of the loop's lists in arrival order.
struct Hook {
	Conn *prev = nullptr;
	Conn *next = nullptr;
	bool linked = false;
};

// The transport: the loop alone reads, writes and closes it.
struct Link {
	int fd = -1;
	uint64_t serial = 0;  // tells this connection from a later one on the same descriptor
	ymsg::Decoder decoder;
	std::string out;
	uint64_t queued = 0;    // bytes ever queued
	uint64_t written = 0;   // bytes ever written to the socket
	uint64_t exempt_to = 0; // the login burst, up to this offset, is outside the output cap
	std::string peer;       // address:port, for the log
	std::string address;    // the key of the throttle and of the per-address limits
	int64_t last_rx = 0;
	int64_t born = 0;
	Hook login_hook, idle_hook;
	bool before_login = true; // counted among its address's connections not logged in
	bool handed = false;      // handed over by another node: it stays here
	const char *doom = nullptr; // set when the connection must close at the end of the turn
	bool dirty = false, again = false; // on the turn's lists of output to flush, input left to read
	bool closing = false;  // the last answer is queued: input is dropped, a half-close follows the flush
	bool draining = false; // half-closed, waiting for the peer to close
	bool dead = false;     // closed; freed at the end of the turn
};

enum class Phase { fresh, challenged, failing, online, ended };

// The protocol state: who logged in, how they show, and the offline messages on their way.
struct Session {
	Phase phase = Phase::fresh;
	std::string auth_id; // the id of AUTH, when valid
	std::string challenge;
	std::string id, id_lc; // once logged in
	uint32_t sid = 0;
	uint32_t state = 0;
	std::string text;
	bool away = false;
	int fail_code = 0;
	// Offline delivery: rows after the cursor may still wait; acks are (output offset, last row id) of
	// packets queued whose rows are deleted once the peer's TCP has acknowledged that offset.
	bool offline_more = false;
	int64_t offline_cursor = 0;
	std::vector<std::pair<uint64_t, int64_t>> acks;
	bool ack_timer = false; // a timer will look at the acknowledgements again
	bool uncommitted = false; // what its packets stored waits for the commit
	bool replaced = false;    // a newer login of the same id took over

	bool visible() const { return state != kInvisible; }
};

struct Conn {
	Link link;
	Session session;
};

} // namespace ymsgd
