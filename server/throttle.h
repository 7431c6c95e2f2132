// Failed-login budget: per account and address, and per address, how many guesses may be evaluated and when.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace ymsgd {

struct ThrottlePolicy {
	int free_failures;   // no wait after them
	int64_t first_ms;    // the wait after the next failure, doubling with each further one
	int64_t max_ms;
	int64_t forget_ms;   // a record without failures for this long is dropped
};

class Throttle {
public:
	static constexpr ThrottlePolicy kAccount{3, 500, 30000, 15 * 60 * 1000};
	// Many users can share one address (NAT), so it gets more free failures.
	static constexpr ThrottlePolicy kAddress{10, 500, 30000, 15 * 60 * 1000};
	static constexpr size_t kMaxRecords = 100000;

	// Whether a login attempt may be evaluated now: false while a wait of the account at
	// this address, or of the address, has not passed. account is empty for invalid ids.
	bool admits(std::string_view account, std::string_view address, int64_t now_ms) const;
	// Counts an evaluated failure; account is empty for ids without an account. Returns the
	// wait in milliseconds before the next attempt is admitted.
	int64_t failure(std::string_view account, std::string_view address, int64_t now_ms);
	// A correct password clears the account's record at this address (not the address's:
	// one's own account must not reset the count of guesses at others).
	void success(std::string_view account, std::string_view address);
	// Drops records that have been quiet for their forget time.
	void expire(int64_t now_ms);
	size_t records() const { return accounts_.map.size() + addresses_.map.size(); }

	static int64_t delay(const ThrottlePolicy &policy, int failures);

private:
	struct Record {
		int failures = 0;
		int64_t last_ms = 0;
		int64_t until_ms = 0; // attempts before this are refused
	};
	using Map = std::unordered_map<std::string, Record>;
	struct Table {
		const ThrottlePolicy &policy;
		Map map;
		int64_t next_room_ms = 0; // a full table is searched for room at most once a second
	};
	static std::string pair_key(std::string_view account, std::string_view address);
	static bool waiting(const Map &map, const std::string &key, int64_t now_ms);
	static int64_t count(Table &table, const std::string &key, int64_t now_ms);
	static void make_room(Table &table, int64_t now_ms);
	static void forget(Table &table, int64_t now_ms);
	Table accounts_{kAccount, {}}; // keyed by account and address
	Table addresses_{kAddress, {}};
};

} // namespace ymsgd
