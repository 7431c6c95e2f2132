// The ymsgd event loop: connections, login, presence fan-out, relay and offline delivery.
#include "server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <queue>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "auth.h"
#include "log.h"
#include "names.h"
#include "packet.h"
#include "replies.h"
#include "store.h"
#include "throttle.h"

namespace ymsgd {

namespace {

using ymsg::Packet;

constexpr uint32_t kInvisible = 12;
constexpr uint32_t kFailStatus = 0xFFFFFFFF;
constexpr size_t kMaxStatusText = 255;
constexpr size_t kReadChunk = 64 * 1024;
constexpr int kReadsPerTurn = 4;      // then other connections get their turn
constexpr size_t kKeepOutput = 1024;  // output buffer capacity kept between writes
constexpr size_t kSendEarly = 64 * 1024;
constexpr size_t kOfflineRefill = 64 * 1024;
constexpr int kOfflineBatch = 256;
constexpr int64_t kDrainMs = 10000;
constexpr int kAcceptsPerTurn = 1024;
// Few events a turn keep turns short: output waits for the end of its turn.
constexpr int kEventsPerTurn = 64;
constexpr int64_t kLoadWindowNs = 100 * 1000000;
constexpr int64_t kThrottleSweepMs = 60000;
constexpr int kBusyMs = 2000;

int64_t now_ns()
{
	timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

int64_t now_ms() { return now_ns() / 1000000; }

// Random bytes for session ids and cookies, fetched in blocks.
class RandomPool {
public:
	void fill(unsigned char *out, size_t n)
	{
		while (n--) {
			if (pos_ == sizeof buf_)
				refill();
			*out++ = buf_[pos_++];
		}
	}
	uint32_t u32()
	{
		unsigned char b[4];
		fill(b, 4);
		return static_cast<uint32_t>(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3];
	}
	std::string y64(size_t bytes)
	{
		unsigned char b[32];
		fill(b, std::min(bytes, sizeof b));
		return ymsg::y64_encode(b, std::min(bytes, sizeof b));
	}

private:
	void refill()
	{
		ymsg::random_bytes(buf_, sizeof buf_);
		pos_ = 0;
	}
	unsigned char buf_[1024];
	size_t pos_ = sizeof buf_;
};

struct Conn;

struct Hook {
	Conn *prev = nullptr;
	Conn *next = nullptr;
	bool linked = false;
};

enum class Phase { fresh, challenged, failing, online, closing };

struct Conn {
	int fd = -1;
	uint64_t serial = 0;
	Phase phase = Phase::fresh;
	ymsg::Decoder decoder;
	std::string out;
	uint64_t queued = 0;  // bytes ever queued
	uint64_t written = 0; // bytes ever written to the socket
	uint64_t exempt_to = 0; // the login burst, up to this offset, is outside the output cap
	std::string peer;     // address:port, for the log
	std::string address;  // the throttle's key
	std::string auth_id;  // the id of AUTH, when valid
	std::string challenge;
	std::string id, id_lc; // once logged in
	uint32_t sid = 0;
	uint32_t state = 0;
	std::string text;
	bool away = false;
	int fail_code = 0;
	// Offline delivery: rows after cursor still wait; acks are (output offset, last row id).
	bool offline_more = false;
	int64_t offline_cursor = 0;
	std::vector<std::pair<uint64_t, int64_t>> acks;
	int64_t last_rx = 0;
	int64_t born = 0;
	Hook login_hook, idle_hook;
	const char *doom = nullptr; // set when the connection must close at the end of the turn
	bool dirty = false, again = false, dead = false, uncommitted = false, replaced = false, draining = false;

	bool visible() const { return state != kInvisible; }
};

// An intrusive list in arrival order: moving to the back is O(1), the front is the oldest.
class ConnList {
public:
	explicit ConnList(Hook Conn::*hook) : hook_(hook) {}
	Conn *front() const { return head_; }
	void push_back(Conn *c)
	{
		Hook &h = c->*hook_;
		if (h.linked)
			remove(c);
		h.prev = tail_;
		h.next = nullptr;
		h.linked = true;
		if (tail_)
			(tail_->*hook_).next = c;
		else
			head_ = c;
		tail_ = c;
	}
	void remove(Conn *c)
	{
		Hook &h = c->*hook_;
		if (!h.linked)
			return;
		if (h.prev)
			(h.prev->*hook_).next = h.next;
		else
			head_ = h.next;
		if (h.next)
			(h.next->*hook_).prev = h.prev;
		else
			tail_ = h.prev;
		h = Hook{};
	}

private:
	Hook Conn::*hook_;
	Conn *head_ = nullptr;
	Conn *tail_ = nullptr;
};

struct SvHash {
	using is_transparent = void;
	size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <class V> using IdMap = std::unordered_map<std::string, V, SvHash, std::equal_to<>>;

struct Timer {
	int64_t at;
	int fd;
	uint64_t serial;
	enum Kind { fail_answer, drain_end } kind;
	bool operator>(const Timer &o) const { return at > o.at; }
};

// A stored offline message not yet committed, so that a failed commit can bounce it.
struct PendingOffline {
	int fd;
	uint64_t serial;
	std::string to, text;
};

bool parse_u32(std::string_view s, uint32_t &v)
{
	auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
	return !s.empty() && ec == std::errc() && end == s.data() + s.size();
}

bool same_secret(std::string_view a, std::string_view b)
{
	return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

const char *state_name(uint32_t s)
{
	switch (s) {
	case 0: return "available";
	case kInvisible: return "invisible";
	case 99: return "custom";
	case 999: return "idle";
	default: return "away";
	}
}

class Server {
public:
	explicit Server(const ServeOptions &o) : opt_(o) {}
	~Server();
	int run();

private:
	bool setup();
	void turn_end();
	int next_timeout();
	void accept_all();
	void read_conn(Conn *c);
	void run_timers();
	void flush_all();
	void flush_conn(Conn *c);
	void process_doomed();
	void commit_now();

	Conn *conn_of(int fd, uint64_t serial)
	{
		if (fd < 0 || static_cast<size_t>(fd) >= by_fd_.size())
			return nullptr;
		Conn *c = by_fd_[static_cast<size_t>(fd)];
		return c && c->serial == serial && !c->dead ? c : nullptr;
	}
	Conn *online(std::string_view id_lc)
	{
		auto it = online_.find(id_lc);
		return it == online_.end() ? nullptr : it->second;
	}
	const std::string *bot(std::string_view id_lc)
	{
		auto it = bots_.find(id_lc);
		return it == bots_.end() ? nullptr : &it->second;
	}

	// output
	Packet &fresh(uint16_t service, uint32_t status, uint32_t sid);
	bool queue(Conn *c, const Packet &p);
	void send_early(Conn *c);
	void mark_dirty(Conn *c)
	{
		if (!c->dirty) {
			c->dirty = true;
			dirty_.push_back(c);
		}
	}
	void doom(Conn *c, const char *why)
	{
		if (!c->doom && !c->dead) {
			c->doom = why;
			doomed_.push_back(c);
		}
	}

	// ends
	void end_session(Conn *c, const char *why);
	void close_conn(Conn *c, const char *why);
	void close_after_flush(Conn *c, const char *why);

	// protocol
	void handle(Conn *c, const Packet &p);
	void handle_prelogin(Conn *c, const Packet &p);
	void on_authresp(Conn *c, const Packet &p);
	void fail_login(Conn *c, int code, std::string_view id, std::string_view account_lc, const char *why,
			bool counted = true);
	void send_failure(Conn *c);
	void login(Conn *c, const Account &a, uint32_t initial);
	void send_list(Conn *c, const std::vector<ListRow> &rows);
	void send_presence_list(Conn *c, const std::vector<ListRow> &rows);
	void pump_offline(Conn *c);
	bool presence_of(std::string_view id_lc, Presence &out);
	Presence presence(const Conn *c) const { return {c->id, c->state, c->text, c->away, c->sid}; }
	std::vector<Conn *> watchers(const Conn *c);
	void fan_logon(Conn *c);
	void fan_logoff(Conn *c);
	void fan_change(Conn *c, bool back);
	void on_message(Conn *c, const Packet &p);
	void bounce(Conn *c, std::string_view to, std::string_view text, const char *why);
	void on_notify(Conn *c, const Packet &p);
	void on_away(Conn *c, const Packet &p, bool back);
	void on_addbuddy(Conn *c, const Packet &p);
	void on_rembuddy(Conn *c, const Packet &p);
	void on_reject(Conn *c, const Packet &p);
	Cookies cookies(const Conn *c);

	ServeOptions opt_;
	Store store_;
	Throttle throttle_;
	RandomPool random_;
	int epfd_ = -1, listen_fd_ = -1, signal_fd_ = -1, spare_fd_ = -1;
	int listen_tag_ = 0, signal_tag_ = 0; // their addresses mark epoll events
	bool stop_ = false;
	bool busy_ = false;    // the loop has been working more than half of the time
	int64_t busy_ns_ = 0;  // time spent working in the current window
	int64_t window_start_ns_ = 0;
	int64_t now_ = 0;
	int64_t next_sweep_ = 0;
	uint64_t serials_ = 0;
	std::vector<Conn *> by_fd_;
	IdMap<Conn *> online_;
	IdMap<std::string> bots_;
	ConnList logging_in_{&Conn::login_hook};
	ConnList by_activity_{&Conn::idle_hook};
	std::vector<Conn *> dirty_, again_, doomed_, uncommitted_;
	std::vector<std::unique_ptr<Conn>> graveyard_;
	std::vector<PendingOffline> pending_offline_;
	std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
	Packet in_, scratch_;
};

Server::~Server()
{
	for (Conn *c : by_fd_)
		if (c) {
			::close(c->fd);
			delete c;
		}
	for (int fd : {epfd_, listen_fd_, signal_fd_, spare_fd_})
		if (fd >= 0)
			::close(fd);
}

bool Server::setup()
{
	// Every connection is a descriptor: take all the system allows.
	rlimit rl;
	if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
		rl.rlim_cur = rl.rlim_max;
		setrlimit(RLIMIT_NOFILE, &rl);
	}
	signal(SIGPIPE, SIG_IGN);
	sigset_t mask;
	sigemptyset(&mask);
	sigaddset(&mask, SIGTERM);
	sigaddset(&mask, SIGINT);
	sigprocmask(SIG_BLOCK, &mask, nullptr);
	signal_fd_ = signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);

	if (!store_.open(opt_.db, kBusyMs)) {
		fprintf(stderr, "ymsgd: %s\n", store_.error().c_str());
		return false;
	}
	for (std::string &id : store_.echo_accounts())
		bots_.emplace(lower(id), id);

	std::string numeric;
	bool v6 = false;
	if (!parse_listen_address(opt_.listen, numeric, v6)) {
		fprintf(stderr, "ymsgd: bad listen address %s\n", opt_.listen.c_str());
		return false;
	}
	sockaddr_storage ss{};
	socklen_t len;
	if (v6) {
		auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
		a->sin6_family = AF_INET6;
		a->sin6_port = htons(static_cast<uint16_t>(opt_.port));
		inet_pton(AF_INET6, numeric.c_str(), &a->sin6_addr);
		len = sizeof *a;
	} else {
		auto *a = reinterpret_cast<sockaddr_in *>(&ss);
		a->sin_family = AF_INET;
		a->sin_port = htons(static_cast<uint16_t>(opt_.port));
		inet_pton(AF_INET, numeric.c_str(), &a->sin_addr);
		len = sizeof *a;
	}
	listen_fd_ = socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
	int one = 1;
	if (listen_fd_ < 0 || setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
	    bind(listen_fd_, reinterpret_cast<sockaddr *>(&ss), len) != 0 || listen(listen_fd_, 65535) != 0) {
		fprintf(stderr, "ymsgd: cannot listen on %s:%d: %s\n", opt_.listen.c_str(), opt_.port, strerror(errno));
		return false;
	}
	len = sizeof ss;
	getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&ss), &len);
	int port = ntohs(v6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);

	epfd_ = epoll_create1(EPOLL_CLOEXEC);
	epoll_event ev{};
	ev.events = EPOLLIN;
	ev.data.ptr = &listen_tag_;
	if (epfd_ < 0 || signal_fd_ < 0 || epoll_ctl(epfd_, EPOLL_CTL_ADD, listen_fd_, &ev) != 0) {
		fprintf(stderr, "ymsgd: cannot set up the event loop: %s\n", strerror(errno));
		return false;
	}
	ev.data.ptr = &signal_tag_;
	epoll_ctl(epfd_, EPOLL_CTL_ADD, signal_fd_, &ev);
	// Kept for the moment the descriptors run out: closing it lets one waiting client be refused.
	spare_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);

	now_ = now_ms();
	next_sweep_ = now_ + kThrottleSweepMs;
	log_line("listening on %s%s%s:%d (db %s, %zu echo accounts)", v6 ? "[" : "", numeric.c_str(), v6 ? "]" : "",
		 port, opt_.db.c_str(), bots_.size());
	log_flush();
	return true;
}

int Server::run()
{
	if (!setup())
		return 1;
	std::vector<epoll_event> events(kEventsPerTurn);
	window_start_ns_ = now_ns();
	while (!stop_) {
		int timeout = next_timeout();
		int n = epoll_wait(epfd_, events.data(), static_cast<int>(events.size()), timeout);
		if (n < 0 && errno != EINTR) {
			log_line("epoll_wait: %s", strerror(errno));
			break;
		}
		int64_t work_start = now_ns();
		now_ = work_start / 1000000;
		for (int i = 0; i < n; ++i) {
			void *tag = events[i].data.ptr;
			if (tag == &listen_tag_) {
				accept_all();
			} else if (tag == &signal_tag_) {
				signalfd_siginfo si;
				while (read(signal_fd_, &si, sizeof si) == sizeof si)
					stop_ = true;
			} else {
				Conn *c = static_cast<Conn *>(tag);
				if (c->dead)
					continue;
				if (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))
					read_conn(c);
				if (!c->dead && (events[i].events & EPOLLOUT) && !c->out.empty())
					mark_dirty(c);
			}
		}
		// Connections that had more to read than one turn allows.
		std::vector<Conn *> again;
		again.swap(again_);
		for (Conn *c : again) {
			c->again = false;
			if (!c->dead)
				read_conn(c);
		}
		run_timers();
		turn_end();
		int64_t work_end = now_ns();
		busy_ns_ += work_end - work_start;
		if (int64_t window = work_end - window_start_ns_; window >= kLoadWindowNs) {
			// Apart thresholds, so that the saving itself does not switch it off again.
			int percent = static_cast<int>(busy_ns_ * 100 / window);
			if (busy_ != (busy_ ? percent >= 20 : percent > 50)) {
				busy_ = !busy_;
				log_line("load %d%%: %s", percent, busy_ ? "busy, letting ACKs merge" : "quiet again");
			}
			busy_ns_ = 0;
			window_start_ns_ = work_end;
		}
	}
	log_line("stopping: %zu sessions online", online_.size());
	commit_now();
	store_.close();
	log_flush();
	return 0;
}

int Server::next_timeout()
{
	if (!again_.empty() || !dirty_.empty() || !doomed_.empty())
		return 0;
	int64_t next = next_sweep_;
	if (Conn *c = logging_in_.front())
		next = std::min(next, c->born + opt_.login_timeout * int64_t{1000});
	if (Conn *c = by_activity_.front())
		next = std::min(next, c->last_rx + opt_.idle_timeout * int64_t{1000});
	if (!timers_.empty())
		next = std::min(next, timers_.top().at);
	int64_t now = now_ms();
	if (int due = log_due_ms(now); due >= 0)
		next = std::min(next, now + due);
	int64_t wait = next - now;
	return wait <= 0 ? 0 : static_cast<int>(std::min<int64_t>(wait, 60000));
}

void Server::turn_end()
{
	process_doomed();
	commit_now(); // nothing leaves the process before what it answers is stored
	flush_all();
	process_doomed();
	commit_now(); // deletions of delivered offline messages
	std::erase_if(again_, [](Conn *c) { return c->dead; });
	std::erase_if(dirty_, [](Conn *c) { return c->dead; });
	graveyard_.clear();
	log_flush_due(now_ms());
}

void Server::accept_all()
{
	for (int i = 0; i < kAcceptsPerTurn; ++i) {
		sockaddr_storage ss;
		socklen_t len = sizeof ss;
		int fd = accept4(listen_fd_, reinterpret_cast<sockaddr *>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
		if (fd < 0) {
			if (errno == EINTR || errno == ECONNABORTED)
				continue;
			if ((errno == EMFILE || errno == ENFILE) && spare_fd_ >= 0) {
				// Without a descriptor accept fails even when nobody waits: the spare
				// one tells the two apart and refuses who does wait.
				::close(spare_fd_);
				int refused = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
				if (refused >= 0)
					::close(refused);
				spare_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
				if (refused < 0)
					return;
				log_line("refused a connection: out of descriptors");
				continue;
			}
			if (errno != EAGAIN && errno != EWOULDBLOCK)
				log_line("accept: %s", strerror(errno));
			return;
		}
		int one = 1;
		setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
		auto c = std::make_unique<Conn>();
		c->fd = fd;
		c->serial = ++serials_;
		c->born = c->last_rx = now_;
		char host[INET6_ADDRSTRLEN] = "?";
		int port = 0;
		if (ss.ss_family == AF_INET6) {
			auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
			inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
			port = ntohs(a->sin6_port);
			// One IPv6 user holds a whole /64.
			char net[INET6_ADDRSTRLEN];
			in6_addr prefix = a->sin6_addr;
			memset(prefix.s6_addr + 8, 0, 8);
			inet_ntop(AF_INET6, &prefix, net, sizeof net);
			c->address = net;
			c->peer = std::string("[") + host + "]:" + std::to_string(port);
		} else {
			auto *a = reinterpret_cast<sockaddr_in *>(&ss);
			inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
			port = ntohs(a->sin_port);
			c->address = host;
			c->peer = std::string(host) + ":" + std::to_string(port);
		}
		epoll_event ev{};
		ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
		ev.data.ptr = c.get();
		if (epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
			log_line("epoll_ctl: %s", strerror(errno));
			::close(fd);
			continue;
		}
		if (by_fd_.size() <= static_cast<size_t>(fd))
			by_fd_.resize(static_cast<size_t>(fd) + 1024, nullptr);
		by_fd_[static_cast<size_t>(fd)] = c.get();
		logging_in_.push_back(c.get());
		by_activity_.push_back(c.get());
		log_line("connect #%llu from %s", static_cast<unsigned long long>(c->serial), c->peer.c_str());
		c.release();
	}
}

void Server::read_conn(Conn *c)
{
	static char buf[kReadChunk];
	for (int reads = 0; reads < kReadsPerTurn; ++reads) {
		ssize_t n = recv(c->fd, buf, sizeof buf, 0);
		if (n == 0) {
			close_conn(c, c->phase == Phase::closing ? "closed" : "closed by peer");
			return;
		}
		if (n < 0) {
			if (errno == EINTR) {
				--reads;
				continue;
			}
			if (errno != EAGAIN && errno != EWOULDBLOCK)
				close_conn(c, strerror(errno));
			return;
		}
		if (busy_) {
			// Under load the kernel would answer every small packet with an ACK of its
			// own, costing as much as relaying it; let it delay and merge them instead.
			// (Quiet servers ACK at once, which keeps clients that use Nagle prompt.)
			int zero = 0;
			setsockopt(c->fd, IPPROTO_TCP, TCP_QUICKACK, &zero, sizeof zero);
		}
		if (c->phase == Phase::closing)
			continue; // its answer is out; what it still sends is dropped
		c->last_rx = now_;
		by_activity_.push_back(c);
		c->decoder.feed(buf, static_cast<size_t>(n));
		for (;;) {
			ymsg::DecodeResult r = c->decoder.next(in_);
			if (r == ymsg::DecodeResult::need_more)
				break;
			if (r == ymsg::DecodeResult::error) {
				log_line("decode error #%llu from %s: %s", static_cast<unsigned long long>(c->serial),
					 c->peer.c_str(), c->decoder.error().c_str());
				close_conn(c, "protocol error");
				return;
			}
			if (c->uncommitted)
				commit_now(); // the sender's earlier packets count as handled only once stored
			handle(c, in_);
			if (c->dead || c->phase == Phase::closing)
				break;
		}
		if (c->dead)
			return;
		c->decoder.shrink();
		if (static_cast<size_t>(n) < sizeof buf)
			return; // drained: the next data brings a new edge
	}
	if (!c->again) {
		c->again = true;
		again_.push_back(c);
	}
}

void Server::run_timers()
{
	while (!timers_.empty() && timers_.top().at <= now_) {
		Timer t = timers_.top();
		timers_.pop();
		Conn *c = conn_of(t.fd, t.serial);
		if (!c)
			continue;
		if (t.kind == Timer::fail_answer)
			send_failure(c);
		else
			close_conn(c, "closed");
	}
	int64_t login_ms = opt_.login_timeout * int64_t{1000}, idle_ms = opt_.idle_timeout * int64_t{1000};
	while (Conn *c = logging_in_.front()) {
		if (c->born + login_ms > now_)
			break;
		close_conn(c, "login timeout");
	}
	while (Conn *c = by_activity_.front()) {
		if (c->last_rx + idle_ms > now_)
			break;
		close_conn(c, "idle timeout");
	}
	if (now_ >= next_sweep_) {
		throttle_.expire(now_);
		next_sweep_ = now_ + kThrottleSweepMs;
	}
}

void Server::process_doomed()
{
	while (!doomed_.empty()) {
		std::vector<Conn *> list;
		list.swap(doomed_);
		for (Conn *c : list)
			if (!c->dead)
				close_conn(c, c->doom);
	}
}

void Server::commit_now()
{
	if (store_.in_transaction() && !store_.commit()) {
		log_line("store: %s", store_.error().c_str());
		for (PendingOffline &m : pending_offline_)
			if (Conn *c = conn_of(m.fd, m.serial))
				bounce(c, m.to, m.text, "not stored");
	}
	pending_offline_.clear();
	for (Conn *c : uncommitted_)
		c->uncommitted = false;
	uncommitted_.clear();
}

void Server::flush_all()
{
	// Flushing can produce output (offline refills, departures), so a few rounds.
	for (int round = 0; round < 4 && !dirty_.empty(); ++round) {
		std::vector<Conn *> list;
		list.swap(dirty_);
		for (Conn *c : list) {
			c->dirty = false;
			if (!c->dead)
				flush_conn(c);
		}
	}
}

void Server::flush_conn(Conn *c)
{
	size_t done = 0;
	while (done < c->out.size()) {
		ssize_t n = send(c->fd, c->out.data() + done, c->out.size() - done, MSG_NOSIGNAL);
		if (n > 0) {
			done += static_cast<size_t>(n);
		} else if (n < 0 && errno == EINTR) {
			continue;
		} else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
			break; // EPOLLOUT tells when there is room again
		} else {
			close_conn(c, n < 0 ? strerror(errno) : "write failed");
			return;
		}
	}
	c->written += done;
	if (done == c->out.size()) {
		c->out.clear();
		if (c->out.capacity() > kKeepOutput)
			std::string().swap(c->out);
	} else {
		c->out.erase(0, done);
	}
	// Offline messages are deleted once their bytes are in the socket.
	int64_t delivered = 0;
	size_t acked = 0;
	while (acked < c->acks.size() && c->acks[acked].first <= c->written)
		delivered = c->acks[acked++].second;
	if (acked) {
		c->acks.erase(c->acks.begin(), c->acks.begin() + static_cast<ptrdiff_t>(acked));
		if (!store_.begin() || !store_.delete_offline(c->id_lc, delivered))
			log_line("store: %s", store_.error().c_str());
	}
	if (c->phase == Phase::online && c->offline_more && c->acks.empty())
		pump_offline(c);
	if (c->phase == Phase::closing && c->out.empty() && !c->draining) {
		// Half-close and read until the peer closes, so that the answer is not lost to a reset.
		shutdown(c->fd, SHUT_WR);
		c->draining = true;
	}
}

Packet &Server::fresh(uint16_t service, uint32_t status, uint32_t sid)
{
	scratch_.clear_fields();
	scratch_.version = ymsg::kVersion;
	scratch_.vendor = 0;
	scratch_.service = service;
	scratch_.status = status;
	scratch_.session_id = sid;
	return scratch_;
}

bool Server::queue(Conn *c, const Packet &p)
{
	if (c->dead || c->doom || c->phase == Phase::closing)
		return false;
	size_t before = c->out.size();
	if (!ymsg::encode(p, c->out)) {
		log_line("dropped a packet of %zu bytes for #%llu: too long", p.payload().size(),
			 static_cast<unsigned long long>(c->serial));
		return false;
	}
	c->queued += c->out.size() - before;
	mark_dirty(c);
	if (c->out.size() >= kSendEarly && !store_.in_transaction())
		send_early(c);
	uint64_t exempt = c->exempt_to > c->written ? c->exempt_to - c->written : 0;
	if (c->out.size() > exempt && c->out.size() - exempt > opt_.output_cap)
		doom(c, "output cap exceeded");
	return true;
}

// A flood for one connection leaves in pieces while its turn goes on, instead of piling up to the
// turn's end: the recipient starts sooner and the buffer stays small. Errors and the rest are left to
// the turn's flush, which also settles offline deliveries by the bytes written.
void Server::send_early(Conn *c)
{
	ssize_t n = send(c->fd, c->out.data(), c->out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
	if (n <= 0)
		return;
	c->written += static_cast<size_t>(n);
	c->out.erase(0, static_cast<size_t>(n));
}

void Server::end_session(Conn *c, const char *why)
{
	if (c->phase == Phase::online) {
		auto it = online_.find(c->id_lc);
		if (it != online_.end() && it->second == c) {
			online_.erase(it);
			if (!c->replaced && c->visible())
				fan_logoff(c);
		}
		log_line("logoff #%llu %s: %s", static_cast<unsigned long long>(c->serial), c->id.c_str(), why);
	}
	logging_in_.remove(c);
	by_activity_.remove(c);
}

void Server::close_conn(Conn *c, const char *why)
{
	if (c->dead)
		return;
	if (c->phase != Phase::closing)
		end_session(c, why);
	c->dead = true;
	log_line("close #%llu %s: %s", static_cast<unsigned long long>(c->serial), c->peer.c_str(), why);
	epoll_ctl(epfd_, EPOLL_CTL_DEL, c->fd, nullptr);
	::close(c->fd);
	by_fd_[static_cast<size_t>(c->fd)] = nullptr;
	graveyard_.emplace_back(c);
}

void Server::close_after_flush(Conn *c, const char *why)
{
	end_session(c, why);
	c->phase = Phase::closing;
	c->acks.clear();
	c->offline_more = false;
	mark_dirty(c);
	// A peer that reads nothing must not hold the connection open.
	timers_.push({now_ + kDrainMs, c->fd, c->serial, Timer::drain_end});
}

void Server::handle(Conn *c, const Packet &p)
{
	if (c->phase != Phase::online) {
		handle_prelogin(c, p);
		return;
	}
	switch (p.service) {
	case ymsg::SVC_MESSAGE: on_message(c, p); break;
	case ymsg::SVC_NOTIFY: on_notify(c, p); break;
	case ymsg::SVC_ISAWAY: on_away(c, p, false); break;
	case ymsg::SVC_ISBACK: on_away(c, p, true); break;
	case ymsg::SVC_USERSTAT: send_presence_list(c, store_.list(c->id_lc)); break;
	case ymsg::SVC_LIST: send_list(c, store_.list(c->id_lc)); break;
	case ymsg::SVC_ADDBUDDY: on_addbuddy(c, p); break;
	case ymsg::SVC_REMBUDDY: on_rembuddy(c, p); break;
	case ymsg::SVC_REJECTCONTACT: on_reject(c, p); break;
	case ymsg::SVC_KEEPALIVE: queue(c, fresh(ymsg::SVC_KEEPALIVE, 0, c->sid).add(1, c->id)); break;
	case ymsg::SVC_PING: queue(c, fresh(ymsg::SVC_PING, 0, c->sid).add(143, 60).add(144, 13)); break;
	case ymsg::SVC_LOGOFF: close_after_flush(c, "logged off"); break;
	default: break; // unknown services are not errors
	}
}

void Server::handle_prelogin(Conn *c, const Packet &p)
{
	if (c->phase == Phase::failing)
		return;
	switch (p.service) {
	case ymsg::SVC_VERIFY: queue(c, fresh(ymsg::SVC_VERIFY, 1, c->sid)); break;
	case ymsg::SVC_PING: queue(c, fresh(ymsg::SVC_PING, 0, c->sid).add(143, 60).add(144, 13)); break;
	case ymsg::SVC_AUTH: {
		std::string_view id = p.get(1);
		c->auth_id = valid_id(id) ? std::string(id) : std::string();
		while (c->sid == 0)
			c->sid = random_.u32();
		c->challenge = ymsg::make_challenge();
		c->phase = Phase::challenged;
		// Unknown ids get a challenge too, so the answer tells nothing about which exist.
		queue(c, fresh(ymsg::SVC_AUTH, 1, c->sid).add(1, id).add(94, c->challenge).add(13, 0));
		break;
	}
	case ymsg::SVC_AUTHRESP: on_authresp(c, p); break;
	default: break;
	}
}

void Server::on_authresp(Conn *c, const Packet &p)
{
	if (c->phase != Phase::challenged) {
		fail_login(c, 13, p.get(0), {}, "no challenge was asked for");
		return;
	}
	std::string_view id = p.has(0) ? p.get(0) : p.get(1);
	if (c->auth_id.empty() || !valid_id(id) || lower(id) != lower(c->auth_id)) {
		fail_login(c, 3, id, {}, c->auth_id.empty() ? "invalid id" : "id differs from the one of AUTH");
		return;
	}
	std::string lc = lower(id);
	std::optional<Account> a = store_.account(lc);
	if (!a) {
		fail_login(c, 3, id, {}, "no such account");
		return;
	}
	// The client hashed the id as it typed it, so the responses are computed with its spelling.
	auto want = ymsg::challenge_responses(id, a->hashes, c->challenge);
	if (!want || !same_secret(p.get(6), want->resp6) || !same_secret(p.get(96), want->resp96)) {
		fail_login(c, 13, id, lc, "wrong password");
		return;
	}
	if (a->locked || a->echo) {
		fail_login(c, 14, id, lc, a->locked ? "account locked" : "account not for logins", false);
		return;
	}
	login(c, *a, p.status);
}

void Server::fail_login(Conn *c, int code, std::string_view id, std::string_view account_lc, const char *why,
			bool counted)
{
	int64_t delay = counted ? throttle_.failure(account_lc, c->address, now_) : 0;
	log_line("login failed #%llu id=%s from %s: %s (code %d, answer delayed %lld ms)",
		 static_cast<unsigned long long>(c->serial), log_safe(id).c_str(), c->peer.c_str(), why, code,
		 static_cast<long long>(delay));
	c->phase = Phase::failing;
	c->fail_code = code;
	std::string().swap(c->challenge);
	if (delay == 0)
		send_failure(c);
	else
		timers_.push({now_ + delay, c->fd, c->serial, Timer::fail_answer});
}

void Server::send_failure(Conn *c)
{
	queue(c, fresh(ymsg::SVC_AUTHRESP, kFailStatus, c->sid).add(66, c->fail_code));
	close_after_flush(c, "login failed");
}

Cookies Server::cookies(const Conn *c)
{
	return {"Y\tv=1&n=" + random_.y64(12) + "&l=" + c->id + "&p=0&r=0&lg=en-US&intl=us; path=/",
		"T\tz=" + random_.y64(12) + "&a=" + random_.y64(6) + "&sk=" + random_.y64(12) + "&d=" + random_.y64(24) +
			"; path=/"};
}

void Server::login(Conn *c, const Account &a, uint32_t initial)
{
	c->id = a.id;
	c->id_lc = lower(a.id);
	c->state = initial == kInvisible ? kInvisible : 0;
	c->away = false;
	std::string().swap(c->challenge);
	std::string().swap(c->auth_id);
	throttle_.success(c->id_lc);
	logging_in_.remove(c);

	Conn *old = online(c->id_lc);
	bool was_visible = old && old->visible();
	bool was_available = old && old->state == 0 && old->text.empty();
	online_[c->id_lc] = c;
	c->phase = Phase::online;
	log_line("login #%llu %s from %s (%s)", static_cast<unsigned long long>(c->serial), c->id.c_str(), c->peer.c_str(),
		 state_name(c->state));
	if (old) {
		// The older session ends quietly: its watchers see the account stay online.
		old->replaced = true;
		queue(old, fresh(ymsg::SVC_LOGOFF, kFailStatus, old->sid));
		close_after_flush(old, "logged in elsewhere");
	}

	c->exempt_to = UINT64_MAX; // the login burst, however long the list, is not held against the cap
	std::vector<ListRow> rows = store_.list(c->id_lc);
	send_list(c, rows);
	send_presence_list(c, rows);
	queue(c, fresh(ymsg::SVC_PING, 0, c->sid).add(143, 60).add(144, 13));
	c->offline_more = true;
	c->offline_cursor = 0;
	pump_offline(c);
	c->exempt_to = c->queued;

	if (!old) {
		if (c->visible())
			fan_logon(c);
	} else if (!was_visible && c->visible()) {
		fan_logon(c);
	} else if (was_visible && !c->visible()) {
		fan_logoff(c);
	} else if (was_visible && !was_available) {
		fan_change(c, true);
	}
}

void Server::send_list(Conn *c, const std::vector<ListRow> &rows)
{
	std::string text = list_text(rows);
	for (const Packet &p : list_packets(text, c->id, cookies(c), c->sid))
		queue(c, p);
}

bool Server::presence_of(std::string_view id_lc, Presence &out)
{
	if (Conn *o = online(id_lc)) {
		if (!o->visible())
			return false;
		out = presence(o);
		return true;
	}
	if (const std::string *b = bot(id_lc)) {
		out = Presence{*b, 0, {}, false, 0};
		return true;
	}
	return false;
}

void Server::send_presence_list(Conn *c, const std::vector<ListRow> &rows)
{
	std::vector<Presence> on;
	std::unordered_set<std::string_view> seen;
	for (const ListRow &r : rows) {
		Presence who;
		if (seen.insert(r.buddy_lc).second && presence_of(r.buddy_lc, who))
			on.push_back(who);
	}
	for (const Packet &p : logon_packets(c->id, on, c->sid))
		queue(c, p);
}

void Server::pump_offline(Conn *c)
{
	if (!c->offline_more || c->out.size() > kOfflineRefill)
		return;
	std::vector<OfflineRow> rows = store_.offline(c->id_lc, c->offline_cursor, kOfflineBatch);
	c->offline_more = rows.size() == static_cast<size_t>(kOfflineBatch);
	if (rows.empty())
		return;
	for (const OfflinePacket &op : offline_packets(rows, c->sid)) {
		queue(c, op.packet);
		c->acks.emplace_back(c->queued, op.last_id);
		c->offline_cursor = op.last_id;
	}
	log_line("offline delivery #%llu %s: %zu messages", static_cast<unsigned long long>(c->serial), c->id.c_str(),
		 rows.size());
}

std::vector<Conn *> Server::watchers(const Conn *c)
{
	std::vector<Conn *> out;
	for (const std::string &owner : store_.watchers(c->id_lc)) {
		Conn *w = online(owner);
		if (w && w != c && w->phase == Phase::online)
			out.push_back(w);
	}
	return out;
}

void Server::fan_logon(Conn *c)
{
	for (Conn *w : watchers(c)) {
		Packet &p = fresh(ymsg::SVC_LOGON, 0, w->sid).add(0, w->id).add(1, w->id).add(8, 1);
		add_presence(p, presence(c));
		queue(w, p);
	}
}

void Server::fan_logoff(Conn *c)
{
	Packet &p = fresh(ymsg::SVC_LOGOFF, 0, 0).add(7, c->id).add(10, 0).add(13, 0);
	for (Conn *w : watchers(c)) {
		p.session_id = w->sid;
		queue(w, p);
	}
}

void Server::fan_change(Conn *c, bool back)
{
	Packet &p = back ? fresh(ymsg::SVC_ISBACK, 0, 0).add(7, c->id).add(10, 0)
			 : fresh(ymsg::SVC_ISAWAY, 0, 0).add(7, c->id).add(10, static_cast<long long>(c->state));
	if (!back) {
		if (!c->text.empty())
			p.add(19, c->text);
		p.add(47, c->away ? 1 : 0);
	}
	for (Conn *w : watchers(c)) {
		p.session_id = w->sid;
		queue(w, p);
	}
}

void Server::bounce(Conn *c, std::string_view to, std::string_view text, const char *why)
{
	log_line("message #%llu %s -> %s not sent (%zu bytes): %s", static_cast<unsigned long long>(c->serial),
		 c->id.c_str(), log_safe(to).c_str(), text.size(), why);
	// Built apart from the scratch packet: to and text may point into it.
	Packet p(ymsg::SVC_MESSAGE, 2, c->sid);
	p.add(5, to).add(14, text);
	queue(c, p);
}

void Server::on_message(Conn *c, const Packet &p)
{
	std::string_view to = p.get(5), text = p.get(14), utf8 = p.get(97, "0");
	std::string_view k63 = p.get(63, ";0"), k64 = p.get(64, "0");
	if (!valid_id(to)) {
		bounce(c, to, text, "invalid recipient");
		return;
	}
	char buf[kMaxId];
	std::string_view lc = lower_into(to, buf);
	if (const std::string *b = bot(lc)) {
		Packet &r = fresh(ymsg::SVC_MESSAGE, 1, c->sid).add(5, c->id).add(4, *b).add(14, text).add(97, utf8);
		r.add(63, k63).add(64, k64);
		if (queue(c, r))
			log_line("message #%llu %s -> %s echoed %zu bytes", static_cast<unsigned long long>(c->serial),
				 c->id.c_str(), b->c_str(), text.size());
		return;
	}
	Conn *r = online(lc);
	if (r && !r->doom) {
		Packet &m = fresh(ymsg::SVC_MESSAGE, 1, r->sid).add(5, r->id).add(4, c->id).add(14, text).add(97, utf8);
		m.add(63, k63).add(64, k64);
		if (m.payload().size() > ymsg::kMaxPayload) {
			bounce(c, to, text, "too long");
			return;
		}
		if (queue(r, m)) {
			log_line("message #%llu %s -> %s relayed %zu bytes", static_cast<unsigned long long>(c->serial),
				 c->id.c_str(), r->id.c_str(), text.size());
			return;
		}
		// The recipient is on its way out: keep the message for its next login.
	}
	std::optional<std::string> rid = store_.account_id(lc);
	if (!rid) {
		bounce(c, to, text, "no such account");
		return;
	}
	int64_t sent = time(nullptr);
	if (offline_size(c->id, *rid, text, sent, utf8) > ymsg::kMaxPayload) {
		bounce(c, to, text, "too long to store");
		return;
	}
	if (!store_.begin() || !store_.add_offline(lc, *rid, c->id, text, utf8, sent)) {
		log_line("store: %s", store_.error().c_str());
		bounce(c, to, text, "not stored");
		return;
	}
	if (!c->uncommitted) {
		c->uncommitted = true;
		uncommitted_.push_back(c);
	}
	pending_offline_.push_back({c->fd, c->serial, std::string(to), std::string(text)});
	log_line("message #%llu %s -> %s stored %zu bytes", static_cast<unsigned long long>(c->serial), c->id.c_str(),
		 rid->c_str(), text.size());
}

void Server::on_notify(Conn *c, const Packet &p)
{
	std::string_view kind = p.get(49), to = p.get(5);
	if ((kind != "TYPING" && kind != "GAME" && kind != "WEBCAMINVITE") || !valid_id(to))
		return;
	char buf[kMaxId];
	Conn *r = online(lower_into(to, buf));
	if (!r)
		return; // live only
	Packet &n = fresh(ymsg::SVC_NOTIFY, kind == "TYPING" ? ymsg::kStatusTyping : p.status, r->sid);
	n.add(4, c->id).add(5, r->id).add(49, kind).add(14, p.get(14, " ")).add(13, p.get(13, "0"));
	queue(r, n);
}

void Server::on_away(Conn *c, const Packet &p, bool back)
{
	uint32_t state = 0;
	std::string_view text;
	bool away = false;
	if (!back) {
		if (!parse_u32(p.get(10), state))
			state = p.status;
		if (state > 999)
			return; // offline and web-login are not states one sets
		text = utf8_prefix(p.get(19), kMaxStatusText);
		uint32_t flag = 0;
		away = p.has(47) ? parse_u32(p.get(47), flag) && flag != 0 : state != 0 && state != kInvisible;
	}
	bool was_visible = c->visible();
	c->state = state;
	c->text.assign(text);
	if (c->text.empty())
		std::string().swap(c->text);
	c->away = away;
	log_line("presence #%llu %s: %s (%u)", static_cast<unsigned long long>(c->serial), c->id.c_str(),
		 state_name(state), state);
	if (!was_visible && c->visible())
		fan_logon(c);
	else if (was_visible && !c->visible())
		fan_logoff(c);
	else if (c->visible())
		fan_change(c, back);
}

void Server::on_addbuddy(Conn *c, const Packet &p)
{
	std::string buddy(p.get(7)), group(p.get(65)), text(p.get(14));
	auto answer = [&](std::string_view who, std::string_view grp, int code) {
		queue(c, fresh(ymsg::SVC_ADDBUDDY, 0, c->sid).add(1, c->id).add(7, who).add(65, grp).add(66, code));
		log_line("add buddy #%llu %s: %s in %s: code %d", static_cast<unsigned long long>(c->serial),
			 c->id.c_str(), log_safe(who).c_str(), log_safe(grp).c_str(), code);
	};
	if (!valid_group(group)) {
		answer(buddy, group, 1);
		return;
	}
	std::string lc = lower(buddy);
	std::optional<std::string> stored = valid_id(buddy) ? store_.account_id(lc) : std::nullopt;
	if (!stored) {
		answer(buddy, group, 3);
		return;
	}
	std::string grp;
	if (!store_.begin()) {
		log_line("store: %s", store_.error().c_str());
		answer(buddy, group, 1);
		return;
	}
	AddResult res = store_.add_buddy(c->id_lc, group, *stored, &grp);
	if (res != AddResult::added) {
		if (res == AddResult::failed)
			log_line("store: %s", store_.error().c_str());
		answer(*stored, grp, res == AddResult::listed ? 2 : 1);
		return;
	}
	if (!c->uncommitted) {
		c->uncommitted = true;
		uncommitted_.push_back(c);
	}
	answer(*stored, grp, 0);
	if (Conn *them = online(lc)) {
		queue(them, fresh(ymsg::SVC_NEWCONTACT, 3, them->sid)
				    .add(1, them->id)
				    .add(3, c->id)
				    .add(14, text)
				    .add(15, static_cast<long long>(time(nullptr))));
	}
	Presence who;
	if (presence_of(lc, who)) {
		Packet &l = fresh(ymsg::SVC_LOGON, 0, c->sid).add(0, c->id).add(1, c->id).add(8, 1);
		add_presence(l, who);
		queue(c, l);
	}
}

void Server::on_rembuddy(Conn *c, const Packet &p)
{
	std::string buddy(p.get(7)), group(p.get(65));
	int removed = 0;
	if (valid_id(buddy) && valid_group(group)) {
		if (!store_.begin() || (removed = store_.remove_buddy(c->id_lc, group, lower(buddy))) < 0)
			log_line("store: %s", store_.error().c_str());
		if (removed > 0 && !c->uncommitted) {
			c->uncommitted = true;
			uncommitted_.push_back(c);
		}
	}
	int code = removed > 0 ? 0 : 3;
	queue(c, fresh(ymsg::SVC_REMBUDDY, 0, c->sid).add(1, c->id).add(7, buddy).add(65, group).add(66, code));
	log_line("remove buddy #%llu %s: %s from %s: code %d", static_cast<unsigned long long>(c->serial),
		 c->id.c_str(), log_safe(buddy).c_str(), log_safe(group).c_str(), code);
}

void Server::on_reject(Conn *c, const Packet &p)
{
	std::string who(p.get(7)), text(p.get(14));
	if (!valid_id(who))
		return;
	std::string lc = lower(who);
	int removed = 0;
	if (!store_.begin() || (removed = store_.remove_everywhere(lc, c->id_lc)) < 0) {
		log_line("store: %s", store_.error().c_str());
		return;
	}
	log_line("reject #%llu %s: from the list of %s: %d entries", static_cast<unsigned long long>(c->serial),
		 c->id.c_str(), log_safe(who).c_str(), removed);
	if (removed <= 0)
		return; // only a real entry earns its owner a notice
	if (!c->uncommitted) {
		c->uncommitted = true;
		uncommitted_.push_back(c);
	}
	if (Conn *them = online(lc))
		queue(them, fresh(ymsg::SVC_NEWCONTACT, 7, them->sid).add(3, c->id).add(14, text));
}

} // namespace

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

int serve(const ServeOptions &options)
{
	Server s(options);
	return s.run();
}

} // namespace ymsgd
