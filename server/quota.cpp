// The per-sender rate of offline storage.
#include "quota.h"

#include <algorithm>

namespace ymsgd {

int64_t SenderRate::refilled(const Bucket &b, int64_t now_ms) const
{
	int64_t elapsed = std::max<int64_t>(now_ms - b.at_ms, 0);
	// Past a full refill the product could overflow: a full bucket is all it can be.
	if (elapsed >= kBurstSeconds * 1000)
		return burst();
	return std::min(burst(), b.bytes + per_second_ * elapsed / 1000);
}

bool SenderRate::take(std::string_view sender_lc, int64_t cost, int64_t now_ms)
{
	if (per_second_ == 0)
		return true;
	auto it = buckets_.find(std::string(sender_lc));
	int64_t have = it == buckets_.end() ? burst() : refilled(it->second, now_ms);
	if (have < cost)
		return false;
	if (it == buckets_.end())
		buckets_.emplace(sender_lc, Bucket{have - cost, now_ms});
	else
		it->second = {have - cost, now_ms};
	return true;
}

void SenderRate::expire(int64_t now_ms)
{
	std::erase_if(buckets_, [&](const auto &kv) { return refilled(kv.second, now_ms) >= burst(); });
}

} // namespace ymsgd
