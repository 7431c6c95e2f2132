// The soak's sessions: each worker thread's share of them, its schedule of messages, log-offs and logins, and
// what its receivers check (each sender's sequence); the totals all threads add to.
#pragma once

#include "histogram.h"
#include "keys.h"
#include "proc.h"
#include "rows.h"
#include "run.h"
#include "scenarios.h"
#include "stored_copies.h"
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

// What the receivers found and how the senders kept to their schedule, over all threads.
struct Totals {
	std::atomic<bool> stop_sending{false};
	std::atomic<int64_t> t0{0}; // when sending began: the origin of the times the diagnostics print
	std::atomic<long> sent{0};
	std::atomic<long> received{0};
	std::atomic<long> gaps{0};          // sequence numbers jumped over on arrival
	std::atomic<long> duplicated{0};    // arrivals of a number already seen
	// Of those, by how the number came the first time and again: [first from the store][again from the store].
	std::atomic<long> duplicated_by_way[2][2] = {};
	std::atomic<long> reordered{0};     // arrivals of a number jumped over before
	std::atomic<long> misrouted{0};     // a text claiming another sender or recipient than the header
	std::atomic<long> unreadable{0};    // a message without the load generator's own fields
	std::atomic<long> skipped{0};       // sends left out because the server was not reading that session
	std::atomic<long> relogins{0};      // log-offs followed by a new login
	std::atomic<long> from_store{0};    // messages delivered at login from the offline store
	std::atomic<long> copies_dropped{0}; // stored messages handed again with a store id already had, dropped
	std::atomic<long> tag_copies_dropped{0}; // messages with a tag already had (live, then stored), dropped
	std::atomic<long> bounced{0};       // answered to the sender as not delivered
	std::atomic<long> drops{0};         // logged-in sessions whose connection broke, logged in again (--reconnect)
	std::atomic<long> retries{0};       // login attempts that broke or were refused, tried again later
	std::mutex m;
	std::map<std::string, long> retried_after; // why those attempts failed, with their counts
	std::map<std::string, long> bounced_for;   // the reasons the bounces gave, with their counts
	std::atomic<int64_t> lag_max_ns{0}; // how far the senders fell behind their schedule
};

// What a recipient has had from one sender: the next number expected, the ranges [first, end) jumped over, and
// of each number received whether it first came from the store.
struct Expect {
	std::string from;
	uint64_t next = 0;
	std::vector<std::pair<uint64_t, uint64_t>> gaps;
	std::vector<bool> stored;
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
	ymsg::StoredCopies copies; // with --offline-ids, the stored messages this session was handed
	std::vector<int64_t> breaks;
	double period = 0;
	int64_t keepalive_at = 0;
};

// The busy group's size; none when it would be fewer than two.
inline int busy_sessions(const Options &opt)
{
	int hot = static_cast<int>(opt.sessions * opt.hot + 0.5);
	return hot < 2 ? 0 : hot;
}

// The value after `name` in a message text, up to the next space.
inline std::string_view field(std::string_view text, std::string_view name)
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
		else if (relayed(p) && first_tagged(c, p.get(ymsg::kLiveId), p.get(ymsg::kSender), p.get(ymsg::kText)))
			check(c, p.get(ymsg::kSender), p.get(ymsg::kRecipient), p.get(ymsg::kText), false);
	}

	// Offline delivery: one group of fields per message, each group opened by kOfflineTag.
	void stored(Conn &c, const ymsg::Packet &p)
	{
		std::string_view from, to, text, time, id, tag;
		bool open = false, has_id = false;
		for (size_t i = 0; i <= p.size(); ++i) {
			if (i == p.size() || p.key(i) == ymsg::kOfflineTag) {
				// Both memories learn each message, as the library's do; a copy is counted once, by its
				// id where the id tells it.
				bool fresh_row = open && first_handed(c, has_id, id, time, from, text);
				if (open && first_tagged(c, tag, from, text, fresh_row) && fresh_row)
					check(c, from, to, text, true);
				open = true;
				has_id = false;
				from = to = text = time = id = tag = {};
				continue;
			}
			switch (p.key(i)) {
			case ymsg::kSender: from = p.value(i); break;
			case ymsg::kRecipient: to = p.value(i); break;
			case ymsg::kText: text = p.value(i); break;
			case ymsg::kTime: time = p.value(i); break;
			case ymsg::kStoredId: id = p.value(i), has_id = true; break;
			case ymsg::kLiveId: tag = p.value(i); break;
			default: break;
			}
		}
	}

	// With --offline-ids, whether a stored message is new to its receiver: one handed again (its node killed
	// before it deleted it) is counted and dropped, as the library drops it.
	bool first_handed(Conn &c, bool has_id, std::string_view id, std::string_view time, std::string_view from,
			  std::string_view text)
	{
		if (!sh_.opt.offline_ids)
			return true;
		if (!has_id) {
			sh_.problems.note("a stored message arrived without its store id");
			return true;
		}
		long long t = 0;
		std::from_chars(time.data(), time.data() + time.size(), t);
		if (plan(c).copies.first(id, t, from, text))
			return true;
		totals_.copies_dropped.fetch_add(1, std::memory_order_relaxed);
		return false;
	}

	// With --offline-ids, whether a message with a tag (one another node delivered live) is new to its receiver:
	// one delivered live and then stored by its sender's node, which heard no confirmation, is counted and
	// dropped. One without a tag is new.
	bool first_tagged(Conn &c, std::string_view tag, std::string_view from, std::string_view text,
			  bool count = true)
	{
		if (!sh_.opt.offline_ids || tag.empty() || plan(c).copies.first_live(tag, from, text))
			return true;
		if (count)
			totals_.tag_copies_dropped.fetch_add(1, std::memory_order_relaxed);
		return false;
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
			it = expect.insert(expect.end(), Expect{std::string(from), 0, {}, {}});
		if (seq >= it->stored.size())
			it->stored.resize(seq + 1);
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
		it->stored[seq] = stored;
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
		const char *way = !again ? "" : e.stored[seq] ? " (first from the store)" : " (first live)";
		if (again)
			totals_.duplicated_by_way[e.stored[seq]][stored].fetch_add(1, std::memory_order_relaxed);
		if (nth < 10)
			std::fprintf(stderr, "ymsg_load: %s: %s to %s, number %llu (next expected %llu), %s%s at %lld ms\n",
				     again ? "again" : "out of order", e.from.c_str(), c.id.c_str(), static_cast<unsigned long long>(seq),
				     static_cast<unsigned long long>(e.next), stored ? "from the store" : "live", way,
				     static_cast<long long>((now_ns() - totals_.t0.load()) / 1'000'000));
		if (again)
			return;
		e.stored[seq] = stored;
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

} // namespace load
