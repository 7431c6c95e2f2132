// The relay scenario: pairs of sessions send pipelined IMs; how many the server delivers per second.
#include "pairs.h"
#include "proc.h"
#include "scenarios.h"

#include <cstdio>
#include <utility>

namespace load {
namespace {

class RelayWorker final : public PairWorker {
public:
	RelayWorker(Shared &sh, int first, int count, int nth, std::atomic<long> &delivered)
	    : PairWorker(sh, first, count, nth), delivered_(delivered)
	{
	}

private:
	std::atomic<long> &delivered_;
	long published_ = 0;
	bool paired_ = false;
	bool refill_ = false;

	void work() override
	{
		paired_ = true;
		for (Conn &c : conns_)
			if (sender(c))
				pump(c);
		while (!sh_.stop.load(std::memory_order_relaxed)) {
			poll(5);
			long sum = received();
			delivered_.fetch_add(sum - published_, std::memory_order_relaxed);
			published_ = sum;
		}
	}

	void arrived(Conn &c, const ymsg::Packet &p) override
	{
		if (relayed(p)) {
			++c.received;
			refill_ = true;
		}
	}

	// One refill per read rather than per message keeps the sender's writes large.
	void after_read(Conn &c) override
	{
		if (std::exchange(refill_, false) && paired_)
			pump(peer(c));
	}

	void writable(Conn &c) override
	{
		if (paired_ && sender(c))
			pump(c);
	}

	// Keeps a sender's window full. It refills after each write the socket took whole, and stops while the
	// socket is full: EPOLLOUT brings it back.
	void pump(Conn &s)
	{
		if (s.state != State::online || sh_.stop.load(std::memory_order_relaxed))
			return;
		Conn &r = peer(s);
		while (s.state == State::online && s.sent - r.received < sh_.opt.window && pending(s) == 0) {
			while (s.sent - r.received < sh_.opt.window && pending(s) < 64 * 1024)
				queue_numbered(s, r.id, 0);
			flush(s);
		}
	}
};

} // namespace

int run_relay(Shared &sh)
{
	const Options &opt = sh.opt;
	std::atomic<long> delivered{0};
	Run run(sh, opt.pairs * 2, 2, [&](int first, int count, int nth) {
		return std::make_unique<RelayWorker>(sh, first, count, nth, delivered);
	});
	run.report_logins(false);
	sleep_s(opt.warmup);
	long d0 = delivered.load();
	double c0 = opt.server_pid ? cpu_seconds(opt.server_pid) : 0, g0 = own_cpu_seconds();
	int64_t m0 = now_ns();
	sleep_s(opt.seconds);
	long d1 = delivered.load();
	double c1 = opt.server_pid ? cpu_seconds(opt.server_pid) : 0, g1 = own_cpu_seconds();
	double wall = (now_ns() - m0) / 1e9;
	sh.stop = true;
	double rate = (d1 - d0) / wall;
	figure("relayed IMs delivered per second", rate, "msg/s", ">= 200000", rate >= 200000);
	if (opt.server_pid)
		figure("server CPU during the run", 100 * (c1 - c0) / wall, "% of a core");
	figure("load generator CPU", 100 * (g1 - g0) / wall, "% of a core (all its threads)");
	std::printf("%-40s %12d pairs, window %d, %.1f s measured\n", "relay set-up", opt.pairs, opt.window, wall);
	run.finish();
	// With the warm-up and the stop: what the server's whole run did, for figures per message.
	std::printf("%-40s %12ld messages\n", "relayed IMs delivered in all", delivered.load());
	sh.problems.summary();
	return run.all_in() ? 0 : 1;
}

} // namespace load
