// Failed-login slowdown per account and per address.
#include "throttle.h"

#include <algorithm>

namespace ymsgd {

int64_t Throttle::delay(const ThrottlePolicy &policy, int failures)
{
	int over = failures - policy.free_failures;
	if (over <= 0)
		return 0;
	int64_t ms = policy.first_ms;
	for (int i = 1; i < over && ms < policy.max_ms; ++i)
		ms *= 2;
	return std::min(ms, policy.max_ms);
}

int64_t Throttle::count(Map &map, const ThrottlePolicy &policy, std::string_view key, int64_t now_ms)
{
	auto it = map.find(std::string(key));
	if (it == map.end()) {
		if (map.size() >= kMaxRecords)
			expire(map, policy, now_ms);
		it = map.emplace(std::string(key), Record{}).first;
	} else if (now_ms - it->second.last_ms >= policy.forget_ms) {
		it->second.failures = 0;
	}
	Record &r = it->second;
	if (r.failures < 1000)
		++r.failures;
	r.last_ms = now_ms;
	return delay(policy, r.failures);
}

int64_t Throttle::failure(std::string_view account, std::string_view address, int64_t now_ms)
{
	int64_t ms = count(addresses_, kAddress, address, now_ms);
	if (!account.empty())
		ms = std::max(ms, count(accounts_, kAccount, account, now_ms));
	return ms;
}

void Throttle::success(std::string_view account) { accounts_.erase(std::string(account)); }

void Throttle::expire(Map &map, const ThrottlePolicy &policy, int64_t now_ms)
{
	std::erase_if(map, [&](const auto &kv) { return now_ms - kv.second.last_ms >= policy.forget_ms; });
	// Still full: a flood of fresh keys. Forget those below the free count, which
	// lose nothing a guesser could use.
	if (map.size() >= kMaxRecords)
		std::erase_if(map, [&](const auto &kv) { return kv.second.failures <= policy.free_failures; });
}

void Throttle::expire(int64_t now_ms)
{
	expire(accounts_, kAccount, now_ms);
	expire(addresses_, kAddress, now_ms);
}

} // namespace ymsgd
