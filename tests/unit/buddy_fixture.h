// Test side of the buddy model: server lists made from tables, a curses screen to read back, recorded calls.
#pragma once

#include "vkgroup.h"
#include "vornik.h"

#include <string>
#include <vector>

#include <curses.h>

struct list_entry {
	std::string group;
	std::string id;
};

// The library calls and pop-ups of the code under test, in order.
extern std::vector<std::string> calls;

// Hands the list to ext_yahoo_got_buddies as the library would; an empty table is an empty list.
void deliver_list(const std::vector<list_entry> &entries);
// Drops the whole model, as at the start of a run.
void forget_list();

// An 80x24 curses screen whose output goes nowhere; its contents are read back with screen_row.
void open_screen();
void close_screen();
// A row's text with the blanks at its end left off.
std::string screen_row(int y);
