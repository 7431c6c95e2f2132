// The event loop: one thread, edge-triggered epoll, output written at the end of each turn.
#include "loop.h"

#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "link_output.h"
#include "log.h"

namespace ymsgd {

namespace {

constexpr size_t kReadChunk = 64 * 1024;
constexpr int kReadsPerTurn = 4;     // then other connections get their turn
constexpr size_t kKeepOutput = 1024; // output buffer capacity kept between writes
constexpr size_t kSendEarly = 64 * 1024;
constexpr int64_t kDrainMs = 10000;
// Few events a turn keep turns short: output waits for the end of its turn.
constexpr int kEventsPerTurn = 64;
// Past this a turn reads no more connections (they wait for the next), so that timers, the cluster's lease and
// Redis's answers keep their pace while a storm of logins or stored messages waits on the store.
constexpr int64_t kTurnBudgetNs = 20'000'000;
constexpr int64_t kSweepMs = 60000;
constexpr int64_t kTrimMs = 1000;

int64_t now_ns()
{
	timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

int64_t now_ms() { return now_ns() / 1000000; }

} // namespace

Loop::Loop(const ServeOptions &options, Protocol &protocol)
	: opt_(options), protocol_(protocol), counts_(options.prelogin_per_address, options.conns_per_address)
{
}

Loop::~Loop()
{
	for (const std::unique_ptr<Conn> &c : by_fd_)
		if (c)
			::close(c->link.fd);
	for (int fd : {epfd_, signal_fd_})
		if (fd >= 0)
			::close(fd);
}

void Loop::prepare()
{
	// Every connection is a descriptor: take all the system allows.
	rlimit rl;
	if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
		rl.rlim_cur = rl.rlim_max;
		setrlimit(RLIMIT_NOFILE, &rl);
	}
	if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
		counts_.fd_limit(static_cast<size_t>(rl.rlim_cur));
	// Grown in one go later, the table would stall a turn for as long as copying it takes; set aside, not
	// touched, it costs no memory until used.
	by_fd_.reserve(max_conns());
	// The same for the timers, one per connection: a heap grown past half a million stalled a turn ~27 ms.
	std::vector<Timer> timers;
	timers.reserve(max_conns());
	timers_ = decltype(timers_)(std::greater<>(), std::move(timers));
	signal(SIGPIPE, SIG_IGN);
	sigset_t mask;
	sigemptyset(&mask);
	sigaddset(&mask, SIGTERM);
	sigaddset(&mask, SIGINT);
	sigprocmask(SIG_BLOCK, &mask, nullptr);
	signal_fd_ = signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
}

std::optional<std::string> Loop::listen()
{
	std::optional<std::string> where = listener_.open(opt_.listen, opt_.port, opt_.reuse_port);
	if (!where)
		return where;
	epfd_ = epoll_create1(EPOLL_CLOEXEC);
	epoll_event ev{};
	ev.events = EPOLLIN;
	ev.data.ptr = &listen_tag_;
	if (epfd_ < 0 || signal_fd_ < 0 || epoll_ctl(epfd_, EPOLL_CTL_ADD, listener_.fd(), &ev) != 0) {
		fprintf(stderr, "ymsgd: cannot set up the event loop: %s\n", strerror(errno));
		return std::nullopt;
	}
	ev.data.ptr = &signal_tag_;
	epoll_ctl(epfd_, EPOLL_CTL_ADD, signal_fd_, &ev);
	return where;
}

void Loop::run()
{
	std::vector<epoll_event> events(kEventsPerTurn);
	now_ = now_ms();
	next_sweep_ = now_ + kSweepMs;
	load_.start(now_ns());
	while (!stop_) {
		int timeout = next_timeout();
		int n = epoll_wait(epfd_, events.data(), static_cast<int>(events.size()), timeout);
		if (n < 0 && errno != EINTR) {
			log_at(LogLevel::error, "epoll_wait: %s", strerror(errno));
			break;
		}
		int64_t work_start = now_ns();
		int64_t budget_end = work_start + kTurnBudgetNs;
		now_ = work_start / 1000000;
		for (int i = 0; i < n; ++i) {
			void *tag = events[i].data.ptr;
			if (tag == &listen_tag_) {
				accept_all();
			} else if (tag == &signal_tag_) {
				signalfd_siginfo si;
				while (read(signal_fd_, &si, sizeof si) == sizeof si)
					stop_ = true;
			} else if (!watches_.dispatch(tag, events[i].events)) {
				Conn &c = *static_cast<Conn *>(tag);
				if (c.link.dead)
					continue;
				if (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
					if (now_ns() < budget_end)
						read_conn(c);
					else
						read_later(c);
				}
				if (!c.link.dead && (events[i].events & EPOLLOUT) && !c.link.out.empty())
					mark_dirty(c);
			}
		}
		read_again(budget_end);
		run_timers();
		turn_end();
		load_.worked(work_start, now_ns());
	}
}

int Loop::next_timeout()
{
	if (!again_.empty() || !dirty_.empty() || !doomed_.empty())
		return 0;
	int64_t next = next_sweep_;
	if (Conn *c = logging_in_.front())
		next = std::min(next, c->link.born + login_timeout_ms());
	if (trim_pending_)
		next = std::min(next, next_trim_);
	if (Conn *c = by_activity_.front())
		next = std::min(next, c->link.last_rx + opt_.idle_timeout * int64_t{1000});
	if (!timers_.empty())
		next = std::min(next, timers_.top().at);
	for (const Tick &t : ticks_)
		next = std::min(next, t.next);
	next = std::min(next, wake_by_);
	int64_t now = now_ms();
	if (int due = log_due_ms(now); due >= 0)
		next = std::min(next, now + due);
	int64_t wait = next - now;
	return wait <= 0 ? 0 : static_cast<int>(std::min<int64_t>(wait, 60000));
}

void Loop::turn_end()
{
	process_doomed();
	protocol_.commit(); // nothing leaves the process before what it answers is stored
	flush_all();
	process_doomed();
	protocol_.commit(); // deletions of delivered offline messages
	std::erase_if(again_, [](Conn *c) { return c->link.dead; });
	std::erase_if(dirty_, [](Conn *c) { return c->link.dead; });
	graveyard_.clear();
	watches_.turn_end();
	give_back_memory();
	log_flush_due(now_ms());
}

// Freed connections leave their memory in the heap for reuse; after a crowd of them has
// gone, the system gets it back.
void Loop::give_back_memory()
{
	if (!trim_pending_ || now_ < next_trim_)
		return;
	malloc_trim(0);
	trim_pending_ = false;
	next_trim_ = now_ + kTrimMs;
}

// Connections that never log in must not keep others out once the descriptors run short.
int64_t Loop::login_timeout_ms() const
{
	int seconds = opt_.login_timeout;
	if (counts_.short_of_fds())
		seconds = std::min(seconds, opt_.busy_login_timeout);
	return seconds * int64_t{1000};
}

Conn *Loop::find(int fd, uint64_t serial)
{
	if (fd < 0 || static_cast<size_t>(fd) >= by_fd_.size())
		return nullptr;
	Conn *c = by_fd_[static_cast<size_t>(fd)].get();
	return c && c->link.serial == serial && !c->link.dead ? c : nullptr;
}

void Loop::read_conn(Conn &c)
{
	static char buf[kReadChunk];
	Link &l = c.link;
	for (int reads = 0; reads < kReadsPerTurn; ++reads) {
		ssize_t n = recv(l.fd, buf, sizeof buf, 0);
		if (n == 0) {
			close(c, l.closing ? "closed" : "closed by peer");
			return;
		}
		if (n < 0) {
			if (errno == EINTR) {
				--reads;
				continue;
			}
			if (errno != EAGAIN && errno != EWOULDBLOCK)
				close(c, strerror(errno));
			return;
		}
		// Under load the kernel would answer every small packet with an ACK of its own, costing as
		// much as relaying it; while busy, reads let it delay and merge them instead. Quiet servers
		// ACK at once, which keeps clients that use Nagle prompt.
		if (load_.busy()) {
			int zero = 0;
			setsockopt(l.fd, IPPROTO_TCP, TCP_QUICKACK, &zero, sizeof zero);
		}
		if (l.closing)
			continue; // its answer is out; what it still sends is dropped
		l.last_rx = now_;
		by_activity_.push_back(&c);
		take_input(c, buf, static_cast<size_t>(n));
		if (l.dead)
			return;
		l.decoder.shrink();
		if (static_cast<size_t>(n) < sizeof buf)
			return; // drained: the next data brings a new edge
	}
	read_later(c);
}

void Loop::take_input(Conn &c, const char *data, size_t size)
{
	Link &l = c.link;
	l.decoder.feed(data, size);
	for (;;) {
		ymsg::DecodeResult r = l.decoder.next(in_);
		if (r == ymsg::DecodeResult::need_more)
			return;
		if (r == ymsg::DecodeResult::error) {
			log_from(LogLevel::info, l.address, "decode error #%llu from %s: %s",
				 static_cast<unsigned long long>(l.serial), l.peer.c_str(), l.decoder.error().c_str());
			close(c, "protocol error");
			return;
		}
		protocol_.packet(c, in_);
		if (l.dead || l.closing)
			return;
	}
}

void Loop::run_timers()
{
	while (!timers_.empty() && timers_.top().at <= now_) {
		Timer t = timers_.top();
		timers_.pop();
		if (Conn *c = find(t.fd, t.serial))
			t.fn(*c);
	}
	int64_t login_ms = login_timeout_ms(), idle_ms = opt_.idle_timeout * int64_t{1000};
	while (Conn *c = logging_in_.front()) {
		if (c->link.born + login_ms > now_)
			break;
		close(*c, "login timeout");
	}
	while (Conn *c = by_activity_.front()) {
		if (c->link.last_rx + idle_ms > now_)
			break;
		close(*c, "idle timeout");
	}
	if (now_ >= next_sweep_) {
		protocol_.sweep(now_);
		next_sweep_ = now_ + kSweepMs;
	}
	run_ticks();
}

void Loop::run_ticks()
{
	if (wake_by_ <= now_)
		wake_by_ = INT64_MAX;
	for (size_t i = 0; i < ticks_.size(); ++i) {
		if (ticks_[i].next > now_)
			continue;
		ticks_[i].next = now_ + ticks_[i].period;
		std::function<void()> fn = ticks_[i].fn; // fn may add ticks
		fn();
	}
}

void Loop::every(int64_t ms, std::function<void()> fn) { ticks_.push_back({ms, now_, std::move(fn)}); }

bool Loop::watch(int fd, uint32_t events, std::function<void(uint32_t)> fn)
{
	return watches_.watch(epfd_, fd, events, std::move(fn));
}

void Loop::unwatch(int fd) { watches_.unwatch(epfd_, fd); }

void Loop::after(int64_t ms, Conn &c, std::function<void(Conn &)> fn)
{
	timers_.push({now_ + ms, c.link.fd, c.link.serial, std::move(fn)});
}

void Loop::process_doomed()
{
	while (!doomed_.empty()) {
		std::vector<Conn *> list;
		list.swap(doomed_);
		for (Conn *c : list)
			if (!c->link.dead)
				close(*c, c->link.doom);
	}
}

void Loop::flush_all()
{
	// Flushing can produce output (offline refills, departures), so a few rounds.
	for (int round = 0; round < 4 && !dirty_.empty(); ++round)
		for_each_taken(dirty_, &Link::dirty, &Loop::flush_conn);
}

// Empties list first, so that what fn adds to it waits for the next round.
void Loop::for_each_taken(std::vector<Conn *> &list, bool Link::*mark, void (Loop::*fn)(Conn &))
{
	std::vector<Conn *> taken;
	taken.swap(list);
	for (Conn *c : taken) {
		c->link.*mark = false;
		if (!c->link.dead)
			(this->*fn)(*c);
	}
}

void Loop::read_later(Conn &c)
{
	if (!c.link.again) {
		c.link.again = true;
		again_.push_back(&c);
	}
}

void Loop::read_again(int64_t budget_end)
{
	std::vector<Conn *> taken;
	taken.swap(again_);
	size_t i = 0;
	for (; i < taken.size() && now_ns() < budget_end; ++i) {
		Conn *c = taken[i];
		c->link.again = false;
		if (!c->link.dead)
			read_conn(*c);
	}
	// What the budget left goes first next turn, ahead of what this turn added.
	again_.insert(again_.begin(), taken.begin() + static_cast<std::ptrdiff_t>(i), taken.end());
}

void Loop::flush_conn(Conn &c)
{
	Link &l = c.link;
	size_t done = 0;
	while (done < l.out.size()) {
		ssize_t n = send(l.fd, l.out.data() + done, l.out.size() - done, MSG_NOSIGNAL);
		if (n > 0) {
			done += static_cast<size_t>(n);
		} else if (n < 0 && errno == EINTR) {
			continue;
		} else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
			break; // EPOLLOUT tells when there is room again
		} else {
			close(c, n < 0 ? strerror(errno) : "write failed");
			return;
		}
	}
	sent(l, done);
	if (l.out.empty() && l.out.capacity() > kKeepOutput)
		std::string().swap(l.out);
	protocol_.flushed(c);
	if (l.closing && l.out.empty() && !l.draining) {
		// Half-close and read until the peer closes, so that the answer is not lost to a reset.
		shutdown(l.fd, SHUT_WR);
		l.draining = true;
	}
}

template <class Encode> bool Loop::queue_with(Conn &c, size_t payload, Encode encode)
{
	Link &l = c.link;
	if (l.dead || l.doom || l.closing)
		return false;
	size_t before = l.out.size();
	if (!encode(l.out)) {
		log_at(LogLevel::warn, "dropped a packet of %zu bytes for #%llu: too long", payload,
		       static_cast<unsigned long long>(l.serial));
		return false;
	}
	l.queued += l.out.size() - before;
	mark_dirty(c);
	if (l.out.size() >= kSendEarly && !protocol_.storing())
		send_early(c);
	if (held(l) > opt_.output_cap)
		doom(c, "output cap exceeded");
	return true;
}

bool Loop::queue(Conn &c, const ymsg::Packet &p)
{
	return queue_with(c, p.payload().size(), [&p](std::string &out) { return ymsg::encode(p, out); });
}

bool Loop::queue(Conn &c, uint16_t service, uint32_t status, std::span<const ymsg::KeyValue> fields)
{
	return queue_with(c, ymsg::payload_size(fields), [&](std::string &out) {
		return ymsg::encode(out, service, status, c.session.sid, fields);
	});
}

bool Loop::queue_encoded(Conn &c, std::string_view packet, std::span<const ymsg::KeyValue> more)
{
	size_t payload = packet.size() - std::min(packet.size(), ymsg::kHeaderSize) + ymsg::payload_size(more);
	return queue_with(c, payload, [&](std::string &out) {
		size_t at = out.size();
		if (!ymsg::append_packet(out, packet, more))
			return false;
		ymsg::set_session_id(out.data() + at, c.session.sid);
		return true;
	});
}

size_t Loop::room(const Conn &c) const { return ymsgd::room(c.link, opt_.output_cap); }

uint64_t Loop::acked(const Conn &c) const { return ymsgd::acked(c.link); }

// A flood for one connection leaves in pieces while its turn goes on, instead of piling up
// until the turn ends: the recipient starts sooner and the buffer stays small. Errors and the
// rest wait for the turn's flush, which also settles offline deliveries by the bytes written.
void Loop::send_early(Conn &c)
{
	Link &l = c.link;
	ssize_t n = send(l.fd, l.out.data(), l.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
	if (n > 0)
		sent(l, static_cast<size_t>(n));
}

void Loop::mark_dirty(Conn &c)
{
	if (!c.link.dirty) {
		c.link.dirty = true;
		dirty_.push_back(&c);
	}
}

void Loop::doom(Conn &c, const char *why)
{
	if (!c.link.doom && !c.link.dead) {
		c.link.doom = why;
		doomed_.push_back(&c);
	}
}

void Loop::close(Conn &c, const char *why)
{
	Link &l = c.link;
	if (l.dead)
		return;
	if (!l.closing) {
		protocol_.ended(c, why);
		logging_in_.remove(&c);
		by_activity_.remove(&c);
	}
	l.dead = true;
	counts_.closed(l.address, l.before_login);
	trim_pending_ = true;
	log_from(LogLevel::info, l.address, "close #%llu %s: %s", static_cast<unsigned long long>(l.serial),
		 l.peer.c_str(), why);
	epoll_ctl(epfd_, EPOLL_CTL_DEL, l.fd, nullptr);
	::close(l.fd);
	graveyard_.push_back(std::move(by_fd_[static_cast<size_t>(l.fd)]));
}

void Loop::logged_in(Conn &c)
{
	Link &l = c.link;
	logging_in_.remove(&c);
	counts_.logged_in(l.address);
	l.before_login = false;
	l.decoder.limit(ymsg::kHeaderSize + ymsg::kMaxPayload);
}

void Loop::close_after_flush(Conn &c, const char *why)
{
	c.link.closing = true; // before the session ends, so that it knows output is still on its way
	protocol_.ended(c, why);
	logging_in_.remove(&c);
	by_activity_.remove(&c);
	mark_dirty(c);
	// A peer that reads nothing must not hold the connection open.
	after(kDrainMs, c, [this](Conn &d) { close(d, "closed"); });
}

} // namespace ymsgd
