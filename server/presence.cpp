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

constexpr size_t kMaxStatusText = 255;

bool parse_u32(std::string_view s, uint32_t &v)
{
	auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
	return !s.empty() && ec == std::errc() && end == s.data() + s.size();
}

Presence presence(const Session &s) { return {s.id, s.state, s.text, s.away, s.sid}; }

// The online users whose lists name c.
std::vector<Conn *> watchers(Core &core, const Conn &c)
{
	std::vector<Conn *> out;
	for (const std::string &owner : core.store->watchers(c.session.id_lc)) {
		Conn *w = core.online_conn(owner);
		if (w && w != &c && w->session.phase == Phase::online)
			out.push_back(w);
	}
	return out;
}

// p to each watcher of c, with the watcher's session id.
void fan(Core &core, Conn &c, Packet &p)
{
	for (Conn *w : watchers(core, c)) {
		p.session_id = w->session.sid;
		core.loop.queue(*w, p);
	}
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
	return false;
}

void send_presence_list(Core &core, Conn &c, const std::vector<ListRow> &rows)
{
	std::vector<Presence> on;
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

void fan_logon(Core &core, Conn &c)
{
	for (Conn *w : watchers(core, c))
		send_logon(core, *w, presence(c.session));
}

void fan_logoff(Core &core, Conn &c)
{
	fan(core, c, core.fresh(SVC_LOGOFF, 0, 0).add(kBuddy, c.session.id).add(kState, 0).add(kFlag, 0));
}

void fan_change(Core &core, Conn &c, bool back)
{
	const Session &s = c.session;
	if (back) {
		fan(core, c, core.fresh(SVC_ISBACK, 0, 0).add(kBuddy, s.id).add(kState, 0));
		return;
	}
	Packet &p = core.fresh(SVC_ISAWAY, 0, 0).add(kBuddy, s.id).add(kState, static_cast<long long>(s.state));
	if (!s.text.empty())
		p.add(kStatusText, s.text);
	p.add(kAway, s.away ? 1 : 0);
	fan(core, c, p);
}

void on_away(Core &core, Conn &c, const Packet &p, bool back)
{
	Session &s = c.session;
	uint32_t state = 0;
	std::string_view text;
	bool away = false;
	if (!back) {
		if (!parse_u32(p.get(kState), state))
			state = p.status;
		if (state > 999)
			return; // offline and web-login are not states one sets
		text = utf8_prefix(p.get(kStatusText), kMaxStatusText);
		uint32_t flag = 0;
		away = p.has(kAway) ? parse_u32(p.get(kAway), flag) && flag != 0 : state != 0 && state != kInvisible;
	}
	bool was_visible = s.visible();
	s.state = state;
	s.text.assign(text);
	if (s.text.empty())
		std::string().swap(s.text);
	s.away = away;
	log_from(LogLevel::info, c.link.address, "presence #%llu %s: %s (%u)",
		 static_cast<unsigned long long>(c.link.serial), s.id.c_str(), state_name(state), state);
	if (!was_visible && s.visible())
		fan_logon(core, c);
	else if (was_visible && !s.visible())
		fan_logoff(core, c);
	else if (s.visible())
		fan_change(core, c, back);
}

} // namespace ymsgd
