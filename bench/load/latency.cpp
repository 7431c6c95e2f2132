// The latency scenario: pairs of sessions send paced, open-loop IMs; the percentiles of the relay latency.
#include "keys.h"
#include "pairs.h"
#include "proc.h"
#include "scenarios.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

namespace load {
namespace {

using Sample = std::pair<int64_t, int64_t>; // send time and latency, ns

// What the workers hand to the main thread.
struct Totals {
	std::atomic<long> delivered{0};
	std::atomic<int64_t> lag_max_ns{0}; // how far the senders fell behind their schedule
	std::mutex m;
	std::vector<Sample> samples;
};

class LatencyWorker final : public PairWorker {
public:
	LatencyWorker(Shared &sh, int first, int count, int nth, Totals &totals)
	    : PairWorker(sh, first, count, nth), totals_(totals)
	{
	}

private:
	Totals &totals_;
	std::vector<Sample> samples_;

	// Each message carries its send time.
	void arrived(Conn &c, const ymsg::Packet &p) override
	{
		if (!relayed(p))
			return;
		++c.received;
		int64_t sent = stamp_of(p.get(ymsg::kText));
		if (sent > 0)
			samples_.emplace_back(sent, now_ns() - sent);
	}

	// The thread's share of the rate, its senders in turn, each message on its schedule whether or not the
	// earlier ones have arrived.
	void work() override
	{
		std::vector<int> senders;
		for (const Conn &c : conns_)
			if (sender(c) && c.state == State::online)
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
				queue_numbered(s, peer(s).id, now);
				flush(s);
				now = now_ns();
			}
			poll(0); // spins so that sends leave on time
		}
		raise_max(totals_.lag_max_ns, lag_max);
		totals_.delivered.fetch_add(received());
		std::lock_guard lock(totals_.m);
		totals_.samples.insert(totals_.samples.end(), samples_.begin(), samples_.end());
	}
};

// "send time (ms from the start of the measurement), latency (ms)" lines, in the order sent.
void dump(const std::string &file, std::vector<Sample> &samples, int64_t m0)
{
	std::sort(samples.begin(), samples.end());
	if (FILE *f = std::fopen(file.c_str(), "w")) {
		for (auto &[sent, lat] : samples)
			std::fprintf(f, "%.3f %.3f\n", (sent - m0) / 1e6, lat / 1e6);
		std::fclose(f);
	}
}

} // namespace

int run_latency(Shared &sh)
{
	const Options &opt = sh.opt;
	Totals totals;
	Run run(sh, opt.pairs * 2, 2, [&](int first, int count, int nth) {
		return std::make_unique<LatencyWorker>(sh, first, count, nth, totals);
	});
	run.report_logins(false);
	double c0 = opt.server_pid ? cpu_seconds(opt.server_pid) : 0;
	int64_t m0 = now_ns();
	sleep_s(opt.warmup + opt.seconds);
	double c1 = opt.server_pid ? cpu_seconds(opt.server_pid) : 0;
	double wall = (now_ns() - m0) / 1e9;
	sh.stop = true;
	run.finish();
	if (!opt.dump.empty())
		dump(opt.dump, totals.samples, m0);
	std::vector<int64_t> s;
	s.reserve(totals.samples.size());
	for (auto &sample : totals.samples)
		s.push_back(sample.second);
	std::sort(s.begin(), s.end());
	auto pct = [&s](double q) {
		return s.empty() ? 0.0 : s[std::min(s.size() - 1, static_cast<size_t>(q * s.size()))] / 1e6;
	};
	// The target holds at 50,000 messages per second; other rates only show the curve.
	const bool at_target = opt.rate >= 50000;
	figure("offered rate", opt.rate, "msg/s", at_target ? ">= 50000" : nullptr);
	figure("delivered rate (whole run)", totals.delivered.load() / wall, "msg/s");
	std::printf("%-40s %12zu\n", "latency samples", s.size());
	std::printf("%-40s %12.3f ms\n", "relay latency p50", pct(0.50));
	if (at_target)
		std::printf("%-40s %12.3f ms   (target <= 2 ms)  %s\n", "relay latency p99", pct(0.99),
			    pct(0.99) <= 2.0 && !s.empty() ? "ok" : "MISSED");
	else
		std::printf("%-40s %12.3f ms\n", "relay latency p99", pct(0.99));
	std::printf("%-40s %12.3f ms\n", "relay latency p99.9", pct(0.999));
	std::printf("%-40s %12.3f ms\n", "relay latency max", s.empty() ? 0.0 : s.back() / 1e6);
	std::printf("%-40s %12.3f ms\n", "senders' worst lag behind schedule", totals.lag_max_ns.load() / 1e6);
	if (opt.server_pid)
		figure("server CPU during the run", 100 * (c1 - c0) / wall, "% of a core");
	sh.problems.summary();
	return s.empty() || !run.all_in() ? 1 : 0;
}

} // namespace load
