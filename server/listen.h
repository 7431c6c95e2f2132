// The listening socket: binding the address, accepting even when descriptors run out, and per-address limits.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>

namespace ymsgd {

struct Accepted {
	int fd = -1;
	std::string peer;    // address:port, for the log
	std::string address; // the throttle's key: the IPv4 address, or the /64 of an IPv6 one
};

// A connected TCP socket's peer, named as accept names it; false when fd is not one.
bool describe_peer(int fd, Accepted &out);

class Listener {
public:
	Listener() = default;
	Listener(const Listener &) = delete;
	Listener &operator=(const Listener &) = delete;
	~Listener();

	// Binds and listens; where it listens as "host:port", or nullopt after a message on stderr.
	std::optional<std::string> open(const std::string &listen, int port, bool reuse_port = false);
	int fd() const { return fd_; }

	enum class Result { accepted, retry, done };
	// One waiting connection, non-blocking with TCP_NODELAY set. retry: none this time but
	// another may wait; done: nobody waits, or accepting failed (logged).
	Result accept(Accepted &out);

private:
	int fd_ = -1;
	int spare_fd_ = -1;
};

// How many connections each address holds, and how many of them have not logged in, so that
// one address cannot take every descriptor.
class AddressCounts {
public:
	AddressCounts(size_t max_prelogin, size_t max_total) : max_prelogin_(max_prelogin), max_total_(max_total) {}
	// Counts a new connection; false, counting nothing, when it would pass a limit.
	bool admit(const std::string &address);
	void logged_in(const std::string &address);
	// before_login: it closed without having logged in.
	void closed(const std::string &address, bool before_login);
	size_t addresses() const { return counts_.size(); }

private:
	struct Count {
		size_t prelogin = 0, total = 0;
	};
	size_t max_prelogin_, max_total_;
	std::unordered_map<std::string, Count> counts_;
};

} // namespace ymsgd
