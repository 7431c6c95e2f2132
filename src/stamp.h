// The local time before message rows, when the settings ask for it (STAMP).
#pragma once

#include <ctime>
#include <string>

// "HH:MM " of when, or with the date first ("YYYY-MM-DD HH:MM ") for a message the server kept;
// empty without the setting or for a time the calendar cannot show.
std::string row_stamp(std::time_t when, bool dated = false);

// On Enter, before the line leaves its row: a line that goes to the partner gets its stamp in front
// of the prompt, as the received rows have theirs.
void stamp_sent_line();
