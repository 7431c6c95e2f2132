// The offline scenario: senders write to accounts that are not logged in; how many messages the server stores per second.
#include "proc.h"
#include "run.h"
#include "scenarios.h"

#include <cstdio>
#include <vector>

namespace load {
namespace {

// A logged-in session's part: how many messages it has left, which offline account is next, and the
// keep-alive that closes its share.
struct Sender {
	bool active = false;
	long to_send = 0;
	int next_target = 0;
	bool keepalive_queued = false;
	bool keepalive_sent = false;
};

class OfflineWorker final : public Worker {
public:
	OfflineWorker(Shared &sh, int first, int count, int nth, std::atomic<long> &stored)
	    : Worker(sh, first, count, nth), stored_(stored), senders_(conns_.size())
	{
	}

private:
	std::atomic<long> &stored_; // messages confirmed handled by a KEEPALIVE answer
	std::vector<Sender> senders_;
	long confirmed_ = 0; // senders whose KEEPALIVE was answered

	void arrived(Conn &c, const ymsg::Packet &p) override
	{
		Sender &s = senders_[static_cast<size_t>(index(c))];
		if (p.service == ymsg::SVC_KEEPALIVE && s.keepalive_sent) {
			s.keepalive_sent = false;
			stored_.fetch_add(c.sent, std::memory_order_relaxed);
			++confirmed_;
		}
	}

	void writable(Conn &c) override
	{
		if (senders_[static_cast<size_t>(index(c))].active)
			pump(c);
	}

	void pump(Conn &c)
	{
		Sender &s = senders_[static_cast<size_t>(index(c))];
		while (c.state == State::online && !s.keepalive_queued && pending(c) == 0) {
			while (s.to_send > 0 && pending(c) < 64 * 1024) {
				std::string to = account(sh_.opt.to_prefix, s.next_target);
				s.next_target = (s.next_target + 1) % sh_.opt.to_count;
				queue_numbered(c, to, 0);
				--s.to_send;
			}
			// The server answers a KEEPALIVE only after the messages queued before it: the answer says they were handled.
			if (s.to_send == 0) {
				s.keepalive_queued = s.keepalive_sent = true;
				queue_keepalive(c);
			}
			flush(c);
		}
	}

	void work() override
	{
		long senders = 0;
		for (const Conn &c : conns_)
			if (c.state == State::online)
				++senders;
		if (senders == 0)
			return;
		// Each sender's share follows from its place among all senders, so the shares add up.
		const long all = sh_.opt.pairs, each = sh_.opt.messages / all, extra = sh_.opt.messages % all;
		for (Conn &c : conns_) {
			if (c.state != State::online)
				continue;
			Sender &s = senders_[static_cast<size_t>(index(c))];
			long g = number(c);
			s.active = true;
			s.to_send = each + (g < extra ? 1 : 0);
			s.next_target = static_cast<int>(g % sh_.opt.to_count);
		}
		for (Conn &c : conns_)
			if (senders_[static_cast<size_t>(index(c))].active)
				pump(c);
		int64_t deadline = now_ns() + static_cast<int64_t>(sh_.opt.timeout * 1e9);
		while (confirmed_ < senders && !sh_.stop.load()) {
			poll(10);
			if (now_ns() > deadline) {
				sh_.problems.note("gave up waiting for the KEEPALIVE answers");
				break;
			}
		}
	}
};

} // namespace

int run_offline(Shared &sh)
{
	const Options &opt = sh.opt;
	std::atomic<long> stored{0};
	Run run(sh, opt.pairs, 1, [&](int first, int count, int nth) {
		return std::make_unique<OfflineWorker>(sh, first, count, nth, stored);
	});
	run.report_logins(false);
	double c0 = opt.server_pid ? cpu_seconds(opt.server_pid) : 0;
	int64_t m0 = now_ns();
	run.wait_end();
	double wall = (now_ns() - m0) / 1e9;
	double c1 = opt.server_pid ? cpu_seconds(opt.server_pid) : 0;
	run.join();
	long n = stored.load();
	double rate = n / wall;
	std::printf("%-40s %12ld of %ld, to %d offline accounts\n", "offline messages confirmed", n, opt.messages,
		    opt.to_count);
	figure("offline messages stored per second", rate, "msg/s", ">= 5000", rate >= 5000 && n == opt.messages);
	if (opt.server_pid)
		figure("server CPU during the run", 100 * (c1 - c0) / wall, "% of a core");
	sh.problems.summary();
	return n == opt.messages && run.all_in() ? 0 : 1;
}

} // namespace load
