// The cluster node: Lua scripts keep the directory and publish its changes atomically; the mirror follows the
// broadcast channel. What goes to other nodes and comes from them is in cluster_route.cpp.
#include "cluster.h"

#include <hiredis/hiredis.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <ctime>

#include "cluster_wire.h"
#include "core.h"
#include "log.h"
#include "login.h"
#include "presence.h"
#include "relay.h"

namespace ymsgd {

using namespace wire;

namespace {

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
				[this](const MessageNote &note, size_t messages, bool took, std::string_view record,
				       std::string_view tag) { settled(note, messages, took, record, tag); },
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
	if (handoff_.fd() >= 0)
		core_.loop.unwatch(handoff_.fd());
	for (int link : links_in_) {
		core_.loop.unwatch(link);
		::close(link);
	}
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

// The format's number is in the name: a node of another format, which would misread the batches, is never
// subscribed to it, so what it is sent is answered 0 and stored here.
std::string Cluster::node_channel(std::string_view node) const { return "ymsgd:mail:2:" + std::string(node); }

void Cluster::start()
{
	node_ = fresh_node_id();
	mail_.set_self(node_);
	listen_for_handoffs();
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
	else if (state_ == State::connecting && now - connect_started_ > lease_ms_)
		lost("Redis does not answer"); // one that took the connection but never subscribes it keeps the node out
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
	connect_started_ = core_.loop.now();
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
		listen_for_handoffs();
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
		to_fan_.push_back({ch.id_lc, before ? std::optional(*before) : std::nullopt, ch.after, ch.why, ch.version});
	}
}

void Cluster::fan_out()
{
	// Each change asks the store who lists the id: a snapshot's thousands would hold the loop past the lease.
	constexpr auto kBudget = std::chrono::milliseconds(5);
	auto start = std::chrono::steady_clock::now();
	while (!to_fan_.empty() && std::chrono::steady_clock::now() - start < kBudget) {
		DirChange ch = std::move(to_fan_.front());
		to_fan_.pop_front();
		if (core_.online_conn(ch.id_lc))
			continue; // logged in here since: its session told its watchers
		Presence b, a;
		fan_shift(core_, ch.id_lc, shown(ch.before ? &*ch.before : nullptr, b),
			  shown(ch.after ? &*ch.after : nullptr, a), ch.why, nullptr);
	}
	if (!to_fan_.empty())
		core_.loop.wake_by(core_.loop.now());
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

} // namespace ymsgd
