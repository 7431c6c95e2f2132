// Batches per node, their numbers and confirmations. Messages are handed back in the order they were sent, so
// that what is stored here keeps their order.
#include "node_mail.h"

#include <charconv>

#include "cluster_wire.h"

namespace ymsgd {

using namespace wire;

namespace {

// The number is written at a fixed width, once the batch goes, into the header put down with its first record.
constexpr size_t kSeqWidth = 20;
constexpr int64_t kTookEveryMs = 1;
constexpr int64_t kForgetMs = 10000; // a node not heard from this long needs no pacing of its confirmations

constexpr char kZeros[kSeqWidth + 1] = "00000000000000000000";

void put_seq(char *at, uint64_t seq)
{
	for (size_t i = kSeqWidth; i-- > 0; seq /= 10)
		at[i] = static_cast<char>('0' + seq % 10);
}

} // namespace

NodeMail::NodeMail(Hooks hooks, int64_t probe_ms, int64_t give_up_ms)
	: hooks_(std::move(hooks)), probe_ms_(probe_ms), give_up_ms_(give_up_ms)
{
}

std::string NodeMail::header(std::string_view from, uint64_t seq)
{
	std::string out;
	put(out, from);
	put(out, std::string_view(kZeros, kSeqWidth));
	put_seq(out.data() + out.size() - kSeqWidth, seq);
	return out;
}

bool NodeMail::open(std::string_view payload, std::string_view &from, uint64_t &seq, std::string_view &records)
{
	FieldReader r(payload);
	if (!r.next(from) || !r.number(seq))
		return false;
	records = r.rest();
	return true;
}

bool NodeMail::is_message(std::string_view record)
{
	std::string_view kind;
	return FieldReader(record).next(kind) && kind == "msg";
}

MessageTags::MessageTags(std::string_view from, uint64_t seq)
{
	if (seq)
		prefix_.append(from).append("/").append(std::to_string(seq)).append("/");
}

bool MessageTags::next(std::string_view record, std::string &tag)
{
	tag.clear();
	if (!NodeMail::is_message(record))
		return false;
	if (!prefix_.empty()) {
		char digits[20];
		tag.append(prefix_).append(digits, std::to_chars(digits, digits + sizeof digits, index_).ptr);
	}
	++index_;
	return true;
}

NodeMail::Peer &NodeMail::peer(std::string_view node)
{
	// Most records of a turn go to the node the one before went to.
	if (!last_ || last_node_ != node) {
		auto it = peers_.find(node);
		last_ = it != peers_.end() ? &it->second : &peers_[std::string(node)];
		last_node_ = node;
	}
	if (last_->payload.empty()) {
		last_->payload.reserve(last_->reserve);
		last_->payload += header(self_, 0);
	}
	return *last_;
}

void NodeMail::record(std::string_view node, std::string_view rec, Heard heard)
{
	Peer &p = peer(node);
	put(p.payload, rec);
	++p.records;
	if (heard)
		p.heard.push_back(std::move(heard));
	if (p.payload.size() >= kBatchBytes)
		send(std::string(node), p, now_);
}

void NodeMail::heard(std::string_view from, uint64_t seq)
{
	auto it = owed_.find(from);
	if (it == owed_.end())
		owed_.emplace(std::string(from), Owed{seq, INT64_MIN / 2});
	else if (seq > it->second.seq)
		it->second.seq = seq;
}

int64_t NodeMail::owed_by() const
{
	int64_t by = INT64_MAX;
	for (const auto &[node, o] : owed_)
		if (o.seq)
			by = std::min(by, o.sent + kTookEveryMs);
	return by;
}

void NodeMail::flush(int64_t now)
{
	now_ = now;
	// A confirmation rides along with a batch that goes to its node anyway, and otherwise goes alone at most
	// once a millisecond: at a light, steady load one each would double Redis's commands.
	std::vector<std::pair<std::string, uint64_t>> tooks;
	for (auto &[node, o] : owed_) {
		auto p = peers_.find(node);
		bool riding = p != peers_.end() && p->second.records;
		if (o.seq && (riding || now - o.sent >= kTookEveryMs)) {
			tooks.emplace_back(node, o.seq);
			o = Owed{0, now};
		}
	}
	for (auto &[node, seq] : tooks)
		record(node, fields({"took", std::to_string(seq)}));
	std::vector<std::string> due;
	for (auto &[node, p] : peers_)
		if (p.records)
			due.push_back(node);
	// Publishing may hand messages back, and what they do then may gather more: each peer is looked up anew.
	for (const std::string &node : due)
		if (auto it = peers_.find(node); it != peers_.end() && it->second.records)
			send(node, it->second, now);
}

void NodeMail::send(const std::string &node, Peer &p, int64_t now)
{
	uint64_t seq = p.notes.empty() ? 0 : next_seq_++;
	p.records = 0;
	p.reserve = p.payload.size();
	// A batch of messages is kept until confirmed, so that they can be handed back; any other leaves at once.
	std::string alone;
	if (seq) {
		p.unconfirmed.push_back(Batch{seq, now, std::move(p.payload), std::move(p.notes)});
		p.payload.clear();
		p.notes.clear();
	} else {
		alone.swap(p.payload);
	}
	std::string &payload = seq ? p.unconfirmed.back().payload : alone;
	if (seq) {
		FieldReader r(payload);
		std::string_view from, number;
		r.next(from);
		r.next(number);
		put_seq(payload.data() + (number.data() - payload.data()), seq);
	}
	std::vector<Heard> heard;
	heard.swap(p.heard);
	// p may be gone once publish has answered (a refusal answers at once).
	Heard fn = [this, node, seq, heard = std::move(heard)](long long receivers) {
		if (seq && receivers == 0)
			give_up(node, seq); // nobody listens on its channel: the node is gone
		else if (seq && receivers > 0)
			answered(node, seq);
		for (const Heard &h : heard)
			h(receivers);
	};
	if (!hooks_.publish(node, payload, fn))
		fn(-1);
}

void NodeMail::took(std::string_view node, uint64_t seq) { settle_through(node, seq, true); }

void NodeMail::settle_through(std::string_view node, uint64_t through, bool took)
{
	auto it = peers_.find(node);
	if (it == peers_.end())
		return;
	std::deque<Batch> done;
	Peer &p = it->second;
	while (!p.unconfirmed.empty() && p.unconfirmed.front().seq <= through) {
		done.push_back(std::move(p.unconfirmed.front()));
		p.unconfirmed.pop_front();
	}
	p.probing = false;
	for (const Batch &b : done)
		settle(b, took);
}

void NodeMail::settle(const Batch &b, bool took)
{
	if (took) {
		for (const MessageNote &n : b.notes)
			hooks_.settled(n, n.messages, true, {}, {});
		return;
	}
	FieldReader r(b.payload);
	std::string_view from, skip, record;
	r.next(from); // the header, as the receiving node read it
	r.next(skip);
	MessageTags tags(from, b.seq);
	std::string tag;
	size_t i = 0, of_note = 0;
	while (i < b.notes.size() && r.next(record))
		if (tags.next(record, tag)) {
			hooks_.settled(b.notes[i], 1, false, record, tag);
			if (++of_note == b.notes[i].messages) {
				++i;
				of_note = 0;
			}
		}
}

void NodeMail::answered(const std::string &node, uint64_t seq)
{
	auto it = peers_.find(node);
	if (it == peers_.end())
		return;
	for (Batch &b : it->second.unconfirmed)
		if (b.seq == seq)
			b.answered = true;
}

void NodeMail::give_up(const std::string &node, uint64_t through) { settle_through(node, through, false); }

void NodeMail::tick(int64_t now)
{
	now_ = now;
	std::erase_if(owed_, [now](const auto &o) { return !o.second.seq && now - o.second.sent > kForgetMs; });
	std::vector<std::pair<std::string, uint64_t>> probes, silent;
	for (auto it = peers_.begin(); it != peers_.end();) {
		Peer &p = it->second;
		if (p.unconfirmed.empty()) {
			// A peer with nothing pending costs nothing to make again.
			if (p.records) {
				++it;
			} else {
				if (last_ == &p)
					last_ = nullptr;
				it = peers_.erase(it);
			}
			continue;
		}
		int64_t waited = now - p.unconfirmed.front().sent;
		uint64_t last = p.unconfirmed.back().seq;
		if (waited >= give_up_ms_)
			silent.emplace_back(it->first, last);
		else if (waited >= probe_ms_ && !p.probing) {
			p.probing = true;
			probes.emplace_back(it->first, last);
		}
		++it;
	}
	for (auto &[node, last] : silent) {
		size_t n = 0;
		for (const Batch &b : peers_[node].unconfirmed)
			for (const MessageNote &note : b.notes)
				n += note.messages;
		hooks_.gave_up(node, n);
		give_up(node, last);
	}
	// A node that still listens confirms up to the probe's number, since it has handled every batch before it.
	for (auto &[node, last] : probes)
		record(node, fields({"probe", std::to_string(last)}), [this, node = node, last = last](long long receivers) {
			if (receivers == 0)
				give_up(node, last);
		});
}

void NodeMail::give_up_all()
{
	IdMap<Peer> peers;
	peers.swap(peers_);
	last_ = nullptr;
	owed_.clear();
	for (auto &[node, p] : peers) {
		// Redis had handed a batch it counted a listener for to that listener's connection: a node that lives on
		// has it. Only a node dying along with Redis would lose it.
		for (const Batch &b : p.unconfirmed)
			settle(b, b.answered);
		settle(Batch{0, 0, std::move(p.payload), std::move(p.notes)}, false); // gathered, never sent
		for (const Heard &h : p.heard)
			h(-1);
	}
}

} // namespace ymsgd
