// Presence: the state a user sets, and its fan-out to the online users who list them.
#include "presence.h"

#include <charconv>
#include <string>
#include <unordered_set>

#include "keys.h"
#include "names.h"

namespace ymsgd {

using namespace ymsg;

namespace {

// Longer text is cut to fit, not refused.
constexpr size_t kMaxStatusText = 255;

// The whole string must be a number that fits: "", "-1", "12x" and "4294967296" all fail. On "12x"
// v is already 12, so a caller must not use v after false.
bool parse_u32(std::string_view s, uint32_t &v)
{
	auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
	return !s.empty() && ec == std::errc() && end == s.data() + s.size();
}

// The text is a view into s.text, so the result holds only until that string changes.
Presence presence(const Session &s) { return {s.id, s.state, s.text, s.away, s.sid}; }

// The online users here whose lists name id_lc, but for skip.
std::vector<Conn *> watchers(Core &core, std::string_view id_lc, const Conn *skip)
{
	std::vector<Conn *> out;
	// The store names owners wherever they are; only those with a connection here that has reached
	// the online phase are kept.
	for (const std::string &owner : core.store->watchers(id_lc)) {
		Conn *w = core.online_conn(owner);
		if (w && w != skip && w->session.phase == Phase::online)
			out.push_back(w);
	}
	return out;
}

// p to each watcher of id_lc, with the watcher's session id.
void fan(Core &core, std::string_view id_lc, const Conn *skip, Packet &p)
{
	for (Conn *w : watchers(core, id_lc, skip)) {
		// One packet serves every watcher, with just the session id rewritten before each queue.
		p.session_id = w->session.sid;
		core.loop.queue(*w, p);
	}
}

// A LOGON names its receiver in its own fields, so it is built anew for each watcher and cannot go
// through fan().
void fan_logon_of(Core &core, std::string_view id_lc, const Presence &who, const Conn *skip)
{
	for (Conn *w : watchers(core, id_lc, skip))
		send_logon(core, *w, who);
}

void fan_logoff_of(Core &core, std::string_view id_lc, std::string_view id, const Conn *skip)
{
	fan(core, id_lc, skip, core.fresh(SVC_LOGOFF, 0, 0).add(kBuddy, id).add(kState, 0).add(kFlag, 0));
}

void fan_change_of(Core &core, std::string_view id_lc, const Presence &who, bool back, const Conn *skip)
{
	// ISBACK carries state 0 whatever who holds; its state and text are not sent.
	if (back) {
		fan(core, id_lc, skip, core.fresh(SVC_ISBACK, 0, 0).add(kBuddy, who.id).add(kState, 0));
		return;
	}
	Packet &p = core.fresh(SVC_ISAWAY, 0, 0).add(kBuddy, who.id).add(kState, static_cast<long long>(who.state));
	if (!who.text.empty())
		p.add(kStatusText, who.text);
	p.add(kAway, who.away ? 1 : 0);
	fan(core, id_lc, skip, p);
}

// State 0 with a status text does not count as available.
bool available(const Presence &p) { return p.state == 0 && p.text.empty(); }

// The session id is left out: a new session that looks the same is no change to watchers.
bool same(const Presence &a, const Presence &b)
{
	return a.id == b.id && a.state == b.state && a.text == b.text && a.away == b.away;
}

} // namespace

const char *state_name(uint32_t state)
{
	switch (state) {
	case 0: return "available";
	case kInvisible: return "invisible";
	case 99: return "custom";
	case 999: return "idle";
	default: return "away";
	}
}

bool presence_of(Core &core, std::string_view id_lc, Presence &out)
{
	// A connection here settles the answer: when it is invisible, neither the bots nor the other
	// nodes are asked.
	if (Conn *o = core.online_conn(id_lc)) {
		if (!o->session.visible())
			return false;
		out = presence(o->session);
		return true;
	}
	if (const std::string *b = core.bot(id_lc)) {
		out = Presence{*b, 0, {}, false, 0};
		return true;
	}
	if (const DirEntry *e = core.cluster ? core.cluster->remote(id_lc) : nullptr) {
		if (!e->visible())
			return false;
		out = e->presence();
		return true;
	}
	return false;
}

void send_presence_list(Core &core, Conn &c, const std::vector<ListRow> &rows)
{
	std::vector<Presence> on;
	// A buddy listed in two groups has two rows but is announced once. The views point into rows,
	// which outlives the set.
	std::unordered_set<std::string_view> seen;
	for (const ListRow &r : rows) {
		Presence who;
		if (seen.insert(r.buddy_lc).second && presence_of(core, r.buddy_lc, who))
			on.push_back(who);
	}
	for (const Packet &p : logon_packets(c.session.id, on, c.session.sid))
		core.loop.queue(c, p);
}

void send_logon(Core &core, Conn &c, const Presence &who)
{
	const Session &s = c.session;
	Packet &p = core.fresh(SVC_LOGON, 0, s.sid).add(kAccount, s.id).add(kId, s.id).add(kCount, 1);
	add_presence(p, who);
	core.loop.queue(c, p);
}

// Visibility is not checked here, so the caller decides whether c shows at all. A user who lists
// their own id gets nothing, as c is skipped.
void fan_logon(Core &core, Conn &c) { fan_logon_of(core, c.session.id_lc, presence(c.session), &c); }

void fan_logoff(Core &core, Conn &c) { fan_logoff_of(core, c.session.id_lc, c.session.id, &c); }

// Visibility decides first: appearing is a LOGON and vanishing a LOGOFF, whatever why says. Only
// when both are set does why matter; when both are null nothing is sent.
void fan_shift(Core &core, std::string_view id_lc, const Presence *before, const Presence *after, Shift why,
	       const Conn *skip)
{
	if (!before && after) {
		fan_logon_of(core, id_lc, *after, skip);
	} else if (before && !after) {
		fan_logoff_of(core, id_lc, before->id, skip);
	} else if (before && after) {
		switch (why) {
		case Shift::login:
			// Watchers already show the user, so a new login needs no second LOGON, only an ISBACK
			// to clear an away state or text left from before.
			if (!available(*before))
				fan_change_of(core, id_lc, *after, true, skip);
			break;
		case Shift::away: fan_change_of(core, id_lc, *after, false, skip); break;
		case Shift::back: fan_change_of(core, id_lc, *after, true, skip); break;
		case Shift::sync:
		case Shift::resync:
			// Only a visible difference is told, as ISBACK when the user is now plainly available
			// and as ISAWAY otherwise.
			if (!same(*before, *after))
				fan_change_of(core, id_lc, *after, available(*after), skip);
			break;
		}
	}
}

void on_away(Core &core, Conn &c, const Packet &p, bool back)
{
	Session &s = c.session;
	uint32_t state = 0;
	std::string_view text;
	bool away = false;
	if (!back) {
		// A missing or malformed state field falls back to the status in the packet header.
		if (!parse_u32(p.get(kState), state))
			state = p.status;
		if (state > 999)
			return; // offline and web-login are not states one sets
		text = utf8_prefix(p.get(kStatusText), kMaxStatusText);
		uint32_t flag = 0;
		// An explicit flag wins, and a malformed one counts as not away. Without one the state
		// decides: 1 gives away, 0 and invisible do not.
		away = p.has(kAway) ? parse_u32(p.get(kAway), flag) && flag != 0 : state != 0 && state != kInvisible;
	}
	// The old presence and visibility must be taken before the session is overwritten below, or
	// fan_shift() would compare the new state with itself.
	Presence was = presence(s);
	bool was_visible = s.visible();
	std::string was_text = s.text; // was views it
	was.text = was_text;
	s.state = state;
	s.text.assign(text);
	// Assigning an empty text keeps the old buffer; the swap releases it.
	if (s.text.empty())
		std::string().swap(s.text);
	s.away = away;
	log_from(LogLevel::info, c.link.address, "presence #%llu %s: %s (%u)",
		 static_cast<unsigned long long>(c.link.serial), s.id.c_str(), state_name(state), state);
	Presence now = presence(s);
	// Invisible is passed as null, so going invisible reaches watchers as a LOGOFF and returning
	// from it as a LOGON.
	fan_shift(core, s.id_lc, was_visible ? &was : nullptr, s.visible() ? &now : nullptr,
		  back ? Shift::back : Shift::away, &c);
	if (core.cluster)
		core.cluster->changed(c, back);
}

} // namespace ymsgd
