// Buddy lists: the LIST answer, adding, removing, and rejecting a user who listed one.
#pragma once

#include <vector>

#include "core.h"

namespace ymsgd {

// The LIST packets of c's list, with fresh cookies.
void send_list(Core &core, Conn &c, const std::vector<ListRow> &rows);

// The answers and notices of these wait for the commit of what they report.
void on_addbuddy(Core &core, Conn &c, const ymsg::Packet &p);
void on_rembuddy(Core &core, Conn &c, const ymsg::Packet &p);
// REJECTCONTACT: c leaves the list of the one whose add request it answers.
void on_reject(Core &core, Conn &c, const ymsg::Packet &p);

} // namespace ymsgd
