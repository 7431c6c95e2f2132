// Relaying messages and notifications: live to the recipient, echoed by echo accounts, or stored offline.
#pragma once

#include <string_view>

#include "core.h"

namespace ymsgd {

void on_message(Core &core, Conn &c, const ymsg::Packet &p);
// TYPING, GAME and WEBCAMINVITE, to a recipient online only.
void on_notify(Core &core, Conn &c, const ymsg::Packet &p);
// Tells c its message to `to` was not sent, and why, in a short sentence for the user.
void bounce(Core &core, Conn &c, std::string_view to, std::string_view text, const char *why);

// Offline delivery, from login on: the stored messages in batches within the output cap, each
// deleted only once the peer's TCP has acknowledged its bytes.
void start_offline(Core &core, Conn &c);
// c's output reached the socket: deletes what was acknowledged and queues the next batch.
void offline_flushed(Core &core, Conn &c);
// c's session ends: deletes what was acknowledged, and goes on while its last output leaves; the rest waits
// for the next login.
void offline_ended(Core &core, Conn &c);

} // namespace ymsgd
