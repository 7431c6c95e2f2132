// The conversation tests' reset of the client's state and their screen.
#pragma once

#include <vector>

#include "screen_rows.h"
#include "vornik.h"

// An 80x24 curses screen whose output goes nowhere, emptied, with the cursor at the top, no prompt
// and no burst of messages open; read it back with the helpers of screen_rows.h.
void clear_screen();
// Fresh lists, history, buddy rings, flags and screen, as after a login.
void reset_client();
// Replaces the buddy list by (group, id, status) triples in server order and builds the rings.
struct buddy_row {
	const char *group;
	const char *id;
	int status;
};
void set_buddies(const std::vector<buddy_row> &rows);
