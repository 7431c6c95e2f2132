// Placing logins by buddies: a node hands a connection, before its challenge, to the node of this machine that
// holds most of the user's buddies, so that their messages stay within one node.
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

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
	int old = handoff_.fd();
	// Links made to the old name stay; a node looking for the new one connects anew.
	if (!handoff_.open(node_)) {
		log_at(LogLevel::error, "cluster: cannot take logins from other nodes: %s", strerror(errno));
		return;
	}
	if (old >= 0)
		core_.loop.unwatch(old);
	if (!core_.loop.watch(handoff_.fd(), EPOLLIN, [this](uint32_t) { accept_links(); }))
		log_at(LogLevel::error, "cluster: cannot take logins from other nodes: no room in the loop");
}

void Cluster::accept_links()
{
	for (int link; (link = handoff_.accept()) >= 0;) {
		if (!core_.loop.watch(link, EPOLLIN, [this, link](uint32_t) { read_link(link); })) {
			log_at(LogLevel::warn, "cluster: refused a link from another node: no room in the loop");
			::close(link);
			continue;
		}
		links_in_.push_back(link);
		read_link(link);
	}
}

void Cluster::read_link(int link)
{
	// A burst is taken over several turns (the link stays ready), so the sessions here are not kept waiting.
	constexpr int kTakesPerCall = 256;
	Handoff::Taken t;
	for (int i = 0; i < kTakesPerCall; ++i) {
		switch (Handoff::take(link, t)) {
		case Handoff::Read::taken: core_.loop.adopt(t.fd, t.input, t.output); break;
		case Handoff::Read::none: return;
		case Handoff::Read::ended:
			core_.loop.unwatch(link);
			::close(link);
			std::erase(links_in_, link);
			return;
		}
	}
}

bool Cluster::hand_off(Conn &c, const ymsg::Packet &auth)
{
	// Only the first AUTH of a connection: asking again would be a store lookup per packet for whoever floods it.
	if (!core_.opt.place_by_buddies || c.link.handed || c.session.phase != Phase::fresh || state_ != State::ready ||
	    !dir_.synced() || !core_.store)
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
		return handoff_.give(target, h.fd, h.input, h.output);
	});
	if (given)
		log_at(LogLevel::debug, "cluster: handed a login of %.*s to node %s", static_cast<int>(id.size()),
		       id.data(), target.c_str());
	return given;
}

} // namespace ymsgd
