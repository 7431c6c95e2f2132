// Desktop pop-ups: how the terminal in use takes one of its own, and the escape that raises it there.
#pragma once

#include <string>
#include <string_view>

enum class terminal_popup { none, osc777, osc9 };

// Decided from what the terminal tells of itself: TERM, TERM_PROGRAM (null when unset) and whether
// KITTY_WINDOW_ID is set. A multiplexer (screen, tmux) swallows the escape, so it counts as none.
terminal_popup terminal_popup_kind(const char *term, const char *term_program, bool kitty);

// The escape that raises text on such a terminal (OSC 777 with the title "vornik", or OSC 9). The text
// keeps no control character, and no ";", which would end its field early.
std::string popup_escape(terminal_popup kind, std::string_view text);
