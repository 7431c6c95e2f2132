// Latencies counted in buckets of fixed size, merged across threads and read as quantiles.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace load {

// Buckets of 1 us below 128 us, and above that 64 buckets for each power of two: a run of any length
// keeps the same size, and a quantile read from it is off by 1.6 % at most.
class Histogram {
public:
	void add(int64_t ns)
	{
		uint64_t us = ns > 0 ? static_cast<uint64_t>(ns) / 1000 : 0;
		++counts_[bucket(us)];
		++n_;
		max_ns_ = std::max(max_ns_, ns);
	}
	void merge(const Histogram &o);
	uint64_t count() const { return n_; }
	double max_ms() const { return max_ns_ / 1e6; }
	// The upper end of the bucket that holds the q-th sample, never above the largest sample.
	double quantile_ms(double q) const;

private:
	static constexpr size_t kBuckets = 128 + 57 * 64;
	static size_t bucket(uint64_t us)
	{
		if (us < 128)
			return us;
		int e = std::bit_width(us) - 7; // us >> e is in [64, 128)
		return 128 + static_cast<size_t>(e - 1) * 64 + ((us >> e) - 64);
	}
	static uint64_t upper(size_t i);
	std::vector<uint64_t> counts_ = std::vector<uint64_t>(kBuckets);
	uint64_t n_ = 0;
	int64_t max_ns_ = 0;
};

// A histogram one thread adds to while another takes what it holds so far.
class SharedHistogram {
public:
	void add(int64_t ns)
	{
		std::lock_guard lock(m_);
		h_.add(ns);
	}
	Histogram take()
	{
		std::lock_guard lock(m_);
		Histogram h;
		std::swap(h, h_);
		return h;
	}

private:
	std::mutex m_;
	Histogram h_;
};

} // namespace load
