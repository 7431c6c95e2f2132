// YList: order, links and unlinking, checked through the public functions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "yahoo_list.h"

namespace {

// Only the addresses of these ints matter. A node's data points at one of them, and its distance
// from the start of the array is the item's index.
int item[8];

// The items' indexes head to tail, checking every prev link on the way.
std::vector<int> walk(const YList *l)
{
	std::vector<int> out;
	// Trails one node behind the walk. It starts as null because the head must have no prev, and a
	// null list gives an empty result.
	const YList *prev = nullptr;
	for (; l; prev = l, l = l->next) {
		EXPECT_EQ(l->prev, prev) << "broken prev link at position " << out.size();
		out.push_back(static_cast<int>(static_cast<int *>(l->data) - item));
	}
	return out;
}

YList *make(std::initializer_list<int> idx)
{
	YList *l = nullptr;
	for (int i : idx)
		l = y_list_append(l, &item[i]);
	return l;
}

// Does no bounds check: n equal to the length gives null, and anything larger would follow a null
// pointer.
YList *nth(YList *l, int n)
{
	while (n-- > 0)
		l = l->next;
	return l;
}

TEST(YList, AppendAndPrependKeepOrderAndLinks)
{
	YList *l = nullptr;
	EXPECT_EQ(y_list_length(l), 0);
	l = y_list_append(l, &item[1]);
	l = y_list_append(l, &item[2]);
	l = y_list_prepend(l, &item[0]);
	l = y_list_append(l, &item[3]);
	EXPECT_EQ(walk(l), (std::vector<int>{0, 1, 2, 3}));
	EXPECT_EQ(y_list_length(l), 4);
	y_list_free(l);
}

TEST(YList, RemoveLinkUnlinksOneNodeWithoutFreeingIt)
{
	struct Case {
		std::vector<int> start;
		int remove_at;
		std::vector<int> left;
	};
	const Case cases[] = {
		{{0}, 0, {}},
		{{0, 1, 2}, 0, {1, 2}},
		{{0, 1, 2}, 1, {0, 2}},
		{{0, 1, 2}, 2, {0, 1}},
	};
	for (const Case &c : cases) {
		// The sizes and positions cover the only node, the head, the middle and the tail.
		SCOPED_TRACE("remove at " + std::to_string(c.remove_at) + " of " + std::to_string(c.start.size()));
		YList *l = nullptr;
		for (int i : c.start)
			l = y_list_append(l, &item[i]);
		YList *link = nth(l, c.remove_at);
		// The returned head must be kept. Removing position 0 of {0, 1, 2} makes node 1 the head,
		// and removing the only node gives null.
		l = y_list_remove_link(l, link);
		EXPECT_EQ(walk(l), c.left);
		// The unlinked node stays usable: its links are cleared and its data kept, and it is now
		// the caller's to free.
		EXPECT_EQ(link->next, nullptr);
		EXPECT_EQ(link->prev, nullptr);
		EXPECT_EQ(link->data, &item[c.start[c.remove_at]]);
		y_list_free_1(link);
		y_list_free(l);
	}
}

TEST(YList, RemovingALinkOfAnotherListChangesNothing)
{
	YList *a = make({0, 1});
	YList *b = make({2, 3});
	YList *stray = b->next;
	// The node has neighbours of its own in b, so unlinking it without first finding it in a would
	// damage b. Both lists are walked to show neither changed.
	EXPECT_EQ(y_list_remove_link(a, stray), a);
	EXPECT_EQ(walk(a), (std::vector<int>{0, 1}));
	EXPECT_EQ(walk(b), (std::vector<int>{2, 3}));
	EXPECT_EQ(y_list_remove_link(a, nullptr), a);
	EXPECT_EQ(y_list_remove_link(nullptr, stray), nullptr);
	y_list_free(a);
	y_list_free(b);
}

TEST(YList, HandlerListUseAsTheProgramDoes)
{
	// Prepend newest first, unlink from the middle while walking, free the node.
	YList *l = nullptr;
	for (int i = 0; i < 5; ++i)
		l = y_list_prepend(l, &item[i]);
	EXPECT_EQ(walk(l), (std::vector<int>{4, 3, 2, 1, 0}));
	for (YList *n = l; n;) {
		// Read before the node is unlinked and freed, since unlinking clears its next pointer and
		// freeing ends its life.
		YList *next = n->next;
		// Indexes 4, 2 and 0 go, which are the head, the middle and the tail of the list, and 3
		// and 1 stay.
		if ((static_cast<int *>(n->data) - item) % 2 == 0) {
			l = y_list_remove_link(l, n);
			y_list_free_1(n);
		}
		n = next;
	}
	EXPECT_EQ(walk(l), (std::vector<int>{3, 1}));
	EXPECT_EQ(y_list_length(l), 2);
	y_list_free(l);
}

} // namespace
