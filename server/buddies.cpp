// Buddy lists: LIST with its cookies, ADDBUDDY, REMBUDDY and REJECTCONTACT against the store.
#include "buddies.h"

#include <ctime>
#include <optional>
#include <string>

#include "keys.h"
#include "names.h"
#include "presence.h"
#include "relay.h"
#include "replies.h"

namespace ymsgd {

using namespace ymsg;

namespace {

// Both strings are built from fresh random draws on every call; only the login id in the first is
// fixed by the session.
Cookies cookies(Core &core, const Session &s)
{
	RandomPool &r = core.random;
	return {"Y\tv=1&n=" + r.y64(12) + "&l=" + s.id + "&p=0&r=0&lg=en-US&intl=us; path=/",
		"T\tz=" + r.y64(12) + "&a=" + r.y64(6) + "&sk=" + r.y64(12) + "&d=" + r.y64(24) + "; path=/"};
}

// The answer to ADDBUDDY or REMBUDDY, with its code, and its log line.
void answer(Core &core, Conn &c, uint16_t service, std::string_view who, std::string_view group, int code)
{
	// Who and group may be the client's raw text, so both pass through log_safe before they reach
	// the log.
	const Session &s = c.session;
	Packet &p = core.fresh(service, 0, s.sid).add(kId, s.id).add(kBuddy, who).add(kGroup, group).add(kCode, code);
	core.loop.queue(c, p);
	log_from(LogLevel::info, c.link.address, "%s #%llu %s: %s %s %s: code %d",
		 service == SVC_ADDBUDDY ? "add buddy" : "remove buddy", static_cast<unsigned long long>(c.link.serial),
		 s.id.c_str(), log_safe(who).c_str(), service == SVC_ADDBUDDY ? "in" : "from", log_safe(group).c_str(),
		 code);
}

// A connection found again when a report runs after the commit, if it is still open.
struct Later {
	// Keeps the descriptor and serial rather than a pointer, since the connection may close before
	// the commit. The system can give the same fd to a newer connection; the serial tells the two
	// apart.
	explicit Later(const Conn &c) : fd(c.link.fd), serial(c.link.serial) {}
	Conn *find(Core &core) const { return core.loop.find(fd, serial); }
	int fd;
	uint64_t serial;
};

} // namespace

void send_list(Core &core, Conn &c, const std::vector<ListRow> &rows)
{
	std::string text = list_text(rows);
	for (const Packet &p : list_packets(text, c.session.id, cookies(core, c.session), c.session.sid))
		core.loop.queue(c, p);
}

// Answer codes: 0 added, 1 bad group or store failure, 2 already listed, 3 no account found for
// the id.
void on_addbuddy(Core &core, Conn &c, const Packet &p)
{
	const Session &s = c.session;
	std::string buddy(p.get(kBuddy)), group(p.get(kGroup)), text(p.get(kText));
	if (!valid_group(group)) {
		answer(core, c, SVC_ADDBUDDY, buddy, group, 1);
		return;
	}
	std::string lc = lower(buddy);
	// An invalid id never reaches the store; it gets a default Lookup and leaves by the same
	// refusal as an id without an account.
	Lookup<std::string> stored = valid_id(buddy) ? core.store->account_id(lc) : Lookup<std::string>{};
	if (!stored) {
		answer(core, c, SVC_ADDBUDDY, buddy, group, stored.failed ? 1 : 3); // a store that failed is no answer
		return;
	}
	std::string grp;
	if (!core.store->begin()) {
		core.log_store_error();
		answer(core, c, SVC_ADDBUDDY, buddy, group, 1);
		return;
	}
	// The list entry and the add request belong to one transaction. The request, keyed adder
	// first, is what on_reject later takes, so an entry without one could not be rejected.
	AddResult res = core.store->add_buddy(s.id_lc, group, *stored, &grp);
	if (res == AddResult::added && !core.store->add_request(s.id_lc, lc))
		res = AddResult::failed;
	if (res != AddResult::added) {
		if (res == AddResult::failed)
			core.log_store_error();
		answer(core, c, SVC_ADDBUDDY, *stored, grp, res == AddResult::listed ? 2 : 1);
		return;
	}
	// Captures copies because the packet and session may be gone when this runs. The buddy's
	// notice goes out even if the adder has disconnected.
	core.after_commit(c, [&core, me = Later(c), id = s.id, buddy = *stored, lc, grp, text](bool ok) {
		Conn *adder = me.find(core);
		if (adder)
			answer(core, *adder, SVC_ADDBUDDY, buddy, grp, ok ? 0 : 1);
		if (!ok)
			return;
		if (const std::string *them = online_id(core, lc)) {
			Packet &n = core.fresh(SVC_NEWCONTACT, 3, 0).add(kId, *them).add(kWho, id).add(kText, text);
			notice(core, lc, n.add(kTime, static_cast<long long>(time(nullptr))));
		}
		// Queued after the answer, so the adder learns the buddy is online only once the add is
		// confirmed.
		Presence who;
		if (adder && presence_of(core, lc, who))
			send_logon(core, *adder, who);
	});
}

void on_rembuddy(Core &core, Conn &c, const Packet &p)
{
	std::string buddy(p.get(kBuddy)), group(p.get(kGroup));
	// Stays 0 for an invalid id or group and when begin fails; a negative count is a store error.
	// All of these end in code 3.
	int removed = 0;
	if (valid_id(buddy) && valid_group(group)) {
		Store &store = *core.store;
		if (!store.begin() || (removed = store.remove_buddy(c.session.id_lc, group, lower(buddy))) < 0)
			core.log_store_error();
	}
	if (removed <= 0) {
		answer(core, c, SVC_REMBUDDY, buddy, group, 3);
		return;
	}
	// A removal that was not stored removed nothing.
	core.after_commit(c, [&core, me = Later(c), buddy, group](bool ok) {
		if (Conn *owner = me.find(core))
			answer(core, *owner, SVC_REMBUDDY, buddy, group, ok ? 0 : 3);
	});
}

void on_reject(Core &core, Conn &c, const Packet &p)
{
	const Session &s = c.session;
	std::string who(p.get(kBuddy)), text(p.get(kText));
	if (!valid_id(who))
		return;
	std::string lc = lower(who);
	Store &store = *core.store;
	int asked = 0, removed = 0;
	// Short-circuiting sets the order: the request is used up first, and entries are removed only
	// if one existed. With asked 0, remove_everywhere is not called, so nobody can leave a list
	// without a pending request.
	if (!store.begin() || (asked = store.take_request(lc, s.id_lc)) < 0 ||
	    (asked > 0 && (removed = store.remove_everywhere(lc, s.id_lc)) < 0)) {
		core.log_store_error();
		return;
	}
	unsigned long long serial = c.link.serial;
	if (asked == 0) {
		log_from(LogLevel::info, c.link.address, "reject #%llu %s: no add request from %s", serial,
			 s.id.c_str(), log_safe(who).c_str());
		return;
	}
	// No Later here: the rejecter gets no answer, so the copied address, serial and id are enough
	// for the log and notice.
	core.after_commit(c, [&core, serial, address = c.link.address, id = s.id, who, lc, text, removed](bool ok) {
		log_from(LogLevel::info, address, "reject #%llu %s: from the list of %s: %d entries%s", serial,
			 id.c_str(), log_safe(who).c_str(), removed, ok ? "" : ", not stored");
		if (!ok || removed <= 0)
			return; // only a real entry earns its owner a notice
		notice(core, lc, core.fresh(SVC_NEWCONTACT, 7, 0).add(kWho, id).add(kText, text));
	});
}

} // namespace ymsgd
