// The per-sender rate of offline storage: a minute's worth at once, then the rate, each sender apart.
#include <gtest/gtest.h>

#include "quota.h"

using namespace ymsgd;

namespace {

constexpr int64_t kRate = 1000; // bytes a second
constexpr int64_t kBurst = kRate * SenderRate::kBurstSeconds;

TEST(SenderRate, ABurstThenTheRateEachSenderApart)
{
	SenderRate r(kRate);
	EXPECT_TRUE(r.take("alice", kBurst - 10, 0));
	EXPECT_FALSE(r.take("alice", 11, 0));
	EXPECT_TRUE(r.take("alice", 10, 0));
	EXPECT_FALSE(r.take("alice", 1, 0)) << "a refusal takes nothing, and nothing is left";
	EXPECT_TRUE(r.take("bob", kBurst, 0)) << "another sender has its own bucket";
	EXPECT_FALSE(r.take("alice", 501, 500));
	EXPECT_TRUE(r.take("alice", 500, 500)) << "half a second refills half the rate";
	EXPECT_FALSE(r.take("alice", kBurst + 1, int64_t{1} << 50)) << "never more than the burst, however long the wait";
	EXPECT_TRUE(r.take("alice", kBurst, int64_t{1} << 50));
}

TEST(SenderRate, MoreThanTheBurstIsNeverAllowed)
{
	SenderRate r(kRate);
	EXPECT_FALSE(r.take("alice", kBurst + 1, 0));
	EXPECT_EQ(r.senders(), 0u);
}

TEST(SenderRate, NoLimitAtRateZero)
{
	SenderRate r(0);
	for (int i = 0; i < 1000; ++i)
		ASSERT_TRUE(r.take("alice", int64_t{1} << 40, 0));
	EXPECT_EQ(r.senders(), 0u);
}

TEST(SenderRate, OnlyFullBucketsExpire)
{
	SenderRate r(kRate);
	ASSERT_TRUE(r.take("alice", kBurst, 0));
	ASSERT_TRUE(r.take("bob", 5000, 59000));
	r.expire(60000);
	EXPECT_EQ(r.senders(), 1u) << "alice is full again, bob is not";
	EXPECT_FALSE(r.take("bob", kBurst, 60000)) << "bob's record was kept";
	r.expire(120000);
	EXPECT_EQ(r.senders(), 0u);
}

} // namespace
