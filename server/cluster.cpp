// The cluster node: Lua scripts keep the directory and publish its changes atomically; the mirror follows the
// broadcast channel; messages and notices for another node's users go on that node's channel.
#include "cluster.h"

#include <hiredis/hiredis.h>

#include <charconv>
#include <ctime>

#include "cluster_wire.h"
#include "core.h"
#include "log.h"
#include "login.h"
#include "names.h"
#include "presence.h"
#include "relay.h"

namespace ymsgd {

using namespace wire;

namespace {

constexpr int64_t kRetryMs = 1000;
constexpr int64_t kForgetRouteMs = 10000;
// A node killed a moment ago still counts as listening for about a tenth of a second; one asked after this
// long tells the truth.
constexpr int64_t kProbeMs = 500;

std::string_view reply_text(const redisReply *r)
{
	return r && (r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS || r->type == REDIS_REPLY_ERROR)
		       ? std::string_view(r->str, r->len)
		       : std::string_view();
}

bool reply_number(const redisReply *r, long long &out)
{
	if (r && r->type == REDIS_REPLY_INTEGER) {
		out = r->integer;
		return true;
	}
	std::string_view s = reply_text(r);
	auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
	return r && r->type == REDIS_REPLY_STRING && ec == std::errc() && end == s.data() + s.size();
}

int64_t wall_ms()
{
	timespec t;
	clock_gettime(CLOCK_REALTIME, &t);
	return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

const Presence *shown(const DirEntry *e, Presence &buf)
{
	if (!e || !e->visible())
		return nullptr;
	buf = e->presence();
	return &buf;
}

} // namespace

Cluster::Cluster(Core &core, const RedisAddress &where, std::string url, int lease_seconds)
	: core_(core), where_(where), url_(std::move(url)), lease_ms_(lease_seconds * int64_t{1000}), cmd_(core.loop),
	  sub_(core.loop),
	  mail_(NodeMail::Hooks{[this](const std::string &node, const std::string &payload,
				      NodeMail::Heard heard) {
					return publish_to(node_channel(node), payload, [heard](redisReply *r) {
						long long receivers = -1;
						if (!reply_number(r, receivers))
							receivers = -1;
						heard(receivers);
					});
				},
				[this](const MessageNote &note, bool took, std::string_view record) {
					settled(note, took, record);
				},
				[this](const std::string &node, size_t n) {
					log_at(LogLevel::warn,
					       "cluster: node %s listens but confirmed none of %zu messages within %lld ms: "
					       "stored here, so they may arrive twice",
					       node.c_str(), n, static_cast<long long>(lease_ms_ + kRetryMs));
				}},
		kProbeMs, lease_ms_ + kRetryMs)
{
	for (int s = 0; s < kScriptCount; ++s)
		shas_.push_back(sha1_hex(script(static_cast<Script>(s))));
}

Cluster::~Cluster()
{
	bool registered = state_ >= State::registered;
	state_ = State::down; // what still waits for an answer is stored
	cmd_.close();
	sub_.close();
	mail_.give_up_all();
	if (registered)
		leave();
}

// The loop has ended, so a blocking call costs nobody: the node's sessions leave the directory now rather than
// when its lease runs out.
void Cluster::leave()
{
	timeval timeout{1, 0};
	redisContext *c = where_.path.empty() ? redisConnectWithTimeout(where_.host.c_str(), where_.port, timeout)
					      : redisConnectUnixWithTimeout(where_.path.c_str(), timeout);
	if (c && !c->err && redisSetTimeout(c, timeout) == REDIS_OK) {
		// A lease that ends now: the node reaps itself.
		std::vector<std::string_view> args{"EVAL", script(kRenew), "3", kSessions, kLeases, kVersion, node_, "-1", kEvents};
		std::vector<const char *> argv;
		std::vector<size_t> lens;
		for (std::string_view a : args) {
			argv.push_back(a.data());
			lens.push_back(a.size());
		}
		if (void *r = redisCommandArgv(c, static_cast<int>(args.size()), argv.data(), lens.data()))
			freeReplyObject(r);
	}
	if (c)
		redisFree(c);
}

std::string Cluster::fresh_node_id()
{
	static const char hex[] = "0123456789abcdef";
	unsigned char b[8];
	core_.random.fill(b, sizeof b);
	std::string id;
	for (unsigned char c : b) {
		id += hex[c >> 4];
		id += hex[c & 15];
	}
	return id;
}

bool Cluster::mine(std::string_view node) const
{
	if (node == node_)
		return true;
	for (const std::string &n : old_nodes_)
		if (n == node)
			return true;
	return false;
}

// Batches, numbered: a node of the format before, which would not read them, is never subscribed to this name.
std::string Cluster::node_channel(std::string_view node) const { return "ymsgd:mail:" + std::string(node); }

void Cluster::start()
{
	node_ = fresh_node_id();
	mail_.set_self(node_);
	log_at(LogLevel::error, "cluster: node %s, directory at %s, lease %lld s", node_.c_str(), url_.c_str(),
	       static_cast<long long>(lease_ms_ / 1000));
	core_.loop.every(std::min<int64_t>(lease_ms_ / 3, kRetryMs), [this] { tick(); });
}

void Cluster::tick()
{
	int64_t now = core_.loop.now();
	if (state_ == State::down && now >= next_retry_)
		connect();
	else if (state_ >= State::registered && now - answered_ > lease_ms_)
		lost("Redis does not answer"); // a hung Redis would hold every message on its way
	else if (state_ >= State::registered && now >= next_renew_)
		renew();
	apply(dir_.expire(core_.loop.now()));
	resolve_pumps();
	forget_old_routes();
	mail_.tick(now);
}

void Cluster::connect()
{
	state_ = State::connecting;
	links_up_ = 0;
	subscriptions_ = 0;
	auto up = [this](bool ok, const char *why) {
		if (ok)
			link_up();
		else
			lost(why);
	};
	if (!cmd_.open(where_, up) || !sub_.open(where_, up))
		lost("cannot connect");
}

void Cluster::lost(const char *why)
{
	if (state_ == State::down)
		return;
	bool had = state_ >= State::registered;
	if (had)
		log_at(LogLevel::error,
		       "cluster: lost Redis at %s (%s): serving local sessions, storing messages for other nodes, "
		       "retrying every second",
		       url_.c_str(), why);
	else if (!was_connected_ && !told_unreachable_)
		log_at(LogLevel::error, "cluster: cannot reach Redis at %s (%s): serving local sessions, retrying every "
					"second",
		       url_.c_str(), why);
	told_unreachable_ = true;
	state_ = State::down;
	next_retry_ = core_.loop.now() + kRetryMs;
	dir_.lost();
	if (had) {
		// Whatever this node left in the directory goes with its old identity.
		old_nodes_.push_back(node_);
		node_ = fresh_node_id();
		mail_.set_self(node_);
	}
	cmd_.close();
	sub_.close();
	mail_.give_up_all(); // stored here, in order
}

void Cluster::link_up()
{
	if (++links_up_ < 2)
		return;
	sub_.command({"SUBSCRIBE", kEvents, kPumps, node_channel(node_)}, [this](redisReply *r) { subscribed(r); },
		     true);
}

void Cluster::subscribed(redisReply *r)
{
	if (!r || r->type != REDIS_REPLY_ARRAY || r->elements != 3)
		return;
	std::string_view kind = reply_text(r->element[0]), channel = reply_text(r->element[1]);
	if (kind == "message") {
		if (channel == kEvents)
			on_event(reply_text(r->element[2]));
		else if (channel == kPumps)
			pump_here(reply_text(r->element[2]));
		else
			on_node_message(reply_text(r->element[2]));
		return;
	}
	if (kind != "subscribe" || ++subscriptions_ < 3 || state_ != State::connecting)
		return;
	// Subscribed before anything is claimed: nothing meant for this node can go to a channel not yet heard.
	for (int s = 0; s < kScriptCount; ++s)
		cmd_.command({"SCRIPT", "LOAD", script(static_cast<Script>(s))}, [](redisReply *r) {
			if (r && r->type == REDIS_REPLY_ERROR)
				log_at(LogLevel::error, "cluster: %s", r->str);
		});
	state_ = State::registered;
	answered_ = core_.loop.now();
	renew();
	bool again = was_connected_;
	for (auto &[lc, c] : core_.online) {
		if (c->session.phase != Phase::online || c->link.doom)
			continue;
		// Messages others stored meanwhile come before anything live.
		if (again)
			offline_more(core_, *c);
		send_claim(lc, *c, "sync");
	}
	take_snapshot();
}

void Cluster::renew()
{
	next_renew_ = core_.loop.now() + lease_ms_ / 3;
	bool first = leased_ != node_;
	leased_ = node_;
	std::string lease = std::to_string(lease_ms_);
	cmd_.command(
		{"EVALSHA", shas_[kRenew], "3", kSessions, kLeases, kVersion, node_, lease, kEvents},
		[this, node = node_, first](redisReply *r) {
			if (r)
				answered_ = core_.loop.now();
			if (r && r->type == REDIS_REPLY_ERROR)
				log_at(LogLevel::error, "cluster: lease: %s", r->str);
			if (!r || r->type != REDIS_REPLY_ARRAY || r->elements != 2)
				return;
			long long fresh = 0, reaped = 0;
			if (reply_number(r->element[1], reaped) && reaped > 0)
				log_at(LogLevel::warn, "cluster: %lld nodes whose lease ran out taken out of the directory",
				       reaped);
			// A lease that had to be made anew was reaped: this node was taken for dead.
			if (reply_number(r->element[0], fresh) && fresh && !first && node == node_)
				lost("this node's lease ran out");
		});
}

void Cluster::send_claim(std::string_view id_lc, const Conn &c, const char *mode)
{
	const Session &s = c.session;
	auto it = local_.find(id_lc);
	if (it == local_.end())
		return;
	std::string since = std::to_string(it->second.since);
	std::string rest = fields({s.id, std::to_string(s.state), s.away ? "1" : "0", std::to_string(s.sid), s.text});
	std::string lc(id_lc);
	cmd_.command({"EVALSHA", shas_[kClaim], "3", kSessions, kLeases, kVersion, node_, lc, mode, since, rest,
		      kEvents},
		     [this, lc](redisReply *r) { claim_answered(lc, r); });
}

void Cluster::claim_answered(const std::string &id_lc, redisReply *r)
{
	long long v = 0;
	if (!r)
		return;
	if (!reply_number(r, v)) {
		log_at(LogLevel::error, "cluster: claim of %s: %s", id_lc.c_str(),
		       r->type == REDIS_REPLY_ERROR ? r->str : "unexpected answer");
		return;
	}
	if (v == -1) {
		lost("this node's lease ran out");
		return;
	}
	Conn *here = core_.online_conn(id_lc);
	auto it = local_.find(id_lc);
	if (!here || it == local_.end())
		return;
	if (v == -2) {
		end_here(*here, remote(id_lc));
		return;
	}
	if (v > 0) {
		it->second.version = static_cast<uint64_t>(v);
		if (it->second.beaten > it->second.version)
			end_here(*here, remote(id_lc));
	}
}

void Cluster::take_snapshot()
{
	cmd_.command({"EVALSHA", shas_[kSnapshot], "2", kSessions, kVersion}, [this](redisReply *r) {
		if (!r || state_ != State::registered)
			return;
		long long version = 0;
		if (r->type != REDIS_REPLY_ARRAY || r->elements != 2 || !reply_number(r->element[0], version) ||
		    r->element[1]->type != REDIS_REPLY_ARRAY) {
			log_at(LogLevel::error, "cluster: snapshot: %s",
			       r->type == REDIS_REPLY_ERROR ? r->str : "unexpected answer");
			lost("bad snapshot");
			return;
		}
		const redisReply *all = r->element[1];
		std::vector<std::pair<std::string, DirEntry>> entries;
		entries.reserve(all->elements / 2);
		for (size_t i = 0; i + 1 < all->elements; i += 2) {
			FieldReader fr(reply_text(all->element[i + 1]));
			DirEntry e;
			uint64_t v = 0;
			if (read_entry(fr, e, v))
				entries.emplace_back(std::string(reply_text(all->element[i])), std::move(e));
		}
		apply(dir_.snapshot(static_cast<uint64_t>(version), std::move(entries),
				    core_.loop.now() + lease_ms_ + kRetryMs));
		state_ = State::ready;
		if (was_connected_)
			log_at(LogLevel::error, "cluster: connected again (node %s, %zu sessions in the directory)",
			       node_.c_str(), dir_.size());
		else
			log_at(LogLevel::error, "cluster: connected (node %s, %zu sessions in the directory)", node_.c_str(),
			       dir_.size());
		was_connected_ = true;
		told_unreachable_ = false;
		resolve_pumps();
	});
}

void Cluster::on_event(std::string_view payload)
{
	FieldReader r(payload);
	std::string_view mode, lc;
	if (!r.next(mode) || !r.next(lc))
		return;
	if (mode == "off") {
		std::string_view node;
		uint64_t v = 0;
		if (r.next(node) && r.number(v))
			apply(dir_.event(v, lc, std::nullopt, Shift::resync));
	} else {
		DirEntry e;
		uint64_t v = 0;
		if (!read_entry(r, e, v))
			return;
		Shift why = mode == "login" ? Shift::login
			    : mode == "away" ? Shift::away
			    : mode == "back" ? Shift::back
					     : Shift::sync;
		apply(dir_.event(v, lc, std::move(e), why));
	}
	resolve_pumps();
}

void Cluster::apply(const std::vector<DirChange> &changes)
{
	for (const DirChange &ch : changes) {
		const DirEntry *before = ch.before ? &*ch.before : nullptr, *after = ch.after ? &*ch.after : nullptr;
		if (Conn *here = core_.online_conn(ch.id_lc)) {
			// The session here shows as itself; another node's claim may end it.
			if (after && !mine(after->node) && ch.why != Shift::resync)
				remote_claim(*here, ch);
			continue;
		}
		if (after && mine(after->node))
			continue; // its watchers here heard it directly
		if (before && mine(before->node))
			before = nullptr; // they heard its end here
		Presence b, a;
		fan_shift(core_, ch.id_lc, shown(before, b), shown(after, a), ch.why, nullptr);
	}
}

void Cluster::remote_claim(Conn &here, const DirChange &ch)
{
	auto it = local_.find(ch.id_lc);
	bool newer = it == local_.end();
	if (!newer && ch.why == Shift::sync) {
		newer = it->second.since < ch.after->since; // two sessions over a lost directory: the older ends
	} else if (!newer && ch.why == Shift::login) {
		if (!it->second.version)
			it->second.beaten = std::max(it->second.beaten, ch.version); // decided once ours is answered
		else
			newer = it->second.version < ch.version;
	}
	if (newer)
		end_here(here, &*ch.after);
}

void Cluster::end_here(Conn &here, const DirEntry *winner)
{
	Presence was;
	bool visible = here.session.visible();
	if (visible)
		was = Presence{here.session.id, here.session.state, here.session.text, here.session.away,
			       here.session.sid};
	std::string lc = here.session.id_lc;
	end_replaced(core_, here);
	stored_for(lc); // what was stored for it here goes before what comes live to the new session
	Presence now;
	fan_shift(core_, lc, visible ? &was : nullptr, shown(winner, now), Shift::login, nullptr);
}

void Cluster::on_node_message(std::string_view payload)
{
	std::string_view from, records, record;
	uint64_t seq = 0;
	if (!NodeMail::open(payload, from, seq, records))
		return;
	FieldReader r(records);
	while (r.next(record))
		on_record(from, record);
	if (seq)
		mail_.heard(from, seq); // confirmed at the end of the turn, after the commit of what it stored
}

void Cluster::on_record(std::string_view from, std::string_view record)
{
	FieldReader r(record);
	std::string_view kind;
	if (!r.next(kind))
		return;
	std::string_view a, b, c, d, e, f, g, h;
	if (kind == "msg") {
		if (!r.next(a) || !r.next(b) || !r.next(c) || !r.next(d) || !r.next(e) || !r.next(f) || !r.next(g) ||
		    !r.next(h))
			return;
		// Most are for a session here that takes them at once: no copy of their fields.
		char buf[kMaxId];
		if (d.size() <= kMaxId && deliver_here(core_, lower_into(d, buf), b, h, e, f, g))
			return;
		Relayed m;
		m.from_node.assign(a);
		m.from.assign(b);
		m.from_lc.assign(c);
		m.to.assign(d);
		m.to_lc = lower(d);
		m.utf8.assign(e);
		m.imv.assign(f);
		m.imv_flag.assign(g);
		m.text.assign(h);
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

void Cluster::claim(const Conn &c)
{
	local_[c.session.id_lc] = Local{wall_ms(), 0, 0};
	if (state_ >= State::registered)
		send_claim(c.session.id_lc, c, "login");
}

void Cluster::changed(const Conn &c, bool back)
{
	if (state_ >= State::registered)
		send_claim(c.session.id_lc, c, back ? "back" : "away");
}

void Cluster::ended(std::string_view id_lc, bool replaced)
{
	if (auto it = local_.find(id_lc); it != local_.end())
		local_.erase(it);
	if (replaced || state_ < State::registered)
		return;
	cmd_.command({"EVALSHA", shas_[kRelease], "2", kSessions, kVersion, node_, id_lc, kEvents}, nullptr);
}

const DirEntry *Cluster::remote(std::string_view id_lc) const
{
	const DirEntry *e = dir_.find(id_lc);
	return e && !mine(e->node) ? e : nullptr;
}

bool Cluster::publish_to(std::string_view channel, std::string_view payload, RedisLink::Reply fn)
{
	// A refusal means the connection is gone or going: its end tells lost().
	return cmd_.command({"PUBLISH", channel, payload}, std::move(fn));
}

const DirEntry *Cluster::target(std::string_view to_lc) const
{
	if (core_.online_conn(to_lc) || state_ != State::ready || pumps_.count(to_lc))
		return nullptr;
	const DirEntry *e = dir_.find(to_lc);
	return e && !e->held_until && !mine(e->node) ? e : nullptr;
}

bool Cluster::route(const MessageRef &m)
{
	const DirEntry *e = target(m.to_lc);
	if (auto it = routes_.find(m.to_lc); it != routes_.end()) {
		Route &q = it->second;
		// Behind others to the same node it goes at once: once one finds nobody there, all later ones do.
		if (e && e->node == q.node && q.waiting.empty() && !q.draining) {
			send_message(*e, m);
			++q.flight;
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
	send_message(*e, m);
	Route &q = routes_[lc];
	q.node = e->node;
	++q.flight;
	return true;
}

void Cluster::send_message(const DirEntry &to, const MessageRef &m)
{
	std::string_view lc = m.to_lc;
	mail_.message(to.node, {"msg", node_, m.from, m.from_lc, m.to, m.utf8, m.imv, m.imv_flag, m.text},
		      MessageNote{std::string(lc), m.fd, m.serial});
	// Noted again only now and then, so that a stream to one recipient costs no memory.
	int64_t now = core_.loop.now();
	auto it = sent_to_.find(lc);
	if (it == sent_to_.end() || it->second.node != to.node || now - it->second.at >= kRetryMs) {
		if (it == sent_to_.end())
			sent_to_.emplace(std::string(lc), SentTo{to.node, now});
		else
			it->second = SentTo{to.node, now};
		sent_order_.emplace_back(now, std::string(lc));
	}
}

void Cluster::settled(const MessageNote &note, bool took, std::string_view record)
{
	auto it = routes_.find(note.to_lc);
	if (it == routes_.end() || !it->second.flight)
		return;
	Route &q = it->second;
	if (!took) {
		// Not here either: stored, as from its sender here.
		FieldReader r(record);
		std::string_view kind, node, from, from_lc, to, utf8, imv, imv_flag, text;
		if (r.next(kind) && r.next(node) && r.next(from) && r.next(from_lc) && r.next(to) && r.next(utf8) &&
		    r.next(imv) && r.next(imv_flag) && r.next(text))
			relay_here(core_, MessageRef{from, from_lc, to, note.to_lc, text, utf8, imv, imv_flag, note.fd,
						     note.serial}
						  .own());
	}
	if (--q.flight == 0)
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

void Cluster::stored_for(std::string_view to_lc) { pumps_.emplace(std::string(to_lc), false); }

void Cluster::committed(bool ok)
{
	for (auto it = pumps_.begin(); it != pumps_.end();) {
		if (!it->second && !ok) {
			it = pumps_.erase(it);
			continue;
		}
		it->second = true;
		++it;
	}
	resolve_pumps();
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
	std::vector<Conn *> here;
	std::vector<std::string> tell;
	for (auto it = pumps_.begin(); it != pumps_.end();) {
		Conn *c = core_.online_conn(it->first);
		if (!it->second || (!c && state_ != State::ready)) {
			++it;
			continue;
		}
		if (c)
			here.push_back(c);
		else
			tell.push_back(it->first);
		it = pumps_.erase(it);
	}
	for (Conn *c : here)
		offline_more(core_, *c);
	// To every node rather than to the one the directory names: a login elsewhere that this node has not heard
	// of yet may have read the store before the commit. Published before anything later to the same id, it
	// reaches each node ahead of that, on the same subscription.
	for (const std::string &lc : tell)
		publish_to(kPumps, lc, nullptr);
}

void Cluster::pump_here(std::string_view id_lc)
{
	if (Conn *c = core_.online_conn(id_lc))
		offline_more(core_, *c);
}

} // namespace ymsgd
