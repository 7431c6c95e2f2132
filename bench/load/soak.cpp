// The soak scenario: paced messages for a long time, log-offs and new logins, each sender's sequence checked;
// this is the main thread's side, the sessions' is in soak_worker.h.
#include "histogram.h"
#include "keys.h"
#include "proc.h"
#include "rows.h"
#include "run.h"
#include "scenarios.h"
#include "soak_worker.h"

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

void print_offered_load(const Options &opt)
{
	const int n = opt.sessions, hot = busy_sessions(opt);
	// With 1000 sessions, 100 of them busy, and periods of 10 s and 0.5 s, this is 900 / 10 + 100
	// / 0.5 = 290 messages a second.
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
	// Everything here is borrowed: run_soak owns the totals and its Run owns the workers, so both
	// must outlive this object.
	Soak(Shared &sh, Totals &totals, std::vector<SoakWorker *> workers)
	    : sh_(sh), opt_(sh.opt), totals_(totals), workers_(std::move(workers)), pid_(opt_.server_pid)
	{
	}

	// The order of steps matters. Sending ends first, then the drain lets messages and sessions
	// arrive; memory, CPU and the store are read while the sessions are still connected; only then
	// are the workers stopped and joined. count_missing() reads the workers' plans and needs
	// stored_, so it comes after both the join and rows_left().
	int run(Run &run)
	{
		const bool all_in = run.all_in();
		t0_ = interval_start_ = now_ns();
		totals_.t0 = t0_;
		rss_first_ = pid_ ? rss_kib(pid_) : -1;
		prev_.cpu = cpu_total0_ = pid_ ? cpu_seconds(pid_) : 0;
		// With a session missing from the start nothing is sent and the drain is skipped; the
		// totals are still printed and the verdicts fail.
		if (all_in)
			send_for_the_run();
		const int64_t stop_at = now_ns();
		totals_.stop_sending = true;
		// What was sent arrives within the drain time, or counts as lost; sessions away come back.
		const int64_t drain_end = stop_at + static_cast<int64_t>(opt_.drain * 1e9);
		// Every log-off and every broken connection calls for one more login, so 100 sessions with
		// 7 log-offs and 3 breaks are settled at 110 logins, failed ones included, once as many
		// messages were received as sent.
		auto settled = [&] {
			return totals_.received.load() >= totals_.sent.load() &&
			       sh_.logged_in.load() + sh_.failed.load() >= opt_.sessions + totals_.relogins.load() + totals_.drops.load();
		};
		while (all_in && !settled() && now_ns() < drain_end)
			sleep_s(0.01);
		// Takes the repeated logins out again: 110 logins less 7 log-offs and 3 breaks leave 100
		// sessions back. A session that did not return makes this smaller than the number of
		// sessions, which fails the verdict.
		const long back = sh_.logged_in.load() - totals_.relogins.load() - totals_.drops.load();
		const double drain_s = (now_ns() - stop_at) / 1e9;
		// The last line covers the drain as well and adds its latencies to overall_, from which
		// print_totals() takes the quantiles.
		interval(now_ns(), " end");
		// One more sample, so that growth during the drain counts against the bound too.
		if (all_in && rss_warm_ >= 0)
			rss_max_after_ = std::max(rss_max_after_, pid_ ? rss_kib(pid_) : -1L);
		const double cpu_total = pid_ ? cpu_seconds(pid_) - cpu_total0_ : 0;
		// Asked before the stop, while recipients are still logged in and can acknowledge what the
		// store sent them.
		const long rows = rows_left();
		sh_.stop = true;
		run.finish();
		sh_.problems.summary();

		const double run_s = (stop_at - t0_) / 1e9;
		const Missing missing = count_missing();
		print_totals(run_s, drain_s, cpu_total, missing);
		if (rows >= 0)
			std::printf("%-44s %12ld\n", "offline rows left after the drain", rows);
		// print_memory() runs as an argument, so its lines come out before the first verdict.
		return verdicts(all_in, back, print_memory(run_s), rows, missing) ? 0 : 1;
	}

private:
	Shared &sh_;
	const Options &opt_;
	Totals &totals_;
	// Owned by the Run. Their latencies are taken while the threads work, their plans only after
	// the join.
	std::vector<SoakWorker *> workers_;
	const int pid_;
	int64_t t0_ = 0, interval_start_ = 0;
	Histogram overall_;
	// All -1 until measured: the first sample at or after the end of warm-up, the highest one
	// after that, and the one before sending.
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
		// Looks again up to 50 times, 0.1 s apart, which allows about 5 s besides the time of the
		// queries. An empty store or a failed query ends it early.
		for (int i = 0; i < 50 && rows && !rows->empty(); ++i) {
			sleep_s(0.1);
			rows = offline_messages(opt_.db, ids);
		}
		if (!rows)
			return -1;
		// Remembers each row by sender, recipient and number for count_missing(). A row without a
		// readable number is left out of stored_ but still counts in the returned size, so it
		// still fails the verdict.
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
		// Each missing message is counted in exactly one of these five.
		long bounced = 0, stored = 0, not_taken = 0, in_flight = 0, lost = 0;
		long lost_to_the_just_killed = 0; // of lost: sent in the moments after the recipient's node was killed
	};

	// The first few of a kind of failure, with the times the connections at either end broke, on standard error.
	void describe(const char *what, const std::string &from_id, const Plan &from, const std::string &to_id,
		      const Plan &to, uint64_t seq, int64_t sent, long nth) const
	{
		// nth counts from 1 within one kind of failure, so a run with thousands of losses prints
		// ten lines for it and leaves the rest to the totals.
		if (nth > 10)
			return;
		// Break times are in milliseconds since t0_, like the send time on the same line, so the
		// two can be compared directly.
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

	// Goes through every sender and each of its partners and classifies the numbers the recipient
	// never got: those in the gaps it recorded, and all from the next one it expected up to the
	// last one sent. With 10 sent, a gap of 3 to 5 (end excluded) and 8 expected next, these are
	// 3, 4, 8 and 9.
	Missing count_missing() const
	{
		// One plan for each session, indexed by its place in the run, which is also how partners
		// are named. The workers together must fill every slot, since the loop below dereferences
		// them all unchecked.
		std::vector<const Plan *> by_number(static_cast<size_t>(opt_.sessions));
		for (const SoakWorker *w : workers_)
			w->plans(by_number);
		const int64_t window = static_cast<int64_t>(opt_.kill_window * 1e9);
		// Looks forward from the send only: with a window of 1 s, a message sent at 5.0 s is near
		// a break at 5.4 s, but not near one at 6.2 s or at 4.9 s.
		auto near_break = [window](const Plan &p, int64_t t) {
			return std::any_of(p.breaks.begin(), p.breaks.end(), [&](int64_t b) { return t <= b && b - t <= window; });
		};
		// The same without an upper limit, for a message whose sender was never told that it had
		// been handled: any later break of the sender explains that.
		auto broke_after = [](const Plan &p, int64_t t) {
			return std::any_of(p.breaks.begin(), p.breaks.end(), [t](int64_t b) { return b >= t; });
		};
		// Redis still counts a killed node's subscription for up to about 145 ms: a message published to it
		// then is taken as delivered. Told apart from any other loss.
		auto just_broken = [](const Plan &p, int64_t t) {
			return std::any_of(p.breaks.begin(), p.breaks.end(),
					   [t](int64_t b) { return b <= t && t - b <= kDeadSubscriberNs; });
		};
		// The taken marks are consulted only with --reconnect; otherwise the short circuit below
		// never reads them.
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
					// The first match wins, and the order goes from the firmest evidence to the
					// weakest: a bounce or a stored row names this very message, a missing
					// confirmation concerns the sender's connection, and a break nearby is only a
					// matter of time. What nothing explains is lost.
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
						// Each of the two kinds numbers its own lines, so one cannot use up the
						// other's ten: as the 12th loss with 9 of the other kind, a plain one is
						// number 3.
						if (just_broken(to, t))
							describe("lost, sent just after its recipient broke", id, from, to_id, to, seq, t,
								 ++m.lost_to_the_just_killed);
						else
							describe("lost", id, from, to_id, to, seq, t, m.lost - m.lost_to_the_just_killed);
					}
				};
				auto e = std::find_if(to.expect.begin(), to.expect.end(), [&](const Expect &x) { return x.from == id; });
				// A recipient without an entry for this sender never got anything from it, so
				// counting starts at 0 and covers all that was sent.
				const uint64_t next = e == to.expect.end() ? 0 : e->next;
				if (e != to.expect.end())
					for (auto [first, end] : e->gaps)
						for (uint64_t seq = first; seq < end; ++seq)
							count(seq);
				// The tail: numbers after the last one received leave no gap behind, so only the
				// count of messages sent shows them.
				for (uint64_t seq = next; seq < sent_at.size(); ++seq)
					count(seq);
			}
		}
		return m;
	}

	bool verdicts(bool all_in, long back, bool memory_ok, long rows, const Missing &missing) const
	{
		const long sent = totals_.sent.load(), received = totals_.received.load();
		// rows is -1 in a run without --db, and that passes. Messages in flight at a break are
		// excused only with --reconnect, and a run that sent nothing cannot pass.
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
			// Without a measurement claim still holds the delivery verdict's text, so a fixed one
			// takes its place. memory_ok is false then, and a run that was given a server pid
			// fails.
			verdict(memory_ok, rss_known() ? claim : "server memory flat after warm-up (not measured)");
		}
		// Every session must be back after the drain, and one problem noted by any thread is
		// enough to fail.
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
		// Memory counts only when there was a server process to watch.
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
				// The first sample at or after the end of warm-up becomes the baseline, and later
				// ones can only raise the maximum: with a warm-up of 60 s, the sample at 60 s is
				// the baseline and the one at 61 s the first to compare.
				if (rss_warm_ < 0 && now >= warm_end)
					rss_warm_ = rss;
				else if (rss_warm_ >= 0)
					rss_max_after_ = std::max(rss_max_after_, rss);
				// Steps from the due time and not from now, so delays do not add up and the
				// samples keep to whole seconds.
				next_sample += 1'000'000'000;
			}
			// Checked after the sample but before the report: a sample due at the end is still
			// taken, while the last interval is left to run(), which reports it together with the
			// drain.
			if (now >= end)
				break;
			if (now >= next_report) {
				interval(now, "");
				next_report += static_cast<int64_t>(opt_.report * 1e9);
			}
			// Sleeps to whichever comes first; a time already past makes the loop go round again
			// without sleeping.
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
		// h lasts for this one line, while overall_ gathers the whole run for the totals.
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
		// The split over the ports says something only when there are several.
		if (sh_.balancer.size() > 1) {
			std::printf("  connections per port");
			for (size_t i = 0; i < sh_.balancer.size(); ++i)
				std::printf("%c%ld", i ? '/' : ' ', sh_.balancer.conns(i));
		}
		std::printf("\n");
		std::fflush(stdout);
		// The values go in by position and must follow the order of prev_'s fields.
		prev_ = {sent, received, relogins, drops, cpu};
		interval_start_ = now;
	}

	// Called after the join, so the maps of reasons can be read without a lock and the counts no
	// longer change.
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
		// These two lines split the figure above them and add up to it.
		if (opt_.reconnect > 0) {
			std::printf("%-44s %12ld\n", "  sent 0-150 ms after its recipient broke", missing.lost_to_the_just_killed);
			std::printf("%-44s %12ld\n", "  any other", missing.lost - missing.lost_to_the_just_killed);
		}
		std::printf("%-44s %12ld\n", "left in the store, never delivered", missing.stored);
		// The second number counts only bounces that explain a missing message, so it can be
		// smaller than the first.
		std::printf("%-44s %12ld (%ld of them matched to a message sent)\n", "bounced to their senders",
			    totals_.bounced.load(), missing.bounced);
		for (const auto &[why, n] : totals_.bounced_for)
			std::printf("%-44s %12ld  %s\n", "", n, why.c_str());
		std::printf("%-44s %12ld\n", "gaps in a sender's sequence on arrival", totals_.gaps.load());
		if (opt_.offline_ids) {
			std::printf("%-44s %12ld\n", "stored copies dropped by their store id", totals_.copies_dropped.load());
			std::printf("%-44s %12ld\n", "copies of live ones dropped by their tag",
				    totals_.tag_copies_dropped.load());
		}
		std::printf("%-44s %12ld\n", "duplicated", totals_.duplicated.load());
		if (totals_.duplicated.load() > 0) {
			const char *way[2] = {"live", "from the store"};
			// The first index is the way the first copy came, the second the way of the repeated
			// one; 0 is live and 1 is from the store.
			for (int first : {0, 1})
				for (int again : {0, 1})
					std::printf("  %-42s %12ld\n",
						    (std::string("first ") + way[first] + ", again " + way[again]).c_str(),
						    totals_.duplicated_by_way[first][again].load());
		}
		std::printf("%-44s %12ld\n", "out of order", totals_.reordered.load());
		std::printf("%-44s %12ld\n", "wrong sender or recipient", totals_.misrouted.load());
		std::printf("%-44s %12ld\n", "without sequence number", totals_.unreadable.load());
		std::printf("%-44s %12ld\n", "sends left out (server not reading)", totals_.skipped.load());
		std::printf("%-44s %12.3f ms\n", "latency p50", overall_.quantile_ms(0.5));
		std::printf("%-44s %12.3f ms\n", "latency p99", overall_.quantile_ms(0.99));
		std::printf("%-44s %12.3f ms\n", "latency p99.9", overall_.quantile_ms(0.999));
		std::printf("%-44s %12.3f ms\n", "latency max", overall_.max_ms());
		std::printf("%-44s %12.3f ms\n", "senders' worst lag behind schedule", totals_.lag_max_ns.load() / 1e6);
		// Divided by sending and drain together, because cpu_total was read after the drain.
		if (pid_)
			std::printf("%-44s %12.1f %% of a core\n", "server CPU over the whole run",
				    run_s > 0 ? 100 * cpu_total / (run_s + drain_s) : 0.0);
	}

	// Needs a sample at the end of warm-up and a later one; a failed reading is -1 and does not
	// count.
	bool rss_known() const { return pid_ && rss_warm_ > 0 && rss_max_after_ > 0; }
	// From 100000 KiB to 102000 KiB is 2 %. Memory that shrank gives a negative growth, which is
	// within any bound of 0 or more.
	double growth() const { return rss_known() ? 100.0 * (rss_max_after_ - rss_warm_) / rss_warm_ : 0; }

	// The server's memory after warm-up and what its bound would catch; whether it stayed within the bound.
	bool print_memory(double run_s) const
	{
		// Not measured counts as not within the bound; verdicts() ignores the result when there is
		// no server pid.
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
		// The allowed growth in bytes: 5 % of 200000 KiB is 10240000 bytes, so over a million
		// messages after warm-up a leak of about 10.2 bytes each would reach it.
		const double bound_bytes = opt_.max_growth / 100 * rss_warm_ * 1024;
		// Takes the sending as even over the run: with 600 s of sending and 60 s of warm-up, 90 %
		// of the messages count.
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
	// Declared before the Run because the workers are given a reference to it and must not outlive
	// it.
	Totals totals;
	std::vector<SoakWorker *> workers;
	// A unit of 1 lets the sessions split anywhere, so the two ends of a conversation may belong
	// to different threads.
	Run run(sh, sh.opt.sessions, 1, [&](int first, int count, int nth) {
		auto w = std::make_unique<SoakWorker>(sh, first, count, nth, totals);
		// Run takes ownership, but only as Worker; this pointer keeps the full type for Soak.
		// Run's constructor makes the workers one after another on the main thread, so the vector
		// needs no lock.
		workers.push_back(w.get());
		return w;
	});
	run.report_logins(true);
	print_offered_load(sh.opt);
	return Soak(sh, totals, std::move(workers)).run(run);
}

} // namespace load
