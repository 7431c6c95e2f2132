// The node-to-node batches: one PUBLISH per node per turn, and a message counts as taken only once that node
// confirms it; what a dead, a silent or an unreachable node was sent comes back in the order it was sent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cluster_wire.h"
#include "node_mail.h"

using namespace ymsgd;
using namespace ymsgd::wire;

namespace {

constexpr int64_t kProbe = 500, kGiveUp = 4000;

struct Sent {
	std::string node;
	uint64_t seq;
	std::vector<std::string> records;
	NodeMail::Heard heard;
};

// Redis as the sender sees it: every PUBLISH kept until the test answers it.
struct Wire {
	std::vector<Sent> sent;
	std::vector<std::string> settled; // "to:took" or "to:back", one per message
	std::vector<size_t> runs;         // how many messages each call settled
	std::vector<std::string> tags;    // of the messages handed back
	std::vector<std::string> gave_up;
	bool connected = true;
	NodeMail mail{NodeMail::Hooks{[this](const std::string &node, const std::string &payload,
					     NodeMail::Heard heard) {
					    if (!connected)
						    return false;
					    std::string_view from, records, r;
					    uint64_t seq = 0;
					    EXPECT_TRUE(NodeMail::open(payload, from, seq, records));
					    EXPECT_EQ(from, "self");
					    Sent s{node, seq, {}, std::move(heard)};
					    FieldReader fr(records);
					    while (fr.next(r))
						    s.records.emplace_back(r);
					    sent.push_back(std::move(s));
					    return true;
				    },
				    [this](const MessageNote &n, size_t messages, bool took, std::string_view record,
					   std::string_view tag) {
					    // What comes back is the record sent, to be stored from, one by one.
					    if (!took) {
						    EXPECT_EQ(record, fields({"msg", n.to_lc}));
						    EXPECT_EQ(messages, 1u);
						    tags.emplace_back(tag);
					    }
					    runs.push_back(messages);
					    settled.insert(settled.end(), messages, n.to_lc + (took ? ":took" : ":back"));
				    },
				    [this](const std::string &node, size_t n) {
					    gave_up.push_back(node + ":" + std::to_string(n));
				    }},
		      kProbe, kGiveUp};

	Wire() { mail.set_self("self"); }
	void msg(const char *node, const char *to, int from_fd = -1)
	{
		mail.message(node, MessageNote{to, from_fd, 0},
			     [to](std::string &out) { put_fields(out, {"msg", to}); });
	}
	std::vector<std::string> take_settled()
	{
		std::vector<std::string> out;
		out.swap(settled);
		return out;
	}
};

// The tags the receiving node gives the messages of a batch it got, as it reads them.
std::vector<std::string> receiver_tags(const Sent &s)
{
	MessageTags tags("self", s.seq);
	std::vector<std::string> out;
	std::string tag;
	for (const std::string &r : s.records)
		if (tags.next(r, tag))
			out.push_back(tag);
	return out;
}

std::string kind(const std::string &record)
{
	FieldReader r(record);
	std::string_view k;
	return r.next(k) ? std::string(k) : std::string();
}

} // namespace

TEST(NodeMail, OneBatchPerNodeAndMessagesAreTakenOnlyWhenConfirmed)
{
	Wire w;
	w.msg("b", "bob");
	w.mail.record("b", fields({"notify", "x"}));
	w.msg("c", "carol");
	w.msg("b", "bert");
	w.mail.flush(0);
	ASSERT_EQ(w.sent.size(), 2u);
	const Sent &to_b = w.sent[0].node == "b" ? w.sent[0] : w.sent[1];
	ASSERT_EQ(to_b.records.size(), 3u);
	EXPECT_EQ(kind(to_b.records[1]), "notify");
	EXPECT_NE(to_b.seq, 0u);

	for (Sent &s : w.sent)
		s.heard(1); // Redis counted a listener: not yet taken
	EXPECT_TRUE(w.settled.empty());
	w.mail.took("b", to_b.seq);
	EXPECT_EQ(w.take_settled(), (std::vector<std::string>{"bob:took", "bert:took"}));
	w.mail.took("b", to_b.seq); // again: nothing twice
	EXPECT_TRUE(w.settled.empty());

	w.mail.flush(1); // nothing gathered: nothing sent
	EXPECT_EQ(w.sent.size(), 2u);
}

TEST(NodeMail, AStreamFromOneSessionToOneRecipientIsSettledAtOnceWhenTakenAndOneByOneWhenHandedBack)
{
	for (bool took : {true, false}) {
		SCOPED_TRACE(took ? "taken" : "handed back");
		Wire w;
		w.msg("b", "bob", 5);
		w.msg("b", "bob", 5);
		w.msg("b", "bob", 6); // another session
		w.msg("b", "bert", 6);
		w.msg("b", "bob", 5); // the run was broken: a note of its own
		w.mail.flush(0);
		ASSERT_EQ(w.sent.size(), 1u);
		w.sent[0].heard(took ? 1 : 0);
		if (took) {
			w.mail.took("b", w.sent[0].seq);
		}
		std::vector<std::string> each;
		for (const char *to : {"bob", "bob", "bob", "bert", "bob"})
			each.push_back(std::string(to) + (took ? ":took" : ":back"));
		EXPECT_EQ(w.take_settled(), each);
		EXPECT_EQ(w.runs, took ? (std::vector<size_t>{2, 1, 1, 1}) : (std::vector<size_t>{1, 1, 1, 1, 1}));
		if (!took) {
			EXPECT_EQ(w.tags, receiver_tags(w.sent[0])); // each its own tag, as the receiver counts them
		}
	}
}

TEST(NodeMail, ALaterConfirmationCoversEveryBatchBeforeIt)
{
	Wire w;
	for (int turn = 0; turn < 3; ++turn) {
		w.msg("b", ("m" + std::to_string(turn)).c_str());
		w.mail.flush(turn);
		w.sent.back().heard(1);
	}
	w.mail.took("b", w.sent.back().seq);
	EXPECT_EQ(w.take_settled(), (std::vector<std::string>{"m0:took", "m1:took", "m2:took"}));
}

TEST(NodeMail, WhatANodeNoLongerHeardComesBackInOrder)
{
	// Killed: Redis still counts it for a moment (the first batch), then no longer (the second).
	Wire w;
	w.msg("b", "first");
	w.mail.flush(0);
	w.msg("b", "second");
	w.mail.flush(1);
	w.msg("b", "third");
	w.mail.flush(2);
	w.sent[0].heard(1);
	w.sent[1].heard(0);
	EXPECT_EQ(w.take_settled(), (std::vector<std::string>{"first:back", "second:back"}));
	w.sent[2].heard(0);
	EXPECT_EQ(w.take_settled(), (std::vector<std::string>{"third:back"}));
	EXPECT_TRUE(w.gave_up.empty());
}

TEST(NodeMail, ASilentNodeIsProbedThenGivenUp)
{
	struct Case {
		const char *name;
		long long probe_heard;
		bool confirm_after_probe;
		std::vector<std::string> settled_after_probe;
		std::vector<std::string> settled_at_bound;
	};
	for (const Case &c : std::vector<Case>{
		     {"nobody listens", 0, false, {"bob:back"}, {}},
		     {"it listens and confirms", 1, true, {"bob:took"}, {}},
		     {"it listens, never confirms", 1, false, {}, {"bob:back"}},
	     }) {
		SCOPED_TRACE(c.name);
		Wire w;
		w.msg("b", "bob");
		w.mail.flush(0);
		w.sent[0].heard(1);
		w.mail.tick(kProbe - 1);
		w.mail.flush(kProbe - 1);
		ASSERT_EQ(w.sent.size(), 1u) << "probed too soon";
		w.mail.tick(kProbe);
		w.mail.flush(kProbe);
		ASSERT_EQ(w.sent.size(), 2u);
		ASSERT_EQ(kind(w.sent[1].records.at(0)), "probe");
		EXPECT_EQ(w.sent[1].seq, 0u) << "a probe is not itself confirmed";
		w.mail.tick(kProbe + 100);
		w.mail.flush(kProbe + 100);
		EXPECT_EQ(w.sent.size(), 2u) << "one probe at a time";
		w.sent[1].heard(c.probe_heard);
		if (c.confirm_after_probe)
			w.mail.took("b", w.sent[0].seq);
		EXPECT_EQ(w.take_settled(), c.settled_after_probe);
		w.mail.tick(kGiveUp);
		EXPECT_EQ(w.take_settled(), c.settled_at_bound);
		EXPECT_EQ(w.gave_up, c.settled_at_bound.empty() ? std::vector<std::string>{}
								: std::vector<std::string>{"b:1"});
		w.mail.took("b", w.sent[0].seq); // late: the message was stored already
		EXPECT_TRUE(w.settled.empty());
	}
}

TEST(NodeMail, LosingRedisSettlesEverythingInOrder)
{
	Wire w;
	long long drain_heard = 99;
	w.msg("b", "answered");
	w.mail.flush(0);
	w.msg("b", "unanswered");
	w.mail.flush(1);
	w.msg("b", "gathered");
	w.mail.record("b", fields({"drain", "x"}), [&](long long n) { drain_heard = n; });
	w.sent[0].heard(1);
	w.mail.give_up_all();
	// Redis handed the first to a node that lives on; the rest never reached one.
	EXPECT_EQ(w.take_settled(), (std::vector<std::string>{"answered:took", "unanswered:back", "gathered:back"}));
	EXPECT_EQ(drain_heard, -1);
	w.sent[1].heard(-1); // the closed connection's answer, afterwards: nothing twice
	EXPECT_TRUE(w.settled.empty());
}

TEST(NodeMail, ARefusedPublishKeepsItsMessagesUntilTheLossIsHandled)
{
	Wire w;
	long long heard = 99;
	w.connected = false;
	w.msg("b", "bob");
	w.mail.record("b", fields({"drain", "x"}), [&](long long n) { heard = n; });
	w.mail.flush(0);
	EXPECT_EQ(heard, -1);
	EXPECT_TRUE(w.settled.empty());
	w.mail.give_up_all();
	EXPECT_EQ(w.take_settled(), (std::vector<std::string>{"bob:back"}));
}

TEST(NodeMail, ConfirmationsOwedGoOnceWithTheNewestNumber)
{
	Wire w;
	w.mail.heard("a", 7);
	w.mail.heard("a", 9);
	w.mail.heard("a", 8);
	w.mail.flush(0);
	ASSERT_EQ(w.sent.size(), 1u);
	EXPECT_EQ(w.sent[0].node, "a");
	EXPECT_EQ(w.sent[0].seq, 0u) << "a confirmation is not confirmed in turn";
	EXPECT_EQ(w.sent[0].records, (std::vector<std::string>{fields({"took", "9"})}));
	EXPECT_EQ(w.mail.owed_by(), INT64_MAX);
	w.mail.flush(0);
	EXPECT_EQ(w.sent.size(), 1u);

	// Within the millisecond one waits, unless a batch goes that way anyway.
	w.mail.heard("a", 10);
	w.mail.flush(0);
	EXPECT_EQ(w.sent.size(), 1u);
	EXPECT_EQ(w.mail.owed_by(), 1);
	w.mail.flush(1);
	ASSERT_EQ(w.sent.size(), 2u);
	EXPECT_EQ(w.sent[1].records, (std::vector<std::string>{fields({"took", "10"})}));
	w.mail.heard("a", 11);
	w.msg("a", "ann");
	w.mail.flush(1);
	ASSERT_EQ(w.sent.size(), 3u);
	EXPECT_EQ(w.sent[2].records.size(), 2u) << "the confirmation rides with the batch";
}

TEST(NodeMail, ALateConfirmationNeverCoversABatchNumberedAfterIt)
{
	Wire w;
	w.msg("b", "old");
	w.mail.flush(0);
	uint64_t old_seq = w.sent[0].seq;
	w.sent[0].heard(1);
	w.mail.took("b", old_seq);
	w.mail.tick(10); // the peer, with nothing pending, is forgotten
	w.take_settled();
	w.msg("b", "new");
	w.mail.flush(20);
	w.sent[1].heard(1);
	w.mail.took("b", old_seq); // the answer to a probe sent before
	EXPECT_TRUE(w.settled.empty());
}

TEST(NodeMail, BatchesAreReadBackAndMalformedOnesRefused)
{
	std::string_view from, records;
	uint64_t seq = 0;
	std::string payload = NodeMail::header("n1", 42) + fields({"msg"});
	ASSERT_TRUE(NodeMail::open(payload, from, seq, records));
	EXPECT_EQ(from, "n1");
	EXPECT_EQ(seq, 42u);
	EXPECT_EQ(records, fields({"msg"}));
	for (const char *bad : {"", "2:n1", "2:n12:x4", "2:n1-1:5"})
		EXPECT_FALSE(NodeMail::open(bad, from, seq, records)) << bad;
}

// A message delivered by a node that died before confirming it is stored by its sender: both must name it alike,
// counting only the batch's messages, and no two messages alike.
TEST(NodeMail, AMessageHandedBackHasTheTagItsReceiverGaveIt)
{
	Wire w;
	w.mail.record("b", fields({"notify", "x"}));
	w.msg("b", "bob");
	w.mail.record("b", fields({"packet", "y"}));
	w.msg("b", "bert");
	w.mail.heard("b", 7); // a confirmation rides along, after the messages
	w.mail.flush(0);
	w.msg("b", "carol");
	w.mail.flush(1);
	ASSERT_EQ(w.sent.size(), 2u);
	ASSERT_EQ(kind(w.sent[0].records.back()), "took");
	std::vector<std::string> received = receiver_tags(w.sent[0]), second = receiver_tags(w.sent[1]);
	received.insert(received.end(), second.begin(), second.end());
	std::string first = "self/" + std::to_string(w.sent[0].seq) + "/";
	EXPECT_EQ(received, (std::vector<std::string>{first + "0", first + "1",
						      "self/" + std::to_string(w.sent[1].seq) + "/0"}));
	w.sent[0].heard(0);
	w.sent[1].heard(0);
	EXPECT_EQ(w.take_settled(), (std::vector<std::string>{"bob:back", "bert:back", "carol:back"}));
	EXPECT_EQ(w.tags, received);

	// Gathered and never sent, a batch has no number: nobody can have delivered its messages.
	Wire lost;
	lost.msg("b", "bob");
	lost.mail.give_up_all();
	EXPECT_EQ(lost.take_settled(), (std::vector<std::string>{"bob:back"}));
	EXPECT_EQ(lost.tags, (std::vector<std::string>{""}));
}
