// The loop's connections coming in, from the listener or handed over by another process, and going to another
// process before they log in.
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "log.h"
#include "loop.h"

namespace ymsgd {

namespace {

constexpr int kAcceptsPerTurn = 1024;

} // namespace

void Loop::accept_all()
{
	for (int i = 0; i < kAcceptsPerTurn; ++i) {
		Accepted a;
		Listener::Result r = listener_.accept(a);
		if (r == Listener::Result::done)
			return;
		if (r == Listener::Result::accepted)
			add_conn(std::move(a), "");
	}
}

Conn *Loop::add_conn(Accepted a, const char *how)
{
	if (!counts_.admit(a.address)) {
		log_from(LogLevel::warn, a.address, "refused %s: too many connections from %s", a.peer.c_str(),
			 a.address.c_str());
		::close(a.fd);
		return nullptr;
	}
	auto c = std::make_unique<Conn>();
	Link &l = c->link;
	l.fd = a.fd;
	l.serial = ++serials_;
	l.born = l.last_rx = now_;
	l.peer = std::move(a.peer);
	l.address = std::move(a.address);
	epoll_event ev{};
	ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
	ev.data.ptr = c.get();
	if (epoll_ctl(epfd_, EPOLL_CTL_ADD, l.fd, &ev) != 0) {
		log_at(LogLevel::error, "epoll_ctl: %s", strerror(errno));
		::close(l.fd);
		counts_.refused(l.address);
		return nullptr;
	}
	l.decoder.limit(opt_.prelogin_packet);
	counts_.opened();
	if (by_fd_.size() <= static_cast<size_t>(l.fd))
		by_fd_.resize(static_cast<size_t>(l.fd) + 1024);
	logging_in_.push_back(c.get());
	by_activity_.push_back(c.get());
	log_from(LogLevel::info, l.address, "connect #%llu from %s%s", static_cast<unsigned long long>(l.serial),
		 l.peer.c_str(), how);
	Conn *added = c.get();
	by_fd_[static_cast<size_t>(l.fd)] = std::move(c);
	return added;
}

bool Loop::adopt(int fd, std::string_view input, std::string_view output)
{
	Accepted a;
	if (!describe_peer(fd, a)) {
		::close(fd);
		return false;
	}
	Conn *c = add_conn(std::move(a), ", handed over by another node");
	if (!c)
		return false;
	Link &l = c->link;
	l.handed = true;
	if (!output.empty()) {
		l.out.append(output);
		l.queued += output.size();
		mark_dirty(*c);
	}
	// What the client sent since waits in the socket: adding it to epoll reported that already.
	take_input(*c, input.data(), input.size());
	return true;
}

bool Loop::hand_over(Conn &c, const ymsg::Packet &current, const std::function<bool(const Handed &)> &give)
{
	Link &l = c.link;
	if (l.handed || l.closing || l.dead)
		return false;
	std::string input;
	if (!ymsg::encode(current, input))
		return false;
	input += l.decoder.pending();
	if (!give(Handed{l.fd, input, l.out}))
		return false;
	// The other node has its own descriptor of the socket: closing this one leaves the connection open.
	l.out.clear();
	close(c, "handed to another node");
	return true;
}

} // namespace ymsgd
