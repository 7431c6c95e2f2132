// Relaying messages and notifications: live to the recipient, echoed by echo accounts, or stored offline.
#pragma once

#include <array>
#include <string_view>

#include "core.h"

namespace ymsgd {

void on_message(Core &core, Conn &c, const ymsg::Packet &p);
// TYPING, GAME and WEBCAMINVITE, to a recipient online only.
void on_notify(Core &core, Conn &c, const ymsg::Packet &p);
// A notice to a recipient here, dropped when it is not (or its output is full).
void notify_here(Core &core, std::string_view from, std::string_view to_lc, std::string_view kind, uint32_t status,
		 std::string_view text, std::string_view flag);
// A packet that is live only (a notice) to an id online here or on another node, with its session id; dropped
// when it is offline.
void notice(Core &core, std::string_view to_lc, ymsg::Packet &p);
// The spelling of an id online here or on another node, or null when it is offline.
const std::string *online_id(Core &core, std::string_view id_lc);
// Tells c its message to `to` was not sent, and why, in a short sentence for the user.
void bounce(Core &core, Conn &c, std::string_view to, std::string_view text, const char *why);
// The same for a message on its way, to its sender here or on its node.
void bounce_relayed(Core &core, const Relayed &m, const char *why);

// A message to its recipient: to the node that holds it, live here, or stored.
void relay(Core &core, Relayed &m);
// The same, but never to another node.
void relay_here(Core &core, const Relayed &m);
// A live message's fields as the recipient's client reads them (MESSAGE status 1), in their order: encoded once
// where its sender is, it goes to another node as it stands.
using LiveFields = std::array<ymsg::KeyValue, 6>;
LiveFields live_fields(std::string_view to, std::string_view from, std::string_view text, std::string_view utf8,
		       std::string_view imv, std::string_view imv_flag);
// The message an encoded live packet holds, its node and sender's connection left unset; false when it holds none.
bool read_live(std::string_view packet, Relayed &m);
// An encoded live packet from another node, delivered as it stands (with its tag, when it has one) if its
// recipient (spelt `to`) is here and can take it now; false otherwise, and then relay_here has it.
bool deliver_here(Core &core, std::string_view to_lc, std::string_view to, std::string_view packet,
		  std::string_view live_id = {});

// Offline delivery, from login on: the stored messages in batches within the output cap, each
// deleted only once the peer's TCP has acknowledged its bytes.
void start_offline(Core &core, Conn &c);
// More stored messages wait for c: they follow what is queued.
void offline_more(Core &core, Conn &c);
// c's output reached the socket: deletes what was acknowledged and queues the next batch.
void offline_flushed(Core &core, Conn &c);
// c's session ends: deletes what was acknowledged, and goes on while its last output leaves; the rest waits
// for the next login.
void offline_ended(Core &core, Conn &c);

} // namespace ymsgd
