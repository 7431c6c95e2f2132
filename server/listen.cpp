// The listening socket: the listen address, bind and listen, accepting with a spare descriptor, per-address counts.
#include "listen.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "log.h"
#include "server.h"

namespace ymsgd {

namespace {

// Gives -1 on failure, which accept takes as having no spare.
int open_spare() { return open("/dev/null", O_RDONLY | O_CLOEXEC); }

} // namespace

// Takes literal addresses and "localhost" only, without a name lookup. "[::1]" becomes "::1" with
// v6 true. On false, numeric and v6 are left as they were.
bool parse_listen_address(const std::string &text, std::string &numeric, bool &v6)
{
	std::string t = text;
	if (t == "localhost")
		t = "127.0.0.1";
	if (t.size() > 2 && t.front() == '[' && t.back() == ']')
		t = t.substr(1, t.size() - 2);
	unsigned char buf[sizeof(in6_addr)];
	if (inet_pton(AF_INET, t.c_str(), buf) == 1) {
		numeric = t;
		v6 = false;
		return true;
	}
	if (inet_pton(AF_INET6, t.c_str(), buf) == 1) {
		numeric = t;
		v6 = true;
		return true;
	}
	return false;
}

Listener::~Listener()
{
	for (int fd : {fd_, spare_fd_})
		if (fd >= 0)
			::close(fd);
}

std::optional<std::string> Listener::open(const std::string &listen, int port, bool reuse_port)
{
	std::string numeric;
	bool v6 = false;
	if (!parse_listen_address(listen, numeric, v6)) {
		fprintf(stderr, "ymsgd: bad listen address %s\n", listen.c_str());
		return std::nullopt;
	}
	// Large enough for either family; the branches fill it in and len tells bind how much of it
	// counts.
	sockaddr_storage ss{};
	socklen_t len;
	if (v6) {
		auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
		a->sin6_family = AF_INET6;
		a->sin6_port = htons(static_cast<uint16_t>(port));
		inet_pton(AF_INET6, numeric.c_str(), &a->sin6_addr);
		len = sizeof *a;
	} else {
		auto *a = reinterpret_cast<sockaddr_in *>(&ss);
		a->sin_family = AF_INET;
		a->sin_port = htons(static_cast<uint16_t>(port));
		inet_pton(AF_INET, numeric.c_str(), &a->sin_addr);
		len = sizeof *a;
	}
	fd_ = socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
	int one = 1;
	// With reuse_port several processes of the same user share the port and the kernel spreads the connections.
	if (fd_ < 0 || setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
	    (reuse_port && setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) ||
	    bind(fd_, reinterpret_cast<sockaddr *>(&ss), len) != 0 || ::listen(fd_, 65535) != 0) {
		fprintf(stderr, "ymsgd: cannot listen on %s:%d: %s\n", listen.c_str(), port, strerror(errno));
		return std::nullopt;
	}
	// The port is read back from the socket, because with port 0 the kernel picks one.
	len = sizeof ss;
	getsockname(fd_, reinterpret_cast<sockaddr *>(&ss), &len);
	int bound = ntohs(v6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
			     : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
	// Kept for the moment the descriptors run out: closing it lets one waiting client be refused.
	spare_fd_ = open_spare();
	return (v6 ? "[" + numeric + "]" : numeric) + ":" + std::to_string(bound);
}

namespace {

// The peer's address for the log and the key its limits count under.
void name_peer(const sockaddr_storage &ss, Accepted &out)
{
	char host[INET6_ADDRSTRLEN] = "?";
	int port = 0;
	if (ss.ss_family == AF_INET6) {
		auto *a = reinterpret_cast<const sockaddr_in6 *>(&ss);
		inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
		port = ntohs(a->sin6_port);
		// One IPv6 user holds a whole /64.
		char net[INET6_ADDRSTRLEN];
		// The lower 64 bits are cleared, so 2001:db8:1:2:3::9 counts under "2001:db8:1:2::" while
		// the log still names the full host.
		in6_addr prefix = a->sin6_addr;
		memset(prefix.s6_addr + 8, 0, 8);
		inet_ntop(AF_INET6, &prefix, net, sizeof net);
		out.address = net;
		out.peer = std::string("[") + host + "]:" + std::to_string(port);
	} else {
		auto *a = reinterpret_cast<const sockaddr_in *>(&ss);
		inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
		port = ntohs(a->sin_port);
		out.address = host;
		out.peer = std::string(host) + ":" + std::to_string(port);
	}
}

} // namespace

// Takes one connection per call, so the caller repeats it until done. Only accepted fills out, and
// the new descriptor is then the caller's.
Listener::Result Listener::accept(Accepted &out)
{
	sockaddr_storage ss;
	socklen_t len = sizeof ss;
	int fd = accept4(fd_, reinterpret_cast<sockaddr *>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
	if (fd < 0) {
		// Interrupted, or the client left while queued: neither says whether another one waits.
		if (errno == EINTR || errno == ECONNABORTED)
			return Result::retry;
		// The process limit or the system-wide one is reached.
		if ((errno == EMFILE || errno == ENFILE) && spare_fd_ >= 0) {
			// Without a free descriptor accept fails even when nobody waits: giving up the
			// spare one tells the two cases apart, and refuses whoever does wait.
			::close(spare_fd_);
			int refused = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
			if (refused >= 0)
				::close(refused);
			// Reopened at once, with the refused connection's descriptor just given back, so that
			// the next shortage finds a spare again.
			spare_fd_ = open_spare();
			// Nobody was waiting after all; retry here would make the caller spin for as long as
			// descriptors are short.
			if (refused < 0)
				return Result::done;
			log_from(LogLevel::warn, "unaccepted connections", "refused a connection: out of descriptors");
			return Result::retry;
		}
		if (errno != EAGAIN && errno != EWOULDBLOCK)
			log_at(LogLevel::error, "accept: %s", strerror(errno));
		return Result::done;
	}
	int one = 1;
	// The result is ignored: without the option the connection still works, only small writes may
	// be delayed.
	setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
	out.fd = fd;
	name_peer(ss, out);
	return Result::accepted;
}

// Fills out for a socket that did not come through accept, using the same naming so that its
// limits count under the same key. On false, out is unchanged. The descriptor is never closed
// here.
bool describe_peer(int fd, Accepted &out)
{
	sockaddr_storage ss;
	socklen_t len = sizeof ss;
	if (getpeername(fd, reinterpret_cast<sockaddr *>(&ss), &len) != 0 ||
	    (ss.ss_family != AF_INET && ss.ss_family != AF_INET6))
		return false;
	out.fd = fd;
	name_peer(ss, out);
	return true;
}

// With limits of 2 before login and 3 in all, a third connection is refused while two have not
// logged in. Once one of them logs in, prelogin is 1 and total 2, so it is admitted.
bool AddressCounts::admit(const std::string &address)
{
	Count &n = counts_[address];
	if (n.prelogin >= max_prelogin_ || n.total >= max_total_) {
		// The lookup above creates a missing entry; a refusal that finds it empty removes it
		// again, so refused addresses do not pile up.
		if (n.total == 0)
			counts_.erase(address);
		return false;
	}
	++n.prelogin;
	++n.total;
	return true;
}

// Frees a place among those before login; total stays, as the connection is still open.
void AddressCounts::logged_in(const std::string &address)
{
	auto it = counts_.find(address);
	if (it != counts_.end() && it->second.prelogin > 0)
		--it->second.prelogin;
}

// Undoes one admit. before_login must tell whether logged_in was called for this connection, or
// prelogin would be lowered twice or not at all.
void AddressCounts::closed(const std::string &address, bool before_login)
{
	auto it = counts_.find(address);
	if (it == counts_.end())
		return;
	if (before_login && it->second.prelogin > 0)
		--it->second.prelogin;
	// The last connection takes the entry with it, so the table holds only addresses with
	// something open.
	if (it->second.total <= 1)
		counts_.erase(it);
	else
		--it->second.total;
}

} // namespace ymsgd
