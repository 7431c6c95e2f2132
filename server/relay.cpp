// Relay: messages live, echoed or stored, typing notices, and the delivery of stored messages at login.
#include "relay.h"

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
constexpr int kOfflineBatch = 256;

// Up to a batch of stored messages, if c's output is small enough to take them.
void pump_offline(Core &core, Conn &c)
{
	Session &s = c.session;
	if (!s.offline_more || c.link.out.size() > kOfflineRefill)
		return;
	std::vector<OfflineRow> rows = core.store.offline(s.id_lc, s.offline_cursor, kOfflineBatch);
	s.offline_more = rows.size() == static_cast<size_t>(kOfflineBatch);
	if (rows.empty())
		return;
	for (const OfflinePacket &op : offline_packets(rows, s.sid)) {
		core.loop.queue(c, op.packet);
		s.acks.emplace_back(c.link.queued, op.last_id);
		s.offline_cursor = op.last_id;
	}
	log_from(LogLevel::info, c.link.address, "offline delivery #%llu %s: %zu messages",
		 static_cast<unsigned long long>(c.link.serial), s.id.c_str(), rows.size());
}

// Keeps a message for a recipient who is not online; committed at the turn's end.
void store_offline(Core &core, Conn &c, std::string_view to, std::string_view lc, std::string_view text,
		   std::string_view utf8)
{
	const Session &s = c.session;
	std::optional<std::string> rid = core.store.account_id(lc);
	if (!rid) {
		bounce(core, c, to, text, "no such account");
		return;
	}
	int64_t sent = time(nullptr);
	if (offline_size(s.id, *rid, text, sent, utf8) > kMaxPayload) {
		bounce(core, c, to, text, "too long to store");
		return;
	}
	if (!core.store.begin() || !core.store.add_offline(lc, *rid, s.id, text, utf8, sent)) {
		core.log_store_error();
		bounce(core, c, to, text, "not stored");
		return;
	}
	core.stored(c);
	core.pending_offline.push_back({c.link.fd, c.link.serial, std::string(to), std::string(text)});
	log_at(LogLevel::debug, "message #%llu %s -> %s stored %zu bytes",
	       static_cast<unsigned long long>(c.link.serial), s.id.c_str(), rid->c_str(), text.size());
}

} // namespace

void bounce(Core &core, Conn &c, std::string_view to, std::string_view text, const char *why)
{
	log_at(LogLevel::debug, "message #%llu %s -> %s not sent (%zu bytes): %s",
	       static_cast<unsigned long long>(c.link.serial), c.session.id.c_str(), log_safe(to).c_str(), text.size(),
	       why);
	// Built apart from the scratch packet: to and text may point into it.
	Packet p(SVC_MESSAGE, 2, c.session.sid);
	p.add(kRecipient, to).add(kText, text);
	core.loop.queue(c, p);
}

void on_message(Core &core, Conn &c, const Packet &p)
{
	const Session &s = c.session;
	std::string_view to = p.get(kRecipient), text = p.get(kText), utf8 = p.get(kUtf8, "0");
	std::string_view imv = p.get(kImvironment, ";0"), imv_flag = p.get(kImvironmentFlag, "0");
	if (!valid_id(to)) {
		bounce(core, c, to, text, "invalid recipient");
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
	if (r && !r->link.doom) {
		Packet &m = core.fresh(SVC_MESSAGE, 1, r->session.sid).add(kRecipient, r->session.id).add(kSender, s.id);
		m.add(kText, text).add(kUtf8, utf8).add(kImvironment, imv).add(kImvironmentFlag, imv_flag);
		if (m.payload().size() > kMaxPayload) {
			bounce(core, c, to, text, "too long");
			return;
		}
		if (core.loop.queue(*r, m)) {
			log_at(LogLevel::debug, "message #%llu %s -> %s relayed %zu bytes",
			       static_cast<unsigned long long>(c.link.serial), s.id.c_str(), r->session.id.c_str(),
			       text.size());
			return;
		}
		// The recipient is on its way out: keep the message for its next login.
	}
	store_offline(core, c, to, lc, text, utf8);
}

void on_notify(Core &core, Conn &c, const Packet &p)
{
	std::string_view kind = p.get(kNotifyKind), to = p.get(kRecipient);
	if ((kind != "TYPING" && kind != "GAME" && kind != "WEBCAMINVITE") || !valid_id(to))
		return;
	char buf[kMaxId];
	Conn *r = core.online_conn(lower_into(to, buf));
	if (!r)
		return; // live only
	Packet &n = core.fresh(SVC_NOTIFY, kind == "TYPING" ? kStatusTyping : p.status, r->session.sid);
	n.add(kSender, c.session.id).add(kRecipient, r->session.id).add(kNotifyKind, kind);
	n.add(kText, p.get(kText, " ")).add(kFlag, p.get(kFlag, "0"));
	core.loop.queue(*r, n);
}

void start_offline(Core &core, Conn &c)
{
	c.session.offline_more = true;
	c.session.offline_cursor = 0;
	pump_offline(core, c);
}

void offline_flushed(Core &core, Conn &c)
{
	Session &s = c.session;
	// Offline messages are deleted once their bytes are in the socket.
	int64_t delivered = 0;
	size_t acked = 0;
	while (acked < s.acks.size() && s.acks[acked].first <= c.link.written)
		delivered = s.acks[acked++].second;
	if (acked) {
		s.acks.erase(s.acks.begin(), s.acks.begin() + static_cast<ptrdiff_t>(acked));
		if (!core.store.begin() || !core.store.delete_offline(s.id_lc, delivered))
			core.log_store_error();
	}
	if (s.phase == Phase::online && s.offline_more && s.acks.empty())
		pump_offline(core, c);
}

} // namespace ymsgd
