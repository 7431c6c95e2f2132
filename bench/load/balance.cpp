// Least connections over the live ports, and the reconnection backoff.
#include "balance.h"

#include <algorithm>
#include <cmath>

namespace load {

void Balancer::ports(size_t n)
{
	ports_ = std::make_unique<Port[]>(n);
	n_ = n;
}

size_t Balancer::pick(int64_t now)
{
	// Threads picking at once start their scans at different ports, so equal counts do not all go to the first.
	const size_t from = turn_.fetch_add(1, std::memory_order_relaxed);
	for (bool live_only : {true, false}) {
		size_t best = n_;
		long fewest = 0;
		for (size_t j = 0; j < n_; ++j) {
			const size_t i = (from + j) % n_;
			if (live_only && ports_[i].down_until.load(std::memory_order_relaxed) > now)
				continue;
			if (best == n_ || conns(i) < fewest) {
				best = i;
				fewest = conns(i);
			}
		}
		if (best != n_)
			return best;
	}
	return 0;
}

int64_t backoff_ns(int failures, double base, double most, std::minstd_rand &rng)
{
	const double ceiling = std::min(most, base * std::ldexp(2.0, std::min(failures, 30)));
	std::uniform_real_distribution<double> wait(ceiling / 2, ceiling);
	return static_cast<int64_t>(wait(rng) * 1e9);
}

} // namespace load
