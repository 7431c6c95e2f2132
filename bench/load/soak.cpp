// The soak scenario: paced messages for a long time, log-offs and new logins, each sender's sequence checked.
#include "histogram.h"
#include "keys.h"
#include "proc.h"
#include "rows.h"
#include "run.h"
#include "scenarios.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <queue>
#include <set>
#include <random>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace load {
namespace {

// What the receivers found and how the senders kept to their schedule, over all threads.
struct Totals {
	std::atomic<bool> stop_sending{false};
	std::atomic<int64_t> t0{0}; // when sending began: the origin of the times the diagnostics print
	std::atomic<long> sent{0};
	std::atomic<long> received{0};
	std::atomic<long> gaps{0};          // sequence numbers jumped over on arrival
	std::atomic<long> duplicated{0};    // arrivals of a number already seen
	std::atomic<long> reordered{0};     // arrivals of a number jumped over before
	std::atomic<long> misrouted{0};     // a text claiming another sender or recipient than the header
	std::atomic<long> unreadable{0};    // a message without the load generator's own fields
	std::atomic<long> skipped{0};       // sends left out because the server was not reading that session
	std::atomic<long> relogins{0};      // log-offs followed by a new login
	std::atomic<long> from_store{0};    // messages delivered at login from the offline store
	std::atomic<long> bounced{0};       // answered to the sender as not delivered
	std::atomic<long> drops{0};         // logged-in sessions whose connection broke, logged in again (--reconnect)
	std::atomic<long> retries{0};       // login attempts that broke or were refused, tried again later
	std::mutex m;
	std::map<std::string, long> retried_after; // why those attempts failed, with their counts
	std::map<std::string, long> bounced_for;   // the reasons the bounces gave, with their counts
	std::atomic<int64_t> lag_max_ns{0}; // how far the senders fell behind their schedule
};

// What a recipient has had from one sender: the next number expected and the ranges [first, end) jumped over.
struct Expect {
	std::string from;
	uint64_t next = 0;
	std::vector<std::pair<uint64_t, uint64_t>> gaps;
};

// One session's part: whom it writes to and when it sent each number to each, what it has had from each
// sender, and when the server's side broke its connection.
struct Plan {
	std::vector<int> partners;
	std::vector<std::vector<int64_t>> sent_at; // per partner, indexed by the sequence number
	// With --reconnect each message is followed by a KEEPALIVE, answered once the server has handled what came
	// before it: per partner, which messages the server took; the messages whose answers are awaited, in order
	// (kUnconfirmed for a KEEPALIVE of its own).
	std::vector<std::vector<bool>> taken;
	std::deque<std::pair<size_t, uint64_t>> awaiting;
	std::set<std::pair<std::string, uint64_t>> bounced; // recipient and number of each message answered as not sent
	std::vector<Expect> expect;
	std::vector<int64_t> breaks;
	double period = 0;
	int64_t keepalive_at = 0;
};

// The busy group's size; none when it would be fewer than two.
int busy_sessions(const Options &opt)
{
	int hot = static_cast<int>(opt.sessions * opt.hot + 0.5);
	return hot < 2 ? 0 : hot;
}

// The value after `name` in a message text, up to the next space.
std::string_view field(std::string_view text, std::string_view name)
{
	size_t at = text.find(name);
	if (at == std::string_view::npos)
		return {};
	text.remove_prefix(at + name.size());
	return text.substr(0, text.find(' '));
}

constexpr size_t kUnconfirmed = SIZE_MAX;
constexpr int64_t kDeadSubscriberNs = 150'000'000;

using Due = std::pair<int64_t, int>; // when, which session
using Schedule = std::priority_queue<Due, std::vector<Due>, std::greater<>>;

class SoakWorker final : public Worker {
public:
	SoakWorker(Shared &sh, int first, int count, int nth, Totals &totals)
	    : Worker(sh, first, count, nth), totals_(totals), plans_(conns_.size())
	{
	}

	// The latencies measured since the last take.
	SharedHistogram latencies;

	// Once the run is over: this worker's plans, each at its session's number among all.
	void plans(std::vector<const Plan *> &by_number) const
	{
		for (const Conn &c : conns_)
			by_number[static_cast<size_t>(number(c))] = &plans_[static_cast<size_t>(index(c))];
	}

private:
	Totals &totals_;
	std::vector<Plan> plans_;
	std::minstd_rand rng_{12345};
	Schedule returns_; // sessions logged off or dropped, by the time they log in again
	bool working_ = false; // the login phase is over

	Plan &plan(const Conn &c) { return plans_[static_cast<size_t>(index(c))]; }

	// Session g writes to a few fixed others, near and far (so across threads); the busy group writes
	// among itself. Spread over the whole range of sessions, the busy group has members in every thread.
	void make_plan(Conn &c, int g)
	{
		const int n = sh_.opt.sessions, hot = busy_sessions(sh_.opt);
		const int stride = hot ? n / hot : 0;
		Plan &p = plan(c);
		std::vector<int> to;
		if (hot && g % stride == 0 && g / stride < hot) {
			int r = g / stride;
			for (int d : {1, 2, 3})
				to.push_back((r + d) % hot * stride);
			p.period = sh_.opt.hot_period;
		} else {
			for (int d : {1, 2, n / 3, n / 2})
				to.push_back((g + d) % n);
			p.period = sh_.opt.period;
		}
		std::sort(to.begin(), to.end());
		to.erase(std::unique(to.begin(), to.end()), to.end());
		std::erase(to, g);
		p.partners = std::move(to);
		p.sent_at.assign(p.partners.size(), {});
		p.taken.assign(p.partners.size(), {});
	}

	void send_next(Conn &c, int64_t now)
	{
		// A session whose bytes the server has stopped taking gets no more; counted, not hidden.
		if (pending(c) > 256 * 1024) {
			totals_.skipped.fetch_add(1, std::memory_order_relaxed);
			return;
		}
		Plan &p = plan(c);
		const bool confirm = sh_.opt.reconnect > 0;
		// Keep-alives as a client sends them, about once a minute.
		if (now - p.keepalive_at >= 60'000'000'000) {
			p.keepalive_at = now;
			queue_keepalive(c);
			if (confirm)
				p.awaiting.emplace_back(kUnconfirmed, 0);
		}
		size_t k = rng_() % p.partners.size();
		const uint64_t seq = p.sent_at[k].size();
		text_ = "seq=" + std::to_string(seq) + " t=" + std::to_string(now) + " from=" + c.id + ' ';
		p.sent_at[k].push_back(now);
		p.taken[k].push_back(false);
		queue_text(c, account(sh_.opt.prefix, sh_.opt.first + p.partners[k]));
		if (confirm) {
			queue_keepalive(c);
			p.awaiting.emplace_back(k, seq);
		}
		totals_.sent.fetch_add(1, std::memory_order_relaxed);
		flush(c);
	}

	void arrived(Conn &c, const ymsg::Packet &p) override
	{
		if (p.service == ymsg::SVC_KEEPALIVE)
			answered(plan(c));
		else if (p.service == ymsg::SVC_MESSAGE && p.status == kMessageStored)
			stored(c, p);
		else if (p.service == ymsg::SVC_MESSAGE && p.status == kMessageNotSent)
			bounce(c, p);
		else if (relayed(p))
			check(c, p.get(ymsg::kSender), p.get(ymsg::kRecipient), p.get(ymsg::kText), false);
	}

	// Offline delivery: one group of fields per message, each group opened by kOfflineTag.
	void stored(Conn &c, const ymsg::Packet &p)
	{
		std::string_view from, to, text;
		bool open = false;
		for (size_t i = 0; i <= p.size(); ++i) {
			if (i == p.size() || p.key(i) == ymsg::kOfflineTag) {
				if (open)
					check(c, from, to, text, true);
				open = true;
				from = to = text = {};
				continue;
			}
			switch (p.key(i)) {
			case ymsg::kSender: from = p.value(i); break;
			case ymsg::kRecipient: to = p.value(i); break;
			case ymsg::kText: text = p.value(i); break;
			default: break;
			}
		}
	}

	void check(Conn &c, std::string_view from, std::string_view to, std::string_view text, bool stored)
	{
		int64_t now = now_ns();
		totals_.received.fetch_add(1, std::memory_order_relaxed);
		if (stored)
			totals_.from_store.fetch_add(1, std::memory_order_relaxed);
		std::string_view seq_s = field(text, "seq="), t_s = field(text, " t="), claimed = field(text, " from=");
		uint64_t seq = 0;
		int64_t sent = 0;
		if (std::from_chars(seq_s.data(), seq_s.data() + seq_s.size(), seq).ec != std::errc() ||
		    std::from_chars(t_s.data(), t_s.data() + t_s.size(), sent).ec != std::errc() || claimed.empty()) {
			totals_.unreadable.fetch_add(1, std::memory_order_relaxed);
			sh_.problems.note("a message arrived without its sequence number and time");
			return;
		}
		// The server names the sender by the connection's login; the text says who really wrote it.
		if (from != claimed || to != c.id) {
			totals_.misrouted.fetch_add(1, std::memory_order_relaxed);
			sh_.problems.note("a message from " + std::string(claimed) + " arrived at " + c.id + " as from " +
					  std::string(from) + " to " + std::string(to));
			return;
		}
		auto &expect = plan(c).expect;
		auto it = std::find_if(expect.begin(), expect.end(), [&](const Expect &e) { return e.from == from; });
		if (it == expect.end())
			it = expect.insert(expect.end(), Expect{std::string(from), 0, {}});
		if (seq > it->next) {
			totals_.gaps.fetch_add(static_cast<long>(seq - it->next), std::memory_order_relaxed);
			it->gaps.emplace_back(it->next, seq);
			// With nodes killed, a gap may be a message in flight at a kill; the final count tells.
			if (sh_.opt.reconnect <= 0)
				sh_.problems.note("a gap in a sender's sequence (a message lost or overtaken)");
		} else if (seq < it->next) {
			late(c, *it, seq, stored);
			return;
		}
		it->next = seq + 1;
		// A stored message's age is the recipient's time away, not the server's speed.
		if (stored)
			return;
		latencies.add(now - sent);
	}

	void bounce(Conn &c, const ymsg::Packet &p)
	{
		totals_.bounced.fetch_add(1, std::memory_order_relaxed);
		{
			std::lock_guard lock(totals_.m);
			++totals_.bounced_for[std::string(p.get(ymsg::kError, "(no reason given)"))];
		}
		std::string_view text = p.get(ymsg::kText), seq_s = field(text, "seq=");
		uint64_t seq = 0;
		if (std::from_chars(seq_s.data(), seq_s.data() + seq_s.size(), seq).ec == std::errc())
			plan(c).bounced.emplace(std::string(p.get(ymsg::kRecipient)), seq);
	}

	void answered(Plan &p)
	{
		if (p.awaiting.empty())
			return;
		auto [k, seq] = p.awaiting.front();
		p.awaiting.pop_front();
		if (k != kUnconfirmed)
			p.taken[k][seq] = true;
	}

	// A number below the next expected: one jumped over before (reordered), else one seen already.
	void late(const Conn &c, Expect &e, uint64_t seq, bool stored)
	{
		auto gap = std::find_if(e.gaps.begin(), e.gaps.end(), [seq](const auto &g) { return g.first <= seq && seq < g.second; });
		const bool again = gap == e.gaps.end();
		const long nth = (again ? totals_.duplicated : totals_.reordered).fetch_add(1, std::memory_order_relaxed);
		sh_.problems.note(again ? "a message arrived twice" : "a message arrived after a later one");
		if (nth < 10)
			std::fprintf(stderr, "ymsg_load: %s: %s to %s, number %llu (next expected %llu), %s at %lld ms\n",
				     again ? "again" : "out of order", e.from.c_str(), c.id.c_str(), static_cast<unsigned long long>(seq),
				     static_cast<unsigned long long>(e.next), stored ? "from the store" : "live",
				     static_cast<long long>((now_ns() - totals_.t0.load()) / 1'000'000));
		if (again)
			return;
		const uint64_t end = gap->second;
		gap->second = seq;
		if (seq + 1 < end)
			e.gaps.emplace(gap + 1, seq + 1, end);
		std::erase_if(e.gaps, [](const auto &g) { return g.first >= g.second; });
	}

	// With --reconnect, a connection the server's side broke (its node killed) or a login it refused (the node
	// down or full) is tried again after a jittered wait that grows while the attempts fail, as clients behind a
	// balancer do; the balancer picks the port.
	bool broken(Conn &c, const std::string &why) override
	{
		if (!working_ || sh_.opt.reconnect <= 0)
			return false;
		const int64_t now = now_ns();
		plan(c).awaiting.clear(); // what the broken connection carried is answered never
		if (c.state != State::connecting)
			plan(c).breaks.push_back(now);
		if (c.state == State::online || c.state == State::leaving) {
			totals_.drops.fetch_add(1, std::memory_order_relaxed);
		} else {
			++c.failures;
			totals_.retries.fetch_add(1, std::memory_order_relaxed);
			std::lock_guard lock(totals_.m);
			++totals_.retried_after[why];
		}
		returns_.emplace(now + backoff_ns(c.failures, sh_.opt.reconnect, sh_.opt.reconnect_max, rng_), index(c));
		return true;
	}

	// A session that logged off stays away a while, then logs in again; what others send it meanwhile waits
	// in the offline store.
	void left(Conn &c) override
	{
		totals_.relogins.fetch_add(1, std::memory_order_relaxed);
		std::uniform_real_distribution<double> jitter(0.5, 1.5);
		returns_.emplace(now_ns() + static_cast<int64_t>(jitter(rng_) * sh_.opt.away * 1e9), index(c));
	}

	// Logs in again the sessions whose time away is over.
	void come_back(int64_t now)
	{
		while (!returns_.empty() && returns_.top().first <= now) {
			Conn &c = conns_[static_cast<size_t>(returns_.top().second)];
			returns_.pop();
			start(c);
		}
	}

	void work() override
	{
		working_ = true;
		rng_.seed(static_cast<unsigned>(nth_) + 1);
		const int64_t start = now_ns();
		Schedule due;
		std::uniform_real_distribution<double> jitter(0.5, 1.5), phase(0, 1);
		for (Conn &c : conns_) {
			make_plan(c, number(c));
			Plan &p = plan(c);
			p.keepalive_at = start;
			if (c.state == State::online && !p.partners.empty())
				due.emplace(start + static_cast<int64_t>(phase(rng_) * p.period * 1e9), index(c));
		}
		int64_t lag_max = 0;
		// This worker's share of the log-offs, spread evenly with the same jitter as the messages.
		const double churn_gap = sh_.opt.churn > 0 ? sh_.opt.churn / static_cast<double>(conns_.size()) : 0;
		int64_t next_churn = start + static_cast<int64_t>(phase(rng_) * churn_gap * 1e9);
		while (!totals_.stop_sending.load(std::memory_order_relaxed)) {
			int64_t now = now_ns();
			come_back(now);
			if (churn_gap > 0 && now >= next_churn) {
				Conn &c = conns_[rng_() % conns_.size()];
				if (c.state == State::online)
					log_off(c);
				next_churn += static_cast<int64_t>(jitter(rng_) * churn_gap * 1e9);
			}
			while (!due.empty() && due.top().first <= now) {
				auto [at, i] = due.top();
				due.pop();
				Conn &c = conns_[static_cast<size_t>(i)];
				const double period = plans_[static_cast<size_t>(i)].period;
				if (c.state == State::closed)
					continue;
				if (c.state != State::online) { // away for the moment: this turn is skipped
					due.emplace(at + static_cast<int64_t>(jitter(rng_) * period * 1e9), i);
					continue;
				}
				lag_max = std::max(lag_max, now - at);
				send_next(c, now);
				// Paced from the schedule, not from the send, so the rate holds when a turn runs late.
				due.emplace(at + static_cast<int64_t>(jitter(rng_) * period * 1e9), i);
			}
			int64_t wake = due.empty() ? now + 50'000'000 : due.top().first;
			if (churn_gap > 0)
				wake = std::min(wake, next_churn);
			if (!returns_.empty())
				wake = std::min(wake, returns_.top().first);
			int wait = static_cast<int>(std::clamp<int64_t>((wake - now + 999'999) / 1'000'000, 0, 50));
			poll(wait);
		}
		// Sending is over: every session still away comes back to collect what waits for it.
		while (!sh_.stop.load(std::memory_order_relaxed)) {
			come_back(INT64_MAX);
			poll(10);
		}
		raise_max(totals_.lag_max_ns, lag_max);
	}
};

void print_offered_load(const Options &opt)
{
	const int n = opt.sessions, hot = busy_sessions(opt);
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
}

// The main thread's side of a soak: the clock, the interval reports, the totals and the verdicts.
class Soak {
public:
	Soak(Shared &sh, Totals &totals, std::vector<SoakWorker *> workers)
	    : sh_(sh), opt_(sh.opt), totals_(totals), workers_(std::move(workers)), pid_(opt_.server_pid)
	{
	}

	int run(Run &run)
	{
		const bool all_in = run.all_in();
		t0_ = interval_start_ = now_ns();
		totals_.t0 = t0_;
		rss_first_ = pid_ ? rss_kib(pid_) : -1;
		prev_.cpu = cpu_total0_ = pid_ ? cpu_seconds(pid_) : 0;
		if (all_in)
			send_for_the_run();
		const int64_t stop_at = now_ns();
		totals_.stop_sending = true;
		// What was sent arrives within the drain time, or counts as lost; sessions away come back.
		const int64_t drain_end = stop_at + static_cast<int64_t>(opt_.drain * 1e9);
		auto settled = [&] {
			return totals_.received.load() >= totals_.sent.load() &&
			       sh_.logged_in.load() + sh_.failed.load() >= opt_.sessions + totals_.relogins.load() + totals_.drops.load();
		};
		while (all_in && !settled() && now_ns() < drain_end)
			sleep_s(0.01);
		const long back = sh_.logged_in.load() - totals_.relogins.load() - totals_.drops.load();
		const double drain_s = (now_ns() - stop_at) / 1e9;
		interval(now_ns(), " end");
		if (all_in && rss_warm_ >= 0)
			rss_max_after_ = std::max(rss_max_after_, pid_ ? rss_kib(pid_) : -1L);
		const double cpu_total = pid_ ? cpu_seconds(pid_) - cpu_total0_ : 0;
		const long rows = rows_left();
		sh_.stop = true;
		run.finish();
		sh_.problems.summary();

		const double run_s = (stop_at - t0_) / 1e9;
		const Missing missing = count_missing();
		print_totals(run_s, drain_s, cpu_total, missing);
		if (rows >= 0)
			std::printf("%-44s %12ld\n", "offline rows left after the drain", rows);
		return verdicts(all_in, back, print_memory(run_s), rows, missing) ? 0 : 1;
	}

private:
	Shared &sh_;
	const Options &opt_;
	Totals &totals_;
	std::vector<SoakWorker *> workers_;
	const int pid_;
	int64_t t0_ = 0, interval_start_ = 0;
	Histogram overall_;
	long rss_warm_ = -1, rss_max_after_ = -1, rss_first_ = -1;
	struct {
		long sent = 0, received = 0, relogins = 0, drops = 0;
		double cpu = 0;
	} prev_; // the counts at the last interval report
	double cpu_total0_ = 0;

	std::set<std::tuple<std::string, std::string, uint64_t>> stored_; // sender, recipient, number: rows left

	// The offline rows still stored for the sessions, all logged in again: -1 without --db. A row goes once the
	// recipient's TCP has acknowledged it, so a few seconds are allowed for the last ones.
	long rows_left()
	{
		if (opt_.db.empty())
			return -1;
		std::vector<std::string> ids;
		for (int i = 0; i < opt_.sessions; ++i)
			ids.push_back(account(opt_.prefix, opt_.first + i));
		auto rows = offline_messages(opt_.db, ids);
		for (int i = 0; i < 50 && rows && !rows->empty(); ++i) {
			sleep_s(0.1);
			rows = offline_messages(opt_.db, ids);
		}
		if (!rows)
			return -1;
		for (const StoredMessage &m : *rows) {
			std::string_view seq_s = field(m.text, "seq=");
			uint64_t seq = 0;
			if (std::from_chars(seq_s.data(), seq_s.data() + seq_s.size(), seq).ec == std::errc())
				stored_.emplace(m.from, m.to, seq);
		}
		return static_cast<long>(rows->size());
	}

	// The messages sent and never received: still in the store; else in flight at a kill when sent at most
	// --kill-window before the server's side broke the sender's or the recipient's connection; else lost.
	struct Missing {
		long bounced = 0, stored = 0, not_taken = 0, in_flight = 0, lost = 0;
		long lost_to_the_just_killed = 0; // of lost: sent in the moments after the recipient's node was killed
	};

	// The first few of a kind of failure, with the times the connections at either end broke, on standard error.
	void describe(const char *what, const std::string &from_id, const Plan &from, const std::string &to_id,
		      const Plan &to, uint64_t seq, int64_t sent, long nth) const
	{
		if (nth > 10)
			return;
		auto breaks = [this](const Plan &p) {
			std::string out;
			for (int64_t b : p.breaks)
				out += ' ' + std::to_string((b - t0_) / 1'000'000) + " ms";
			return out.empty() ? std::string(" none") : out;
		};
		std::fprintf(stderr, "ymsg_load: %s: %s to %s, number %llu, sent at %lld ms; its sender broke at%s, its recipient at%s\n",
			     what, from_id.c_str(), to_id.c_str(), static_cast<unsigned long long>(seq),
			     static_cast<long long>((sent - t0_) / 1'000'000), breaks(from).c_str(), breaks(to).c_str());
	}

	Missing count_missing() const
	{
		std::vector<const Plan *> by_number(static_cast<size_t>(opt_.sessions));
		for (const SoakWorker *w : workers_)
			w->plans(by_number);
		const int64_t window = static_cast<int64_t>(opt_.kill_window * 1e9);
		auto near_break = [window](const Plan &p, int64_t t) {
			return std::any_of(p.breaks.begin(), p.breaks.end(), [&](int64_t b) { return t <= b && b - t <= window; });
		};
		auto broke_after = [](const Plan &p, int64_t t) {
			return std::any_of(p.breaks.begin(), p.breaks.end(), [t](int64_t b) { return b >= t; });
		};
		// Redis still counts a killed node's subscription for up to about 145 ms: a message published to it
		// then is taken as delivered. Told apart from any other loss.
		auto just_broken = [](const Plan &p, int64_t t) {
			return std::any_of(p.breaks.begin(), p.breaks.end(),
					   [t](int64_t b) { return b <= t && t - b <= kDeadSubscriberNs; });
		};
		const bool confirming = opt_.reconnect > 0;
		Missing m;
		for (size_t g = 0; g < by_number.size(); ++g) {
			const Plan &from = *by_number[g];
			const std::string id = account(opt_.prefix, opt_.first + static_cast<int>(g));
			for (size_t k = 0; k < from.partners.size(); ++k) {
				const Plan &to = *by_number[static_cast<size_t>(from.partners[k])];
				const std::string to_id = account(opt_.prefix, opt_.first + from.partners[k]);
				const std::vector<int64_t> &sent_at = from.sent_at[k];
				auto count = [&](uint64_t seq) {
					const int64_t t = sent_at[seq];
					if (from.bounced.count({to_id, seq})) {
						++m.bounced;
					} else if (stored_.count({id, to_id, seq})) {
						++m.stored;
						describe("left stored", id, from, to_id, to, seq, t, m.stored);
					} else if (confirming && !from.taken[k][seq] && broke_after(from, t)) {
						++m.not_taken;
					} else if (near_break(from, t) || near_break(to, t)) {
						++m.in_flight;
					} else {
						++m.lost;
						if (just_broken(to, t))
							describe("lost, sent just after its recipient broke", id, from, to_id, to, seq, t,
								 ++m.lost_to_the_just_killed);
						else
							describe("lost", id, from, to_id, to, seq, t, m.lost - m.lost_to_the_just_killed);
					}
				};
				auto e = std::find_if(to.expect.begin(), to.expect.end(), [&](const Expect &x) { return x.from == id; });
				const uint64_t next = e == to.expect.end() ? 0 : e->next;
				if (e != to.expect.end())
					for (auto [first, end] : e->gaps)
						for (uint64_t seq = first; seq < end; ++seq)
							count(seq);
				for (uint64_t seq = next; seq < sent_at.size(); ++seq)
					count(seq);
			}
		}
		return m;
	}

	bool verdicts(bool all_in, long back, bool memory_ok, long rows, const Missing &missing) const
	{
		const long sent = totals_.sent.load(), received = totals_.received.load();
		const bool no_loss = all_in && missing.lost == 0 && totals_.duplicated == 0 && totals_.reordered == 0 &&
				     totals_.misrouted == 0 && totals_.unreadable == 0 && totals_.bounced == 0 && rows <= 0 &&
				     sent > 0 && (opt_.reconnect > 0 || missing.in_flight == 0);
		char claim[300];
		if (opt_.reconnect > 0)
			std::snprintf(claim, sizeof claim,
				      "no acknowledged message lost, bounced, left stored, duplicated, reordered or misrouted "
				      "(%ld sent, %ld received, %ld in flight at a kill)",
				      sent, received, missing.not_taken + missing.in_flight);
		else
			std::snprintf(claim, sizeof claim,
				      "no message lost, bounced, left stored, duplicated, reordered or misrouted (%ld sent, %ld "
				      "received)",
				      sent, received);
		verdict(no_loss, claim);
		if (pid_) {
			if (rss_known())
				std::snprintf(claim, sizeof claim, "server memory flat after warm-up (growth %.2f %% <= %.3g %%)",
					      growth(), opt_.max_growth);
			verdict(memory_ok, rss_known() ? claim : "server memory flat after warm-up (not measured)");
		}
		const bool sessions_ok = all_in && back == opt_.sessions && sh_.dropped == 0 && sh_.failed == 0 && !sh_.problems.any();
		if (opt_.reconnect > 0)
			std::snprintf(claim, sizeof claim,
				      "all %d sessions logged in, every one of %ld log-offs and %ld broken connections logged in "
				      "again, no errors reported",
				      opt_.sessions, totals_.relogins.load(), totals_.drops.load());
		else if (opt_.churn > 0)
			std::snprintf(claim, sizeof claim,
				      "all %d sessions logged in, every one of %ld log-offs logged in again, none dropped, no "
				      "errors reported",
				      opt_.sessions, totals_.relogins.load());
		else
			std::snprintf(claim, sizeof claim, "all %d sessions logged in and stayed connected, no errors reported",
				      opt_.sessions);
		verdict(sessions_ok, claim);
		return no_loss && (!pid_ || memory_ok) && sessions_ok;
	}

	// While the workers send: the server's memory once a second, an interval report every --report seconds.
	void send_for_the_run()
	{
		const int64_t end = t0_ + static_cast<int64_t>(opt_.seconds * 1e9),
			      warm_end = t0_ + static_cast<int64_t>(opt_.warmup * 1e9);
		int64_t next_report = t0_ + static_cast<int64_t>(opt_.report * 1e9), next_sample = t0_;
		for (;;) {
			int64_t now = now_ns();
			if (now >= next_sample) {
				long rss = pid_ ? rss_kib(pid_) : -1;
				if (rss_warm_ < 0 && now >= warm_end)
					rss_warm_ = rss;
				else if (rss_warm_ >= 0)
					rss_max_after_ = std::max(rss_max_after_, rss);
				next_sample += 1'000'000'000;
			}
			if (now >= end)
				break;
			if (now >= next_report) {
				interval(now, "");
				next_report += static_cast<int64_t>(opt_.report * 1e9);
			}
			int64_t wake = std::min({next_sample, next_report, end});
			if (wake > now)
				std::this_thread::sleep_for(std::chrono::nanoseconds(wake - now));
		}
	}

	// One line on what happened since the last one.
	void interval(int64_t now, const char *label)
	{
		Histogram h;
		for (SoakWorker *w : workers_)
			h.merge(w->latencies.take());
		overall_.merge(h);
		long sent = totals_.sent.load(), received = totals_.received.load(), relogins = totals_.relogins.load(),
		     drops = totals_.drops.load();
		double wall = (now - interval_start_) / 1e9, cpu = pid_ ? cpu_seconds(pid_) : 0;
		std::printf("[%6.0f s%s] sent %8ld (%6.0f/s) received %8ld  latency p50 %7.3f p99 %7.3f max %8.3f ms  "
			    "server RSS %7ld KiB CPU %5.1f %%",
			    (now - t0_) / 1e9, label, sent - prev_.sent, (sent - prev_.sent) / wall, received - prev_.received,
			    h.quantile_ms(0.5), h.quantile_ms(0.99), h.max_ms(), pid_ ? rss_kib(pid_) : -1L,
			    pid_ && wall > 0 ? 100 * (cpu - prev_.cpu) / wall : 0.0);
		if (opt_.churn > 0)
			std::printf("  relogins %5ld", relogins - prev_.relogins);
		if (opt_.reconnect > 0)
			std::printf("  broken %5ld", drops - prev_.drops);
		if (sh_.balancer.size() > 1) {
			std::printf("  connections per port");
			for (size_t i = 0; i < sh_.balancer.size(); ++i)
				std::printf("%c%ld", i ? '/' : ' ', sh_.balancer.conns(i));
		}
		std::printf("\n");
		std::fflush(stdout);
		prev_ = {sent, received, relogins, drops, cpu};
		interval_start_ = now;
	}

	void print_totals(double run_s, double drain_s, double cpu_total, const Missing &missing) const
	{
		const long sent = totals_.sent.load(), received = totals_.received.load();
		std::printf("\n== totals after %.0f s of sending and %.1f s to drain\n", run_s, drain_s);
		std::printf("%-44s %12ld (%.0f/s)\n", "messages sent", sent, run_s > 0 ? sent / run_s : 0.0);
		std::printf("%-44s %12ld (%ld of them from the offline store)\n", "messages received", received,
			    totals_.from_store.load());
		if (opt_.churn > 0)
			std::printf("%-44s %12ld\n", "log-offs followed by a new login", totals_.relogins.load());
		if (opt_.reconnect > 0) {
			std::printf("%-44s %12ld\n", "connections broken, logged in again", totals_.drops.load());
			std::printf("%-44s %12ld\n", "login attempts broken or refused, retried", totals_.retries.load());
			for (const auto &[why, n] : totals_.retried_after)
				std::printf("%-44s %12ld  %s\n", "", n, why.c_str());
			std::printf("acknowledged: a message the server delivered to a recipient that read it, or committed to "
				    "the offline store (then delivered at the recipient's next login). In flight at a kill: one "
				    "never received and not in the store, that either the sender's node never answered the "
				    "KEEPALIVE sent right after it before the connection broke (the node killed before it handled "
				    "the message), or that was sent at most %.3g s before the server's side broke its sender's "
				    "or its recipient's connection (the node holding it killed); counted apart, never as lost.\n",
				    opt_.kill_window);
			std::printf("%-44s %12ld\n", "in flight at a kill (never received)", missing.not_taken + missing.in_flight);
			std::printf("%-44s %12ld\n", "  not yet handled by the sending node", missing.not_taken);
			std::printf("%-44s %12ld\n", "  handled, sent just before a break", missing.in_flight);
		}
		std::printf("%-44s %12ld\n", opt_.reconnect > 0 ? "lost (acknowledged, never received)" : "lost (never received)",
			    missing.lost);
		if (opt_.reconnect > 0) {
			std::printf("%-44s %12ld\n", "  sent 0-150 ms after its recipient broke", missing.lost_to_the_just_killed);
			std::printf("%-44s %12ld\n", "  any other", missing.lost - missing.lost_to_the_just_killed);
		}
		std::printf("%-44s %12ld\n", "left in the store, never delivered", missing.stored);
		std::printf("%-44s %12ld (%ld of them matched to a message sent)\n", "bounced to their senders",
			    totals_.bounced.load(), missing.bounced);
		for (const auto &[why, n] : totals_.bounced_for)
			std::printf("%-44s %12ld  %s\n", "", n, why.c_str());
		std::printf("%-44s %12ld\n", "gaps in a sender's sequence on arrival", totals_.gaps.load());
		std::printf("%-44s %12ld\n", "duplicated", totals_.duplicated.load());
		std::printf("%-44s %12ld\n", "out of order", totals_.reordered.load());
		std::printf("%-44s %12ld\n", "wrong sender or recipient", totals_.misrouted.load());
		std::printf("%-44s %12ld\n", "without sequence number", totals_.unreadable.load());
		std::printf("%-44s %12ld\n", "sends left out (server not reading)", totals_.skipped.load());
		std::printf("%-44s %12.3f ms\n", "latency p50", overall_.quantile_ms(0.5));
		std::printf("%-44s %12.3f ms\n", "latency p99", overall_.quantile_ms(0.99));
		std::printf("%-44s %12.3f ms\n", "latency p99.9", overall_.quantile_ms(0.999));
		std::printf("%-44s %12.3f ms\n", "latency max", overall_.max_ms());
		std::printf("%-44s %12.3f ms\n", "senders' worst lag behind schedule", totals_.lag_max_ns.load() / 1e6);
		if (pid_)
			std::printf("%-44s %12.1f %% of a core\n", "server CPU over the whole run",
				    run_s > 0 ? 100 * cpu_total / (run_s + drain_s) : 0.0);
	}

	bool rss_known() const { return pid_ && rss_warm_ > 0 && rss_max_after_ > 0; }
	double growth() const { return rss_known() ? 100.0 * (rss_max_after_ - rss_warm_) / rss_warm_ : 0; }

	// The server's memory after warm-up and what its bound would catch; whether it stayed within the bound.
	bool print_memory(double run_s) const
	{
		if (!rss_known())
			return false;
		const int n = opt_.sessions;
		std::printf("%-44s %12ld KiB (%.1f KiB per session; %ld KiB before sending)\n",
			    "server VmRSS at the end of warm-up", rss_warm_, static_cast<double>(rss_warm_) / n, rss_first_);
		std::printf("%-44s %12ld KiB\n", "server VmRSS maximum after warm-up", rss_max_after_);
		std::printf("%-44s %12.2f %% (%+.3f KiB per session)\n", "growth after warm-up", growth(),
			    static_cast<double>(rss_max_after_ - rss_warm_) / n);
		// The smallest leak per message (or per login) after warm-up that would take the growth past the bound.
		const double share_after = std::max(0.0, 1 - opt_.warmup / std::max(run_s, 1e-9));
		const double bound_bytes = opt_.max_growth / 100 * rss_warm_ * 1024;
		double after = totals_.sent.load() * share_after;
		if (after > 0)
			std::printf("%-44s %12.1f bytes\n", "smallest per-message leak the bound catches", bound_bytes / after);
		double logins_after = totals_.relogins.load() * share_after;
		if (logins_after > 0)
			std::printf("%-44s %12.1f bytes\n", "smallest per-login leak the bound catches", bound_bytes / logins_after);
		return growth() <= opt_.max_growth;
	}
};

} // namespace

int run_soak(Shared &sh)
{
	Totals totals;
	std::vector<SoakWorker *> workers;
	Run run(sh, sh.opt.sessions, 1, [&](int first, int count, int nth) {
		auto w = std::make_unique<SoakWorker>(sh, first, count, nth, totals);
		workers.push_back(w.get());
		return w;
	});
	run.report_logins(true);
	print_offered_load(sh.opt);
	return Soak(sh, totals, std::move(workers)).run(run);
}

} // namespace load
