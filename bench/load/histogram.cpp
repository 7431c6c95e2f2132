// Latencies counted in buckets of fixed size: the bucket arithmetic, merging and quantiles.
#include "histogram.h"

namespace load {

void Histogram::merge(const Histogram &o)
{
	for (size_t i = 0; i < kBuckets; ++i)
		counts_[i] += o.counts_[i];
	n_ += o.n_;
	max_ns_ = std::max(max_ns_, o.max_ns_);
}

double Histogram::quantile_ms(double q) const
{
	if (n_ == 0)
		return 0;
	uint64_t rank = std::max<uint64_t>(1, static_cast<uint64_t>(q * static_cast<double>(n_) + 0.999999));
	uint64_t seen = 0;
	for (size_t i = 0; i < kBuckets; ++i)
		if ((seen += counts_[i]) >= rank)
			return std::min(static_cast<double>(upper(i)) / 1e3, max_ms());
	return max_ms();
}

uint64_t Histogram::upper(size_t i)
{
	if (i < 128)
		return i;
	size_t e = (i - 128) / 64 + 1;
	uint64_t m = (i - 128) % 64 + 64;
	return ((m + 1) << e) - 1;
}

} // namespace load
