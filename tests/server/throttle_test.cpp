// The failed-login slowdown: free failures, doubling delays, cap, per account and per address.
#include <gtest/gtest.h>

#include "throttle.h"

using namespace ymsgd;

TEST(Throttle, DelayGrowsAfterTheFreeFailuresAndIsCapped)
{
	const ThrottlePolicy &p = Throttle::kAccount;
	struct Case {
		int failures;
		int64_t ms;
	} cases[] = {{0, 0}, {1, 0}, {p.free_failures, 0}, {p.free_failures + 1, p.first_ms},
		     {p.free_failures + 2, 2 * p.first_ms}, {p.free_failures + 3, 4 * p.first_ms},
		     {p.free_failures + 50, p.max_ms}, {1000, p.max_ms}};
	for (const Case &c : cases)
		EXPECT_EQ(Throttle::delay(p, c.failures), c.ms) << c.failures;
}

TEST(Throttle, AccountAndAddressCountApart)
{
	Throttle t;
	int64_t now = 1000;
	for (int i = 0; i < Throttle::kAccount.free_failures; ++i)
		EXPECT_EQ(t.failure("alice", "10.0.0.1", now), 0);
	// The account is slowed from any address.
	EXPECT_EQ(t.failure("alice", "10.0.0.2", now), Throttle::kAccount.first_ms);
	// Another account from the same address is not.
	EXPECT_EQ(t.failure("bob", "10.0.0.1", now), 0);
	// A correct password clears the account, not the address.
	t.success("alice");
	EXPECT_EQ(t.failure("alice", "10.0.0.3", now), 0);
}

TEST(Throttle, UnknownIdsCountOnlyAgainstTheAddress)
{
	Throttle t;
	int64_t now = 0, last = 0;
	for (int i = 0; i <= Throttle::kAddress.free_failures; ++i)
		last = t.failure("", "10.0.0.9", now);
	EXPECT_EQ(last, Throttle::kAddress.first_ms);
	EXPECT_EQ(t.failure("", "10.0.0.10", now), 0);
}

TEST(Throttle, QuietRecordsAreForgotten)
{
	Throttle t;
	for (int i = 0; i < 10; ++i)
		t.failure("alice", "10.0.0.1", 0);
	int64_t later = Throttle::kAccount.forget_ms;
	EXPECT_EQ(t.failure("alice", "10.0.0.2", later), 0); // counting starts again
	t.expire(later + Throttle::kAccount.forget_ms);
	EXPECT_EQ(t.records(), 0u);
}
