// The multi-packet answers: list text and its split, presence lists and offline batches.
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <optional>

#include "keys.h"
#include "replies.h"

using namespace ymsgd;

namespace {

// Encodes and decodes again, as a client would see it.
ymsg::Packet round_trip(const ymsg::Packet &p)
{
	std::string wire;
	EXPECT_TRUE(ymsg::encode(p, wire));
	ymsg::Decoder d;
	d.feed(wire.data(), wire.size());
	ymsg::Packet out;
	EXPECT_EQ(d.next(out), ymsg::DecodeResult::ok);
	return out;
}

std::vector<std::string> values(const ymsg::Packet &p, int key)
{
	std::vector<std::string> v;
	for (size_t i = 0; i < p.size(); ++i)
		if (p.key(i) == key)
			v.emplace_back(p.value(i));
	return v;
}

} // namespace

TEST(ListText, GroupsInFirstOrderAndBuddiesInStoredOrder)
{
	std::vector<ListRow> rows = {
		{"Friends", "bob", "bob"}, {"Work", "dave", "dave"}, {"friends", "Carol", "carol"}, {"Work", "bob", "bob"}};
	// A group met again later (in any case) continues its own line.
	EXPECT_EQ(list_text(rows), "Friends:bob,Carol\nWork:dave,bob\n");
	EXPECT_EQ(list_text({}), "");
}

TEST(ListText, SplitCutsAtLineEndsThenCommasAndLosesNothing)
{
	struct Case {
		std::string text;
		size_t budget;
		std::vector<std::string> want;
	} cases[] = {
		{"A:a\nB:b\n", 100, {"A:a\nB:b\n"}},
		{"A:a\nB:b\n", 6, {"A:a\n", "B:b\n"}},
		{"G:aa,bb,cc\n", 7, {"G:aa,", "bb,cc\n"}},
		{"G:aaaaaaaa\n", 4, {"G:aa", "aaaa", "aa\n"}},
		{"", 10, {""}},
	};
	for (const Case &c : cases) {
		std::vector<std::string_view> got = split_text(c.text, c.budget);
		std::vector<std::string> pieces(got.begin(), got.end());
		EXPECT_EQ(pieces, c.want) << c.text;
	}
}

TEST(ListPackets, MoreFollowsUntilTheLastWhichCarriesTheRest)
{
	std::string text;
	for (int i = 0; i < 4000; ++i)
		text += "Group" + std::to_string(i % 7) + ":buddy-number-" + std::to_string(i) + "\n";
	Cookies ck{"Y\tv=1", "T\tz=1"};
	auto packets = list_packets(text, "alice", ck, 42);
	ASSERT_GE(packets.size(), 2u);
	std::string joined;
	for (size_t i = 0; i < packets.size(); ++i) {
		ymsg::Packet p = round_trip(packets[i]);
		bool last = i + 1 == packets.size();
		EXPECT_EQ(p.service, ymsg::SVC_LIST);
		EXPECT_EQ(p.status, last ? 0u : 5u);
		EXPECT_EQ(p.session_id, 42u);
		EXPECT_LE(p.payload().size(), kPacketBudget + 200);
		std::string piece(p.get(ymsg::kBuddyList));
		if (!last) {
			EXPECT_EQ(piece.back(), '\n');
		}
		joined += piece;
		EXPECT_EQ(p.has(ymsg::kIdentities), last);
		if (last) {
			EXPECT_EQ(values(p, ymsg::kCookie), (std::vector<std::string>{"Y\tv=1", "T\tz=1"}));
			EXPECT_EQ(p.get(ymsg::kListOwner), "alice");
			EXPECT_TRUE(p.has(ymsg::kIgnoreList));
		}
	}
	EXPECT_EQ(joined, text);
}

TEST(Presence, SizeMatchesTheEncodedBytes)
{
	Presence cases[] = {{"bob", 0, "", false, 0}, {"carol", 99, "out to lunch", true, 4294967295u},
			    {std::string_view("x"), 999, "", true, 12345}};
	for (const Presence &who : cases) {
		ymsg::Packet p;
		add_presence(p, who);
		EXPECT_EQ(presence_size(who), p.payload().size()) << who.id;
		EXPECT_EQ(p.has(ymsg::kStatusText), !who.text.empty());
	}
}

TEST(Presence, LogonPacketsSplitAndCountTheirOwnBuddies)
{
	std::vector<std::string> ids;
	for (int i = 0; i < 3000; ++i)
		ids.push_back("some-buddy-" + std::to_string(i));
	std::vector<Presence> online;
	for (const std::string &id : ids)
		online.push_back({id, 2, "busy busy busy", true, 7});
	auto packets = logon_packets("alice", online, 9);
	ASSERT_GE(packets.size(), 2u);
	std::vector<std::string> seen;
	for (const ymsg::Packet &raw : packets) {
		ymsg::Packet p = round_trip(raw);
		EXPECT_LE(p.payload().size(), kPacketBudget);
		EXPECT_EQ(p.get(ymsg::kAccount), "alice");
		auto who = values(p, ymsg::kBuddy);
		EXPECT_EQ(p.get(ymsg::kCount), std::to_string(who.size()));
		seen.insert(seen.end(), who.begin(), who.end());
	}
	EXPECT_EQ(seen, ids);

	auto none = logon_packets("alice", {}, 9);
	ASSERT_EQ(none.size(), 1u);
	EXPECT_EQ(none[0].get(ymsg::kCount), "0");
}

TEST(Offline, BatchesKeepOrderGroupsAndTheLastRowId)
{
	std::vector<OfflineRow> rows;
	for (int i = 1; i <= 50; ++i)
		rows.push_back({i * 10, "bob", "alice", std::string(100, 'a' + i % 26), "1", 1700000000 + i});
	size_t one = offline_size("bob", "alice", rows[0].text, rows[0].sent, "1");
	// Room for 20 messages a packet.
	auto packets = offline_packets(rows, 5, false, one * 20);
	ASSERT_EQ(packets.size(), 3u);
	int expect_id = 10;
	for (const OfflinePacket &op : packets) {
		ymsg::Packet p = round_trip(op.packet);
		EXPECT_EQ(p.service, ymsg::SVC_MESSAGE);
		EXPECT_EQ(p.status, 5u);
		EXPECT_LE(p.payload().size(), one * 20);
		auto texts = values(p, ymsg::kText);
		auto times = values(p, ymsg::kTime);
		EXPECT_EQ(values(p, ymsg::kOfflineTag).size(), texts.size());
		for (size_t i = 0; i < texts.size(); ++i, expect_id += 10) {
			const OfflineRow &r = rows[static_cast<size_t>(expect_id / 10 - 1)];
			EXPECT_EQ(texts[i], r.text);
			EXPECT_EQ(times[i], std::to_string(r.sent));
		}
		EXPECT_EQ(op.last_id, expect_id - 10);
	}
	EXPECT_EQ(expect_id, 510);

	// A message larger than the budget still goes, alone.
	std::vector<OfflineRow> big = {{1, "bob", "alice", std::string(100, 'x'), "0", 1},
				       {2, "bob", "alice", std::string(5000, 'y'), "0", 2}};
	auto split = offline_packets(big, 5, false, 1000);
	ASSERT_EQ(split.size(), 2u);
	EXPECT_EQ(split[1].last_id, 2);
	EXPECT_EQ(split[1].packet.get(ymsg::kText).size(), 5000u);
}

// A row stored for a message another node may have delivered live has a tag too, which goes with its id.
TEST(Offline, StoredIdsAndTagsGoOnlyWhenAskedForAndCountInTheSize)
{
	std::vector<OfflineRow> rows;
	for (int64_t id : {int64_t{1}, int64_t{42}, int64_t{1000000007}, INT64_MAX})
		rows.push_back({id, "bob", "alice", "text " + std::to_string(id), "1", 1700000000 + id % 1000});
	rows[1].live_id = "n/1/0";
	rows[3].live_id = "0123456789abcdef/18446744073709551615/4095";
	for (bool with_ids : {false, true}) {
		SCOPED_TRACE(with_ids ? "with ids" : "without ids");
		std::vector<size_t> sizes;
		std::vector<std::string> want_ids, want_tags;
		for (const OfflineRow &r : rows) {
			sizes.push_back(offline_size(r.from, r.to, r.text, r.sent, r.utf8,
						     with_ids ? std::optional(r.id) : std::nullopt, r.live_id));
			if (with_ids)
				want_ids.push_back(std::to_string(r.id));
			if (with_ids && !r.live_id.empty())
				want_tags.push_back(r.live_id);
		}
		size_t all = std::accumulate(sizes.begin(), sizes.end(), size_t{0});
		auto one = offline_packets(rows, 5, with_ids, all);
		ASSERT_EQ(one.size(), 1u);
		ymsg::Packet p = round_trip(one[0].packet);
		EXPECT_EQ(p.payload().size(), all);
		EXPECT_EQ(values(p, ymsg::kStoredId), want_ids);
		EXPECT_EQ(values(p, ymsg::kLiveId), want_tags);
		// An id and a tag close their message's group: a client splits groups where a key repeats, so one
		// that opened the next group would be read as the previous message's.
		for (size_t i = 0; i + 1 < p.size(); ++i) {
			if (p.key(i) == ymsg::kStoredId) {
				EXPECT_TRUE(p.key(i + 1) == ymsg::kOfflineTag || p.key(i + 1) == ymsg::kLiveId) << i;
			}
			if (p.key(i) == ymsg::kLiveId) {
				EXPECT_EQ(p.key(i + 1), ymsg::kOfflineTag) << i;
			}
		}
		EXPECT_EQ(p.key(p.size() - 1), with_ids ? ymsg::kLiveId : ymsg::kUtf8);
		// One byte short of room for all, the last one goes alone.
		auto two = offline_packets(rows, 5, with_ids, all - 1);
		ASSERT_EQ(two.size(), 2u);
		EXPECT_EQ(two[0].packet.payload().size(), all - sizes.back());
		EXPECT_EQ(two[0].last_id, rows[2].id);
		EXPECT_EQ(two[1].last_id, INT64_MAX);
	}
}
