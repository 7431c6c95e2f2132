// Failed-login budget per account and address, and per address.
#include "throttle.h"

#include <algorithm>

namespace ymsgd {

// Keeps failed-login counts in two tables, one keyed by address and one by account plus address,
// each with its own policy. A login is checked with admits() first and its outcome reported
// through failure() or success(). failure() counts in both tables and returns the longer wait,
// while success() clears only the pair.
int64_t Throttle::delay(const ThrottlePolicy &policy, int failures)
{
	int over = failures - policy.free_failures;
	if (over <= 0)
		return 0;
	int64_t ms = policy.first_ms;
	// With kAccount, the 4th failure waits 500 ms and the 5th 1000; the 10th reaches 32000, which
	// the min below cuts to 30000. Stopping at max_ms also keeps the doubling from overflowing.
	for (int i = 1; i < over && ms < policy.max_ms; ++i)
		ms *= 2;
	return std::min(ms, policy.max_ms);
}

std::string Throttle::pair_key(std::string_view account, std::string_view address)
{
	std::string key(account);
	// Without a separator, "ab" with "c" and "a" with "bc" would share one record.
	key.push_back('\0'); // in neither an id nor an address
	key.append(address);
	return key;
}

bool Throttle::waiting(const Map &map, const std::string &key, int64_t now_ms)
{
	auto it = map.find(key);
	return it != map.end() && now_ms < it->second.until_ms;
}

bool Throttle::admits(std::string_view account, std::string_view address, int64_t now_ms) const
{
	if (waiting(addresses_.map, std::string(address), now_ms))
		return false;
	return account.empty() || !waiting(accounts_.map, pair_key(account, address), now_ms);
}

int64_t Throttle::count(Table &table, const std::string &key, int64_t now_ms)
{
	Map &map = table.map;
	const ThrottlePolicy &policy = table.policy;
	auto it = map.find(key);
	if (it == map.end()) {
		if (map.size() >= kMaxRecords && now_ms >= table.next_room_ms) {
			make_room(table, now_ms);
			table.next_room_ms = now_ms + 1000;
		}
		if (map.size() >= kMaxRecords)
			return 0; // every record still holds a wait: the table stays bounded instead
		it = map.emplace(key, Record{}).first;
	} else if (now_ms - it->second.last_ms >= policy.forget_ms) {
		it->second.failures = 0;
	}
	Record &r = it->second;
	// The cap keeps the counter from overflowing; under both policies the wait has reached max_ms
	// long before 1000.
	if (r.failures < 1000)
		++r.failures;
	r.last_ms = now_ms;
	int64_t ms = delay(policy, r.failures);
	r.until_ms = now_ms + ms;
	return ms;
}

int64_t Throttle::failure(std::string_view account, std::string_view address, int64_t now_ms)
{
	int64_t ms = count(addresses_, std::string(address), now_ms);
	if (!account.empty())
		ms = std::max(ms, count(accounts_, pair_key(account, address), now_ms));
	return ms;
}

void Throttle::success(std::string_view account, std::string_view address)
{
	accounts_.map.erase(pair_key(account, address));
}

void Throttle::forget(Table &table, int64_t now_ms)
{
	std::erase_if(table.map,
		      [&](const auto &kv) { return now_ms - kv.second.last_ms >= table.policy.forget_ms; });
}

void Throttle::make_room(Table &table, int64_t now_ms)
{
	// Expired records go first, so low counts still in use are sacrificed only when that frees
	// nothing.
	forget(table, now_ms);
	// Still full: a flood of fresh keys. Forget those below the free count, which lose
	// nothing a guesser could use.
	if (table.map.size() >= kMaxRecords)
		std::erase_if(table.map,
			      [&](const auto &kv) { return kv.second.failures <= table.policy.free_failures; });
}

void Throttle::expire(int64_t now_ms)
{
	forget(accounts_, now_ms);
	forget(addresses_, now_ms);
}

} // namespace ymsgd
