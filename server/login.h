// Logging in: the challenge, checking its answer, slowed failures, and the burst that starts a session.
#pragma once

#include "core.h"

namespace ymsgd {

// A packet of a connection not logged in.
void on_prelogin(Core &core, Conn &c, const ymsg::Packet &p);
// A newer login of the same id took over: the older session ends with LOGOFF -1.
void end_replaced(Core &core, Conn &old);
// The answer to PING, which also tells the client how often to ping.
void answer_ping(Core &core, Conn &c);

} // namespace ymsgd
