// The event loop: epoll, accepting, reading, output and its cap, timers, and the connections it owns.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <queue>
#include <string>
#include <vector>

#include "conn.h"
#include "listen.h"
#include "packet.h"
#include "server.h"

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

// An intrusive list in arrival order: moving to the back is O(1), the front is the oldest.
class ConnList {
public:
	explicit ConnList(Hook Link::*hook) : hook_(hook) {}
	Conn *front() const { return head_; }
	void push_back(Conn *c);
	void remove(Conn *c);

private:
	Hook &hook(Conn *c) const { return c->link.*hook_; }
	Hook Link::*hook_;
	Conn *head_ = nullptr;
	Conn *tail_ = nullptr;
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
	size_t max_conns() const { return std::min(fd_limit_, kMaxReservedConns); }
	int64_t now() const { return now_; } // monotonic milliseconds, read once a turn
	// The live connection on fd with this serial, or null.
	Conn *find(int fd, uint64_t serial);

	// Appends p to c's output; false when c takes no more output or p cannot be encoded.
	bool queue(Conn &c, const ymsg::Packet &p);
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

	// Another descriptor in the loop: fn gets epoll's bits whenever fd is ready for events (level-triggered).
	// Watching a watched fd again changes its events; false when the loop cannot take it.
	bool watch(int fd, uint32_t events, std::function<void(uint32_t)> fn);
	void unwatch(int fd);
	// Calls fn every ms milliseconds, from the first turn on.
	void every(int64_t ms, std::function<void()> fn);

private:
	struct Timer {
		int64_t at;
		int fd;
		uint64_t serial;
		std::function<void(Conn &)> fn;
		bool operator>(const Timer &o) const { return at > o.at; }
	};

	// A watched descriptor; a slot let go stays unused until the turn ends, as its function may be running.
	struct Watch {
		enum class Use { free, used, released } use = Use::free;
		int fd = -1;
		std::function<void(uint32_t)> fn;
	};
	struct Tick {
		int64_t period, next;
		std::function<void()> fn;
	};
	static constexpr size_t kWatches = 8;

	Watch *watch_of(void *tag);
	void run_ticks();
	void turn_end();
	int next_timeout();
	void accept_all();
	void read_conn(Conn &c);
	void run_timers();
	void flush_all();
	void flush_conn(Conn &c);
	void for_each_taken(std::vector<Conn *> &list, bool Link::*mark, void (Loop::*fn)(Conn &));
	void send_early(Conn &c);
	void process_doomed();
	void mark_dirty(Conn &c);
	void doom(Conn &c, const char *why);
	void track_load(int64_t work_start, int64_t work_end);
	int64_t login_timeout_ms() const;
	void count_descriptors(int change);
	void give_back_memory();

	const ServeOptions &opt_;
	Protocol &protocol_;
	Listener listener_;
	int epfd_ = -1, signal_fd_ = -1;
	int listen_tag_ = 0, signal_tag_ = 0; // their addresses mark epoll events
	bool stop_ = false;
	bool busy_ = false;   // the loop has been working more than half of the time
	int64_t busy_ns_ = 0; // time spent working in the current window
	int64_t window_start_ns_ = 0;
	int64_t now_ = 0;
	int64_t next_sweep_ = 0;
	uint64_t serials_ = 0;
	size_t conns_ = 0, fd_limit_ = SIZE_MAX;
	bool short_of_fds_ = false; // from three quarters of the descriptors taken down to half
	bool trim_pending_ = false; // connections closed since memory was last given back
	int64_t next_trim_ = 0;
	AddressCounts per_address_;
	std::vector<std::unique_ptr<Conn>> by_fd_;
	std::vector<std::unique_ptr<Conn>> graveyard_; // closed this turn
	ConnList logging_in_{&Link::login_hook};
	ConnList by_activity_{&Link::idle_hook};
	std::vector<Conn *> dirty_, again_, doomed_;
	std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
	ymsg::Packet in_;
	Watch watches_[kWatches];
	std::vector<Tick> ticks_;
};

} // namespace ymsgd
