// The cluster node's traffic with the other nodes: messages routed in order to the node that holds their
// recipient, or stored when none does; what other nodes send here; and the store's news for other nodes.
#include "cluster.h"

#include <algorithm>

#include "cluster_wire.h"
#include "core.h"
#include "keys.h"
#include "log.h"
#include "names.h"
#include "relay.h"
#include "replies.h"

namespace ymsgd {

using namespace wire;

namespace {

constexpr int64_t kForgetRouteMs = 10000;

} // namespace

void Cluster::on_node_message(std::string_view payload)
{
	std::string_view from, records, record;
	uint64_t seq = 0;
	if (!NodeMail::open(payload, from, seq, records))
		return;
	FieldReader r(records);
	if (core_.opt.offline_ids) {
		MessageTags tags(from, seq);
		std::string tag;
		while (r.next(record)) {
			tags.next(record, tag);
			on_record(from, record, tag);
		}
	} else {
		while (r.next(record))
			on_record(from, record, {});
	}
	if (seq)
		mail_.heard(from, seq); // confirmed at the end of the turn, after the commit of what it stored
}

void Cluster::on_record(std::string_view from, std::string_view record, std::string_view tag)
{
	FieldReader r(record);
	std::string_view kind;
	if (!r.next(kind))
		return;
	std::string_view a, b, c, d, e, f;
	if (kind == "msg") {
		// The recipient's spelling, and its packet as the sender's node encoded it.
		if (!r.next(a) || !r.next(b))
			return;
		// Most are for a session here that takes them at once, as they stand (with the tag that the stored copy
		// its sender may make of it carries too).
		char buf[kMaxId];
		if (a.size() <= kMaxId && deliver_here(core_, lower_into(a, buf), a, b, tag))
			return;
		Relayed m;
		if (!read_live(b, m))
			return;
		m.from_node.assign(from);
		m.live_id.assign(tag);
		relay_here(core_, m);
	} else if (kind == "notify") {
		uint32_t status = 0;
		if (r.next(a) && r.next(b) && r.next(c) && r.number(status) && r.next(e) && r.next(f))
			notify_here(core_, a, b, c, status, e, f);
	} else if (kind == "packet") {
		uint16_t service = 0;
		uint32_t status = 0;
		Conn *here = r.next(a) ? core_.online_conn(a) : nullptr;
		ymsg::Packet p;
		if (!here || !r.number(service) || !r.number(status) || !r.next(b) || !p.set_payload(b))
			return;
		p.version = ymsg::kVersion;
		p.service = service;
		p.status = status;
		p.session_id = here->session.sid;
		if (ymsg::kHeaderSize + p.payload().size() <= core_.loop.room(*here))
			core_.loop.queue(*here, p);
	} else if (kind == "drain") {
		// Handled in order after the messages before it; answered once what they stored is committed and told.
		if (r.next(a) && r.next(b))
			drains_.emplace_back(std::string(a), std::string(b));
	} else if (kind == "drained") {
		if (r.next(a))
			drained(std::string(a));
	} else if (kind == "took" || kind == "probe") {
		uint64_t seq = 0;
		if (!r.number(seq))
			return;
		if (kind == "took")
			mail_.took(from, seq);
		else
			mail_.heard(from, seq); // every batch before the probe has been handled here
	} else if (kind == "bounce") {
		if (r.next(a) && r.next(b) && r.next(c) && r.next(d))
			if (Conn *here = core_.online_conn(a)) {
				std::string why(d);
				ymsgd::bounce(core_, *here, b, c, why.c_str());
			}
	}
}

const DirEntry *Cluster::target(std::string_view to_lc, const Conn *here, Route *route)
{
	if (state_ != State::ready || here || (!pumps_.empty() && pumps_.count(to_lc)) ||
	    (!untold_.empty() && untold_.count(to_lc)))
		return nullptr;
	if (route && route->entry_at == dir_.changes())
		return route->entry;
	const DirEntry *e = dir_.find(to_lc);
	e = e && !e->held_until && !mine(e->node) ? e : nullptr;
	if (route) {
		route->entry = e;
		route->entry_at = dir_.changes();
	}
	return e;
}

bool Cluster::route(const MessageRef &m, const Conn *here)
{
	auto it = routes_.find(m.to_lc);
	const DirEntry *e = target(m.to_lc, here, it != routes_.end() ? &it->second : nullptr);
	if (it != routes_.end()) {
		Route &q = it->second;
		// Behind others to the same node it goes at once: once one finds nobody there, all later ones do.
		if (e && e->node == q.node && q.waiting.empty() && !q.draining) {
			if (send_message(*e, m)) {
				++q.flight;
				if (core_.loop.now() - q.noted >= kRetryMs)
					q.noted = note_sent(m.to_lc, q.node);
			}
			return true;
		}
		if (q.waiting_bytes + m.text.size() > core_.opt.output_cap) {
			bounce_relayed(core_, m.own(), "Sending too fast; try again later.");
			return true;
		}
		q.waiting_bytes += m.text.size();
		q.waiting.push_back(m.own());
		return true;
	}
	std::string lc(m.to_lc);
	auto last = sent_to_.find(lc);
	if (last != sent_to_.end() && (!e || e->node != last->second.node) && state_ == State::ready) {
		// The recipient moved: what went to its old node, and may be stored there, comes first.
		std::string node = last->second.node;
		sent_to_.erase(last);
		mail_.record(node, fields({"drain", lc, node_}), [this, lc](long long receivers) {
			if (receivers < 1)
				drained(lc);
		});
		Route &q = routes_[lc];
		q.draining = true;
		q.since = core_.loop.now();
		q.waiting_bytes = m.text.size();
		q.waiting.push_back(m.own());
		return true;
	}
	if (!e)
		return false;
	if (!send_message(*e, m))
		return true;
	Route &q = routes_[lc];
	q.node = e->node;
	++q.flight;
	q.noted = note_sent(lc, q.node);
	return true;
}

bool Cluster::send_message(const DirEntry &to, const MessageRef &m)
{
	std::string_view lc = m.to_lc;
	LiveFields f = live_fields(to.id, m.from, m.text, m.utf8, m.imv, m.imv_flag);
	size_t payload = ymsg::payload_size(f);
	// The receiving node adds the message's tag: the longest one counts.
	size_t tag = core_.opt.offline_ids ? ymsgd::field_size(ymsg::kLiveId, MessageTags::longest(node_.size())) : 0;
	if (payload + tag > ymsg::kMaxPayload) {
		bounce_relayed(core_, m.own(), "Too long.");
		return false;
	}
	// Written straight into the batch: "msg", the recipient's spelling, its packet.
	mail_.message(to.node, MessageNote{std::string(lc), m.fd, m.serial}, [&](std::string &out) {
		char *p = put_fields_open(out, {"msg", to.id}, ymsg::kHeaderSize + payload);
		ymsg::encode_at(p, ymsg::SVC_MESSAGE, 1, 0, f, payload);
	});
	return true;
}

int64_t Cluster::note_sent(std::string_view to_lc, const std::string &node)
{
	// Noted again only now and then, so that a stream to one recipient costs no memory.
	int64_t now = core_.loop.now();
	auto it = sent_to_.find(to_lc);
	if (it != sent_to_.end() && it->second.node == node && now - it->second.at < kRetryMs)
		return it->second.at;
	if (it == sent_to_.end())
		sent_to_.emplace(std::string(to_lc), SentTo{node, now});
	else
		it->second = SentTo{node, now};
	sent_order_.emplace_back(now, std::string(to_lc));
	return now;
}

void Cluster::settled(const MessageNote &note, size_t messages, bool took, std::string_view record,
		      std::string_view tag)
{
	auto it = routes_.find(note.to_lc);
	if (it == routes_.end() || !it->second.flight)
		return;
	Route &q = it->second;
	if (!took) {
		// Not here either: stored, as from its sender here.
		FieldReader r(record);
		std::string_view kind, to, packet;
		Relayed m;
		if (r.next(kind) && r.next(to) && r.next(packet) && read_live(packet, m)) {
			m.fd = note.fd;
			m.serial = note.serial;
			// Its node may have delivered it before it died: its stored copy says which message it is.
			if (core_.opt.offline_ids)
				m.live_id.assign(tag);
			relay_here(core_, m);
		}
	}
	q.flight -= std::min(q.flight, messages);
	if (q.flight == 0)
		release(note.to_lc);
}

void Cluster::drained(const std::string &to_lc)
{
	auto it = routes_.find(to_lc);
	if (it != routes_.end() && it->second.draining)
		release(to_lc);
}

// Nothing to the recipient is on its way any more: what waited goes, in order.
void Cluster::release(const std::string &to_lc)
{
	auto it = routes_.find(to_lc);
	std::deque<Relayed> waiting = std::move(it->second.waiting);
	routes_.erase(it);
	for (Relayed &m : waiting)
		relay(core_, m);
}

// A node has long handled what went to it: no drain is needed once the recipient moves.
void Cluster::forget_old_routes()
{
	int64_t now = core_.loop.now();
	std::vector<std::string> late;
	for (auto &[lc, q] : routes_)
		if (q.draining && now - q.since > lease_ms_ + kRetryMs)
			late.push_back(lc); // the old node died before it answered
	for (const std::string &lc : late)
		drained(lc);
	while (!sent_order_.empty() && now - sent_order_.front().first > kForgetRouteMs) {
		auto it = sent_to_.find(sent_order_.front().second);
		if (it != sent_to_.end() && it->second.at == sent_order_.front().first)
			sent_to_.erase(it);
		sent_order_.pop_front();
	}
}

void Cluster::notify(std::string_view to_lc, const std::vector<std::string_view> &list)
{
	if (state_ != State::ready)
		return;
	const DirEntry *e = dir_.find(to_lc);
	if (!e || e->held_until || mine(e->node))
		return;
	std::string payload = fields({"notify"});
	for (std::string_view f : list)
		put(payload, f);
	mail_.record(e->node, payload);
}

void Cluster::forward(std::string_view to_lc, const ymsg::Packet &p)
{
	if (state_ != State::ready)
		return;
	const DirEntry *e = dir_.find(to_lc);
	if (!e || e->held_until || mine(e->node))
		return;
	mail_.record(e->node,
		     fields({"packet", to_lc, std::to_string(p.service), std::to_string(p.status), p.payload()}));
}

void Cluster::bounce(const Relayed &m, std::string_view why)
{
	auto untold = [from = m.from, to = log_safe(m.to), why = std::string(why), node = m.from_node](
			      long long receivers) {
		if (receivers < 1)
			log_at(LogLevel::warn, "message %s -> %s not sent (%s), and its sender on node %s not told: %s",
			       from.c_str(), to.c_str(), why.c_str(), node.c_str(),
			       receivers < 0 ? "no directory" : "its node is gone");
	};
	if (state_ == State::ready)
		mail_.record(m.from_node, fields({"bounce", m.from_lc, m.to, m.text, why}), untold);
	else
		untold(-1);
}

void Cluster::stored_for(std::string_view to_lc) { pumps_.emplace(std::string(to_lc)); }

void Cluster::committed(bool ok)
{
	std::vector<Conn *> here;
	for (const std::string &lc : pumps_) {
		if (!ok)
			break;
		if (Conn *c = core_.online_conn(lc))
			here.push_back(c);
		else
			untold_.insert(lc);
	}
	pumps_.clear();
	for (Conn *c : here)
		offline_more(core_, *c);
	resolve_pumps();
	fan_out();
	std::vector<std::pair<std::string, std::string>> drains;
	drains.swap(drains_);
	for (auto &[lc, node] : drains)
		if (state_ == State::ready)
			mail_.record(node, fields({"drained", lc}));
	mail_.flush(core_.loop.now());
	if (int64_t by = mail_.owed_by(); by != INT64_MAX)
		core_.loop.wake_by(by);
}

void Cluster::resolve_pumps()
{
	if (untold_.empty() || state_ != State::ready)
		return;
	// To every node rather than to the one the directory names: a login elsewhere that this node has not heard
	// of yet may have read the store before the commit. Published before anything later to the same id, it
	// reaches each node ahead of that, on the same subscription. One who logged in here since read the store
	// after the commit, and needs none.
	for (const std::string &lc : untold_)
		publish_to(kPumps, lc, nullptr);
	untold_.clear();
}

void Cluster::pump_here(std::string_view id_lc)
{
	if (Conn *c = core_.online_conn(id_lc))
		offline_more(core_, *c);
}

} // namespace ymsgd
