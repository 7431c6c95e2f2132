// Logging in: AUTH's challenge, AUTHRESP's check within the failure budget, failures answered late, and the login burst.
#include "login.h"

#include <openssl/crypto.h>

#include <string>
#include <string_view>

#include "buddies.h"
#include "keys.h"
#include "names.h"
#include "presence.h"
#include "relay.h"

namespace ymsgd {

using namespace ymsg;

namespace {

constexpr uint32_t kFailStatus = 0xFFFFFFFF;

bool same_secret(std::string_view a, std::string_view b)
{
	return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void send_failure(Core &core, Conn &c)
{
	core.loop.queue(c, core.fresh(SVC_AUTHRESP, kFailStatus, c.session.sid).add(kCode, c.session.fail_code));
	core.loop.close_after_flush(c, "login failed");
}

// counted: the failure is a guess that the throttle counts; refusals without a guess evaluated are not.
void fail_login(Core &core, Conn &c, int code, std::string_view id, std::string_view account_lc, const char *why,
		bool counted = true)
{
	Session &s = c.session;
	int64_t delay = counted ? core.throttle.failure(account_lc, c.link.address, core.loop.now()) : 0;
	log_from(LogLevel::info, c.link.address,
		 "login failed #%llu id=%s from %s: %s (code %d, answer delayed %lld ms)",
		 static_cast<unsigned long long>(c.link.serial), log_safe(id).c_str(), c.link.peer.c_str(), why, code,
		 static_cast<long long>(delay));
	s.phase = Phase::failing;
	s.fail_code = code;
	std::string().swap(s.challenge);
	if (delay == 0)
		send_failure(core, c);
	else
		core.loop.after(delay, c, [&core](Conn &late) { send_failure(core, late); });
}

void login(Core &core, Conn &c, const Account &a, uint32_t initial)
{
	Session &s = c.session;
	s.id = a.id;
	s.id_lc = lower(a.id);
	s.state = initial == kInvisible ? kInvisible : 0;
	s.away = false;
	std::string().swap(s.challenge);
	std::string().swap(s.auth_id);
	core.throttle.success(s.id_lc, c.link.address);
	core.loop.logged_in(c);

	Conn *old = core.online_conn(s.id_lc);
	// How the id showed before, here or on another node; the new session copies what it needs before the
	// old one ends.
	Presence prev;
	const Presence *was = nullptr;
	std::string prev_id, prev_text;
	if (old && old->session.visible()) {
		prev_id = old->session.id;
		prev_text = old->session.text;
		prev = Presence{prev_id, old->session.state, prev_text, old->session.away, old->session.sid};
		was = &prev;
	} else if (const DirEntry *e = !old && core.cluster ? core.cluster->remote(s.id_lc) : nullptr) {
		if (e->visible()) {
			prev_id = e->id;
			prev_text = e->text;
			prev = Presence{prev_id, e->state, prev_text, e->away, e->sid};
			was = &prev;
		}
	}
	core.online[s.id_lc] = &c;
	s.phase = Phase::online;
	log_from(LogLevel::info, c.link.address, "login #%llu %s from %s (%s)",
		 static_cast<unsigned long long>(c.link.serial), s.id.c_str(), c.link.peer.c_str(),
		 state_name(s.state));
	if (old)
		end_replaced(core, *old);
	if (core.cluster)
		core.cluster->claim(c); // another node that holds the id ends its session when it hears of this

	c.link.exempt_to = UINT64_MAX; // the login burst, however long the list, is not held against the cap
	std::vector<ListRow> rows = core.store->list(s.id_lc);
	send_list(core, c, rows);
	send_presence_list(core, c, rows);
	answer_ping(core, c);
	start_offline(core, c);
	c.link.exempt_to = c.link.queued;

	Presence now{s.id, s.state, s.text, s.away, s.sid};
	fan_shift(core, s.id_lc, was, s.visible() ? &now : nullptr, Shift::login, &c);
}

void on_authresp(Core &core, Conn &c, const Packet &p)
{
	Session &s = c.session;
	if (s.phase != Phase::challenged) {
		fail_login(core, c, 13, p.get(kAccount), {}, "no challenge was asked for");
		return;
	}
	std::string_view id = p.has(kAccount) ? p.get(kAccount) : p.get(kId);
	if (s.auth_id.empty() || !valid_id(id) || lower(id) != lower(s.auth_id)) {
		fail_login(core, c, 3, id, {}, s.auth_id.empty() ? "invalid id" : "id differs from the one of AUTH");
		return;
	}
	std::string lc = lower(id);
	if (!core.throttle.admits(lc, c.link.address, core.loop.now())) {
		// Parallel connections must not multiply the guesses: the password is not even looked at.
		fail_login(core, c, 13, id, lc, "too many failed logins, refused unevaluated", false);
		return;
	}
	Lookup<Account> a = core.store->account(lc);
	if (a.failed) {
		// No answer is true here: the client sees a connection lost and tries again, not "no such account".
		log_from(LogLevel::warn, c.link.address, "login #%llu id=%s from %s: the store is out of reach, closed unanswered",
			 static_cast<unsigned long long>(c.link.serial), log_safe(id).c_str(), c.link.peer.c_str());
		core.loop.close(c, "store out of reach");
		return;
	}
	if (!a) {
		fail_login(core, c, 3, id, {}, "no such account");
		return;
	}
	// The client hashed the id as it typed it, so the responses are computed with its spelling.
	auto want = challenge_responses(id, a->hashes, s.challenge);
	if (!want || !same_secret(p.get(kResponse6), want->resp6) || !same_secret(p.get(kResponse96), want->resp96)) {
		fail_login(core, c, 13, id, lc, "wrong password");
		return;
	}
	if (a->locked || a->echo) {
		fail_login(core, c, 14, id, lc, a->locked ? "account locked" : "account not for logins", false);
		return;
	}
	login(core, c, *a, p.status);
}

} // namespace

void end_replaced(Core &core, Conn &old)
{
	// Quietly: its watchers see the account stay online.
	old.session.replaced = true;
	core.loop.queue(old, core.fresh(SVC_LOGOFF, kFailStatus, old.session.sid));
	core.loop.close_after_flush(old, "logged in elsewhere");
}

void answer_ping(Core &core, Conn &c)
{
	core.loop.queue(c, core.fresh(SVC_PING, 0, c.session.sid).add(kPingInterval, 60).add(kPingInterval2, 13));
}

void on_prelogin(Core &core, Conn &c, const Packet &p)
{
	Session &s = c.session;
	if (s.phase == Phase::failing)
		return;
	switch (p.service) {
	case SVC_VERIFY: core.loop.queue(c, core.fresh(SVC_VERIFY, 1, s.sid)); break;
	case SVC_PING: answer_ping(core, c); break;
	case SVC_AUTH: {
		if (core.cluster && core.cluster->hand_off(c, p))
			return;
		std::string_view id = p.get(kId);
		s.auth_id = valid_id(id) ? std::string(id) : std::string();
		while (s.sid == 0)
			s.sid = core.random.u32();
		s.challenge = make_challenge();
		s.phase = Phase::challenged;
		// Unknown ids get a challenge too, so the answer tells nothing about which exist.
		Packet &a = core.fresh(SVC_AUTH, 1, s.sid).add(kId, id).add(kChallenge, s.challenge).add(kAuthType, 0);
		core.loop.queue(c, a);
		break;
	}
	case SVC_AUTHRESP: on_authresp(core, c, p); break;
	default: break;
	}
}

} // namespace ymsgd
