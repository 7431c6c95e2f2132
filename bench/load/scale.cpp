// The scale scenario: many sessions log in and stay, every hundredth sends paced IMs to the next one; what each
// session costs the server and how the relay fares among them.
#include "keys.h"
#include "proc.h"
#include "scenarios.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <vector>

namespace load {
namespace {

// Also the unit Run splits the sessions by, so a worker's share is made of whole hundreds and a
// sender's next session belongs to the same thread.
constexpr int kSenderEvery = 100; // 1 % of the sessions send

// Workers count for themselves and add their results here once, at the end of work(); run_scale
// reads them after the join.
struct Totals {
	std::atomic<long> delivered{0};
	std::mutex m;
	std::vector<int64_t> latencies; // ns
};

class ScaleWorker final : public Worker {
public:
	ScaleWorker(Shared &sh, int first, int count, int nth, Totals &totals)
	    : Worker(sh, first, count, nth), totals_(totals)
	{
	}

private:
	Totals &totals_;
	std::vector<int64_t> latencies_;
	bool measuring_ = false;
	long delivered_ = 0;

	void arrived(Conn &, const ymsg::Packet &p) override
	{
		// What arrives during the warm-up enters neither the rate nor the latencies.
		if (!relayed(p) || !measuring_)
			return;
		++delivered_;
		if (int64_t sent = stamp_of(p.get(ymsg::kText)); sent > 0)
			latencies_.push_back(now_ns() - sent);
	}

	// Each sender on its own schedule, open loop; the worker's senders take turns.
	void work() override
	{
		std::vector<int> senders;
		for (const Conn &c : conns_)
			if (number(c) % kSenderEvery == 0 && index(c) + 1 < static_cast<int>(conns_.size()) &&
			    c.state == State::online)
				senders.push_back(index(c));
		const int64_t start = now_ns(), measure_from = start + static_cast<int64_t>(sh_.opt.warmup * 1e9);
		// Messages per second of all this worker's senders together: 50 senders with a period of 2
		// s make 25, one every 40 ms.
		const double rate = senders.size() / sh_.opt.period;
		long k = 0;
		while (!sh_.stop.load(std::memory_order_relaxed)) {
			int64_t now = now_ns();
			if (!measuring_ && now >= measure_from)
				measuring_ = true;
			// Message k is due k / rate seconds after the start: at 25 a second, k = 5 is due at
			// 200 ms. After a long poll everything overdue goes out at once, so slow replies do
			// not lower the load. The empty check comes first because rate is then 0.
			for (; !senders.empty() && start + static_cast<int64_t>(k * 1e9 / rate) <= now; ++k) {
				Conn &s = conns_[static_cast<size_t>(senders[static_cast<size_t>(k) % senders.size()])];
				// A sender that is offline or has over 64 KiB queued loses this turn; k still
				// advances, so the others keep their times.
				if (s.state != State::online || pending(s) > 64 * 1024)
					continue;
				queue_numbered(s, conns_[static_cast<size_t>(index(s) + 1)].id, now);
				flush(s);
			}
			poll(1);
		}
		totals_.delivered.fetch_add(delivered_);
		std::lock_guard lock(totals_.m);
		totals_.latencies.insert(totals_.latencies.end(), latencies_.begin(), latencies_.end());
	}
};

} // namespace

int run_scale(Shared &sh)
{
	const Options &opt = sh.opt;
	const int pid = opt.server_pid;
	Totals totals;
	long rss0 = pid ? rss_kib(pid) : -1;
	double cpu0 = pid ? cpu_seconds(pid) : 0;
	Run run(sh, opt.sessions, kSenderEvery, [&](int first, int count, int nth) {
		return std::make_unique<ScaleWorker>(sh, first, count, nth, totals);
	});
	double cpu1 = pid ? cpu_seconds(pid) : 0;
	run.report_logins(true);
	figure("logins per second", run.logged_in() / run.login_seconds(), "logins/s");
	if (pid)
		figure("server CPU while logging in", 100 * (cpu1 - cpu0) / run.login_seconds(), "% of a core");
	sleep_s(opt.warmup);
	double cpu2 = pid ? cpu_seconds(pid) : 0;
	int64_t m0 = now_ns();
	sleep_s(opt.seconds);
	double wall = (now_ns() - m0) / 1e9;
	double cpu3 = pid ? cpu_seconds(pid) : 0;
	// Read before the stop, while the sessions are still connected, so that their memory is in the
	// figure.
	long rss1 = pid ? rss_kib(pid) : -1;
	// Workers leave their loop only on stop; without it finish() would wait at the gate for ever.
	sh.stop = true;
	run.finish();
	std::vector<int64_t> &s = totals.latencies;
	std::sort(s.begin(), s.end());
	// Picks from the sorted latencies and turns ns into ms: with 200 of them p50 is index 100. The
	// clamp keeps the index inside for any q up to 1.
	auto pct = [&s](double q) {
		return s.empty() ? 0.0 : s[std::min(s.size() - 1, static_cast<size_t>(q * s.size()))] / 1e6;
	};
	figure("senders (1 % of the sessions)", run.logged_in() / kSenderEvery, "sessions");
	figure("delivered rate", totals.delivered.load() / wall, "msg/s");
	std::printf("%-40s %12.3f ms\n", "relay latency p50", pct(0.50));
	std::printf("%-40s %12.3f ms\n", "relay latency p99", pct(0.99));
	if (pid) {
		std::printf("%-40s %12ld KiB before the logins, %ld KiB after\n", "server VmRSS", rss0, rss1);
		figure("server memory per session", run.logged_in() ? (rss1 - rss0) / double(run.logged_in()) : 0, "KiB");
		figure("server CPU while messaging", 100 * (cpu3 - cpu2) / wall, "% of a core");
	}
	sh.problems.summary();
	// A run without a single measured latency fails too, even with all sessions logged in.
	return run.all_in() && !s.empty() ? 0 : 1;
}

} // namespace load
