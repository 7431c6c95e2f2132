// What a balancer in front of the nodes does for the sessions: least connections among the ports that answer,
// and a growing, jittered wait before a failed or broken session tries again.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>

namespace load {

// The connections this process holds to each port, shared by all its threads.
class Balancer {
public:
	// A port that refused or broke a login is left out for this long, as a passive health check does; short,
	// since a node restarting meanwhile would otherwise miss the crowd that comes back.
	static constexpr int64_t kDownNs = 500'000'000;

	void ports(size_t n);
	size_t size() const { return n_; }
	// The live port with the fewest connections (all ports when none is live); ties go round.
	size_t pick(int64_t now);
	void opened(size_t port) { ports_[port].conns.fetch_add(1, std::memory_order_relaxed); }
	void closed(size_t port) { ports_[port].conns.fetch_sub(1, std::memory_order_relaxed); }
	void failed(size_t port, int64_t now) { ports_[port].down_until.store(now + kDownNs, std::memory_order_relaxed); }
	long conns(size_t port) const { return ports_[port].conns.load(std::memory_order_relaxed); }

private:
	struct Port {
		std::atomic<long> conns{0};
		std::atomic<int64_t> down_until{0};
	};
	std::unique_ptr<Port[]> ports_;
	size_t n_ = 0;
	std::atomic<size_t> turn_{0};
};

// The wait in ns before the next attempt after `failures` attempts in a row that failed: drawn from
// [ceiling / 2, ceiling], the ceiling doubling from 2 x base with each failure up to `most`.
int64_t backoff_ns(int failures, double base, double most, std::minstd_rand &rng);

} // namespace load
