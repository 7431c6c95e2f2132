// The listening socket: binding the address, and accepting even when descriptors run out.
#pragma once

#include <optional>
#include <string>

namespace ymsgd {

struct Accepted {
	int fd = -1;
	std::string peer;    // address:port, for the log
	std::string address; // the throttle's key: the IPv4 address, or the /64 of an IPv6 one
};

class Listener {
public:
	Listener() = default;
	Listener(const Listener &) = delete;
	Listener &operator=(const Listener &) = delete;
	~Listener();

	// Binds and listens; where it listens as "host:port", or nullopt after a message on stderr.
	std::optional<std::string> open(const std::string &listen, int port);
	int fd() const { return fd_; }

	enum class Result { accepted, retry, done };
	// One waiting connection, non-blocking with TCP_NODELAY set. retry: none this time but
	// another may wait; done: nobody waits, or accepting failed (logged).
	Result accept(Accepted &out);

private:
	int fd_ = -1;
	int spare_fd_ = -1;
};

} // namespace ymsgd
