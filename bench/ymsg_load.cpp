// Load generator for ymsgd: thousands of logged-in sessions over epoll, printing benchmark figures.
//
//   ymsg_load MODE --port P [options] < password-line
//   modes: login    N sessions log in and stay idle (time to log in, server RSS per session)
//          relay    pairs of sessions, pipelined IMs, delivered messages per second
//          latency  pairs of sessions, paced open-loop IMs, relay latency percentiles
//          offline  senders to accounts that are not logged in, stored messages per second
//          soak     N sessions exchange paced messages for a long time; every receiver checks each
//                   sender's sequence, also across log-off and new login (offline delivery);
//                   interval reports of latency, server RSS and CPU; PASS/FAIL lines
#include "auth.h"
#include "packet.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <bit>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <queue>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

int64_t now_ns()
{
	return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
	    .count();
}

void sleep_s(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

struct Options {
	std::string mode;
	std::string host = "127.0.0.1";
	int port = 5050;
	std::string prefix = "u";    // logged-in accounts: prefix + 5 digits
	int first = 0;               // index of the first account used
	std::string to_prefix = "o"; // offline mode: the accounts written to
	int to_count = 100;
	int sessions = 1000; // login mode
	int pairs = 100;     // relay, latency; offline: senders
	int threads = 4;
	int window = 64;       // relay: messages in flight per pair
	double rate = 50000;   // latency: messages per second, all pairs together
	double seconds = 5;    // measured time
	double warmup = 1;     // relay, latency: time not measured; soak: time before the memory baseline
	bool warmup_given = false;
	long messages = 20000; // offline: total
	int inflight = 512;    // logins in progress at once
	double timeout = 300;  // for any phase
	double hold = 0;       // login mode: seconds to stay logged in after measuring
	int server_pid = 0;
	int text_size = 40;
	std::string dump; // latency: a file for "send time (ms from start), latency (ms)" lines
	double period = 5;        // soak: seconds between one session's messages, on average
	double hot = 0.05;        // soak: share of sessions in the busy group
	double hot_period = 1;    // soak: seconds between a busy session's messages
	double report = 30;       // soak: seconds between interval reports
	double max_growth = 10;   // soak: server RSS growth after warm-up allowed, in %
	double drain = 30;        // soak: seconds to wait for messages in flight at the end
	double churn = 0;         // soak: seconds between one session's log-offs, on average; 0: never
	double away = 5;          // soak: seconds a session stays logged off, on average
	std::string password;
};

[[noreturn]] void usage(const char *why)
{
	std::fprintf(stderr,
		     "ymsg_load: %s\n"
		     "usage: ymsg_load login|relay|latency|offline|soak --port P [--host H] [--prefix u] [--first N]\n"
		     "  [--sessions N] [--pairs N] [--threads N] [--window N] [--rate R] [--seconds S] [--warmup S]\n"
		     "  [--messages N] [--to-prefix o] [--to-count N] [--inflight N] [--timeout S] [--hold S]\n"
		     "  [--server-pid PID] [--text-size N] [--dump FILE]\n"
		     "  soak: [--period S] [--hot FRACTION] [--hot-period S] [--report S] [--max-growth PCT] [--drain S] [--churn S] [--away S]\n"
		     "The accounts' shared password is read as one line from standard input.\n",
		     why);
	std::exit(2);
}

template <class T> T number(const char *name, const char *s)
{
	T v{};
	const char *end = s + std::strlen(s);
	auto [p, ec] = std::from_chars(s, end, v);
	if (ec != std::errc() || p != end)
		usage((std::string("bad number for ") + name).c_str());
	return v;
}

Options parse(int argc, char **argv)
{
	if (argc < 2)
		usage("no mode");
	Options o;
	o.mode = argv[1];
	if (o.mode != "login" && o.mode != "relay" && o.mode != "latency" && o.mode != "offline" && o.mode != "soak")
		usage("unknown mode");
	for (int i = 2; i < argc; ++i) {
		std::string a = argv[i];
		if (i + 1 >= argc)
			usage(("missing value for " + a).c_str());
		const char *v = argv[++i];
		if (a == "--host")
			o.host = v;
		else if (a == "--port")
			o.port = number<int>("--port", v);
		else if (a == "--prefix")
			o.prefix = v;
		else if (a == "--first")
			o.first = number<int>("--first", v);
		else if (a == "--to-prefix")
			o.to_prefix = v;
		else if (a == "--to-count")
			o.to_count = number<int>("--to-count", v);
		else if (a == "--sessions")
			o.sessions = number<int>("--sessions", v);
		else if (a == "--pairs")
			o.pairs = number<int>("--pairs", v);
		else if (a == "--threads")
			o.threads = number<int>("--threads", v);
		else if (a == "--window")
			o.window = number<int>("--window", v);
		else if (a == "--rate")
			o.rate = number<double>("--rate", v);
		else if (a == "--seconds")
			o.seconds = number<double>("--seconds", v);
		else if (a == "--warmup") {
			o.warmup = number<double>("--warmup", v);
			o.warmup_given = true;
		} else if (a == "--period")
			o.period = number<double>("--period", v);
		else if (a == "--hot")
			o.hot = number<double>("--hot", v);
		else if (a == "--hot-period")
			o.hot_period = number<double>("--hot-period", v);
		else if (a == "--report")
			o.report = number<double>("--report", v);
		else if (a == "--max-growth")
			o.max_growth = number<double>("--max-growth", v);
		else if (a == "--drain")
			o.drain = number<double>("--drain", v);
		else if (a == "--churn")
			o.churn = number<double>("--churn", v);
		else if (a == "--away")
			o.away = number<double>("--away", v);
		else if (a == "--messages")
			o.messages = number<long>("--messages", v);
		else if (a == "--inflight")
			o.inflight = number<int>("--inflight", v);
		else if (a == "--timeout")
			o.timeout = number<double>("--timeout", v);
		else if (a == "--hold")
			o.hold = number<double>("--hold", v);
		else if (a == "--server-pid")
			o.server_pid = number<int>("--server-pid", v);
		else if (a == "--dump")
			o.dump = v;
		else if (a == "--text-size")
			o.text_size = number<int>("--text-size", v);
		else
			usage(("unknown option " + a).c_str());
	}
	if (o.threads < 1 || o.sessions < 1 || o.pairs < 1 || o.window < 1 || o.inflight < 1 || o.to_count < 1 ||
	    o.rate <= 0 || o.text_size < 24)
		usage("a count out of range");
	if (o.mode == "soak" && (o.sessions < 2 || o.period <= 0 || o.hot_period <= 0 || o.hot < 0 || o.hot > 1 ||
				 o.report <= 0 || o.seconds <= 0 || o.warmup < 0 || o.drain < 0 || o.churn < 0 || o.away < 0))
		usage("soak needs at least 2 sessions and positive times");
	// The memory baseline is taken once the buffers and tables have reached their working size.
	if (o.mode == "soak" && !o.warmup_given)
		o.warmup = std::min(o.seconds / 2, std::max(10.0, o.seconds / 10));
	if (!std::getline(std::cin, o.password) || o.password.empty())
		usage("no password on standard input");
	return o;
}

std::string account(const std::string &prefix, int n)
{
	char digits[16];
	std::snprintf(digits, sizeof digits, "%05d", n);
	return prefix + digits;
}

// VmRSS of a process in KiB, or -1.
long rss_kib(int pid)
{
	std::ifstream f("/proc/" + std::to_string(pid) + "/status");
	std::string line;
	while (std::getline(f, line))
		if (line.rfind("VmRSS:", 0) == 0)
			return std::strtol(line.c_str() + 6, nullptr, 10);
	return -1;
}

// User plus system CPU seconds of a process, or -1.
double cpu_seconds(int pid)
{
	std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
	std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
	size_t paren = s.rfind(')');
	if (paren == std::string::npos)
		return -1;
	// After the command: state is field 3, utime 14, stime 15.
	const char *p = s.c_str() + paren + 2;
	unsigned long long v[13] = {};
	char state;
	if (std::sscanf(p, "%c %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu", &state, &v[0], &v[1], &v[2],
			&v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10], &v[11]) != 13)
		return -1;
	return static_cast<double>(v[10] + v[11]) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double own_cpu_seconds()
{
	rusage ru{};
	getrusage(RUSAGE_SELF, &ru);
	return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

void raise_fd_limit(size_t need)
{
	rlimit rl{};
	if (getrlimit(RLIMIT_NOFILE, &rl) != 0)
		return;
	rlim_t want = std::min<rlim_t>(rl.rlim_max, need);
	if (rl.rlim_cur < want) {
		rl.rlim_cur = want;
		setrlimit(RLIMIT_NOFILE, &rl);
		getrlimit(RLIMIT_NOFILE, &rl);
	}
	if (rl.rlim_cur < need)
		std::fprintf(stderr, "ymsg_load: descriptor limit %llu is below the %zu needed\n",
			     static_cast<unsigned long long>(rl.rlim_cur), need);
}

void figure(const char *name, double value, const char *unit, const char *target = nullptr, bool met = true)
{
	if (target)
		std::printf("%-40s %12.1f %-12s (target %s)  %s\n", name, value, unit, target, met ? "ok" : "MISSED");
	else
		std::printf("%-40s %12.1f %s\n", name, value, unit);
	std::fflush(stdout);
}

// Counts each distinct problem and prints its first occurrence.
class Problems {
public:
	void note(const std::string &what)
	{
		std::lock_guard lock(m_);
		if (counts_[what]++ == 0)
			std::fprintf(stderr, "ymsg_load: %s\n", what.c_str());
	}
	void summary()
	{
		std::lock_guard lock(m_);
		for (auto &[what, n] : counts_)
			if (n > 1)
				std::fprintf(stderr, "ymsg_load: %s (%lu times)\n", what.c_str(), n);
	}
	bool any()
	{
		std::lock_guard lock(m_);
		return !counts_.empty();
	}

private:
	std::mutex m_;
	std::map<std::string, unsigned long> counts_;
};

// Latencies in buckets of 1 us below 128 us and 1/64 of a power of two above, so that a run of
// any length keeps a fixed size and its quantiles stay within 1.6 %.
class Histogram {
public:
	void add(int64_t ns)
	{
		uint64_t us = ns > 0 ? static_cast<uint64_t>(ns) / 1000 : 0;
		++counts_[bucket(us)];
		++n_;
		max_ns_ = std::max(max_ns_, ns);
	}
	void merge(const Histogram &o)
	{
		for (size_t i = 0; i < kBuckets; ++i)
			counts_[i] += o.counts_[i];
		n_ += o.n_;
		max_ns_ = std::max(max_ns_, o.max_ns_);
	}
	uint64_t count() const { return n_; }
	double max_ms() const { return max_ns_ / 1e6; }
	// The upper end of the bucket that holds the q-th sample, never above the largest one.
	double quantile_ms(double q) const
	{
		if (n_ == 0)
			return 0;
		uint64_t rank = std::max<uint64_t>(1, static_cast<uint64_t>(q * static_cast<double>(n_) + 0.999999));
		uint64_t seen = 0;
		for (size_t i = 0; i < kBuckets; ++i)
			if ((seen += counts_[i]) >= rank)
				return std::min(static_cast<double>(upper(i)) / 1e3, max_ms());
		return max_ms();
	}

private:
	static constexpr size_t kBuckets = 128 + 57 * 64;
	static size_t bucket(uint64_t us)
	{
		if (us < 128)
			return us;
		int e = std::bit_width(us) - 7; // us >> e is in [64, 128)
		return 128 + static_cast<size_t>(e - 1) * 64 + ((us >> e) - 64);
	}
	static uint64_t upper(size_t i)
	{
		if (i < 128)
			return i;
		size_t e = (i - 128) / 64 + 1;
		uint64_t m = (i - 128) % 64 + 64;
		return ((m + 1) << e) - 1;
	}
	std::vector<uint64_t> counts_ = std::vector<uint64_t>(kBuckets);
	uint64_t n_ = 0;
	int64_t max_ns_ = 0;
};

struct Shared {
	Options opt;
	ymsg::PasswordHashes hashes;
	sockaddr_in addr{};
	Problems problems;
	std::atomic<long> logged_in{0};
	std::atomic<long> failed{0};
	std::atomic<long> delivered{0};
	std::atomic<long> stored{0}; // offline: messages confirmed handled by a KEEPALIVE answer
	std::atomic<bool> stop{false};
	// soak: what the receivers found, and how the senders kept to their schedule
	std::atomic<bool> stop_sending{false};
	std::atomic<long> sent{0};
	std::atomic<long> received{0};
	std::atomic<long> gaps{0};       // sequence numbers jumped over on arrival
	std::atomic<long> late{0};       // arrivals at or below a number already seen: duplicated or reordered
	std::atomic<long> misrouted{0};  // a text claiming another sender or recipient than the header
	std::atomic<long> unreadable{0}; // a message without the load generator's own fields
	std::atomic<long> skipped{0};    // sends left out because the server was not reading that session
	std::atomic<long> dropped{0};    // logged-in sessions that lost their connection
	std::atomic<long> relogins{0};   // log-offs followed by a new login
	std::atomic<long> from_store{0}; // messages delivered at login from the offline store
	std::atomic<int64_t> lag_max_ns{0}; // latency: how far the senders fell behind their schedule
	std::mutex samples_m;
	std::vector<std::pair<int64_t, int64_t>> samples; // latency: send time and latency, ns
	std::barrier<> gate;
	explicit Shared(const Options &o) : opt(o), gate(o.threads + 1) {}
};

enum class State { idle, connecting, verify, auth, authresp, online, leaving, closed };

struct Conn {
	int fd = -1;
	State state = State::idle;
	std::string id;
	uint32_t session = 0;
	ymsg::Decoder decoder;
	std::string out;
	size_t out_pos = 0;
	bool watching_out = false;
	int peer = -1; // relay, latency: the other end of the pair (an index in the same worker)
	bool sender = false;
	long sent = 0;
	long received = 0;
	long to_send = 0;      // offline: messages left
	int next_target = 0;   // offline: round robin over the offline accounts
	bool keepalive_queued = false;
	bool keepalive_sent = false;
	// soak: the sessions written to, the next number for each, and per sender the next number expected
	std::vector<int> partners;
	std::vector<uint64_t> next_seq;
	std::vector<std::pair<std::string, uint64_t>> expect;
	double period = 0;
	int64_t keepalive_at = 0;
};

class Worker {
public:
	Worker(Shared &sh, int first, int count, int nth) : sh_(sh), nth_(nth), first_(first)
	{
		conns_.resize(count);
		for (int i = 0; i < count; ++i)
			conns_[i].id = account(sh.opt.prefix, first + i);
		ep_ = epoll_create1(EPOLL_CLOEXEC);
		if (ep_ < 0) {
			std::perror("epoll_create1");
			std::exit(1);
		}
		buf_.resize(256 * 1024);
	}
	~Worker()
	{
		for (Conn &c : conns_)
			if (c.fd >= 0)
				::close(c.fd);
		::close(ep_);
	}

	void run()
	{
		login();
		sh_.gate.arrive_and_wait(); // everyone is logged in (or gave up)
		const std::string &m = sh_.opt.mode;
		if (m == "relay")
			relay();
		else if (m == "latency")
			latency();
		else if (m == "offline")
			offline();
		else if (m == "soak")
			soak();
		sh_.gate.arrive_and_wait(); // the scenario is over
	}

	// soak: the latencies measured since the last call.
	Histogram take_latencies()
	{
		std::lock_guard lock(latencies_m_);
		Histogram h;
		std::swap(h, latencies_);
		return h;
	}

private:
	Shared &sh_;
	int nth_;
	int first_;
	int ep_;
	std::vector<Conn> conns_;
	std::vector<char> buf_;
	ymsg::Packet pkt_;
	std::string text_;
	long done_ = 0; // login: sessions finished either way; offline: senders confirmed
	std::vector<std::pair<int64_t, int64_t>> samples_;
	std::mutex latencies_m_;
	Histogram latencies_;
	std::minstd_rand rng_{12345};

	int index(const Conn &c) const { return static_cast<int>(&c - conns_.data()); }

	void watch(Conn &c, bool out)
	{
		epoll_event ev{};
		ev.events = out ? EPOLLIN | EPOLLOUT : EPOLLIN;
		ev.data.u32 = static_cast<uint32_t>(index(c));
		if (epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev) != 0)
			sh_.problems.note(std::string("epoll_ctl: ") + std::strerror(errno));
		c.watching_out = out;
	}

	void start(Conn &c)
	{
		c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
		if (c.fd < 0) {
			lost(c, std::string("socket: ") + std::strerror(errno));
			return;
		}
		int one = 1;
		setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
		if (::connect(c.fd, reinterpret_cast<const sockaddr *>(&sh_.addr), sizeof sh_.addr) != 0 &&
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
		send(c, ymsg::Packet(ymsg::SVC_VERIFY, 0));
	}

	void lost(Conn &c, const std::string &why)
	{
		if (c.state == State::closed)
			return;
		bool logging_in = c.state != State::online && c.state != State::leaving;
		sh_.problems.note(why);
		if (c.fd >= 0) {
			::close(c.fd);
			c.fd = -1;
		}
		c.state = State::closed;
		if (logging_in) {
			sh_.failed.fetch_add(1);
			++done_;
		} else {
			sh_.dropped.fetch_add(1);
		}
	}

	void send(Conn &c, ymsg::Packet p)
	{
		p.session_id = c.session;
		ymsg::encode(p, c.out);
		if (c.state != State::connecting)
			flush(c);
	}

	void flush(Conn &c)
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

	size_t pending(const Conn &c) const { return c.out.size() - c.out_pos; }

	// One pass over ready descriptors; timeout in ms (0 polls).
	void poll(int timeout)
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

	void readable(Conn &c)
	{
		ssize_t n = ::recv(c.fd, buf_.data(), buf_.size(), 0);
		if (n == 0 && c.state == State::leaving) {
			relogin(c);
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
		long received = c.received;
		ymsg::DecodeResult r = ymsg::DecodeResult::need_more;
		while (c.state != State::closed && (r = c.decoder.next(pkt_)) == ymsg::DecodeResult::ok)
			dispatch(c, pkt_);
		if (c.state != State::closed && r == ymsg::DecodeResult::error)
			lost(c, "undecodable input from the server: " + c.decoder.error());
		else if (c.state != State::closed)
			c.decoder.shrink();
		// One refill per read rather than per message keeps the sender's writes large.
		if (c.received != received && c.peer >= 0 && sh_.opt.mode == "relay")
			pump(conns_[c.peer]);
	}

	void dispatch(Conn &c, const ymsg::Packet &p)
	{
		switch (c.state) {
		case State::verify:
			if (p.service == ymsg::SVC_VERIFY) {
				c.state = State::auth;
				send(c, ymsg::Packet(ymsg::SVC_AUTH, 0).add(1, c.id));
			}
			return;
		case State::auth:
			if (p.service == ymsg::SVC_AUTH) {
				c.session = p.session_id;
				auto resp = ymsg::challenge_responses(c.id, sh_.hashes, p.get(94));
				if (!resp) {
					lost(c, "a challenge too short to answer");
					return;
				}
				c.state = State::authresp;
				ymsg::Packet r(ymsg::SVC_AUTHRESP, 0);
				r.add(0, c.id).add(6, resp->resp6).add(96, resp->resp96).add(2, c.id).add(1, c.id).add(135, "ymsg_load");
				send(c, r);
			}
			return;
		case State::authresp:
			if (p.service == ymsg::SVC_AUTHRESP && p.signed_status() == -1) {
				lost(c, "login refused with code " + std::string(p.get(66, "?")));
				return;
			}
			if (p.service == ymsg::SVC_LIST || p.service == ymsg::SVC_LOGON) {
				c.state = State::online;
				sh_.logged_in.fetch_add(1, std::memory_order_relaxed);
				++done_;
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

	void online(Conn &c, const ymsg::Packet &p)
	{
		if (p.service == ymsg::SVC_MESSAGE) {
			if (p.status == 2) {
				sh_.problems.note("the server answered: message did not get sent");
				return;
			}
			if (sh_.opt.mode == "soak" && p.status == 5) {
				soak_stored(c, p);
				return;
			}
			if (p.status != 0 && p.status != 1)
				return;
			if (sh_.opt.mode == "soak") {
				soak_check(c, p.get(4), p.get(5), p.get(14), false);
				return;
			}
			++c.received;
			if (sh_.opt.mode == "latency") {
				std::string_view t = p.get(14);
				int64_t sent = 0;
				auto at = t.find("t=");
				if (at != std::string_view::npos)
					std::from_chars(t.data() + at + 2, t.data() + t.size(), sent);
				if (sent > 0)
					samples_.emplace_back(sent, now_ns() - sent);
			}
		} else if (p.service == ymsg::SVC_KEEPALIVE && c.keepalive_sent && sh_.opt.mode == "offline") {
			c.keepalive_sent = false;
			sh_.stored.fetch_add(c.sent, std::memory_order_relaxed);
			++done_;
		} else if (p.service == ymsg::SVC_LOGOFF && p.signed_status() == -1) {
			sh_.problems.note("a session was logged in elsewhere");
		}
	}

	void writable(Conn &c)
	{
		if (!c.sender)
			return;
		if (sh_.opt.mode == "relay")
			pump(c);
		else if (sh_.opt.mode == "offline")
			offline_pump(c);
	}

	// Text of about text_size bytes that says who sent it and when.
	void message(Conn &from, const std::string &to, int64_t stamp)
	{
		text_.clear();
		text_ += "msg ";
		text_ += std::to_string(from.sent);
		if (stamp) {
			text_ += " t=";
			text_ += std::to_string(stamp);
			text_ += ' ';
		}
		if (static_cast<int>(text_.size()) < sh_.opt.text_size)
			text_.append(sh_.opt.text_size - text_.size(), 'x');
		ymsg::Packet &p = pkt_out_;
		p = ymsg::Packet(ymsg::SVC_MESSAGE, ymsg::kStatusMessageOut, from.session);
		p.add(1, from.id).add(5, to).add(14, text_).add(97, 1LL).add(63, ";0").add(64, 0LL);
		ymsg::encode(p, from.out);
		++from.sent;
	}
	ymsg::Packet pkt_out_;

	// Keeps a relay sender's window full; stops while its socket is full.
	void pump(Conn &s)
	{
		if (s.state != State::online || sh_.stop.load(std::memory_order_relaxed))
			return;
		Conn &r = conns_[s.peer];
		// Refills after each write the socket took whole; EPOLLOUT resumes a full one.
		while (s.state == State::online && s.sent - r.received < sh_.opt.window && pending(s) == 0) {
			while (s.sent - r.received < sh_.opt.window && pending(s) < 64 * 1024)
				message(s, r.id, 0);
			flush(s);
		}
	}

	void offline_pump(Conn &s)
	{
		while (s.state == State::online && !s.keepalive_queued && pending(s) == 0) {
			while (s.to_send > 0 && pending(s) < 64 * 1024) {
				std::string to = account(sh_.opt.to_prefix, s.next_target);
				s.next_target = (s.next_target + 1) % sh_.opt.to_count;
				message(s, to, 0);
				--s.to_send;
			}
			// The answer to a KEEPALIVE queued behind the messages says they were handled.
			if (s.to_send == 0) {
				s.keepalive_queued = s.keepalive_sent = true;
				ymsg::Packet k(ymsg::SVC_KEEPALIVE, 0, s.session);
				k.add(0, s.id);
				ymsg::encode(k, s.out);
			}
			flush(s);
		}
	}

	void login()
	{
		int64_t deadline = now_ns() + static_cast<int64_t>(sh_.opt.timeout * 1e9);
		size_t started = 0;
		long limit = std::max(1, sh_.opt.inflight / sh_.opt.threads);
		long total = static_cast<long>(conns_.size());
		while (done_ < total) {
			while (started < conns_.size() && static_cast<long>(started) - done_ < limit)
				start(conns_[started++]);
			poll(10);
			if (now_ns() > deadline) {
				sh_.problems.note("gave up waiting for logins");
				break;
			}
		}
	}

	// Pairs are (even, odd) neighbours in this worker: even sends, odd receives.
	void make_pairs()
	{
		for (size_t i = 0; i + 1 < conns_.size(); i += 2) {
			conns_[i].sender = true;
			conns_[i].peer = static_cast<int>(i + 1);
			conns_[i + 1].peer = static_cast<int>(i);
		}
	}

	long published_ = 0;

	void relay()
	{
		make_pairs();
		for (Conn &c : conns_)
			if (c.sender)
				pump(c);
		while (!sh_.stop.load(std::memory_order_relaxed)) {
			poll(5);
			long sum = 0;
			for (const Conn &c : conns_)
				if (!c.sender)
					sum += c.received;
			sh_.delivered.fetch_add(sum - published_, std::memory_order_relaxed);
			published_ = sum;
		}
	}

	void latency()
	{
		make_pairs();
		std::vector<int> senders;
		for (const Conn &c : conns_)
			if (c.sender && c.state == State::online)
				senders.push_back(index(c));
		if (senders.empty())
			return;
		const double rate = sh_.opt.rate / sh_.opt.threads;
		const int64_t start = now_ns();
		const int64_t measure_from = start + static_cast<int64_t>(sh_.opt.warmup * 1e9);
		long k = 0;
		size_t rr = static_cast<size_t>(nth_) % senders.size();
		int64_t lag_max = 0;
		bool measuring = false;
		while (!sh_.stop.load(std::memory_order_relaxed)) {
			int64_t now = now_ns();
			if (!measuring && now >= measure_from) {
				measuring = true;
				samples_.clear();
			}
			while (start + static_cast<int64_t>(k * 1e9 / rate) <= now) {
				int64_t due = start + static_cast<int64_t>(k * 1e9 / rate);
				if (measuring)
					lag_max = std::max(lag_max, now - due);
				Conn &s = conns_[senders[rr]];
				rr = (rr + 1) % senders.size();
				++k;
				if (s.state != State::online || pending(s) > 1024 * 1024)
					continue;
				message(s, conns_[s.peer].id, now);
				flush(s);
				now = now_ns();
			}
			poll(0); // spins so that sends leave on time
		}
		int64_t prev = sh_.lag_max_ns.load();
		while (lag_max > prev && !sh_.lag_max_ns.compare_exchange_weak(prev, lag_max)) {
		}
		long sum = 0;
		for (const Conn &c : conns_)
			if (!c.sender)
				sum += c.received;
		sh_.delivered.fetch_add(sum);
		std::lock_guard lock(sh_.samples_m);
		sh_.samples.insert(sh_.samples.end(), samples_.begin(), samples_.end());
	}

	// soak: session g writes to a few fixed others, near and far (so across threads); the busy group
	// writes among itself. Spread over the index range, the busy group sits in every thread.
	void soak_setup(Conn &c, int g)
	{
		const int n = sh_.opt.sessions;
		int hot = static_cast<int>(n * sh_.opt.hot + 0.5);
		if (hot < 2)
			hot = 0;
		const int stride = hot ? n / hot : 0;
		std::vector<int> to;
		if (hot && g % stride == 0 && g / stride < hot) {
			int r = g / stride;
			for (int d : {1, 2, 3})
				to.push_back((r + d) % hot * stride);
			c.period = sh_.opt.hot_period;
		} else {
			for (int d : {1, 2, n / 3, n / 2})
				to.push_back((g + d) % n);
			c.period = sh_.opt.period;
		}
		std::sort(to.begin(), to.end());
		to.erase(std::unique(to.begin(), to.end()), to.end());
		std::erase(to, g);
		c.partners = std::move(to);
		c.next_seq.assign(c.partners.size(), 0);
	}

	void soak_send(Conn &c, int64_t now)
	{
		// A session whose bytes the server has stopped taking gets no more; counted, not hidden.
		if (pending(c) > 256 * 1024) {
			sh_.skipped.fetch_add(1, std::memory_order_relaxed);
			return;
		}
		// Keep-alives as a client sends them, about once a minute.
		if (now - c.keepalive_at >= 60'000'000'000) {
			c.keepalive_at = now;
			ymsg::encode(ymsg::Packet(ymsg::SVC_KEEPALIVE, 0, c.session).add(0, c.id), c.out);
		}
		size_t k = rng_() % c.partners.size();
		text_ = "seq=" + std::to_string(c.next_seq[k]++) + " t=" + std::to_string(now) + " from=" + c.id + ' ';
		if (static_cast<int>(text_.size()) < sh_.opt.text_size)
			text_.append(sh_.opt.text_size - text_.size(), 'x');
		ymsg::Packet &p = pkt_out_;
		p = ymsg::Packet(ymsg::SVC_MESSAGE, ymsg::kStatusMessageOut, c.session);
		p.add(1, c.id).add(5, account(sh_.opt.prefix, sh_.opt.first + c.partners[k])).add(14, text_).add(97, 1LL)
		    .add(63, ";0").add(64, 0LL);
		ymsg::encode(p, c.out);
		sh_.sent.fetch_add(1, std::memory_order_relaxed);
		flush(c);
	}

	static std::string_view field(std::string_view text, std::string_view name)
	{
		size_t at = text.find(name);
		if (at == std::string_view::npos)
			return {};
		text.remove_prefix(at + name.size());
		return text.substr(0, text.find(' '));
	}

	// Offline delivery: one group of keys per message, each opened by key 31.
	void soak_stored(Conn &c, const ymsg::Packet &p)
	{
		std::string_view from, to, text;
		bool open = false;
		for (size_t i = 0; i <= p.size(); ++i) {
			if (i == p.size() || p.key(i) == 31) {
				if (open)
					soak_check(c, from, to, text, true);
				open = true;
				from = to = text = {};
				continue;
			}
			switch (p.key(i)) {
			case 4: from = p.value(i); break;
			case 5: to = p.value(i); break;
			case 14: text = p.value(i); break;
			default: break;
			}
		}
	}

	// A session logs off, reads until the server closes (what was relayed before the log-off
	// still arrives), stays away a while, then logs in again; what others send meanwhile waits
	// in the offline store.
	void leave(Conn &c)
	{
		c.state = State::leaving;
		send(c, ymsg::Packet(ymsg::SVC_LOGOFF, 0));
	}

	using Due = std::pair<int64_t, int>;
	std::priority_queue<Due, std::vector<Due>, std::greater<>> returns_;

	void relogin(Conn &c)
	{
		::close(c.fd);
		c.fd = -1;
		c.decoder = ymsg::Decoder();
		c.out.clear();
		c.out_pos = 0;
		c.session = 0;
		c.watching_out = false;
		c.state = State::idle;
		sh_.relogins.fetch_add(1, std::memory_order_relaxed);
		std::uniform_real_distribution<double> jitter(0.5, 1.5);
		returns_.emplace(now_ns() + static_cast<int64_t>(jitter(rng_) * sh_.opt.away * 1e9), index(c));
	}

	// Logs in again the sessions whose time away is over (all of them when everything stops).
	void come_back(int64_t now)
	{
		while (!returns_.empty() && returns_.top().first <= now) {
			Conn &c = conns_[returns_.top().second];
			returns_.pop();
			start(c);
		}
	}

	void soak_check(Conn &c, std::string_view from, std::string_view to, std::string_view text, bool stored)
	{
		int64_t now = now_ns();
		sh_.received.fetch_add(1, std::memory_order_relaxed);
		if (stored)
			sh_.from_store.fetch_add(1, std::memory_order_relaxed);
		std::string_view seq_s = field(text, "seq="), t_s = field(text, " t="), claimed = field(text, " from=");
		uint64_t seq = 0;
		int64_t sent = 0;
		if (std::from_chars(seq_s.data(), seq_s.data() + seq_s.size(), seq).ec != std::errc() ||
		    std::from_chars(t_s.data(), t_s.data() + t_s.size(), sent).ec != std::errc() || claimed.empty()) {
			sh_.unreadable.fetch_add(1, std::memory_order_relaxed);
			sh_.problems.note("a message arrived without its sequence number and time");
			return;
		}
		// The server names the sender by the connection's login; the text says who really wrote it.
		if (from != claimed || to != c.id) {
			sh_.misrouted.fetch_add(1, std::memory_order_relaxed);
			sh_.problems.note("a message from " + std::string(claimed) + " arrived at " + c.id + " as from " +
					  std::string(from) + " to " + std::string(to));
			return;
		}
		auto it = std::find_if(c.expect.begin(), c.expect.end(), [&](const auto &e) { return e.first == from; });
		if (it == c.expect.end())
			it = c.expect.emplace(c.expect.end(), std::string(from), 0);
		if (seq > it->second) {
			sh_.gaps.fetch_add(static_cast<long>(seq - it->second), std::memory_order_relaxed);
			sh_.problems.note("a gap in a sender's sequence (a message lost or overtaken)");
		} else if (seq < it->second) {
			sh_.late.fetch_add(1, std::memory_order_relaxed);
			sh_.problems.note("a message arrived twice or after a later one");
			return;
		}
		it->second = seq + 1;
		// A stored message's age is the recipient's time away, not the server's speed.
		if (stored)
			return;
		std::lock_guard lock(latencies_m_);
		latencies_.add(now - sent);
	}

	void soak()
	{
		rng_.seed(static_cast<unsigned>(nth_) + 1);
		const int64_t start = now_ns();
		std::priority_queue<Due, std::vector<Due>, std::greater<>> due;
		std::uniform_real_distribution<double> jitter(0.5, 1.5), phase(0, 1);
		for (Conn &c : conns_) {
			soak_setup(c, first_ - sh_.opt.first + index(c));
			c.keepalive_at = start;
			if (c.state == State::online && !c.partners.empty())
				due.emplace(start + static_cast<int64_t>(phase(rng_) * c.period * 1e9), index(c));
		}
		int64_t lag_max = 0;
		// This worker's share of the log-offs, spread evenly with the same jitter as the messages.
		const double churn_gap = sh_.opt.churn > 0 ? sh_.opt.churn / static_cast<double>(conns_.size()) : 0;
		int64_t next_churn = start + static_cast<int64_t>(phase(rng_) * churn_gap * 1e9);
		while (!sh_.stop_sending.load(std::memory_order_relaxed)) {
			int64_t now = now_ns();
			come_back(now);
			if (churn_gap > 0 && now >= next_churn) {
				Conn &c = conns_[rng_() % conns_.size()];
				if (c.state == State::online)
					leave(c);
				next_churn += static_cast<int64_t>(jitter(rng_) * churn_gap * 1e9);
			}
			while (!due.empty() && due.top().first <= now) {
				auto [at, i] = due.top();
				due.pop();
				Conn &c = conns_[i];
				if (c.state == State::closed)
					continue;
				if (c.state != State::online) { // away for the moment: this turn is skipped
					due.emplace(at + static_cast<int64_t>(jitter(rng_) * c.period * 1e9), i);
					continue;
				}
				lag_max = std::max(lag_max, now - at);
				soak_send(c, now);
				// Paced from the schedule, not from the send, so the rate holds when a turn runs late.
				due.emplace(at + static_cast<int64_t>(jitter(rng_) * c.period * 1e9), i);
			}
			int64_t wake = due.empty() ? now + 50'000'000 : due.top().first;
			if (churn_gap > 0)
				wake = std::min(wake, next_churn);
			if (!returns_.empty())
				wake = std::min(wake, returns_.top().first);
			int wait = static_cast<int>(std::clamp<int64_t>((wake - now + 999'999) / 1'000'000, 0, 50));
			poll(wait);
		}
		while (!sh_.stop.load(std::memory_order_relaxed)) {
			come_back(INT64_MAX);
			poll(10);
		}
		int64_t prev = sh_.lag_max_ns.load();
		while (lag_max > prev && !sh_.lag_max_ns.compare_exchange_weak(prev, lag_max)) {
		}
	}

	void offline()
	{
		long senders = 0;
		for (const Conn &c : conns_)
			if (c.state == State::online)
				++senders;
		if (senders == 0)
			return;
		// Each sender's share by its place among all senders, so the shares add up.
		const long all = sh_.opt.pairs, each = sh_.opt.messages / all, extra = sh_.opt.messages % all;
		for (Conn &c : conns_) {
			if (c.state != State::online)
				continue;
			long g = first_ - sh_.opt.first + index(c);
			c.sender = true;
			c.to_send = each + (g < extra ? 1 : 0);
			c.next_target = static_cast<int>(g % sh_.opt.to_count);
		}
		done_ = 0;
		for (Conn &c : conns_)
			if (c.sender)
				offline_pump(c);
		int64_t deadline = now_ns() + static_cast<int64_t>(sh_.opt.timeout * 1e9);
		while (done_ < senders && !sh_.stop.load()) {
			poll(10);
			if (now_ns() > deadline) {
				sh_.problems.note("gave up waiting for the KEEPALIVE answers");
				break;
			}
		}
	}
};

void verdict(bool ok, const std::string &claim)
{
	std::printf("%s  %s\n", ok ? "PASS" : "FAIL", claim.c_str());
}

// soak: the clock, the interval reports and the verdict, while the workers send and check.
int soak(Shared &sh, std::vector<std::unique_ptr<Worker>> &workers, std::vector<std::thread> &threads, bool all_in)
{
	const Options &opt = sh.opt;
	const int n = opt.sessions;
	int hot = static_cast<int>(n * opt.hot + 0.5);
	if (hot < 2)
		hot = 0;
	const double rate = (n - hot) / opt.period + hot / opt.hot_period;
	std::printf("offered load: %d sessions each send a message every %.3g s on average (0.5-1.5x jitter), %d busy "
		    "ones every %.3g s among themselves: %.0f messages per second in all (less the turns of sessions "
		    "away), %d-byte texts, for %.0f s; memory baseline after %.0f s\n",
		    n - hot, opt.period, hot, opt.hot_period, rate, opt.text_size, opt.seconds, opt.warmup);
	if (opt.churn > 0)
		std::printf("churn: each session logs off every %.0f s on average (%.1f log-offs a second in all), stays "
			    "away %.3g s (0.5-1.5x) and logs in again; what it is sent meanwhile comes from the offline store\n",
			    opt.churn, n / opt.churn, opt.away);
	std::fflush(stdout);
	const int pid = opt.server_pid;
	const int64_t t0 = now_ns(), end = t0 + static_cast<int64_t>(opt.seconds * 1e9),
		      warm_end = t0 + static_cast<int64_t>(opt.warmup * 1e9);
	Histogram overall;
	long rss_warm = -1, rss_max_after = -1, rss_first = pid ? rss_kib(pid) : -1;
	long sent_prev = 0, received_prev = 0, relogins_prev = 0;
	int64_t interval_start = t0;
	double cpu_prev = pid ? cpu_seconds(pid) : 0, cpu_total0 = cpu_prev;

	auto interval = [&](int64_t now, const char *label) {
		Histogram h;
		for (auto &w : workers)
			h.merge(w->take_latencies());
		overall.merge(h);
		long sent = sh.sent.load(), received = sh.received.load(), relogins = sh.relogins.load();
		double wall = (now - interval_start) / 1e9, cpu = pid ? cpu_seconds(pid) : 0;
		std::printf("[%6.0f s%s] sent %8ld (%6.0f/s) received %8ld  latency p50 %7.3f p99 %7.3f max %8.3f ms  "
			    "server RSS %7ld KiB CPU %5.1f %%",
			    (now - t0) / 1e9, label, sent - sent_prev, (sent - sent_prev) / wall, received - received_prev,
			    h.quantile_ms(0.5), h.quantile_ms(0.99), h.max_ms(), pid ? rss_kib(pid) : -1L,
			    pid && wall > 0 ? 100 * (cpu - cpu_prev) / wall : 0.0);
		if (opt.churn > 0)
			std::printf("  relogins %5ld", relogins - relogins_prev);
		std::printf("\n");
		std::fflush(stdout);
		relogins_prev = relogins;
		sent_prev = sent;
		received_prev = received;
		cpu_prev = cpu;
		interval_start = now;
	};

	if (all_in) {
		int64_t next_report = t0 + static_cast<int64_t>(opt.report * 1e9), next_sample = t0;
		for (;;) {
			int64_t now = now_ns();
			if (now >= next_sample) {
				long rss = pid ? rss_kib(pid) : -1;
				if (rss_warm < 0 && now >= warm_end)
					rss_warm = rss;
				else if (rss_warm >= 0)
					rss_max_after = std::max(rss_max_after, rss);
				next_sample += 1'000'000'000;
			}
			if (now >= end)
				break;
			if (now >= next_report) {
				interval(now, "");
				next_report += static_cast<int64_t>(opt.report * 1e9);
			}
			int64_t wake = std::min({next_sample, next_report, end});
			if (wake > now)
				std::this_thread::sleep_for(std::chrono::nanoseconds(wake - now));
		}
	}
	const int64_t stop_at = now_ns();
	sh.stop_sending = true;
	// What was sent arrives within the drain time, or counts as lost; sessions away come back.
	const int64_t drain_end = stop_at + static_cast<int64_t>(opt.drain * 1e9);
	auto settled = [&] {
		return sh.received.load() >= sh.sent.load() && sh.logged_in.load() + sh.failed.load() >= n + sh.relogins.load();
	};
	while (all_in && !settled() && now_ns() < drain_end)
		sleep_s(0.01);
	const long back = sh.logged_in.load() - sh.relogins.load();
	const double drain_s = (now_ns() - stop_at) / 1e9;
	interval(now_ns(), " end");
	if (all_in && rss_warm >= 0)
		rss_max_after = std::max(rss_max_after, pid ? rss_kib(pid) : -1L);
	const double cpu_total = pid ? cpu_seconds(pid) - cpu_total0 : 0;
	sh.stop = true;
	sh.gate.arrive_and_wait();
	for (auto &t : threads)
		t.join();
	sh.problems.summary();

	const long sent = sh.sent.load(), received = sh.received.load(), lost = sent - received;
	const double run_s = (stop_at - t0) / 1e9;
	std::printf("\n== totals after %.0f s of sending and %.1f s to drain\n", run_s, drain_s);
	std::printf("%-44s %12ld (%.0f/s)\n", "messages sent", sent, run_s > 0 ? sent / run_s : 0.0);
	std::printf("%-44s %12ld (%ld of them from the offline store)\n", "messages received", received,
		    sh.from_store.load());
	if (opt.churn > 0)
		std::printf("%-44s %12ld\n", "log-offs followed by a new login", sh.relogins.load());
	std::printf("%-44s %12ld\n", "lost (sent - received)", lost);
	std::printf("%-44s %12ld\n", "gaps in a sender's sequence", sh.gaps.load());
	std::printf("%-44s %12ld\n", "duplicated or out of order", sh.late.load());
	std::printf("%-44s %12ld\n", "wrong sender or recipient", sh.misrouted.load());
	std::printf("%-44s %12ld\n", "without sequence number", sh.unreadable.load());
	std::printf("%-44s %12ld\n", "sends left out (server not reading)", sh.skipped.load());
	std::printf("%-44s %12.3f ms\n", "latency p50", overall.quantile_ms(0.5));
	std::printf("%-44s %12.3f ms\n", "latency p99", overall.quantile_ms(0.99));
	std::printf("%-44s %12.3f ms\n", "latency p99.9", overall.quantile_ms(0.999));
	std::printf("%-44s %12.3f ms\n", "latency max", overall.max_ms());
	std::printf("%-44s %12.3f ms\n", "senders' worst lag behind schedule", sh.lag_max_ns.load() / 1e6);
	if (pid)
		std::printf("%-44s %12.1f %% of a core\n", "server CPU over the whole run",
			    run_s > 0 ? 100 * cpu_total / (run_s + drain_s) : 0.0);

	bool rss_known = pid && rss_warm > 0 && rss_max_after > 0;
	double growth = rss_known ? 100.0 * (rss_max_after - rss_warm) / rss_warm : 0;
	if (rss_known) {
		std::printf("%-44s %12ld KiB (%.1f KiB per session; %ld KiB before sending)\n",
			    "server VmRSS at the end of warm-up", rss_warm, static_cast<double>(rss_warm) / n, rss_first);
		std::printf("%-44s %12ld KiB\n", "server VmRSS maximum after warm-up", rss_max_after);
		std::printf("%-44s %12.2f %% (%+.3f KiB per session)\n", "growth after warm-up", growth,
			    static_cast<double>(rss_max_after - rss_warm) / n);
		// What the bound would catch: a leak of this many bytes per message relayed after warm-up.
		double after = sent * std::max(0.0, 1 - opt.warmup / std::max(run_s, 1e-9));
		if (after > 0)
			std::printf("%-44s %12.1f bytes\n", "smallest per-message leak the bound catches",
				    opt.max_growth / 100 * rss_warm * 1024 / after);
		double logins_after = sh.relogins.load() * std::max(0.0, 1 - opt.warmup / std::max(run_s, 1e-9));
		if (logins_after > 0)
			std::printf("%-44s %12.1f bytes\n", "smallest per-login leak the bound catches",
				    opt.max_growth / 100 * rss_warm * 1024 / logins_after);
	}

	const bool no_loss = all_in && lost == 0 && sh.gaps == 0 && sh.late == 0 && sh.misrouted == 0 &&
			     sh.unreadable == 0 && sent > 0;
	char claim[160];
	std::snprintf(claim, sizeof claim, "no message lost, duplicated, reordered or misrouted (%ld sent, %ld received)",
		      sent, received);
	verdict(no_loss, claim);
	if (pid) {
		std::snprintf(claim, sizeof claim, "server memory flat after warm-up (growth %.2f %% <= %.3g %%)", growth,
			      opt.max_growth);
		verdict(rss_known && growth <= opt.max_growth, rss_known ? claim : "server memory flat after warm-up (not measured)");
	}
	const bool sessions_ok = all_in && back == n && sh.dropped == 0 && sh.failed == 0 && !sh.problems.any();
	if (opt.churn > 0)
		std::snprintf(claim, sizeof claim,
			      "all %d sessions logged in, every one of %ld log-offs logged in again, none dropped, no errors "
			      "reported",
			      n, sh.relogins.load());
	else
		std::snprintf(claim, sizeof claim, "all %d sessions logged in and stayed connected, no errors reported", n);
	verdict(sessions_ok, claim);
	return no_loss && (!pid || (rss_known && growth <= opt.max_growth)) && sessions_ok ? 0 : 1;
}

int run(const Options &opt)
{
	Shared sh(opt);
	auto hashes = ymsg::password_hashes(opt.password);
	if (!hashes) {
		std::fprintf(stderr, "ymsg_load: cannot hash the password\n");
		return 1;
	}
	sh.hashes = *hashes;
	sh.addr.sin_family = AF_INET;
	sh.addr.sin_port = htons(static_cast<uint16_t>(opt.port));
	if (inet_pton(AF_INET, opt.host.c_str(), &sh.addr.sin_addr) != 1) {
		std::fprintf(stderr, "ymsg_load: %s is not an IPv4 address\n", opt.host.c_str());
		return 2;
	}

	const bool paired = opt.mode == "relay" || opt.mode == "latency";
	const int total = opt.mode == "login" || opt.mode == "soak" ? opt.sessions : paired ? opt.pairs * 2 : opt.pairs;
	raise_fd_limit(static_cast<size_t>(total) + 64);

	long rss_before = opt.server_pid ? rss_kib(opt.server_pid) : -1;

	// Split the sessions over the threads; paired modes keep both ends of a pair together.
	std::vector<std::unique_ptr<Worker>> workers;
	int unit = paired ? 2 : 1, units = total / unit, at = 0;
	for (int t = 0; t < opt.threads; ++t) {
		int n = (units / opt.threads + (t < units % opt.threads ? 1 : 0)) * unit;
		workers.push_back(std::make_unique<Worker>(sh, opt.first + at, n, t));
		at += n;
	}
	int64_t t0 = now_ns();
	std::vector<std::thread> threads;
	for (auto &w : workers)
		threads.emplace_back([&w] { w->run(); });

	sh.gate.arrive_and_wait();
	double login_s = (now_ns() - t0) / 1e9;
	long in = sh.logged_in.load();
	std::printf("%s: %d sessions over %d threads, port %d\n", opt.mode.c_str(), total, opt.threads, opt.port);
	if (opt.mode == "login") {
		figure("sessions logged in", static_cast<double>(in), "sessions", "10000 all", in == total && in >= 10000);
		figure("time to log all in", login_s, "s");
		figure("logins per second", in / login_s, "logins/s");
	} else {
		figure("sessions logged in", static_cast<double>(in), "sessions");
		if (opt.mode == "soak")
			figure("time to log all in", login_s, "s");
	}
	if (in < total)
		std::fprintf(stderr, "ymsg_load: %ld of %d sessions failed to log in\n", sh.failed.load(), total);

	int rc = in == total ? 0 : 1;
	if (opt.mode == "soak")
		return soak(sh, workers, threads, in == total);
	if (opt.mode == "login") {
		if (opt.server_pid) {
			sleep_s(1.0); // lets the server finish sending the login answers
			long rss_after = rss_kib(opt.server_pid);
			double per = in > 0 ? (rss_after - rss_before) * 1024.0 / in : 0;
			std::printf("%-40s %12ld KiB before, %ld KiB after\n", "server VmRSS", rss_before, rss_after);
			figure("server memory per idle session", per / 1024.0, "KiB", "<= 8 KiB", per <= 8 * 1024);
		}
		sleep_s(opt.hold);
	} else if (opt.mode == "relay") {
		sleep_s(opt.warmup);
		long d0 = sh.delivered.load();
		double c0 = opt.server_pid ? cpu_seconds(opt.server_pid) : 0, g0 = own_cpu_seconds();
		int64_t m0 = now_ns();
		sleep_s(opt.seconds);
		long d1 = sh.delivered.load();
		double c1 = opt.server_pid ? cpu_seconds(opt.server_pid) : 0, g1 = own_cpu_seconds();
		double wall = (now_ns() - m0) / 1e9;
		sh.stop = true;
		double rate = (d1 - d0) / wall;
		figure("relayed IMs delivered per second", rate, "msg/s", ">= 200000", rate >= 200000);
		if (opt.server_pid)
			figure("server CPU during the run", 100 * (c1 - c0) / wall, "% of a core");
		figure("load generator CPU", 100 * (g1 - g0) / wall, "% of a core (all its threads)");
		std::printf("%-40s %12d pairs, window %d, %.1f s measured\n", "relay set-up", opt.pairs, opt.window, wall);
	} else if (opt.mode == "latency") {
		double c0 = opt.server_pid ? cpu_seconds(opt.server_pid) : 0;
		int64_t m0 = now_ns();
		sleep_s(opt.warmup + opt.seconds);
		double c1 = opt.server_pid ? cpu_seconds(opt.server_pid) : 0;
		double wall = (now_ns() - m0) / 1e9;
		sh.stop = true;
		sh.gate.arrive_and_wait();
		for (auto &t : threads)
			t.join();
		if (!opt.dump.empty()) {
			std::sort(sh.samples.begin(), sh.samples.end());
			if (FILE *f = std::fopen(opt.dump.c_str(), "w")) {
				for (auto &[sent, lat] : sh.samples)
					std::fprintf(f, "%.3f %.3f\n", (sent - m0) / 1e6, lat / 1e6);
				std::fclose(f);
			}
		}
		std::vector<int64_t> s;
		s.reserve(sh.samples.size());
		for (auto &sample : sh.samples)
			s.push_back(sample.second);
		std::sort(s.begin(), s.end());
		auto pct = [&s](double q) { return s.empty() ? 0.0 : s[std::min(s.size() - 1, static_cast<size_t>(q * s.size()))] / 1e6; };
		// The latency target holds at 50,000 messages per second; other rates only show the curve.
		const bool at_target = opt.rate >= 50000;
		figure("offered rate", opt.rate, "msg/s", at_target ? ">= 50000" : nullptr);
		figure("delivered rate (whole run)", sh.delivered.load() / wall, "msg/s");
		std::printf("%-40s %12zu\n", "latency samples", s.size());
		std::printf("%-40s %12.3f ms\n", "relay latency p50", pct(0.50));
		if (at_target)
			std::printf("%-40s %12.3f ms   (target <= 2 ms)  %s\n", "relay latency p99", pct(0.99),
				    pct(0.99) <= 2.0 && !s.empty() ? "ok" : "MISSED");
		else
			std::printf("%-40s %12.3f ms\n", "relay latency p99", pct(0.99));
		std::printf("%-40s %12.3f ms\n", "relay latency p99.9", pct(0.999));
		std::printf("%-40s %12.3f ms\n", "relay latency max", s.empty() ? 0.0 : s.back() / 1e6);
		std::printf("%-40s %12.3f ms\n", "senders' worst lag behind schedule", sh.lag_max_ns.load() / 1e6);
		if (opt.server_pid)
			figure("server CPU during the run", 100 * (c1 - c0) / wall, "% of a core");
		sh.problems.summary();
		return s.empty() ? 1 : rc;
	} else if (opt.mode == "offline") {
		double c0 = opt.server_pid ? cpu_seconds(opt.server_pid) : 0;
		int64_t m0 = now_ns();
		sh.gate.arrive_and_wait();
		double wall = (now_ns() - m0) / 1e9;
		double c1 = opt.server_pid ? cpu_seconds(opt.server_pid) : 0;
		for (auto &t : threads)
			t.join();
		long stored = sh.stored.load();
		double rate = stored / wall;
		std::printf("%-40s %12ld of %ld, to %d offline accounts\n", "offline messages confirmed", stored,
			    opt.messages, opt.to_count);
		figure("offline messages stored per second", rate, "msg/s", ">= 5000", rate >= 5000 && stored == opt.messages);
		if (opt.server_pid)
			figure("server CPU during the run", 100 * (c1 - c0) / wall, "% of a core");
		sh.problems.summary();
		return stored == opt.messages ? rc : 1;
	}
	sh.gate.arrive_and_wait();
	for (auto &t : threads)
		t.join();
	sh.problems.summary();
	return rc;
}

} // namespace

int main(int argc, char **argv)
{
	Options opt = parse(argc, argv);
	return run(opt);
}
