// The memory of stored messages handed: what counts as a copy, and what it forgets first.
#include <gtest/gtest.h>

#include <string>

#include "stored_copies.h"

using ymsg::StoredCopies;

namespace {

struct Handed {
	const char *id;
	long long time;
	const char *from, *text;
	bool first;
};

void expect_handed(StoredCopies &copies, std::initializer_list<Handed> messages)
{
	for (const Handed &m : messages)
		EXPECT_EQ(copies.first(m.id, m.time, m.from, m.text), m.first)
			<< m.id << ' ' << m.time << ' ' << m.from << ' ' << m.text;
}

} // namespace

TEST(StoredCopies, ACopyMatchesInIdTimeSenderAndText)
{
	StoredCopies copies;
	expect_handed(copies, {
		{"7", 100, "bob", "hi", true},
		{"7", 100, "bob", "hi", false},
		// A store may give a deleted message's id to a new one: any other field tells it apart, and the
		// new one is what a copy must match from then on.
		{"7", 100, "bob", "hi again", true},
		{"7", 101, "bob", "hi again", true},
		{"7", 101, "carol", "hi again", true},
		{"7", 101, "carol", "hi again", false},
		{"8", 101, "carol", "hi again", true},
		{"", 0, "", "", true},
		{"", 0, "", "", false},
	});
}

TEST(StoredCopies, TheOldestAreForgottenPastTheCountOrTheBytes)
{
	StoredCopies by_count(2);
	expect_handed(by_count, {
		{"1", 1, "bob", "a", true}, {"2", 1, "bob", "b", true}, {"3", 1, "bob", "c", true},
		{"1", 1, "bob", "a", true}, // forgotten, so shown again
		{"3", 1, "bob", "c", false},
	});
	// An id handed again with other contents takes a place of its own; its older contents go, not it.
	StoredCopies reused(2);
	expect_handed(reused, {
		{"1", 1, "bob", "a", true}, {"1", 2, "bob", "b", true}, {"1", 2, "bob", "b", false},
		{"2", 1, "bob", "c", true}, {"1", 2, "bob", "b", false},
	});
	// Ids, senders and texts count: 3 + 3 + 4 bytes each.
	StoredCopies by_bytes(100, 20);
	expect_handed(by_bytes, {
		{"id1", 1, "bob", "text", true}, {"id2", 1, "bob", "text", true}, {"id3", 1, "bob", "text", true},
		{"id1", 1, "bob", "text", true},
		{"id3", 1, "bob", "text", false},
	});
}

// A tag (a message a node delivered live, then its sender's node stored) is never given to another message, and a
// live message has no time: the tag, sender and text tell a copy. Tags and store ids are apart, in one bound.
TEST(StoredCopies, ATaggedCopyMatchesInTagSenderAndText)
{
	StoredCopies copies;
	EXPECT_TRUE(copies.first_live("n/1/0", "bob", "hi"));
	EXPECT_FALSE(copies.first_live("n/1/0", "bob", "hi"));
	EXPECT_TRUE(copies.first_live("n/1/0", "bob", "other"));
	EXPECT_TRUE(copies.first_live("n/1/0", "carol", "other"));
	EXPECT_TRUE(copies.first_live("n/1/1", "carol", "other"));
	EXPECT_TRUE(copies.first("n/1/1", 0, "carol", "other")) << "a store id is no tag";
	EXPECT_FALSE(copies.first_live("n/1/1", "carol", "other"));

	StoredCopies bounded(2);
	EXPECT_TRUE(bounded.first_live("t1", "bob", "a"));
	EXPECT_TRUE(bounded.first("1", 1, "bob", "b"));
	EXPECT_TRUE(bounded.first_live("t2", "bob", "c"));
	EXPECT_TRUE(bounded.first_live("t1", "bob", "a")) << "forgotten, so shown again";
	EXPECT_FALSE(bounded.first_live("t2", "bob", "c"));
}
