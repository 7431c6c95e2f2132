// The load generator's side of the protocol: connections on one epoll, the login exchange, the requests it sends.
#include "wire.h"

#include "keys.h"
#include "options.h"
#include "proc.h"
#include "requests.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace load {
namespace {

void append(Conn &c, ymsg::Packet &p)
{
	p.session_id = c.session;
	ymsg::encode(p, c.out);
}

} // namespace

Connections::Connections(Wiring &w, const std::string &prefix, int first, int count) : wiring_(w), first_(first)
{
	conns_.resize(count);
	for (int i = 0; i < count; ++i)
		conns_[i].id = account(prefix, first + i);
	ep_ = epoll_create1(EPOLL_CLOEXEC);
	if (ep_ < 0) {
		std::perror("epoll_create1");
		std::exit(1);
	}
	buf_.resize(256 * 1024);
}

Connections::~Connections()
{
	for (Conn &c : conns_)
		if (c.fd >= 0)
			::close(c.fd);
	::close(ep_);
}

void Connections::login(long inflight, double timeout, double gap)
{
	int64_t deadline = now_ns() + static_cast<int64_t>(timeout * 1e9);
	// With a gap the first end of every pair (the even sessions) logs in first and the second end after, as
	// users who log in over a day find their buddies online.
	std::vector<size_t> order;
	for (size_t i = 0; i < conns_.size(); ++i)
		if (gap <= 0 || i % 2 == 0)
			order.push_back(i);
	const long first_wave = static_cast<long>(order.size());
	for (size_t i = 1; gap > 0 && i < conns_.size(); i += 2)
		order.push_back(i);
	int64_t second_wave_at = gap > 0 ? INT64_MAX : 0;
	size_t started = 0;
	long total = static_cast<long>(conns_.size());
	while (logins_done_ < total) {
		if (second_wave_at == INT64_MAX && logins_done_ >= first_wave)
			second_wave_at = now_ns() + static_cast<int64_t>(gap * 1e9);
		while (started < order.size() && static_cast<long>(started) - logins_done_ < inflight &&
		       (static_cast<long>(started) < first_wave || now_ns() >= second_wave_at))
			start(conns_[order[started++]]);
		poll(10);
		if (now_ns() > deadline) {
			wiring_.problems.note("gave up waiting for logins");
			break;
		}
	}
}

void Connections::start(Conn &c)
{
	c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
	if (c.fd < 0) {
		lost(c, std::string("socket: ") + std::strerror(errno));
		return;
	}
	int one = 1;
	setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
	// The first logins spread by number, so that most messages cross nodes; later ones go where a balancer
	// in front of the nodes would send them.
	Balancer &b = wiring_.balancer;
	c.port = static_cast<int>(c.placed ? b.pick(now_ns()) : static_cast<size_t>(first_ + index(c)) % b.size());
	c.placed = true;
	b.opened(static_cast<size_t>(c.port));
	if (!bind_source(c))
		return;
	const sockaddr_in &to = wiring_.addrs[static_cast<size_t>(c.port)];
	if (::connect(c.fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0 &&
	    errno != EINPROGRESS) {
		lost(c, std::string("connect: ") + std::strerror(errno));
		return;
	}
	epoll_event ev{};
	ev.events = EPOLLIN | EPOLLOUT;
	ev.data.u32 = static_cast<uint32_t>(index(c));
	epoll_ctl(ep_, EPOLL_CTL_ADD, c.fd, &ev);
	c.watching_out = true;
	c.state = State::connecting;
	send(c, ymsg::request::verify());
}

// One source address has about 28,000 ephemeral ports towards one server port; more sessions take more addresses.
// The port is picked at connect, so that it only has to be unique towards the server.
bool Connections::bind_source(Conn &c)
{
	if (wiring_.sources == 0)
		return true;
	int one = 1;
	setsockopt(c.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
	sockaddr_in from{};
	from.sin_family = AF_INET;
	from.sin_addr.s_addr = htonl((127u << 24) + 2 + static_cast<uint32_t>((first_ + index(c)) % wiring_.sources));
	if (::bind(c.fd, reinterpret_cast<const sockaddr *>(&from), sizeof from) == 0)
		return true;
	lost(c, std::string("bind: ") + std::strerror(errno));
	return false;
}

void Connections::poll(int timeout)
{
	epoll_event evs[256];
	int n = epoll_wait(ep_, evs, 256, timeout);
	for (int i = 0; i < n; ++i) {
		Conn &c = conns_[evs[i].data.u32];
		if (c.state == State::closed)
			continue;
		if (c.state == State::connecting && (evs[i].events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
			int err = 0;
			socklen_t len = sizeof err;
			getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
			if (err != 0) {
				lost(c, std::string("connect: ") + std::strerror(err));
				continue;
			}
			c.state = State::verify;
		}
		if (evs[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP))
			readable(c);
		if (c.state == State::connecting) // a new connection in place of the one just closed
			continue;
		if (c.state != State::closed && (evs[i].events & EPOLLOUT)) {
			flush(c);
			if (c.state == State::online)
				writable(c);
		}
	}
}

void Connections::flush(Conn &c)
{
	while (c.out_pos < c.out.size()) {
		ssize_t n = ::send(c.fd, c.out.data() + c.out_pos, c.out.size() - c.out_pos, MSG_NOSIGNAL);
		if (n > 0) {
			c.out_pos += static_cast<size_t>(n);
			continue;
		}
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
			if (!c.watching_out)
				watch(c, true);
			return;
		}
		lost(c, std::string("send: ") + std::strerror(errno));
		return;
	}
	c.out.clear();
	c.out_pos = 0;
	if (c.watching_out)
		watch(c, false);
}

void Connections::queue_message(Conn &from, std::string_view to, std::string_view text)
{
	ymsg::request::message(message_, from.id, to, text, true);
	append(from, message_);
	++from.sent;
}

void Connections::queue_keepalive(Conn &c)
{
	ymsg::Packet p = ymsg::request::keepalive(c.id);
	append(c, p);
}

void Connections::log_off(Conn &c)
{
	c.state = State::leaving;
	send(c, ymsg::request::logoff());
}

// Closes c's socket and leaves c as a fresh connection that a later login starts afresh.
void Connections::reset(Conn &c)
{
	close_fd(c);
	c.decoder = ymsg::Decoder();
	c.out.clear();
	c.out_pos = 0;
	c.session = 0;
	c.watching_out = false;
	c.state = State::idle;
}

void Connections::close_fd(Conn &c)
{
	if (c.fd >= 0)
		::close(c.fd);
	c.fd = -1;
	if (c.port >= 0)
		wiring_.balancer.closed(static_cast<size_t>(c.port));
	c.port = -1;
}

void Connections::drop(Conn &c)
{
	linger hard{1, 0};
	setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
	reset(c);
}

void Connections::watch(Conn &c, bool out)
{
	epoll_event ev{};
	ev.events = out ? EPOLLIN | EPOLLOUT : EPOLLIN;
	ev.data.u32 = static_cast<uint32_t>(index(c));
	if (epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev) != 0)
		wiring_.problems.note(std::string("epoll_ctl: ") + std::strerror(errno));
	c.watching_out = out;
}

// Queues and sends at once, except while connecting: then the output waits for the connection.
void Connections::send(Conn &c, ymsg::Packet p)
{
	append(c, p);
	if (c.state != State::connecting)
		flush(c);
}

void Connections::lost(Conn &c, const std::string &why)
{
	if (c.state == State::closed)
		return;
	bool logging_in = c.state != State::online && c.state != State::leaving;
	if (logging_in && c.port >= 0)
		wiring_.balancer.failed(static_cast<size_t>(c.port), now_ns());
	if (c.fd >= 0 && broken(c, why)) {
		reset(c);
		return;
	}
	wiring_.problems.note(why);
	close_fd(c);
	c.state = State::closed;
	if (logging_in) {
		wiring_.failed.fetch_add(1);
		++logins_done_;
	} else {
		wiring_.dropped.fetch_add(1);
	}
}

void Connections::readable(Conn &c)
{
	ssize_t n = ::recv(c.fd, buf_.data(), buf_.size(), 0);
	if (n == 0 && c.state == State::leaving) { // the log-off is done: a later login starts afresh
		reset(c);
		left(c);
		return;
	}
	if (n == 0) {
		lost(c, "the server closed a connection" +
			    std::string(c.state == State::online ? " of a logged-in session" : " during login"));
		return;
	}
	if (n < 0) {
		if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
			lost(c, std::string("recv: ") + std::strerror(errno));
		return;
	}
	c.decoder.feed(buf_.data(), static_cast<size_t>(n));
	ymsg::DecodeResult r = ymsg::DecodeResult::need_more;
	while (c.state != State::closed && (r = c.decoder.next(pkt_)) == ymsg::DecodeResult::ok)
		dispatch(c, pkt_);
	if (c.state != State::closed && r == ymsg::DecodeResult::error)
		lost(c, "undecodable input from the server: " + c.decoder.error());
	else if (c.state != State::closed)
		c.decoder.shrink();
	after_read(c);
}

// The login exchange: VERIFY, AUTH with the challenge, AUTHRESP with its answers; the buddy list or
// LOGON says the session is in.
void Connections::dispatch(Conn &c, const ymsg::Packet &p)
{
	switch (c.state) {
	case State::verify:
		if (p.service == ymsg::SVC_VERIFY) {
			c.state = State::auth;
			send(c, ymsg::request::auth(c.id));
		}
		return;
	case State::auth:
		if (p.service == ymsg::SVC_AUTH) {
			c.session = p.session_id;
			auto resp = ymsg::challenge_responses(c.id, wiring_.hashes, p.get(ymsg::kChallenge));
			if (!resp) {
				lost(c, "a challenge too short to answer");
				return;
			}
			c.state = State::authresp;
			send(c, ymsg::request::login_answer(c.id, *resp, ymsg::request::kAvailable, "ymsg_load"));
		}
		return;
	case State::authresp:
		if (p.service == ymsg::SVC_AUTHRESP && p.signed_status() == -1) {
			lost(c, "login refused with code " + std::string(p.get(ymsg::kCode, "?")));
			return;
		}
		if (p.service == ymsg::SVC_LIST || p.service == ymsg::SVC_LOGON) {
			c.state = State::online;
			c.failures = 0;
			wiring_.logged_in.fetch_add(1, std::memory_order_relaxed);
			++logins_done_;
		}
		return;
	case State::online:
	case State::leaving: // what the server sent before it took the log-off
		online(c, p);
		return;
	default:
		return;
	}
}

// What any scenario would report is noted here; the rest is the scenario's.
void Connections::online(Conn &c, const ymsg::Packet &p)
{
	if (p.service == ymsg::SVC_LOGOFF && p.signed_status() == -1) {
		wiring_.problems.note("a session was logged in elsewhere");
		return;
	}
	// The scenarios that count bounces see them too.
	if (p.service == ymsg::SVC_MESSAGE && p.status == kMessageNotSent)
		wiring_.problems.note("the server answered: message did not get sent");
	arrived(c, p);
}

} // namespace load
