// The load generator's side of the protocol: one thread's connections on one epoll, the login exchange, the requests it sends.
#pragma once

#include "auth.h"
#include "balance.h"
#include "packet.h"
#include "report.h"

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace load {

// What the connections of every thread share: the server, the password, the login counts, the problems seen.
struct Wiring {
	std::vector<sockaddr_in> addrs; // the server's ports: a session's first login goes to the one its number picks,
					// every later one to the balancer's choice
	Balancer balancer;
	int sources = 0; // loopback source addresses 127.0.0.2 and up; 0: the system picks one
	ymsg::PasswordHashes hashes;
	Problems problems;
	std::atomic<long> logged_in{0};
	std::atomic<long> failed{0};  // sessions that could not log in
	std::atomic<long> dropped{0}; // logged-in sessions that lost their connection
};

enum class State { idle, connecting, verify, auth, authresp, online, leaving, closed };

// One session's connection.
struct Conn {
	int fd = -1;
	State state = State::idle;
	std::string id;
	uint32_t session = 0;
	ymsg::Decoder decoder;
	std::string out; // encoded output; the socket has taken it up to out_pos
	size_t out_pos = 0;
	bool watching_out = false;
	long sent = 0;     // messages queued
	long received = 0; // messages the scenario counted
	int port = -1;     // which of the ports the connection is to, while it has one
	bool placed = false; // it has connected once: from now on the balancer picks its port
	int failures = 0;  // login attempts in a row that failed, for the wait before the next
};

// The header status of a MESSAGE from the server: 0 or 1 when it relays one as it arrives, these otherwise.
constexpr uint32_t kMessageNotSent = 2;
constexpr uint32_t kMessageStored = 5; // offline messages delivered at login

inline bool relayed(const ymsg::Packet &p) { return p.service == ymsg::SVC_MESSAGE && (p.status == 0 || p.status == 1); }

// One thread's sessions on one epoll: it connects them, logs them in, buffers their output, and hands
// what arrives for a logged-in session to the scenario through the hooks at the end.
class Connections {
public:
	Connections(Wiring &w, const std::string &prefix, int first, int count);
	virtual ~Connections();
	Connections(const Connections &) = delete;
	Connections &operator=(const Connections &) = delete;

protected:
	// Logs every session in, at most `inflight` at a time; gives up after `timeout` seconds. gap > 0: the
	// second ends of the pairs (odd sessions) start that many seconds after the first ends logged in.
	void login(long inflight, double timeout, double gap = 0);
	// Connects and begins the login exchange.
	void start(Conn &c);
	// One pass over the ready descriptors; the timeout in ms (0 only polls).
	void poll(int timeout);
	void flush(Conn &c);
	size_t pending(const Conn &c) const { return c.out.size() - c.out_pos; }
	int index(const Conn &c) const { return static_cast<int>(&c - conns_.data()); }
	// Append a request to the output; flush sends it.
	void queue_message(Conn &from, std::string_view to, std::string_view text);
	void queue_keepalive(Conn &c);
	// Logs off. The session reads on until the server closes; then it is ready to start again, and left() says so.
	void log_off(Conn &c);
	// Resets the connection, as a crashed client or a lost link would; the session can start again.
	void reset(Conn &c);
	void drop(Conn &c);

	// What the scenario does with a logged-in session.
	virtual void arrived(Conn &, const ymsg::Packet &) {} // a packet for it
	virtual void after_read(Conn &) {}                    // the packets of one read are handled
	virtual void writable(Conn &) {}                      // its socket takes more again
	virtual void left(Conn &) {}                          // the server closed after its log-off
	// The connection broke, or could not be made; `why` says how. True when the scenario starts it again
	// later: then it is neither a failure nor a drop, and the session is ready to start.
	virtual bool broken(Conn &, const std::string & /*why*/) { return false; }

	std::vector<Conn> conns_;
	Wiring &wiring_;

private:
	void watch(Conn &c, bool out);
	void send(Conn &c, ymsg::Packet p);
	void lost(Conn &c, const std::string &why);
	void readable(Conn &c);
	void dispatch(Conn &c, const ymsg::Packet &p);
	void online(Conn &c, const ymsg::Packet &p);

	bool bind_source(Conn &c);
	// Closes the socket and tells the balancer.
	void close_fd(Conn &c);

	int ep_;
	int first_; // the number of the first session
	std::vector<char> buf_;
	ymsg::Packet pkt_;     // the packet read last
	ymsg::Packet message_; // the message written last
	long logins_done_ = 0; // sessions whose login ended either way
};

} // namespace load
