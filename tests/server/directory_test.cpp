// The directory mirror's version rules: events in version order, snapshots, what waits for them, held entries.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "directory.h"

using namespace ymsgd;

namespace {

DirEntry on(const std::string &node, uint32_t state = 0, const std::string &text = {})
{
	DirEntry e;
	e.node = node;
	e.id = "Bob";
	e.state = state;
	e.text = text;
	return e;
}

std::string node_of(const Directory &d, const char *id)
{
	const DirEntry *e = d.find(id);
	return e ? e->node : "-";
}

} // namespace

TEST(Directory, EventsWaitForTheFirstSnapshotAndOnlyNewerOnesApply)
{
	Directory d;
	EXPECT_TRUE(d.event(4, "bob", on("a"), Shift::login).empty());   // in the snapshot already
	EXPECT_TRUE(d.event(7, "carol", on("b"), Shift::login).empty()); // after it
	EXPECT_EQ(d.find("bob"), nullptr);
	std::vector<std::pair<std::string, DirEntry>> snap{{"bob", on("a")}, {"dave", on("c")}};
	std::vector<DirChange> ch = d.snapshot(5, snap, 0);
	EXPECT_EQ(ch.size(), 3u); // bob and dave from the snapshot, carol from the event after it
	EXPECT_EQ(node_of(d, "bob"), "a");
	EXPECT_EQ(node_of(d, "carol"), "b");
	EXPECT_EQ(node_of(d, "dave"), "c");
	EXPECT_TRUE(d.synced());
}

TEST(Directory, StaleEventsChangeNothing)
{
	struct Case {
		const char *name;
		uint64_t version;
		bool gone; // the event removes the entry
		const char *node_after;
	} cases[] = {
		{"older than the snapshot", 3, false, "a"},
		{"as old as the snapshot", 5, true, "a"},
		{"newer", 6, false, "x"},
		{"newer removal", 6, true, "-"},
	};
	for (const Case &c : cases) {
		Directory d;
		d.snapshot(5, {{"bob", on("a")}}, 0);
		std::optional<DirEntry> after;
		if (!c.gone)
			after = on("x");
		uint64_t changes = d.changes();
		std::vector<DirChange> ch = d.event(c.version, "bob", after, Shift::login);
		EXPECT_EQ(node_of(d, "bob"), c.node_after) << c.name;
		EXPECT_EQ(ch.size(), c.version > 5 ? 1u : 0u) << c.name;
		// What routes keep of an entry is good only while this stays.
		EXPECT_EQ(d.changes() != changes, c.version > 5) << c.name;
	}
}

TEST(Directory, ALoginAfterAnOffIsNotUndoneByAStaleOne)
{
	Directory d;
	d.snapshot(1, {}, 0);
	d.event(2, "bob", on("a"), Shift::login);
	d.event(4, "bob", std::nullopt, Shift::resync);
	EXPECT_TRUE(d.event(3, "bob", on("b"), Shift::login).empty());
	EXPECT_EQ(d.find("bob"), nullptr);
	std::vector<DirChange> ch = d.event(5, "bob", on("c", 2, "busy"), Shift::away);
	ASSERT_EQ(ch.size(), 1u);
	EXPECT_FALSE(ch[0].before);
	EXPECT_EQ(ch[0].after->text, "busy");
	EXPECT_EQ(ch[0].version, 5u);
}

TEST(Directory, ALostDirectoryDropsWhatWaitedAndANewOneRestartsTheVersions)
{
	Directory d;
	d.snapshot(900, {{"bob", on("a")}}, 0);
	d.lost();
	EXPECT_FALSE(d.synced());
	d.event(950, "bob", on("old"), Shift::login); // never applied: it came before the loss was noticed
	d.lost();
	// A restarted Redis counts from 1 again: its events are not stale against the old numbers.
	d.event(2, "carol", on("b"), Shift::login);
	d.snapshot(1, {{"bob", on("a2")}}, 0);
	EXPECT_EQ(node_of(d, "bob"), "a2");
	EXPECT_EQ(node_of(d, "carol"), "b");
	EXPECT_EQ(d.event(3, "dave", on("c"), Shift::login).size(), 1u);
}

TEST(Directory, EntriesMissingFromASnapshotAreHeldUntilReclaimedOrExpired)
{
	Directory d;
	d.snapshot(10, {{"bob", on("a")}, {"carol", on("a")}, {"dave", on("a")}}, 0);
	d.lost();
	std::vector<DirChange> ch = d.snapshot(1, {{"dave", on("a")}}, 5000);
	ASSERT_NE(d.find("bob"), nullptr);
	EXPECT_EQ(d.find("bob")->held_until, 5000);
	EXPECT_EQ(d.find("dave")->held_until, 0);
	for (const DirChange &c : ch)
		EXPECT_TRUE(c.before && c.after && c.after->held_until) << c.id_lc; // now held, shown as before

	// bob's node registers again under a new identity: no longer held
	ch = d.event(2, "bob", on("a-new"), Shift::sync);
	ASSERT_EQ(ch.size(), 1u);
	EXPECT_EQ(d.find("bob")->held_until, 0);
	uint64_t changes = d.changes();
	EXPECT_TRUE(d.expire(4999).empty());
	EXPECT_EQ(d.changes(), changes);
	ch = d.expire(5000);
	EXPECT_NE(d.changes(), changes);
	ASSERT_EQ(ch.size(), 1u);
	EXPECT_EQ(ch[0].id_lc, "carol");
	EXPECT_FALSE(ch[0].after);
	EXPECT_EQ(d.find("carol"), nullptr);
	EXPECT_NE(d.find("bob"), nullptr);

	// held over a second loss, an entry keeps its first deadline
	d.lost();
	d.snapshot(1, {}, 9000);
	EXPECT_EQ(d.find("bob")->held_until, 9000);
	EXPECT_EQ(d.find("dave")->held_until, 9000);
	d.lost();
	d.snapshot(1, {}, 20000);
	EXPECT_EQ(d.find("bob")->held_until, 9000);
	EXPECT_EQ(d.expire(9000).size(), 2u);
	EXPECT_EQ(d.size(), 0u);
}

TEST(Directory, ASnapshotReportsOnlyWhatChanged)
{
	Directory d;
	d.snapshot(1, {{"bob", on("a")}, {"carol", on("a", 2)}}, 0);
	d.lost();
	std::vector<DirChange> ch = d.snapshot(3, {{"bob", on("a")}, {"carol", on("a", 0)}}, 0);
	ASSERT_EQ(ch.size(), 1u);
	EXPECT_EQ(ch[0].id_lc, "carol");
	EXPECT_EQ(ch[0].before->state, 2u);
	EXPECT_EQ(ch[0].after->state, 0u);
}

TEST(Directory, CountsTheSessionsOfEachNodeThroughEventsSnapshotsAndExpiry)
{
	auto counts = [](const Directory &d) {
		std::string out;
		std::map<std::string, size_t> sorted(d.per_node().begin(), d.per_node().end());
		for (const auto &[node, n] : sorted)
			out += node + "=" + std::to_string(n) + " ";
		return out;
	};
	Directory d;
	d.snapshot(1, {{"bob", on("a")}, {"carol", on("a")}, {"dave", on("b")}}, 0);
	EXPECT_EQ(counts(d), "a=2 b=1 ");
	d.event(2, "bob", on("b", 2), Shift::login);  // moved
	d.event(3, "dave", on("b", 2), Shift::away);  // changed, stays
	d.event(4, "carol", std::nullopt, Shift::login);
	d.event(4, "erin", on("c"), Shift::login);    // stale: nothing
	EXPECT_EQ(counts(d), "b=2 ");
	d.lost();
	d.snapshot(1, {{"erin", on("c")}}, 500); // bob and dave held, still counted where they were
	EXPECT_EQ(counts(d), "b=2 c=1 ");
	d.expire(500);
	EXPECT_EQ(counts(d), "c=1 ");
}
