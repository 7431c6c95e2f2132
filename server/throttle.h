// Failed-login slowdown: how long to hold back a failure answer, per account and per address.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace ymsgd {

struct ThrottlePolicy {
	int free_failures;   // answered at once
	int64_t first_ms;    // the delay after them, doubling with each further failure
	int64_t max_ms;
	int64_t forget_ms;   // a record without failures for this long is dropped
};

class Throttle {
public:
	static constexpr ThrottlePolicy kAccount{3, 500, 30000, 15 * 60 * 1000};
	// Many users can share one address (NAT), so it gets more free failures.
	static constexpr ThrottlePolicy kAddress{10, 500, 30000, 15 * 60 * 1000};
	static constexpr size_t kMaxRecords = 100000;

	// Counts a failed login; account is empty for ids without an account. Returns the
	// delay in milliseconds before the failure may be answered.
	int64_t failure(std::string_view account, std::string_view address, int64_t now_ms);
	// A correct password clears the account's record (not the address's: one's own
	// account must not reset the count of guesses at others).
	void success(std::string_view account);
	// Drops records that have been quiet for their forget time.
	void expire(int64_t now_ms);
	size_t records() const { return accounts_.size() + addresses_.size(); }

	static int64_t delay(const ThrottlePolicy &policy, int failures);

private:
	struct Record {
		int failures = 0;
		int64_t last_ms = 0;
	};
	using Map = std::unordered_map<std::string, Record>;
	static int64_t count(Map &map, const ThrottlePolicy &policy, std::string_view key, int64_t now_ms);
	static void expire(Map &map, const ThrottlePolicy &policy, int64_t now_ms);
	Map accounts_;
	Map addresses_;
};

} // namespace ymsgd
