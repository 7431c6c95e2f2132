// Where a login goes: the node with most of its buddies, weighed by the room each node has left.
#include <gtest/gtest.h>

#include <vector>

#include "placement.h"

using namespace ymsgd;

TEST(Placement, BuddiesDrawALoginUntilTheirNodeHoldsMoreThanItsShare)
{
	struct Case {
		const char *name;
		std::vector<NodeShare> nodes;
		const char *chosen;
	} cases[] = {
		{"no buddy anywhere stays", {{"a", 0, 10}, {"b", 0, 10}}, "here"},
		{"the buddies' node", {{"here", 0, 10}, {"a", 2, 10}, {"b", 1, 10}}, "a"},
		{"here holds as many: stays", {{"here", 2, 10}, {"a", 2, 10}}, "here"},
		{"a tie elsewhere goes to the emptier", {{"here", 0, 10}, {"a", 1, 12}, {"b", 1, 8}}, "b"},
		{"one buddy more on a node a little fuller", {{"here", 1, 10}, {"a", 2, 11}}, "a"},
		{"a full node draws nobody", {{"here", 0, 10}, {"a", 5, 40}, {"b", 0, 10}}, "here"},
		{"here is missing from the list", {{"a", 1, 3}}, "a"},
		{"here is full, its buddies elsewhere", {{"here", 3, 40}, {"a", 1, 10}, {"b", 0, 10}}, "a"},
	};
	for (const Case &c : cases)
		EXPECT_EQ(place_login("here", c.nodes), c.chosen) << c.name;
}
