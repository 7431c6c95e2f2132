// ymsgd's protocol side: each packet to its handler, sessions that end, and the store's commits.
#include "server.h"

#include <malloc.h>

#include <cstdio>

#include "buddies.h"
#include "core.h"
#include "keys.h"
#include "log.h"
#include "login.h"
#include "names.h"
#include "presence.h"
#include "relay.h"

namespace ymsgd {

namespace {

constexpr int kBusyMs = 2000;

class Server final : public Protocol {
public:
	explicit Server(const ServeOptions &options) : core_(options, *this) {}
	int run();

private:
	void packet(Conn &c, const ymsg::Packet &p) override;
	void ended(Conn &c, const char *why) override;
	void flushed(Conn &c) override { offline_flushed(core_, c); }
	void commit() override;
	bool storing() const override { return core_.store && core_.store->in_transaction(); }
	void sweep(int64_t now_ms) override
	{
		core_.throttle.expire(now_ms);
		core_.offline_rate.expire(now_ms);
		core_.offline_usage.clear();
	}

	void on_online(Conn &c, const ymsg::Packet &p);

	Core core_;
};

int Server::run()
{
	core_.prepare();
	std::string why;
	core_.store = open_store(core_.opt.db, kBusyMs, why);
	if (!core_.store) {
		fprintf(stderr, "ymsgd: %s\n", why.c_str());
		return 1;
	}
	for (std::string &id : core_.store->echo_accounts())
		core_.bots.emplace(lower(id), id);
	std::optional<std::string> where = core_.loop.listen();
	if (!where)
		return 1;
	if (!core_.opt.cluster.empty()) {
		RedisAddress redis;
		if (!parse_redis_url(core_.opt.cluster, redis)) {
			fprintf(stderr, "ymsgd: --cluster needs redis://HOST:PORT or unix:///PATH\n");
			return 1;
		}
		core_.cluster = std::make_unique<Cluster>(core_, redis, core_.opt.cluster, core_.opt.node_lease);
		core_.cluster->start();
	}
	// Written at every level: it tells where the server listens.
	std::string shown = printable_db(core_.opt.db);
	log_at(LogLevel::error, "listening on %s (db %s, %zu echo accounts)", where->c_str(), shown.c_str(),
	       core_.bots.size());
	if (shown != core_.opt.db)
		log_at(LogLevel::warn, "the --db URL holds a password, which the process list shows to every local user; "
				       "keep it in a passfile (~/.pgpass or PGPASSFILE) instead");
	log_flush();
	core_.loop.run();
	log_line("stopping: %zu sessions online", core_.online.size());
	commit();
	core_.cluster.reset(); // messages still on their way to other nodes are stored
	commit();
	core_.store.reset();
	log_close();
	return 0;
}

void Server::packet(Conn &c, const ymsg::Packet &p)
{
	if (c.session.uncommitted)
		commit(); // the sender's earlier packets count as handled only once stored
	if (c.session.phase == Phase::online)
		on_online(c, p);
	else
		on_prelogin(core_, c, p);
}

void Server::on_online(Conn &c, const ymsg::Packet &p)
{
	using namespace ymsg;
	switch (p.service) {
	case SVC_MESSAGE: on_message(core_, c, p); break;
	case SVC_NOTIFY: on_notify(core_, c, p); break;
	case SVC_ISAWAY: on_away(core_, c, p, false); break;
	case SVC_ISBACK: on_away(core_, c, p, true); break;
	case SVC_USERSTAT: send_presence_list(core_, c, core_.store->list(c.session.id_lc)); break;
	case SVC_LIST: send_list(core_, c, core_.store->list(c.session.id_lc)); break;
	case SVC_ADDBUDDY: on_addbuddy(core_, c, p); break;
	case SVC_REMBUDDY: on_rembuddy(core_, c, p); break;
	case SVC_REJECTCONTACT: on_reject(core_, c, p); break;
	case SVC_KEEPALIVE:
		core_.loop.queue(c, core_.fresh(SVC_KEEPALIVE, 0, c.session.sid).add(kId, c.session.id));
		break;
	case SVC_PING: answer_ping(core_, c); break;
	case SVC_LOGOFF: core_.loop.close_after_flush(c, "logged off"); break;
	default: break; // unknown services are not errors
	}
}

void Server::ended(Conn &c, const char *why)
{
	Session &s = c.session;
	if (s.phase == Phase::online) {
		auto it = core_.online.find(s.id_lc);
		if (it != core_.online.end() && it->second == &c) {
			core_.online.erase(it);
			if (!s.replaced && s.visible())
				fan_logoff(core_, c);
			if (core_.cluster)
				core_.cluster->ended(s.id_lc, s.replaced);
		}
		log_from(LogLevel::info, c.link.address, "logoff #%llu %s: %s",
			 static_cast<unsigned long long>(c.link.serial), s.id.c_str(), why);
	}
	s.phase = Phase::ended;
	offline_ended(core_, c);
}

void Server::commit()
{
	Store &store = *core_.store;
	bool ok = !store.in_transaction() || store.commit();
	if (!ok) {
		core_.log_store_error();
		core_.offline_usage.clear();
		for (const Relayed &m : core_.pending_offline)
			bounce_relayed(core_, m, "Not stored.");
	}
	core_.pending_offline.clear();
	if (core_.cluster)
		core_.cluster->committed(ok);
	std::vector<std::function<void(bool)>> reports;
	reports.swap(core_.reports);
	for (auto &report : reports)
		report(ok);
	for (Conn *c : core_.uncommitted)
		c->session.uncommitted = false;
	core_.uncommitted.clear();
}

} // namespace

int serve(const ServeOptions &options)
{
	// What a busy turn frees (output buffers, batches for other nodes, Redis's replies) stays in the heap for the
	// next one, rather than going back to the system to be faulted in again: 7-13 % of the CPU per message.
	// Memory goes back once a crowd of connections has left (Loop::give_back_memory).
	mallopt(M_MMAP_THRESHOLD, 4 << 20);
	mallopt(M_TRIM_THRESHOLD, 64 << 20);
	Server s(options);
	return s.run();
}

} // namespace ymsgd
