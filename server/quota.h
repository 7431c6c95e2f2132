// The per-sender rate of offline storage: a bucket of bytes per sender, refilled over time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace ymsgd {

class SenderRate {
public:
	// A sender may store a minute's worth at once, then `per_second` on average.
	static constexpr int64_t kBurstSeconds = 60;

	explicit SenderRate(int64_t per_second) : per_second_(per_second) {}
	// Whether sender_lc may store `cost` bytes now; they are taken when it may. A rate of 0 allows all.
	bool take(std::string_view sender_lc, int64_t cost, int64_t now_ms);
	// Drops the buckets that are full again: they hold nothing a new one would not.
	void expire(int64_t now_ms);
	size_t senders() const { return buckets_.size(); }

private:
	struct Bucket {
		int64_t bytes; // what may still be stored, at `at_ms`
		int64_t at_ms;
	};
	int64_t burst() const { return per_second_ * kBurstSeconds; }
	int64_t refilled(const Bucket &b, int64_t now_ms) const;

	int64_t per_second_;
	std::unordered_map<std::string, Bucket> buckets_;
};

} // namespace ymsgd
