// The owner of the terminal while curses is active: set-up, attributes, printing, and bytes sent past curses.
#pragma once

#include "vornik.h"

#include <string_view>

#include <curses.h>

// Whether curses owns the terminal: set up and not ended (nor left for the shell escape).
bool curses_active();

// The curses attribute of a display attribute.
attr_t attr_bits(vornik_attr attr);

// Text into the curses screen at the cursor, with attr switched on just before it and off just after.
void put_text(attr_t attr, std::string_view text);

// A long burst of messages is written straight to the terminal, past curses. From then on curses'
// picture is behind the terminal's, and only the writer knows how to bring it back: it hands over
// catch_up, which the terminal runs (once) before anything else is drawn through curses.
void write_past_curses(std::string_view bytes);
void curses_behind(void (*catch_up)());
// Brings curses in step with the terminal; every drawing through curses starts with it.
void in_step();

// Bytes for the terminal itself, not for the screen (a pop-up's escape): sent once curses has put out
// all it has drawn, so they never land inside one of its updates.
void write_between_updates(std::string_view bytes);
