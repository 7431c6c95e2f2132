// The node's mirror of the cluster's session directory: which node holds which id, and how it shows. Pure
// bookkeeping of versions: what to apply, what is stale, what a snapshot changes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "conn.h"
#include "id_map.h"
#include "replies.h"

namespace ymsgd {

struct DirEntry {
	std::string node;
	std::string id; // stored spelling
	uint32_t state = 0;
	bool away = false;
	uint32_t sid = 0;
	std::string text;
	int64_t since = 0;      // login, milliseconds since the epoch: the older of two duplicates ends
	int64_t held_until = 0; // kept over a lost directory until then: shown, but routed nowhere

	bool visible() const { return state != kInvisible; }
	Presence presence() const { return {id, state, text, away, sid}; }
	bool same(const DirEntry &o) const
	{
		return node == o.node && id == o.id && state == o.state && away == o.away && text == o.text &&
		       sid == o.sid && since == o.since;
	}
};

// What made an entry change, for what the watchers hear: a login, ISAWAY, ISBACK, a node registering its
// sessions again (sync), or the mirror catching up (resync: a snapshot, a held entry that expired).
enum class Shift { login, away, back, sync, resync };

struct DirChange {
	std::string id_lc;
	std::optional<DirEntry> before, after;
	Shift why = Shift::resync;
	uint64_t version = 0;
};

class Directory {
public:
	// An event from the broadcast channel: the id's entry becomes after (nullopt: gone). Stale ones, at or
	// below the version known, change nothing; until a snapshot they wait for it.
	std::vector<DirChange> event(uint64_t version, std::string_view id_lc, std::optional<DirEntry> after,
				     Shift why);
	// Replaces the mirror with a snapshot taken at version, then applies the waiting events newer than it.
	// Entries it lacks are held until hold_until (their nodes may not have registered again yet).
	std::vector<DirChange> snapshot(uint64_t version, std::vector<std::pair<std::string, DirEntry>> entries,
					int64_t hold_until);
	// The connection to the directory went: events wait for the next snapshot.
	void lost();
	// Held entries whose time is up.
	std::vector<DirChange> expire(int64_t now);

	const DirEntry *find(std::string_view id_lc) const;
	// Counts the changes of entries: what find gave stays good while it stays the same.
	uint64_t changes() const { return changes_; }
	bool synced() const { return synced_; }
	size_t size() const { return entries_.size(); }
	// Sessions per node, held ones included; nodes without any are not listed.
	const IdMap<size_t> &per_node() const { return per_node_; }

private:
	struct Waiting {
		uint64_t version;
		std::string id_lc;
		std::optional<DirEntry> after;
		Shift why;
	};
	void put(std::string_view id_lc, std::optional<DirEntry> after, Shift why, std::vector<DirChange> &out);
	void hold(int64_t until);
	void count(const DirEntry &e, bool add);

	IdMap<DirEntry> entries_;
	IdMap<size_t> per_node_;
	std::vector<Waiting> waiting_;
	uint64_t version_ = 0;
	uint64_t changes_ = 0;
	bool synced_ = false;
	int64_t next_expiry_ = 0; // the earliest held entry's time, 0 when none is held
};

} // namespace ymsgd
