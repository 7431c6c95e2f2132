// Placing logins by buddies: a node hands a connection, before its challenge, to the node of this machine that
// holds most of the user's buddies, so that their messages stay within one node.
#include <sys/epoll.h>

#include <cerrno>
#include <cstring>

#include "cluster.h"
#include "core.h"
#include "log.h"
#include "names.h"
#include "keys.h"
#include "placement.h"

namespace ymsgd {

void Cluster::listen_for_handoffs()
{
	if (!core_.opt.place_by_buddies)
		return;
	if (handoff_.fd() >= 0) {
		take_handed(); // what the old name was sent, before it goes
		core_.loop.unwatch(handoff_.fd());
	}
	if (!handoff_.open(node_)) {
		log_at(LogLevel::error, "cluster: cannot take logins from other nodes: %s", strerror(errno));
		return;
	}
	if (!core_.loop.watch(handoff_.fd(), EPOLLIN, [this](uint32_t) { take_handed(); }))
		handoff_.close();
}

void Cluster::take_handed()
{
	Handoff::Taken t;
	while (handoff_.take(t))
		core_.loop.adopt(t.fd, t.input, t.output, t.age_ms);
}

bool Cluster::hand_off(Conn &c, const ymsg::Packet &auth)
{
	if (!core_.opt.place_by_buddies || c.link.handed || state_ != State::ready || !dir_.synced() ||
	    !core_.store)
		return false;
	std::string_view id = auth.get(ymsg::kId);
	if (!valid_id(id))
		return false;
	IdMap<size_t> buddies; // online, per node
	for (const ListRow &row : core_.store->list(lower(id)))
		if (const DirEntry *e = dir_.find(row.buddy_lc); e && !e->held_until)
			++buddies[e->node];
	if (buddies.empty())
		return false;
	std::vector<NodeShare> shares;
	for (const auto &[node, sessions] : dir_.per_node()) {
		auto b = buddies.find(node);
		shares.push_back({node, b == buddies.end() ? 0 : b->second, sessions});
	}
	std::string target(place_login(node_, shares));
	if (mine(target))
		return false;
	bool given = core_.loop.hand_over(c, auth, [&](const Loop::Handed &h) {
		return Handoff::give(target, h.fd, h.input, h.output, h.age_ms);
	});
	if (given)
		log_at(LogLevel::debug, "cluster: handed a login of %.*s to node %s", static_cast<int>(id.size()),
		       id.data(), target.c_str());
	return given;
}

} // namespace ymsgd
