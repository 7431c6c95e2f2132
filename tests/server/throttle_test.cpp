// The failed-login budget: free failures, doubling waits, cap, per account and address and per address, bounded.
#include <gtest/gtest.h>

#include <string>

#include "throttle.h"

using namespace ymsgd;

// Drives the throttle with made-up millisecond times, so no test sleeps. A test asks admits
// whether a login may be tried, reports the outcome through failure or success, and checks the
// wait that failure returns. Most limits are read from the policies, but the ten and three
// attempts a minute are fixed here and need rechecking when a policy changes.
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

// A guesser who tries again the moment the budget admits it, from one address.
int evaluated(Throttle &t, const std::string &account, int64_t from_ms, int64_t to_ms)
{
	int n = 0;
	// Steps through each millisecond. The inner loop ends only when the failures at one instant
	// bring a wait, so a throttle that kept admitting would hang here.
	for (int64_t now = from_ms; now < to_ms; ++now)
		while (t.admits(account, "10.0.0.1", now)) {
			t.failure(account, "10.0.0.1", now);
			++n;
		}
	return n;
}

TEST(Throttle, AGuesserGetsAtMostTenAttemptsAMinute)
{
	Throttle t;
	EXPECT_LE(evaluated(t, "alice", 0, 60000), 10);
	// The same table is carried on, so the free failures are already spent in these minutes.
	for (int64_t minute = 1; minute < 20; ++minute)
		EXPECT_LE(evaluated(t, "alice", minute * 60000, (minute + 1) * 60000), 3) << minute;
}

TEST(Throttle, AWaitHoldsForTheAccountAtThatAddressOnly)
{
	Throttle t;
	int64_t now = 1000;
	for (int i = 0; i < Throttle::kAccount.free_failures; ++i) {
		ASSERT_TRUE(t.admits("alice", "10.0.0.1", now));
		EXPECT_EQ(t.failure("alice", "10.0.0.1", now), 0);
	}
	EXPECT_EQ(t.failure("alice", "10.0.0.1", now), Throttle::kAccount.first_ms);
	EXPECT_FALSE(t.admits("alice", "10.0.0.1", now + Throttle::kAccount.first_ms - 1));
	EXPECT_TRUE(t.admits("alice", "10.0.0.2", now)); // the real user elsewhere
	EXPECT_TRUE(t.admits("bob", "10.0.0.1", now));
	EXPECT_TRUE(t.admits("alice", "10.0.0.1", now + Throttle::kAccount.first_ms));
	// A correct password elsewhere leaves the guesser's wait; at the address it clears it.
	t.success("alice", "10.0.0.2");
	// Asked at now again: the admits call at the later time must not have used up the wait.
	EXPECT_FALSE(t.admits("alice", "10.0.0.1", now));
	t.success("alice", "10.0.0.1");
	EXPECT_TRUE(t.admits("alice", "10.0.0.1", now));
}

TEST(Throttle, GuessesAtManyAccountsUseUpTheAddress)
{
	Throttle t;
	int64_t now = 0;
	// One failure more than the address has free, under changing names, so it is the address's
	// count that refuses the unused name below.
	for (int i = 0; i <= Throttle::kAddress.free_failures; ++i)
		t.failure(i % 2 ? "" : "u" + std::to_string(i), "10.0.0.9", now);
	EXPECT_FALSE(t.admits("fresh", "10.0.0.9", now));
	EXPECT_FALSE(t.admits("", "10.0.0.9", now));
	EXPECT_TRUE(t.admits("fresh", "10.0.0.10", now));
	EXPECT_TRUE(t.admits("fresh", "10.0.0.9", now + Throttle::kAddress.first_ms));
}

TEST(Throttle, QuietRecordsAreForgotten)
{
	Throttle t;
	for (int i = 0; i < 10; ++i)
		t.failure("alice", "10.0.0.1", 0);
	int64_t later = Throttle::kAccount.forget_ms;
	// Exactly forget_ms of quiet is enough.
	EXPECT_EQ(t.failure("alice", "10.0.0.1", later), 0); // counting starts again
	t.expire(later + Throttle::kAccount.forget_ms);
	EXPECT_EQ(t.records(), 0u);
}

TEST(Throttle, AFloodOfKeysStaysWithinTheTableAndKeepsTheWaits)
{
	Throttle t;
	int64_t now = 0;
	for (int i = 0; i <= Throttle::kAccount.free_failures; ++i)
		t.failure("alice", "10.0.0.1", now);
	for (size_t i = 0; i < Throttle::kMaxRecords + 1000; ++i) {
		// 70000 gives 10.1.17.112.x; the .x keeps i = 1 from being alice's own 10.0.0.1.
		std::string address = "10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." +
				      std::to_string(i & 255) + ".x";
		// Gives each flooding key a wait of its own, so alice's record competes with others that
		// are waiting too.
		for (int f = 0; f <= Throttle::kAccount.free_failures; ++f)
			t.failure("bob", address, now);
	}
	EXPECT_LE(t.records(), 2 * Throttle::kMaxRecords);
	EXPECT_FALSE(t.admits("alice", "10.0.0.1", now));
}
