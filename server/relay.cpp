// Relay: messages live, echoed or stored, typing notices, and the delivery of stored messages at login.
#include "relay.h"

#include <algorithm>
#include <ctime>
#include <optional>
#include <string>

#include "keys.h"
#include "names.h"
#include "replies.h"

namespace ymsgd {

using namespace ymsg;

namespace {

constexpr size_t kOfflineRefill = 64 * 1024; // output below which the next batch is queued
constexpr int64_t kRowCost = 256; // what a stored row costs besides its text, for the sender's rate
// Acknowledgements arrive without an event: looked at again after these delays, longer while none come.
constexpr int64_t kAckPollMs = 10;
constexpr int64_t kAckPollMaxMs = 1000;

// Stored messages, as far as half the cap allows: the other half stays free for live output.
void pump_offline(Core &core, Conn &c)
{
	Session &s = c.session;
	size_t budget = core.opt.output_cap / 2;
	if (!s.offline_more || c.link.out.size() > kOfflineRefill || c.link.out.size() >= budget)
		return;
	budget -= c.link.out.size();
	std::vector<OfflineRow> rows = core.store->offline(s.id_lc, s.offline_cursor, kOfflineBatch);
	s.offline_more = rows.size() == static_cast<size_t>(kOfflineBatch);
	for (const OfflinePacket &op : offline_packets(rows, s.sid, core.opt.offline_ids, std::min(kPacketBudget, budget))) {
		size_t size = kHeaderSize + op.packet.payload().size();
		// Past the budget only when nothing else would go, and never past the cap.
		bool fits = size <= budget || (c.link.out.empty() && size <= core.loop.room(c));
		if (!fits || !core.loop.queue(c, op.packet)) {
			s.offline_more = true;
			break;
		}
		budget -= std::min(budget, size);
		s.acks.emplace_back(c.link.queued, op.last_id);
		s.offline_cursor = op.last_id;
	}
	auto sent = std::count_if(rows.begin(), rows.end(), [&](const OfflineRow &r) { return r.id <= s.offline_cursor; });
	if (sent)
		log_from(LogLevel::info, c.link.address, "offline delivery #%llu %s: %zu messages",
			 static_cast<unsigned long long>(c.link.serial), s.id.c_str(), static_cast<size_t>(sent));
}

// Deletes the rows whose bytes c's peer has acknowledged; whether there were any.
bool settle(Core &core, Conn &c)
{
	Session &s = c.session;
	if (s.acks.empty())
		return false;
	uint64_t acked = core.loop.acked(c);
	int64_t delivered = 0;
	size_t n = 0;
	while (n < s.acks.size() && s.acks[n].first <= acked)
		delivered = s.acks[n++].second;
	if (!n)
		return false;
	s.acks.erase(s.acks.begin(), s.acks.begin() + static_cast<ptrdiff_t>(n));
	if (!core.store->begin() || !core.store->delete_offline(s.id_lc, delivered))
		core.log_store_error();
	// SQLite numbers a new row after the highest one present: once every row sent is gone, the next one stored
	// may get an id the cursor has passed. None is on its way then, so reading from the start sends nothing twice.
	if (s.acks.empty())
		s.offline_cursor = 0;
	core.offline_usage.erase(s.id_lc);
	return true;
}

void watch_acks(Core &core, Conn &c, int64_t ms)
{
	if (c.session.acks.empty() || c.session.ack_timer)
		return;
	c.session.ack_timer = true;
	core.loop.after(ms, c, [&core, ms](Conn &d) {
		d.session.ack_timer = false;
		bool progress = settle(core, d);
		watch_acks(core, d, progress ? kAckPollMs : std::min(ms * 2, kAckPollMaxMs));
	});
}

// Why from_lc cannot store a message of text_size bytes for lc now, or null when it can.
const char *refusal(Core &core, std::string_view from_lc, std::string_view lc, size_t text_size)
{
	auto it = core.offline_usage.find(lc);
	if (it == core.offline_usage.end()) {
		std::optional<OfflineUsage> u = core.store->offline_usage(lc);
		if (!u)
			return "Not stored.";
		it = core.offline_usage.emplace(std::string(lc), *u).first;
	}
	const OfflineUsage *u = &it->second;
	if (u->messages >= core.opt.offline_max_messages ||
	    u->bytes + static_cast<int64_t>(text_size) > core.opt.offline_max_bytes)
		return "The recipient's offline store is full.";
	if (!core.offline_rate.take(from_lc, static_cast<int64_t>(text_size) + kRowCost, core.loop.now()))
		return "Sending too fast; try again later.";
	return nullptr;
}

// Keeps a message for a recipient who is not online here, or cannot take it now; committed at the turn's
// end. Whether it was kept.
bool store_offline(Core &core, const Relayed &m)
{
	Lookup<std::string> rid = core.store->account_id(m.to_lc);
	if (!rid) {
		bounce_relayed(core, m, rid.failed ? "Not stored." : "No such account.");
		return false;
	}
	int64_t sent = time(nullptr);
	// Its id is not known yet: the longest one counts.
	std::optional<int64_t> id = core.opt.offline_ids ? std::optional(INT64_MAX) : std::nullopt;
	if (offline_size(m.from, *rid, m.text, sent, m.utf8, id, m.live_id) > kMaxPayload) {
		bounce_relayed(core, m, "Too long to store.");
		return false;
	}
	if (const char *why = refusal(core, m.from_lc, m.to_lc, m.text.size())) {
		bounce_relayed(core, m, why);
		return false;
	}
	// Where each recipient's inbox is locked until the commit, waiting for one while holding another's deadlocks
	// with a node that stores for the two the other way round: what is stored for another recipient is committed
	// first. A store with one lock for all (SQLite) keeps the turn's single commit.
	if (core.store->locks_per_recipient() && !core.pending_offline.empty() &&
	    core.pending_offline.back().to_lc != m.to_lc)
		core.protocol.commit();
	if (!core.store->begin() || !core.store->add_offline(m.to_lc, *rid, m.from, m.text, m.utf8, sent, m.live_id)) {
		core.log_store_error();
		bounce_relayed(core, m, "Not stored.");
		return false;
	}
	OfflineUsage &u = core.offline_usage[m.to_lc];
	++u.messages;
	u.bytes += static_cast<int64_t>(m.text.size());
	if (Conn *c = m.from_node.empty() ? core.loop.find(m.fd, m.serial) : nullptr)
		core.stored(*c);
	core.pending_offline.push_back(m);
	log_at(LogLevel::debug, "message #%llu %s -> %s stored %zu bytes", static_cast<unsigned long long>(m.serial),
	       m.from.c_str(), rid->c_str(), m.text.size());
	return true;
}

enum class Live { sent, too_long, later };

// A message to r, unless stored ones come first or r's output cannot take it now; with its tag when it has one.
Live deliver_live(Core &core, Conn &r, uint64_t serial, std::string_view from, std::string_view text,
		  std::string_view utf8, std::string_view imv, std::string_view imv_flag, std::string_view live_id = {})
{
	LiveFields live = live_fields(r.session.id, from, text, utf8, imv, imv_flag);
	std::array<KeyValue, live.size() + 1> tagged;
	std::copy(live.begin(), live.end(), tagged.begin());
	tagged.back() = {kLiveId, live_id};
	std::span<const KeyValue> f(tagged.data(), live_id.empty() ? live.size() : tagged.size());
	size_t payload = payload_size(f);
	if (payload > kMaxPayload)
		return Live::too_long;
	// Behind stored messages, or past what the cap lets the recipient hold, it waits in the store and follows
	// them as the recipient's output drains.
	if (r.session.offline_more || kHeaderSize + payload > core.loop.room(r) || !core.loop.queue(r, SVC_MESSAGE, 1, f))
		return Live::later;
	log_at(LogLevel::debug, "message #%llu %s -> %s relayed %zu bytes", static_cast<unsigned long long>(serial),
	       std::string(from).c_str(), r.session.id.c_str(), text.size());
	return Live::sent;
}

// Stores m, and has it delivered from the store where its recipient is online.
void store_for_later(Core &core, const Relayed &m, Conn *r)
{
	if (!store_offline(core, m))
		return;
	if (r && !r->link.doom)
		r->session.offline_more = true;
	else if (core.cluster)
		core.cluster->stored_for(m.to_lc);
}

} // namespace

void bounce(Core &core, Conn &c, std::string_view to, std::string_view text, const char *why)
{
	log_at(LogLevel::debug, "message #%llu %s -> %s not sent (%zu bytes): %s",
	       static_cast<unsigned long long>(c.link.serial), c.session.id.c_str(), log_safe(to).c_str(), text.size(),
	       why);
	// The text comes back as far as the packet holds it, cut between characters: its sender has it, and the
	// reason is the news.
	std::array<KeyValue, 3> f{{{kRecipient, to}, {kText, {}}, {kError, why}}};
	size_t fixed = payload_size(f);
	if (fixed > kMaxPayload)
		f[0].value = to.substr(0, to.size() - std::min(to.size(), fixed - kMaxPayload));
	size_t keep = std::min(text.size(), kMaxPayload - std::min<size_t>(kMaxPayload, payload_size(f)));
	while (keep && keep < text.size() && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80)
		--keep;
	f[1].value = text.substr(0, keep);
	core.loop.queue(c, SVC_MESSAGE, 2, f);
}

void bounce_relayed(Core &core, const Relayed &m, const char *why)
{
	if (!m.from_node.empty()) {
		if (core.cluster)
			core.cluster->bounce(m, why);
	} else if (Conn *c = core.loop.find(m.fd, m.serial)) {
		bounce(core, *c, m.to, m.text, why);
	} else {
		log_at(LogLevel::debug, "message #%llu %s -> %s not sent (%zu bytes), its sender gone: %s",
		       static_cast<unsigned long long>(m.serial), m.from.c_str(), log_safe(m.to).c_str(), m.text.size(),
		       why);
	}
}

void relay_here(Core &core, const Relayed &m)
{
	Conn *r = core.online_conn(m.to_lc);
	if (r && !r->link.doom) {
		Live l = deliver_live(core, *r, m.serial, m.from, m.text, m.utf8, m.imv, m.imv_flag, m.live_id);
		if (l == Live::sent)
			return;
		if (l == Live::too_long) {
			bounce_relayed(core, m, "Too long.");
			return;
		}
	}
	store_for_later(core, m, r);
}

LiveFields live_fields(std::string_view to, std::string_view from, std::string_view text, std::string_view utf8,
		       std::string_view imv, std::string_view imv_flag)
{
	return {{{kRecipient, to}, {kSender, from}, {kText, text}, {kUtf8, utf8}, {kImvironment, imv},
		 {kImvironmentFlag, imv_flag}}};
}

bool read_live(std::string_view packet, Relayed &m)
{
	Packet p;
	if (!one_packet(packet) || !p.set_payload(packet.substr(kHeaderSize)))
		return false;
	m.to.assign(p.get(kRecipient));
	m.to_lc = lower(m.to);
	m.from.assign(p.get(kSender));
	m.from_lc = lower(m.from);
	m.text.assign(p.get(kText));
	m.utf8.assign(p.get(kUtf8));
	m.imv.assign(p.get(kImvironment));
	m.imv_flag.assign(p.get(kImvironmentFlag));
	return true;
}

bool deliver_here(Core &core, std::string_view to_lc, std::string_view to, std::string_view packet,
		  std::string_view live_id)
{
	Conn *r = core.online_conn(to_lc);
	std::array<KeyValue, 1> tag{{{kLiveId, live_id}}};
	std::span<const KeyValue> more(tag.data(), live_id.empty() ? 0 : 1);
	// Spelt otherwise, the recipient logged in again since the sender looked: its packet is built again here.
	if (!r || r->link.doom || r->session.id != to || r->session.offline_more ||
	    packet.size() + payload_size(more) > core.loop.room(*r) || !core.loop.queue_encoded(*r, packet, more))
		return false;
	log_at(LogLevel::debug, "message -> %s relayed from another node, %zu bytes", r->session.id.c_str(), packet.size());
	return true;
}

void relay(Core &core, Relayed &m)
{
	if (core.cluster && m.from_node.empty() && core.cluster->route(m.ref(), core.online_conn(m.to_lc)))
		return;
	relay_here(core, m);
}

void on_message(Core &core, Conn &c, const Packet &p)
{
	const Session &s = c.session;
	std::string_view to = p.get(kRecipient), text = p.get(kText), utf8 = p.get(kUtf8, "0");
	std::string_view imv = p.get(kImvironment, ";0"), imv_flag = p.get(kImvironmentFlag, "0");
	if (!valid_id(to)) {
		bounce(core, c, to, text, "No such account.");
		return;
	}
	char buf[kMaxId];
	std::string_view lc = lower_into(to, buf);
	if (const std::string *b = core.bot(lc)) {
		Packet &r = core.fresh(SVC_MESSAGE, 1, s.sid).add(kRecipient, s.id).add(kSender, *b).add(kText, text);
		r.add(kUtf8, utf8).add(kImvironment, imv).add(kImvironmentFlag, imv_flag);
		if (core.loop.queue(c, r))
			log_at(LogLevel::debug, "message #%llu %s -> %s echoed %zu bytes",
			       static_cast<unsigned long long>(c.link.serial), s.id.c_str(), b->c_str(), text.size());
		return;
	}
	Conn *r = core.online_conn(lc);
	// Earlier messages to the id, on their way to another node or there, go first.
	bool routing = r && core.cluster && core.cluster->routing(lc);
	if (r && !r->link.doom && !routing) {
		Live l = deliver_live(core, *r, c.link.serial, s.id, text, utf8, imv, imv_flag);
		if (l == Live::sent)
			return;
		if (l == Live::too_long) {
			bounce(core, c, to, text, "Too long.");
			return;
		}
	}
	MessageRef ref{s.id, s.id_lc, to, lc, text, utf8, imv, imv_flag, c.link.fd, c.link.serial};
	if ((!r || routing) && core.cluster && core.cluster->route(ref, r))
		return;
	Relayed m = ref.own();
	if (routing)
		relay_here(core, m);
	else
		store_for_later(core, m, r);
}

void notify_here(Core &core, std::string_view from, std::string_view to_lc, std::string_view kind, uint32_t status,
		 std::string_view text, std::string_view flag)
{
	Conn *r = core.online_conn(to_lc);
	if (!r)
		return; // live only
	Packet &n = core.fresh(SVC_NOTIFY, kind == "TYPING" ? kStatusTyping : status, r->session.sid);
	n.add(kSender, from).add(kRecipient, r->session.id).add(kNotifyKind, kind);
	n.add(kText, text).add(kFlag, flag);
	// A notice that would take the recipient past the cap is dropped, not the messages queued before it.
	if (kHeaderSize + n.payload().size() <= core.loop.room(*r))
		core.loop.queue(*r, n);
}

void on_notify(Core &core, Conn &c, const Packet &p)
{
	std::string_view kind = p.get(kNotifyKind), to = p.get(kRecipient);
	if ((kind != "TYPING" && kind != "GAME" && kind != "WEBCAMINVITE") || !valid_id(to))
		return;
	char buf[kMaxId];
	std::string_view lc = lower_into(to, buf);
	std::string_view text = p.get(kText, " "), flag = p.get(kFlag, "0");
	if (!core.online_conn(lc) && core.cluster) {
		std::string status = std::to_string(p.status);
		core.cluster->notify(lc, {c.session.id, lc, kind, status, text, flag});
		return;
	}
	notify_here(core, c.session.id, lc, kind, p.status, text, flag);
}

void notice(Core &core, std::string_view to_lc, Packet &p)
{
	if (Conn *r = core.online_conn(to_lc)) {
		p.session_id = r->session.sid;
		core.loop.queue(*r, p);
	} else if (core.cluster) {
		core.cluster->forward(to_lc, p);
	}
}

const std::string *online_id(Core &core, std::string_view id_lc)
{
	if (Conn *r = core.online_conn(id_lc))
		return &r->session.id;
	const DirEntry *e = core.cluster ? core.cluster->remote(id_lc) : nullptr;
	return e ? &e->id : nullptr;
}

void offline_more(Core &core, Conn &c)
{
	c.session.offline_more = true;
	pump_offline(core, c);
}

void start_offline(Core &core, Conn &c)
{
	c.session.offline_more = true;
	c.session.offline_cursor = 0;
	pump_offline(core, c);
}

void offline_flushed(Core &core, Conn &c)
{
	settle(core, c);
	watch_acks(core, c, kAckPollMs);
	if (c.session.phase == Phase::online)
		pump_offline(core, c);
}

void offline_ended(Core &core, Conn &c)
{
	settle(core, c);
	// A connection still flushing its last output goes on settling until it closes.
	if (!c.link.closing)
		c.session.acks.clear();
	c.session.offline_more = false;
}

} // namespace ymsgd
