// ymsgd as one node of a cluster: its lease, its sessions in the shared directory (Redis), the mirror of the
// others' sessions, and the routing of messages to the node that holds their recipient.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "directory.h"
#include "handoff.h"
#include "id_map.h"
#include "node_mail.h"
#include "packet.h"
#include "redis_link.h"

namespace ymsgd {

struct Core;
struct Conn;

// A message on its way: from a local sender (node empty: fd and serial find it again) or from another node.
struct MessageRef;
struct Relayed {
	std::string from, from_lc, from_node;
	int fd = -1;
	uint64_t serial = 0;
	std::string to, to_lc, text, utf8, imv, imv_flag;
	std::string live_id{}; // with --offline-ids, the tag of a message from another node, delivered or stored here

	MessageRef ref() const;
};

// A message from a local sender, as route() takes it: views of its packet's fields or of a Relayed, so that one
// sent on needs no copy of its own.
struct MessageRef {
	std::string_view from, from_lc, to, to_lc, text, utf8, imv, imv_flag;
	int fd = -1;
	uint64_t serial = 0;

	Relayed own() const
	{
		return Relayed{std::string(from), std::string(from_lc), {},		fd,
			       serial,		  std::string(to),	std::string(to_lc), std::string(text),
			       std::string(utf8), std::string(imv),	std::string(imv_flag)};
	}
};

inline MessageRef Relayed::ref() const { return MessageRef{from, from_lc, to, to_lc, text, utf8, imv, imv_flag, fd, serial}; }

class Cluster {
public:
	Cluster(Core &core, const RedisAddress &where, std::string url, int lease_seconds);
	Cluster(const Cluster &) = delete;
	Cluster &operator=(const Cluster &) = delete;
	~Cluster();

	// Logs the node's identity and starts connecting; the loop must be listening.
	void start();

	// c logged in here, or changed how it shows; a session here ended (replaced: a newer login took over).
	void claim(const Conn &c);
	void changed(const Conn &c, bool back);
	void ended(std::string_view id_lc, bool replaced);

	// The entry of an id held on another node (shown even when routed nowhere), or null.
	const DirEntry *remote(std::string_view id_lc) const;
	// Takes a message from a local sender, given the recipient's session here if any: true when it went (or
	// waits) to another node; false when it is to be handled here (delivered or stored).
	bool route(const MessageRef &m, const Conn *here);
	// Messages to the id are on their way to another node, or lately went to one: later ones follow them.
	bool routing(std::string_view to_lc) const
	{
		return (!routes_.empty() && routes_.count(to_lc)) || (!sent_to_.empty() && sent_to_.count(to_lc));
	}
	// A notice for an id on another node: sent if it is live there, else dropped.
	void notify(std::string_view to_lc, const std::vector<std::string_view> &fields);
	// A packet for an id on another node, given its session id there; dropped unless it is live there.
	void forward(std::string_view to_lc, const ymsg::Packet &p);
	// Tells the sender's node that its message was not sent.
	void bounce(const Relayed &m, std::string_view why);
	// A message was stored in this turn for an id not here: once committed, its node delivers it from the store.
	void stored_for(std::string_view to_lc);
	// The turn's store commit ended.
	void committed(bool ok);
	// With --place-by-buddies: hands c, whose AUTH this is, to the node of this machine that holds most of its
	// buddies; true when it went (c is closed here).
	bool hand_off(Conn &c, const ymsg::Packet &auth);

private:
	static constexpr int64_t kRetryMs = 1000; // between tries to reach Redis; also how often a route is noted
	enum class State { down, connecting, registered, ready };
	struct Local {
		int64_t since = 0;
		uint64_t version = 0; // of the claim, once Redis answered
		uint64_t beaten = 0;  // the newest claim of another node seen while ours was unanswered
	};
	struct Route;

	void connect();
	void leave();
	// Takes connections handed over under the node's current identity.
	void listen_for_handoffs();
	void accept_links();
	void read_link(int link);
	void link_up();
	void lost(const char *why);
	void tick();
	void renew();
	void send_claim(std::string_view id_lc, const Conn &c, const char *mode);
	void claim_answered(const std::string &id_lc, redisReply *r);
	void take_snapshot();
	void subscribed(redisReply *r);
	void on_event(std::string_view payload);
	void on_node_message(std::string_view payload);
	// One record of a batch, with its tag when it is a message that has one.
	void on_record(std::string_view from, std::string_view record, std::string_view tag);
	// Takes the directory's changes; what the watchers here are to hear of them waits for fan_out().
	void apply(const std::vector<DirChange> &changes);
	// Tells watchers here of the changes taken, as many as a few milliseconds allow; a turn soon does the rest.
	void fan_out();
	void remote_claim(Conn &here, const DirChange &ch);
	void end_here(Conn &here, const DirEntry *winner);
	void resolve_pumps();
	void pump_here(std::string_view id_lc);
	void settled(const MessageNote &note, size_t messages, bool took, std::string_view record, std::string_view tag);
	void drained(const std::string &to_lc);
	void release(const std::string &to_lc);
	// The other node's entry a message to the id goes to; nullptr: none (it is here, or stored). A route keeps
	// what the directory said while the directory stays the same.
	const DirEntry *target(std::string_view to_lc, const Conn *here, Route *route = nullptr);
	// Whether it went (one too long for a packet is bounced).
	bool send_message(const DirEntry &to, const MessageRef &m);
	// Notes where the last message to to_lc went; when the note was made.
	int64_t note_sent(std::string_view to_lc, const std::string &node);
	void forget_old_routes();
	bool publish_to(std::string_view channel, std::string_view payload, RedisLink::Reply fn);
	bool mine(std::string_view node) const;
	std::string node_channel(std::string_view node) const;
	std::string fresh_node_id();

	Core &core_;
	RedisAddress where_;
	std::string url_;
	int64_t lease_ms_;
	State state_ = State::down;
	bool was_connected_ = false; // once connected, a loss is news for the log
	bool told_unreachable_ = false;
	int links_up_ = 0, subscriptions_ = 0;
	std::string node_;                 // this connection's identity: every connection is a new node
	std::vector<std::string> old_nodes_; // the identities before
	RedisLink cmd_, sub_;
	Handoff handoff_;
	std::vector<int> links_in_; // from other nodes, watched
	Directory dir_;
	NodeMail mail_;
	IdMap<Local> local_;
	// Per recipient: messages sent to one node, not yet confirmed, and what waits behind them, or behind the
	// drain of the node the last ones went to.
	struct Route {
		std::string node;
		size_t flight = 0; // sent there, not yet confirmed: the sender's mail keeps them
		std::deque<Relayed> waiting;
		size_t waiting_bytes = 0;
		bool draining = false;
		int64_t since = 0;
		int64_t noted = 0; // when sent_to_ last had its node
		const DirEntry *entry = nullptr; // the target while the directory's changes stay at entry_at
		uint64_t entry_at = UINT64_MAX;
	};
	struct SentTo {
		std::string node;
		int64_t at;
	};
	IdMap<Route> routes_;
	IdMap<SentTo> sent_to_; // where the last message to a recipient went, lately
	std::deque<std::pair<int64_t, std::string>> sent_order_;
	std::vector<std::pair<std::string, std::string>> drains_; // recipient, node: answered after the commit
	// Stored for in this turn, not yet committed; committed, their nodes not yet told (Redis was not ready).
	IdSet pumps_, untold_;
	std::deque<DirChange> to_fan_;
	std::vector<std::string> shas_;
	int64_t next_renew_ = 0, next_retry_ = 0;
	int64_t answered_ = 0; // when Redis last answered a renewal
	int64_t connect_started_ = 0;
	std::string leased_; // the identity whose lease was registered
};

} // namespace ymsgd
