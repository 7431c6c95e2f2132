// The event loop: epoll, accepting, reading, output and its cap, timers, and the connections it owns.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <queue>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "conn.h"
#include "conn_counts.h"
#include "conn_list.h"
#include "listen.h"
#include "load_meter.h"
#include "packet.h"
#include "server.h"
#include "watches.h"

namespace ymsgd {

// What the loop asks of the protocol side.
class Protocol {
public:
	// One decoded packet from c.
	virtual void packet(Conn &c, const ymsg::Packet &p) = 0;
	// c is closing or starts its last flush: its session ends.
	virtual void ended(Conn &c, const char *why) = 0;
	// Bytes of c's output reached the socket.
	virtual void flushed(Conn &c) = 0;
	// Stores what the turn's packets wrote; nothing they answer leaves before.
	virtual void commit() = 0;
	// A store transaction is open, so output must wait for the commit.
	virtual bool storing() const = 0;
	// Once a minute, for records that expire.
	virtual void sweep(int64_t now_ms) = 0;

protected:
	~Protocol() = default;
};

// Owns every connection. A closed one is marked dead and kept until the end of the turn, so
// that pointers held during the turn (epoll's events, the turn's lists, a handler's locals)
// stay valid; code that may close a connection checks link.dead afterwards. What lives
// longer than a turn (timers, stored messages waiting for their commit) holds the
// descriptor and serial instead, and finds the connection again through find().
class Loop {
public:
	static constexpr size_t kMaxReservedConns = size_t{1} << 20;

	Loop(const ServeOptions &options, Protocol &protocol);
	Loop(const Loop &) = delete;
	Loop &operator=(const Loop &) = delete;
	~Loop();

	// Takes every descriptor the system allows, ignores SIGPIPE, and turns SIGTERM and
	// SIGINT into a descriptor the loop reads.
	void prepare();
	// Listens as the options say; where it listens, or nullopt after a message on stderr.
	std::optional<std::string> listen();
	// Runs turns until SIGTERM or SIGINT.
	void run();

	// As many connections as the descriptors allow, up to a bound on what is set aside for them.
	size_t max_conns() const { return std::min(counts_.fd_limit(), kMaxReservedConns); }
	int64_t now() const { return now_; } // monotonic milliseconds, read once a turn
	// The live connection on fd with this serial, or null.
	Conn *find(int fd, uint64_t serial);

	// Appends p to c's output; false when c takes no more output or p cannot be encoded.
	bool queue(Conn &c, const ymsg::Packet &p);
	// The same for a packet given as its fields, for c's session.
	bool queue(Conn &c, uint16_t service, uint32_t status, std::span<const ymsg::KeyValue> fields);
	// The same for a packet encoded already, with more fields after its own (its session id set to c's here).
	bool queue_encoded(Conn &c, std::string_view packet, std::span<const ymsg::KeyValue> more = {});
	// Bytes c's output can still take before the cap closes it.
	size_t room(const Conn &c) const;
	// Bytes of c's output that the peer's TCP has acknowledged: what has surely reached it.
	uint64_t acked(const Conn &c) const;
	void close(Conn &c, const char *why);
	// Ends the session, sends what is queued, half-closes, and closes when the peer does.
	void close_after_flush(Conn &c, const char *why);
	// Calls fn with c after ms milliseconds, if c is still open then.
	void after(int64_t ms, Conn &c, std::function<void(Conn &)> fn);
	// c logged in: the login timeout and the pre-login limits no longer apply.
	void logged_in(Conn &c);

	// A connection not logged in, as another process on this machine gets it: its socket, what it sent that is
	// not handled yet, and what it was sent that has not gone out.
	struct Handed {
		int fd;
		std::string_view input, output;
	};
	// Gives c to another process, the packet being handled first in its input; when give says it was taken, c
	// closes here (the other process holds the connection now). Never for one handed here.
	bool hand_over(Conn &c, const ymsg::Packet &current, const std::function<bool(const Handed &)> &give);
	// Takes one handed over: its output goes first, its input is handled now; false when it cannot be kept. Its
	// login timeout starts again, once: one handed here is never handed on.
	bool adopt(int fd, std::string_view input, std::string_view output);

	// Another descriptor in the loop: fn gets epoll's bits whenever fd is ready for events (level-triggered).
	// Watching a watched fd again changes its events; false when the loop cannot take it.
	bool watch(int fd, uint32_t events, std::function<void(uint32_t)> fn);
	void unwatch(int fd);
	// Calls fn every ms milliseconds, from the first turn on.
	void every(int64_t ms, std::function<void()> fn);
	// A turn runs by then at the latest (its end commits and flushes what waited for it).
	void wake_by(int64_t at_ms) { wake_by_ = std::min(wake_by_, at_ms); }

private:
	// Appends what encode writes to c's output (payload: its size, for the log when it fails).
	template <class Encode> bool queue_with(Conn &c, size_t payload, Encode encode);
	struct Timer {
		int64_t at;
		int fd;
		uint64_t serial;
		std::function<void(Conn &)> fn;
		bool operator>(const Timer &o) const { return at > o.at; }
	};

	struct Tick {
		int64_t period, next;
		std::function<void()> fn;
	};

	void run_ticks();
	void turn_end();
	int next_timeout();
	void accept_all();
	// A connection accepted or adopted, unless its address is over a limit; how: for the log.
	Conn *add_conn(Accepted a, const char *how);
	void read_conn(Conn &c);
	// c has input that waits for a later turn.
	void read_later(Conn &c);
	// The connections with input left, until the turn's budget runs out.
	void read_again(int64_t budget_end);
	// Decodes and handles what c sent; stops when c closes.
	void take_input(Conn &c, const char *data, size_t size);
	void run_timers();
	void flush_all();
	void flush_conn(Conn &c);
	void for_each_taken(std::vector<Conn *> &list, bool Link::*mark, void (Loop::*fn)(Conn &));
	void send_early(Conn &c);
	void process_doomed();
	void mark_dirty(Conn &c);
	void doom(Conn &c, const char *why);
	int64_t login_timeout_ms() const;
	void give_back_memory();

	int64_t wake_by_ = INT64_MAX;
	const ServeOptions &opt_;
	Protocol &protocol_;
	Listener listener_;
	int epfd_ = -1, signal_fd_ = -1;
	int listen_tag_ = 0, signal_tag_ = 0; // their addresses mark epoll events
	bool stop_ = false;
	LoadMeter load_;
	int64_t now_ = 0;
	int64_t next_sweep_ = 0;
	uint64_t serials_ = 0;
	bool trim_pending_ = false; // connections closed since memory was last given back
	int64_t next_trim_ = 0;
	ConnCounts counts_;
	std::vector<std::unique_ptr<Conn>> by_fd_;
	std::vector<std::unique_ptr<Conn>> graveyard_; // closed this turn
	ConnList logging_in_{&Link::login_hook};
	ConnList by_activity_{&Link::idle_hook};
	std::vector<Conn *> dirty_, again_, doomed_;
	std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
	ymsg::Packet in_;
	Watches watches_;
	std::vector<Tick> ticks_;
};

} // namespace ymsgd
