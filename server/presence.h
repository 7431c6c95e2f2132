// Presence: who shows online to whom, and the LOGON, LOGOFF, ISAWAY and ISBACK that tell it.
#pragma once

#include <string_view>
#include <vector>

#include "core.h"
#include "directory.h"
#include "replies.h"

namespace ymsgd {

// The state's name for the log.
const char *state_name(uint32_t state);

// How an id shows to its watchers: false when it is offline or invisible.
bool presence_of(Core &core, std::string_view id_lc, Presence &out);
// LOGON with the buddies of rows that show online.
void send_presence_list(Core &core, Conn &c, const std::vector<ListRow> &rows);
// LOGON to c with one buddy.
void send_logon(Core &core, Conn &c, const Presence &who);

// c's watchers hear that it came online or went offline.
void fan_logon(Core &core, Conn &c);
void fan_logoff(Core &core, Conn &c);
// The watchers here of id_lc, but for skip, hear how it went from before to after (null: offline or invisible),
// as why tells.
void fan_shift(Core &core, std::string_view id_lc, const Presence *before, const Presence *after, Shift why,
	       const Conn *skip);

// ISAWAY (back false) or ISBACK from c.
void on_away(Core &core, Conn &c, const ymsg::Packet &p, bool back);

} // namespace ymsgd
