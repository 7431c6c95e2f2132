// The loop's counts of connections: the descriptors running short and sufficing again, and load turning busy.
#include <gtest/gtest.h>

#include <string>

#include "conn_counts.h"
#include "load_meter.h"

using namespace ymsgd;

// With 8 descriptors: short from 6 open (three quarters), and again enough below 4 (half).
TEST(ConnCounts, DescriptorsRunShortAtThreeQuartersAndSufficeAgainBelowHalf)
{
	struct Case {
		const char *ops; // + opens a connection, - closes one
		bool short_of_fds;
	} cases[] = {
		{"+++++", false},    {"++++++", true},   {"++++++-", true},  {"++++++--", true},
		{"++++++---", false}, {"+++++-+", false}, {"++++++---+++", true},
	};
	for (const Case &c : cases) {
		ConnCounts counts(100, 100);
		counts.fd_limit(8);
		for (const char *op = c.ops; *op; ++op)
			if (*op == '+') {
				ASSERT_TRUE(counts.admit("10.0.0.1"));
				counts.opened();
			} else {
				counts.closed("10.0.0.1", true);
			}
		EXPECT_EQ(counts.short_of_fds(), c.short_of_fds) << c.ops;
	}
}

// A connection refused after its admission holds no place of its address, nor a descriptor.
TEST(ConnCounts, ARefusedConnectionCountsNowhere)
{
	ConnCounts counts(1, 1);
	counts.fd_limit(8);
	ASSERT_TRUE(counts.admit("10.0.0.1"));
	counts.refused("10.0.0.1");
	for (int i = 1; i <= 5; ++i) {
		ASSERT_TRUE(counts.admit("10.0.0." + std::to_string(i))) << i;
		counts.opened();
	}
	EXPECT_FALSE(counts.admit("10.0.0.1"));
	EXPECT_FALSE(counts.short_of_fds()) << "five open of eight, the refused one not among them";
}

// Windows of 100 ms: busy past half of one, quiet again below a fifth, unchanged between.
TEST(LoadMeter, BusyPastHalfQuietBelowAFifth)
{
	constexpr int64_t kMs = 1000000;
	struct Case {
		int percents[3]; // worked in three windows in a row
		bool busy;
	} cases[] = {
		{{50, 50, 50}, false}, {{51, 0, 0}, false}, {{51, 20, 20}, true},
		{{90, 19, 50}, false}, {{10, 30, 60}, true}, {{60, 40, 30}, true},
	};
	for (const Case &c : cases) {
		LoadMeter meter;
		meter.start(0);
		int64_t at = 0;
		std::string seen;
		for (int p : c.percents) {
			meter.worked(at, at + p * kMs);
			at += 100 * kMs;
			meter.worked(at, at); // the window ends
			seen += meter.busy() ? 'b' : 'q';
		}
		EXPECT_EQ(meter.busy(), c.busy) << seen;
	}
}
