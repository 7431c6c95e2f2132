// What the protocol handlers share: the loop, the store, the login throttle and who is online.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cluster.h"
#include "conn.h"
#include "id_map.h"
#include "log.h"
#include "loop.h"
#include "packet.h"
#include "quota.h"
#include "random.h"
#include "server.h"
#include "store.h"
#include "throttle.h"

namespace ymsgd {

struct Core {
	Core(const ServeOptions &options, Protocol &protocol)
	    : opt(options), loop(opt, protocol), protocol(protocol), offline_rate(opt.offline_rate)
	{
	}

	// Before listening. A rehash of the sessions' table stops the loop for as long as it takes, tens of
	// milliseconds at a million, so the table is sized for every connection the descriptors allow.
	void prepare()
	{
		loop.prepare();
		online.reserve(loop.max_conns());
	}
	// The logged-in session of an id, or null.
	Conn *online_conn(std::string_view id_lc)
	{
		auto it = online.find(id_lc);
		return it == online.end() ? nullptr : it->second;
	}
	// The stored spelling of an echo account, or null.
	const std::string *bot(std::string_view id_lc)
	{
		if (bots.empty())
			return nullptr; // most servers have none: no hash to compute
		auto it = bots.find(id_lc);
		return it == bots.end() ? nullptr : &it->second;
	}
	// The scratch packet, emptied and given a header; valid until the next call.
	ymsg::Packet &fresh(uint16_t service, uint32_t status, uint32_t sid)
	{
		scratch.clear_fields();
		scratch.version = ymsg::kVersion;
		scratch.vendor = 0;
		scratch.service = service;
		scratch.status = status;
		scratch.session_id = sid;
		return scratch;
	}
	// c's packet wrote to the store: its next packet waits for the commit.
	void stored(Conn &c)
	{
		if (!c.session.uncommitted) {
			c.session.uncommitted = true;
			uncommitted.push_back(&c);
		}
	}
	// c's packet wrote to the store, and report tells of it once the commit succeeded or failed.
	void after_commit(Conn &c, std::function<void(bool stored)> report)
	{
		stored(c);
		reports.push_back(std::move(report));
	}
	void log_store_error() const { log_at(LogLevel::error, "store: %s", store->error().c_str()); }

	const ServeOptions opt;
	Loop loop;
	Protocol &protocol;
	std::unique_ptr<Store> store; // opened by the server before it listens
	std::unique_ptr<Cluster> cluster; // with --cluster, once the server listens
	Throttle throttle;
	SenderRate offline_rate;
	RandomPool random;
	IdMap<Conn *> online;    // by lower-case id; entries leave when their session ends
	IdMap<std::string> bots; // echo accounts: lower case to stored spelling
	std::vector<Conn *> uncommitted; // emptied by every commit, so within the turn
	std::vector<Relayed> pending_offline; // stored but not yet committed, so that a failed commit bounces them
	std::vector<std::function<void(bool)>> reports; // run by every commit, so within the turn
	// What waits for recipients stored to lately, so that a quota check costs no query; an entry goes when
	// rows are deleted, all of them on a failed commit and once a minute.
	IdMap<OfflineUsage> offline_usage;
	ymsg::Packet scratch;
};

} // namespace ymsgd
