// What the conversation tests see of the screen, and their reset of the client's state.
#pragma once

#include <string>
#include <vector>

#include "vornik.h"

// One piece of output: how it reached the screen and with which attribute.
struct shown {
	std::string how; // "attr", "visible", "prompt", "erase", "line"
	vornik_attr attr;
	std::string text;
	bool operator==(const shown &) const = default;
};
extern std::vector<shown> screen;
// Everything printed, in order, as one text; the editor's steps appear as <prompt>, <erase>, <line>.
std::string screen_text();

// Fresh lists, history, buddy rings and flags, as after a login.
void reset_client();
// Replaces the buddy list by (group, id, status) triples in server order and builds the rings.
struct buddy_row {
	const char *group;
	const char *id;
	int status;
};
void set_buddies(const std::vector<buddy_row> &rows);
