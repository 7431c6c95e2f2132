// What this node says to each other node, gathered into one PUBLISH per node per turn: one Redis command for a
// turn's messages rather than one each. A batch that carries messages is numbered, and its messages stay this
// node's until the receiving node says it took them; Redis counting a subscriber is not enough, since it counts
// a killed node's for a moment after its death.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "id_map.h"

namespace ymsgd {

// What the sender keeps of a message it sent, besides its record: whom it is for and where it came from. A run
// of messages from one session to one recipient shares one.
struct MessageNote {
	std::string to_lc;
	int fd = -1;
	uint64_t serial = 0;
	size_t messages = 1;
};

class NodeMail {
public:
	// How many nodes heard a PUBLISH; -1 when no answer came (the connection went).
	using Heard = std::function<void(long long receivers)>;
	struct Hooks {
		// Sends one batch to a node's channel; false (heard not called) when there is no connection.
		std::function<bool(const std::string &node, const std::string &payload, Heard heard)> publish;
		// Messages, in the order added per node: all of a note's taken there at once, or handed back one by
		// one (with its record and its tag) to be stored here.
		std::function<void(const MessageNote &note, size_t messages, bool took, std::string_view record,
				   std::string_view tag)>
			settled;
		// A node that heard us but never confirmed within the bound: what it was sent is stored here.
		std::function<void(const std::string &node, size_t messages)> gave_up;
	};

	// probe_ms: how long a batch may go unconfirmed before the node is asked whether it still listens;
	// give_up_ms: how long before its messages are stored here even though it does.
	NodeMail(Hooks hooks, int64_t probe_ms, int64_t give_up_ms);

	// This node's identity, written into every batch; a new one once Redis was lost.
	void set_self(std::string self) { self_ = std::move(self); }

	// A record for the node; heard gets the count of the PUBLISH that carries it.
	void record(std::string_view node, std::string_view rec, Heard heard = nullptr);
	// A message record, its first field "msg", which write appends to the batch: settled once.
	template <class Write> void message(std::string_view node, MessageNote note, Write write);
	// Publishes what was gathered, and the confirmations owed that are due.
	void flush(int64_t now);
	// When the next confirmation held back is due (INT64_MAX: none is): a flush is wanted by then.
	int64_t owed_by() const;

	// A batch numbered seq came from node: confirmed at the next flush, once what it stored is committed.
	void heard(std::string_view from, uint64_t seq);
	// The node took every batch up to seq.
	void took(std::string_view node, uint64_t seq);
	// Probes nodes that stay silent, gives up on those past the bound.
	void tick(int64_t now);
	// Redis is gone: every message not confirmed is settled, in order; those Redis had counted a listener for
	// as taken.
	void give_up_all();

	// A batch's text: sender, number, then the records; false once it is not one.
	static std::string header(std::string_view from, uint64_t seq);
	static bool open(std::string_view payload, std::string_view &from, uint64_t &seq, std::string_view &records);

	// Whether a record is a message: the ones a batch's tags count.
	static bool is_message(std::string_view record);

private:
	// Past this a batch goes at once rather than at the end of the turn, so that one turn's burst stays one
	// moderate Redis command.
	static constexpr size_t kBatchBytes = 256 * 1024;
	struct Batch {
		uint64_t seq = 0;
		int64_t sent = 0;
		std::string payload;           // kept to hand its messages back
		std::vector<MessageNote> notes; // of its messages, in order
		bool answered = false;          // Redis counted a listener
	};
	struct Peer {
		std::string payload;            // gathered since the last flush, behind the header
		size_t records = 0;
		std::vector<Heard> heard;       // of the records gathered
		std::vector<MessageNote> notes; // of the messages gathered
		size_t reserve = 0;             // what the last batch took
		std::deque<Batch> unconfirmed;
		bool probing = false;
	};

	void send(const std::string &node, Peer &p, int64_t now);
	void answered(const std::string &node, uint64_t seq);
	// Every batch to node numbered up to through, taken there or handed back.
	void settle_through(std::string_view node, uint64_t through, bool took);
	void settle(const Batch &b, bool took);
	void give_up(const std::string &node, uint64_t through);
	Peer &peer(std::string_view node);

	Hooks hooks_;
	int64_t probe_ms_, give_up_ms_;
	std::string self_;
	IdMap<Peer> peers_;
	Peer *last_ = nullptr; // the one peer() found last, and its name
	std::string last_node_;
	struct Owed {
		uint64_t seq = 0; // the newest batch to confirm; 0: none
		int64_t sent = 0; // when the last confirmation went
	};
	IdMap<Owed> owed_; // per sending node
	int64_t now_ = 0;
	// One count for all peers: a late confirmation can never cover a batch numbered after it.
	uint64_t next_seq_ = 1;
};

// Names each message of one batch, the same on the node that sent it and on the node that got it, so that a
// message delivered there and stored here (its confirmation lost with that node) is known as one: the sender,
// the batch's number and the message's place among the batch's messages. A batch never sent has no number and
// its messages no tag.
class MessageTags {
public:
	MessageTags(std::string_view from, uint64_t seq);
	// For each record of the batch in order: whether it is a message, and then its tag.
	bool next(std::string_view record, std::string &tag);
	// The most bytes a tag from a node named so long takes.
	static size_t longest(size_t from_size) { return from_size + 2 * (1 + 20); }

private:
	std::string prefix_; // "node/seq/", the same for the whole batch; empty for an unnumbered one
	uint64_t index_ = 0;
};

template <class Write> void NodeMail::message(std::string_view node, MessageNote note, Write write)
{
	Peer &p = peer(node);
	if (!p.notes.empty() && p.notes.back().fd == note.fd && p.notes.back().serial == note.serial &&
	    p.notes.back().to_lc == note.to_lc)
		++p.notes.back().messages;
	else
		p.notes.push_back(std::move(note));
	write(p.payload);
	++p.records;
	if (p.payload.size() >= kBatchBytes)
		send(std::string(node), p, now_);
}

} // namespace ymsgd
